// The server's service rules: KeySends from buttons, program entries, shutdown requests, the
// close broadcast's codes, stoppage restarts, statistics, the client dump and the title.
#include <gtest/gtest.h>

#include "server/keysend.h"
#include "server/program_entry.h"
#include "server/service_rules.h"
#include "server/statistics.h"
#include "tests/unit/server/core_fixture.h"
#include "wire/records.h"

namespace kovenet::server {
namespace {

using testing::CoreFixture;

TEST(KeySend, FiresByModeWhenItsButtonChanges)
{
    ServerConfig c;
    // -1 marks a KeySend entry as unused, so only entries 4 to 8 can fire.
    c.keySend.fill(-1);
    // As the comments show, the joystick number times 32 plus the button gives the number, so 33 =
    // 32 + 1 and 480 = 15 × 32 + 0; button 1 is bit value 2 and button 2 is bit value 4 in that
    // joystick's word.
    c.keySend[4] = ParseKeySend("33,0");   // KeySend5: joystick 1 button 1, on press
    c.keySend[5] = ParseKeySend("33,2");   // KeySend6: the same button, both ways
    c.keySend[6] = ParseKeySend("33,1");   // KeySend7: on release
    c.keySend[7] = ParseKeySend("34,0");   // KeySend8: another button of that joystick
    c.keySend[8] = ParseKeySend("480,3");  // KeySend9: joystick 15 button 0, both ways
    struct Case {
        const char* what;
        uint32_t joy1Before, joy1Now, joy15Before, joy15Now;
        // fired lists KeySend numbers, which count from 1, so array entry 4 appears as 5.
        std::vector<int> fired;
    };
    const Case cases[] = {
        {"button 1 down", 0, 2, 0, 0, {5, 6}},
        {"button 1 up", 2, 0, 0, 0, {6, 7}},
        {"held: no change", 2, 2, 0, 0, {}},
        {"button 2 down", 0, 4, 0, 0, {8}},
        {"button 1 up, 2 down", 2, 4, 0, 0, {6, 7, 8}},
        {"last joystick", 0, 0, 0, 1, {9}},
        {"other bits only", 0, 0x80000000u, 0, 0x10, {}},
    };
    // Each case sets only the words for joystick 1 and joystick 15, so the lists name only the
    // entries that depend on them.
    for (const Case& k : cases) {
        ButtonWords before{}, now{};
        before[1] = k.joy1Before;
        now[1] = k.joy1Now;
        before[15] = k.joy15Before;
        now[15] = k.joy15Now;
        EXPECT_EQ(KeySendsToFire(c, before, now), k.fired) << k.what;
    }
}

TEST(KeySend, RingTakesEntriesAtTheCounterAndWraps)
{
    // Byte 0 is the counter and the entries follow it; the results fit a ring of 16, where counter
    // 16 writes entry 0.
    uint8_t ring[1 + kKeySendRingSize] = {};
    ring[0] = 14;
    // Each put writes at the counter's place in the ring, returns that index and then increments
    // the counter.
    EXPECT_EQ(PutKeySend(ring, 7), 14);
    EXPECT_EQ(PutKeySend(ring, 8), 15);
    EXPECT_EQ(PutKeySend(ring, 9), 0);
    EXPECT_EQ(ring[1 + 14], 7);
    EXPECT_EQ(ring[1 + 15], 8);
    EXPECT_EQ(ring[1 + 0], 9);
    EXPECT_EQ(ring[0], 17);
    ring[0] = 255;
    // 255 lands on entry 255 mod 16 = 15, and the one-byte counter then wraps to 0.
    EXPECT_EQ(PutKeySend(ring, 1), 15);
    EXPECT_EQ(ring[0], 0);  // the counter byte wraps; the entry index follows it
}

TEST(ProgramEntries, KeysAndValuesAreTakenApart)
{
    // Indexes 0 to 2 name Run1 to Run3 and 3 to 5 name RunIf1 to RunIf3; -1 names the Action entry
    // with the given number, and CloseKey splits its indexes the same way.
    EXPECT_EQ(ProgramKey(0, 0), "Run1");
    EXPECT_EQ(ProgramKey(2, 0), "Run3");
    EXPECT_EQ(ProgramKey(3, 0), "RunIf1");
    EXPECT_EQ(ProgramKey(5, 0), "RunIf3");
    EXPECT_EQ(ProgramKey(-1, 12), "Action12");
    EXPECT_EQ(CloseKey(1), "Close2");
    EXPECT_EQ(CloseKey(4), "CloseIf2");

    struct Case {
        const char* value;
        bool runIf;
        bool ok;
        const char* program;
        const char* arguments;
        const char* folder;
        const char* windowClass;
        bool hidden, high;
    };
    // The cases show that the words before the first comma are options: HIDE sets both hidden and
    // high, while an unknown word such as MIN is skipped.
    const Case cases[] = {
        {"HIDE,C:\\Tools\\x.exe", false, true, "C:\\Tools\\x.exe", "", "C:\\Tools", "", true, true},
        {"high, C:\\Tools\\x.exe", false, true, "C:\\Tools\\x.exe", "", "C:\\Tools", "", false, true},
        {"MIN,C:\\x.exe", false, true, "C:\\x.exe", "", "C:\\", "", false, false},  // other words skipped
        {"\"C:\\Program Files\\P\\p.exe\"", false, true, "C:\\Program Files\\P\\p.exe", "", "C:\\Program Files\\P", "",
         false, false},
        {"HIDE,\"C:\\A B\\p.exe\" -x 1", false, true, "C:\\A B\\p.exe", "-x 1", "C:\\A B", "", true, true},
        {"C:\\A,B\\p.exe", false, true, "C:\\A,B\\p.exe", "", "C:\\A,B", "", false, false},  // a path, not options
        {"prog.exe", false, true, "prog.exe", "", "", "", false, false},
        {"MyClass,prog.exe", true, true, "prog.exe", "", "", "MyClass", false, false},
        {"\"MyClass,C:\\P\\prog.exe\"", true, true, "C:\\P\\prog.exe", "", "C:\\P", "MyClass", false, false},
        {"prog.exe", true, false, "", "", "", "", false, false},  // RunIf needs its class
        {"HIDE,", false, false, "", "", "", "", true, true},
        {"   ", false, false, "", "", "", "", false, false},
        {"\"\"", false, false, "", "", "", "", false, false},
    };
    // ASSERT stops at the first accept mismatch, and the fields are compared only for values that
    // are accepted.
    for (const Case& k : cases) {
        ProgramEntry e;
        ASSERT_EQ(ParseProgramEntry(k.value, k.runIf, e), k.ok) << k.value;
        if (!k.ok) continue;
        EXPECT_EQ(e.program, k.program) << k.value;
        EXPECT_EQ(e.arguments, k.arguments) << k.value;
        EXPECT_EQ(e.folder, k.folder) << k.value;
        EXPECT_EQ(e.windowClass, k.windowClass) << k.value;
        EXPECT_EQ(e.hidden, k.hidden) << k.value;
        EXPECT_EQ(e.high, k.high) << k.value;
    }
}

// The codes are 0 to 2 for AllowShutdown; 1 closes the simulator on either code but shuts the PC
// only on kEventShutDown.
TEST(ShutdownRequests, ActOnlyAfterEightSecondsAndAsAllowShutdownSays)
{
    struct Case {
        int allow;
        uint16_t code;
        bool closeSim, shutDownPc;
    };
    const Case cases[] = {
        {0, wire::kEventShutDown, false, false},  // absent: broadcast only, the PC stays up
        {1, wire::kEventShutDown, true, true},
        {1, wire::kEventCloseApps, true, false},
        {2, wire::kEventShutDown, true, false},
    };
    for (const Case& k : cases) {
        ShutdownWatch w;
        ShutdownAction a = CheckShutdownWord(w, k.code, 1000, k.allow);
        EXPECT_TRUE(a.logReceived);
        EXPECT_EQ(w.pending, k.code);
        // One ms before kShutdownDelayMs has passed, nothing at all is reported.
        a = CheckShutdownWord(w, k.code, 1000 + kShutdownDelayMs - 1, k.allow);
        EXPECT_FALSE(a.logReceived || a.clearWord || a.closeSimulator || a.shutDownPc) << k.allow;
        // At the full delay, the word is cleared and the action for that setting is taken.
        a = CheckShutdownWord(w, k.code, 1000 + kShutdownDelayMs, k.allow);
        EXPECT_TRUE(a.clearWord) << k.allow;
        EXPECT_EQ(a.closeSimulator, k.closeSim) << k.allow;
        EXPECT_EQ(a.shutDownPc, k.shutDownPc) << k.allow;
    }
    // Another value in between starts the wait again.
    ShutdownWatch w;
    CheckShutdownWord(w, wire::kEventShutDown, 0, 1);
    // A 0 seen between sightings cancels the wait, so the sighting at 9000 is logged as new.
    CheckShutdownWord(w, 0, 5000, 1);
    EXPECT_TRUE(CheckShutdownWord(w, wire::kEventShutDown, 9000, 1).logReceived);
    // 16000 is only 7 s after 9000, while 17000 is 8000 ms after it, so the clear comes only then.
    EXPECT_FALSE(CheckShutdownWord(w, wire::kEventShutDown, 16000, 1).clearWord);
    EXPECT_TRUE(CheckShutdownWord(w, wire::kEventShutDown, 17000, 1).clearWord);
}

TEST(CloseBroadcast, CodesAndStates)
{
    // With a true first argument, the second picks the code (1 gives shut-down, -1 close-apps);
    // with 0, an incoming shut-down becomes server-closing.
    EXPECT_EQ(BroadcastCode(true, 1, 0, 3), wire::kEventShutDown);
    EXPECT_EQ(BroadcastCode(true, -1, 0, 0), wire::kEventCloseApps);
    EXPECT_EQ(BroadcastCode(true, 0, wire::kEventShutDown, 0), wire::kEventServerClosing);
    // With a false first argument, the third argument's code passes through, unless the last
    // argument is nonzero, which gives 0.
    EXPECT_EQ(BroadcastCode(false, 0, wire::kEventCloseApps, 0), wire::kEventCloseApps);
    EXPECT_EQ(BroadcastCode(false, 0, wire::kEventCloseApps, 1), 0);
    EXPECT_EQ(BroadcastState(true), 8);
    EXPECT_EQ(BroadcastState(false), 16);
}

// Each step passes running, readyZero and the time, and then checks both the restart cause
// returned (-1 for none) and the stopState left behind.
TEST(Stoppage, RestartsOnlyAfterALongStoppage)
{
    struct Step {
        bool running, readyZero;
        uint32_t at;
        int cause;
        int stopState;
    };
    struct Case {
        const char* what;
        bool noStoppedRestarts;
        bool firstStart;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"short stoppage", false, false, {{false, false, 0, -1, -1}, {true, false, 2999, -1, 0}}},
        {"long stoppage", false, false,
         {{false, false, 0, -1, -1}, {true, false, 5000, -1, -1}, {true, false, 15999, -1, -1},
          {true, false, 16000, kRestartStoppage, -2}}},
        {"first start restarts sooner", false, true,
         {{false, false, 0, -1, -1}, {true, false, 8000, kRestartFirstStart, -2}}},
        {"NoStoppedRestarts", true, false, {{false, false, 0, -1, -1}, {true, false, 20000, -1, 0}}},
        {"ready to fly", false, false, {{false, false, 0, -1, -1}, {true, true, 20000, -1, 0}}},
    };
    for (const Case& k : cases) {
        StoppageWatch w;
        // Each case starts from stopState 0; a step that is not running moves it to -1, and a
        // restart leaves -2.
        w.stopState = 0;
        w.firstStart = k.firstStart;
        for (const Step& s : k.steps) {
            EXPECT_EQ(CheckStoppage(w, s.running, s.readyZero, s.at, k.noStoppedRestarts), s.cause) << k.what << " " << s.at;
            EXPECT_EQ(w.stopState, s.stopState) << k.what << " " << s.at;
        }
    }
    // A stopState of 1 is left untouched, and no restart is returned, however long the stoppage
    // lasts.
    StoppageWatch stopped;
    stopped.stopState = 1;  // stopped by hot key: a stoppage is not a reason to restart
    EXPECT_EQ(CheckStoppage(stopped, false, false, 0, false), -1);
    EXPECT_EQ(CheckStoppage(stopped, true, false, 30000, false), -1);
    EXPECT_EQ(stopped.stopState, 1);
}

TEST(LackOfUse, RestartsAfterRestartTimeWithoutClientsAndLogsTheFirstOnly)
{
    LackOfUseWatch w;
    w.lastClientMs = 1000;
    // The last client was at 1000, so 11000 is exactly 10 s and must be longer to count; 11001
    // restarts, and only this first restart is logged.
    EXPECT_EQ(CheckLackOfUse(w, 0, 11000, 10), LackOfUse::None);  // exactly 10 s: not longer
    EXPECT_EQ(CheckLackOfUse(w, 0, 11001, 10), LackOfUse::RestartLogged);
    // The clock restarts at 11001, so 21002 is the first time past 10 s again, and that restart is
    // not logged.
    EXPECT_EQ(CheckLackOfUse(w, 0, 15000, 10), LackOfUse::None);  // counted again from the restart
    EXPECT_EQ(CheckLackOfUse(w, 0, 21002, 10), LackOfUse::Restart);
    // A nonzero client count resets the clock to 40000, so 50001 is the next restart.
    EXPECT_EQ(CheckLackOfUse(w, 2, 40000, 10), LackOfUse::None);  // clients: the clock starts over
    EXPECT_EQ(CheckLackOfUse(w, 0, 49000, 10), LackOfUse::None);
    EXPECT_EQ(CheckLackOfUse(w, 0, 50001, 10), LackOfUse::Restart);
    LackOfUseWatch never;
    EXPECT_EQ(CheckLackOfUse(never, 0, 1000000, 0), LackOfUse::None);  // RestartTime=0
}

TEST(Restart, TextsByCause)
{
    // Causes 0 to 3 have their own texts, and any other number, such as 9, gets the generic text.
    EXPECT_EQ(RestartText(kRestartByHotKey), "Restart requested by hotkey!");
    EXPECT_EQ(RestartText(0), "Auto restart due to low frame rates!");
    EXPECT_EQ(RestartText(1), "Auto restart after serious error!");
    EXPECT_EQ(RestartText(2), "Auto restart after delayed stoppage!");
    EXPECT_EQ(RestartText(3), "Initialising service now");
    EXPECT_EQ(RestartText(9), "Auto restart!");
}

TEST(Statistics, RatesPerSecondTotalsAndRestartOfCounts)
{
    RunStatistics run;
    run.lastMs = 10000;
    std::array<SlotCounts, kMaxClients> counts{};
    // The fields shown are used, then the socket number, frames, bytes, busy and no-buffer counts.
    counts[0] = {true, 412, 40, 8000, 0, 0};
    counts[3] = {true, 415, 20, 2000, 3, 1};
    const BufferCounts rb{5, 4, 2}, wb{100, 100, 3};
    // 2000 ms since lastMs gives slot 0 40 / 2 = 20 fps and 8000 / 2 = 4000 bps, and slot 3 10 fps
    // and 1000 bps; the busy and no-buffer counts appear only when nonzero.
    StatisticsResult r = LogStatistics(run, counts, true, 12000, 1, rb, wb, 0, 0);
    const std::vector<std::string> want = {
        "SKT  412, Fps  20, bps  4000",
        "SKT  415, Fps  10, bps  1000 (Busy 3, No buffer 1)",
        "Read buffer usage:  5 alloc, 4 free, max in session: 2\r\n",
        "Write buffer usage: 100 alloc, 100 free, max in session: 3\r\n",
        "TOTALS     Fps  30, bps  5000 (Busy 3, No buffer 1)",
    };
    // The buffer lines end in CRLF and the others do not, and the totals add the slots: 30 fps and
    // 5000 bps.
    EXPECT_EQ(r.lines, want);
    // Logging zeroes each slot's counts, adds their frames into the run (40 + 20 = 60) and keeps
    // the maxima.
    EXPECT_EQ(counts[0].frames, 0u);
    EXPECT_EQ(counts[3].busy, 0u);
    EXPECT_EQ(run.maxFps, 30u);
    EXPECT_EQ(run.maxBps, 5000u);
    EXPECT_EQ(run.frames, 60u);

    // Under half a second since: nothing at all.
    counts[0].frames = 9;
    // 12499 is only 499 ms after the last log, so nothing is produced and the counts are left as
    // they are.
    EXPECT_TRUE(LogStatistics(run, counts, true, 12499, 1, rb, wb, 0, 0).lines.empty());
    EXPECT_EQ(counts[0].frames, 9u);
    // Without LogPerf nothing is written, but the run's figures still grow.
    EXPECT_TRUE(LogStatistics(run, counts, true, 14000, 0, rb, wb, 0, 0).lines.empty());
    // With LogPerf at 0, the 9 frames are still added: 60 + 9 = 69.
    EXPECT_EQ(run.frames, 69u);
}

TEST(Statistics, LowFrameRateRestartComesAfterAutoRestartWithoutAGoodClient)
{
    RunStatistics run;
    std::array<SlotCounts, kMaxClients> counts{};
    const BufferCounts b{};
    uint32_t now = 0;
    // Each tick is 2 s later with slot 1 in use, and AutoRestart is 10000 ms.
    auto tick = [&](uint32_t frames, int stopState) {
        now += 2000;
        counts[1].used = true;
        counts[1].frames = frames;
        return LogStatistics(run, counts, true, now, 0, b, b, 10000, stopState).restart;
    };
    // 20 frames in 2 s is 10 fps.
    EXPECT_FALSE(tick(20, 0));  // 10 fps: fine
    // 10 frames in 2 s is exactly 5 fps, which counts as low; ticks at 4000 to 10000 do not yet
    // cover 10 s since the good tick at 2000.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(tick(10, 0)) << i;  // 5 fps is not more than 5
    // At 12000, 10 s have passed without a good rate, so a restart is asked for.
    EXPECT_TRUE(tick(10, 0));
    EXPECT_FALSE(tick(10, 0));  // a full period again before the next
    // Stopped by hot key: no restart however long.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(tick(0, 1));
    // No clients counts as fine.
    counts[1].used = false;
    now += 20000;
    EXPECT_FALSE(LogStatistics(run, counts, true, now, 0, b, b, 10000, 0).restart);
}

class Reports : public CoreFixture {};

TEST_F(Reports, DumpListsEveryRecordAndMarksTheNextStart)
{
    const int a = Client();
    Read(a, 0x4000, 8);
    Read(a, 0x0238, 4);
    std::array<int, kMaxClients> ids{};
    ids[static_cast<size_t>(a)] = 300;
    std::array<bool, kMaxClients> stopped{};
    // The expected text fixes the order of the records and the * mark on the record the next block
    // starts at.
    const std::string dump = DumpClients(core, ids, true, stopped);
    EXPECT_EQ(dump,
              "N.B. Currently stopped!\r\n"
              "Socket operating\r\n"
              "SKT   300: WeatherChange=0000, Block=0\r\n"
              "SKT   300, BLK *0: Off=00000238 (Ext=00000238), Size=4, Time=1\r\n"
              "SKT   300, BLK  1: Off=40004000 (Ext=00004000), Size=8, Time=1\r\n");
}

TEST_F(Reports, CloseSummaryHasThroughputAndEveryNamedClient)
{
    core.recordCounts = {7, 5};
    core.sumFails = 2;
    core.numbers[2].connected = true;
    core.numbers[2].connectedMs = 10000;
    core.numbers[2].frames = 300;
    core.numbers[2].bytes = 30000;
    RunStatistics run;
    run.frames = 1000;
    run.bytes = 100000;
    run.maxFps = 40;
    run.maxBps = 4000;
    std::array<std::string, kMaxClientNumbers + 1> names{};
    names[2] = "PC2";
    // The two times are 10 s apart, so 1000 frames give 100 frames/sec and 100000 bytes give 10000
    // bytes/sec; PC2, connected at 10000, gets 300 / 10 = 30 frames/sec.
    const std::string s = CloseSummary(core, run, 20000, 10000, BufferCounts{1, 1, 1}, BufferCounts{9, 9, 2}, names);
    EXPECT_EQ(s,
              "Memory managed:  Offset records: 7 alloc, 5 free\r\n"
              "Read buffer usage:  1 alloc, 1 free, max in session: 1\r\n"
              "Write buffer usage: 9 alloc, 9 free, max in session: 2\r\n"
              "   Total number of received blocks having sumcheck errors = 2\r\n"
              "Throughput maximum achieved:  40 frames/sec, 4000 bytes/sec\r\n"
              "Throughput average achieved for complete session:  100 frames/sec, 10000 bytes/sec\r\n"
              "Average receive rate from \"PC2\":  30 frames/sec, 3000 bytes/sec\r\n");
}

TEST(Title, StatusByState)
{
    struct Case {
        const char* what;
        TitleInputs in;
        const char* want;
    };
    TitleInputs base;
    base.standing = " with Kovehub: not serving yet ...";
    // with copies base and applies one change, so that each case differs from base only where it
    // says.
    auto with = [&](auto change) {
        TitleInputs t = base;
        change(t);
        return t;
    };
    // A nonzero client count wins over stopState, and the node is shown only when it is known.
    const Case cases[] = {
        {"connected", with([](TitleInputs& t) { t.clients = 3; t.stopState = 1; }), " with Kovehub: 3 connected"},
        {"node", with([](TitleInputs& t) { t.showServerNode = true; t.nodeKnown = true; t.node = {1, 2, 3, 4, 5}; }),
         " with Kovehub on Node 1.2.3.4.5: waiting for clients"},
        {"node unknown", with([](TitleInputs& t) { t.showServerNode = true; t.serviceRunning = true; }),
         " with Kovehub: waiting for clients"},
        {"getting ready", with([](TitleInputs& t) { t.stopState = 2; }), " with Kovehub: getting ready ..."},
        {"stopped", with([](TitleInputs& t) { t.stopState = 1; }), " with Kovehub: stopped!"},
        {"waiting", with([](TitleInputs& t) { t.serviceRunning = true; }), " with Kovehub: waiting for clients"},
        {"not yet", base, " with Kovehub: not serving yet ..."},
        {"counts", with([](TitleInputs& t) { t.clients = 1; t.showCounts = true; t.bytesReceived = 10; t.bytesSent = 2000; }),
         " with Kovehub: 1 connected - R=10,W=2000"},
    };
    // The counts are appended after the client count only when showCounts is set.
    for (const Case& k : cases) EXPECT_EQ(TitleStatus(k.in), k.want) << k.what;
}

}  // namespace
}  // namespace kovenet::server
