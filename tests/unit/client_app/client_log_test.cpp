// Client log: rotation and fall-back, header, line format, repeat suppression, dumps, error report and summaries.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/core/client_log.h"
#include "kovenet_version.h"

namespace kovenet::client {
namespace {

// A file system of strings; opening a path listed in `failing` fails with error 5.
struct FakeFiles {
    // Maps each path to everything written to it, so a test reads a whole log back as one string.
    std::map<std::string, std::string> files;
    // Paths whose open fails with error 5; the open-failure test puts LogPath here so the log has
    // to fall back to the default path.
    std::vector<std::string> failing;
    // Paths that open but then refuse writes, so the log reads lastError (64) and moves to the
    // default path.
    std::vector<std::string> failWrites;
    // The fake millisecond clock. It starts at 1000, the same as the fixture's startTime, so lines
    // written before the clock moves carry time 0, and setting it to 1500 gives 500.
    uint32_t now = 1000;
    // Counts sleepMs calls: three open attempts with two waits between them show up as 2.
    int sleeps = 0;
    // Collects every debugOutput text, so a test can check that debug levels above 2 also copy
    // lines there.
    std::vector<std::string> debugOut;
    // The figures that counts hands back; at debug level they appear in a line's <M:L:C:H> suffix,
    // e.g. <M1:L0:C0:H33> with these values.
    int mainNest = 1, lanNest = 0, connection = 0, handles = 33;

    // A handle only records its path, which is how write finds the right map entry.
    struct Handle {
        std::string path;
    };
    // The handles are held through unique_ptr, so the pointers given out by open keep working when
    // the vector grows.
    std::vector<std::unique_ptr<Handle>> handles_;

    // Every callback receives ctx = this, so this FakeFiles must stay at the same address for as
    // long as the log uses the returned platform.
    LogPlatform Platform()
    {
        LogPlatform p;
        p.ctx = this;
        // A failing path sets error 5 and returns null; any other path returns a new handle.
        p.open = [](void* ctx, const char* path, bool append, uint32_t* error) -> void* {
            auto* f = static_cast<FakeFiles*>(ctx);
            for (const auto& bad : f->failing)
                if (bad == path) {
                    *error = 5;
                    return nullptr;
                }
            // Opening without append empties the file, as a fresh log does. With append,
            // operator[] only creates the entry if it is missing.
            if (!append)
                f->files[path].clear();
            else
                f->files[path];
            f->handles_.push_back(std::make_unique<Handle>(Handle{path}));
            return f->handles_.back().get();
        };
        // A write to a path in failWrites returns false and appends nothing; other writes append
        // exactly length bytes.
        p.write = [](void* ctx, void* file, const char* bytes, size_t length) {
            auto* f = static_cast<FakeFiles*>(ctx);
            const std::string& path = static_cast<Handle*>(file)->path;
            for (const auto& bad : f->failWrites)
                if (bad == path)
                    return false;
            f->files[path].append(bytes, length);
            return true;
        };
        // A failed write reports the network's error (64: the name is no longer available).
        p.lastError = [](void*) { return uint32_t{64}; };
        // Removing a missing path does nothing, because erase by key ignores absent keys.
        p.remove = [](void* ctx, const char* path) { static_cast<FakeFiles*>(ctx)->files.erase(path); };
        p.rename = [](void* ctx, const char* from, const char* to) {
            auto* f = static_cast<FakeFiles*>(ctx);
            auto it = f->files.find(from);
            // Renaming a missing file leaves everything as it was. Otherwise the target's old
            // contents are replaced, which is how Kovelon.log overwrites Kovelon0.log.
            if (it == f->files.end())
                return;
            f->files[to] = it->second;
            f->files.erase(from);
        };
        // Advances the fake clock instead of waiting, so the 3-second retry gaps cost no real time
        // yet still move the timestamps.
        p.sleepMs = [](void* ctx, uint32_t ms) {
            auto* f = static_cast<FakeFiles*>(ctx);
            f->now += ms;
            ++f->sleeps;
        };
        p.nowMs = [](void* ctx) { return static_cast<FakeFiles*>(ctx)->now; };
        // A fixed local time, so the header's date and time line is the same on every run.
        p.localTime = [](void*, LocalTime* t) { *t = LocalTime{2026, 12, 15, 9, 5, 7, 42}; };
        // The text ends in CR LF, and the fallback note shows it as "Access denied.  ", with each
        // control character turned into a blank just as Printable does.
        p.errorText = [](void*, uint32_t, char* text, size_t size) { std::snprintf(text, size, "Access denied.\r\n"); };
        p.debugOutput = [](void* ctx, const char* text) { static_cast<FakeFiles*>(ctx)->debugOut.emplace_back(text); };
        // Reports the fields as they stand at the moment of the call, so a test can change
        // mainNest between two lines.
        p.counts = [](void* ctx, int* m, int* l, int* c, int* h) {
            auto* f = static_cast<FakeFiles*>(ctx);
            *m = f->mainNest;
            *l = f->lanNest;
            *c = f->connection;
            *h = f->handles;
        };
        return p;
    }
};

// Each test gets a fresh fake file system and a log wired to it. The path is left empty, so the
// default path is used unless a test sets LogPath.
class ClientLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log.platform = fs.Platform();
        log.defaultPath = "C:\\K\\Kovelon.log";
        log.className = "FS98MAIN";
        log.computerName = "PILOT";
        // Equals the fake clock's start, so elapsed times are fs.now minus 1000.
        log.startTime = 1000;
    }
    std::string File(const std::string& path) { return fs.files.count(path) ? fs.files[path] : "<none>"; }

    FakeFiles fs;
    ClientLog log;
};

// Without a log directory the log sits beside the executable with its extension changed to .log.
// With one, the name gains the computer name, e.g. Kovelon_PC1.Log, and a trailing backslash is
// not doubled. The previous log puts "0" before the last name's extension, or at the end when only
// a directory has a dot.
TEST(ClientLogPaths, NamesAndPrevious)
{
    EXPECT_EQ(ClientLogPath("C:\\Sim\\Kovelon.exe", "", "PC1"), "C:\\Sim\\Kovelon.log");
    EXPECT_EQ(ClientLogPath("C:\\Sim\\Kovelon.exe", "\\\\srv\\logs", "PC1"), "\\\\srv\\logs\\Kovelon_PC1.Log");
    EXPECT_EQ(ClientLogPath("C:\\Sim\\Kovelon.exe", "D:\\L\\", "PC1"), "D:\\L\\Kovelon_PC1.Log");
    EXPECT_EQ(PreviousLogName("C:\\Sim\\Kovelon.log"), "C:\\Sim\\Kovelon0.log");
    EXPECT_EQ(PreviousLogName("D:\\L\\Kovelon_PC1.Log"), "D:\\L\\Kovelon_PC10.Log");
    EXPECT_EQ(PreviousLogName("C:\\a.b\\log"), "C:\\a.b\\log0");
}

// The existing log replaces the older Kovelon0.log before the header goes into a new file. Each
// monitor entry is written as start,size in hex, so {0x3320,0x3322} becomes 3320,2 and
// {0x0238,0x0239} becomes 0238,1.
TEST_F(ClientLogTest, OpenKeepsPreviousLogAndWritesHeader)
{
    fs.files["C:\\K\\Kovelon.log"] = "last run\r\n";
    fs.files["C:\\K\\Kovelon0.log"] = "run before\r\n";
    log.monitorCount = 2;
    log.monitor[0] = {0x3320, 0x3322};
    log.monitor[1] = {0x0238, 0x0239};
    ASSERT_TRUE(OpenClientLog(log));
    EXPECT_EQ(File("C:\\K\\Kovelon0.log"), "last run\r\n");
    EXPECT_EQ(File("C:\\K\\Kovelon.log"),
              "********* Kovelon Log [version 7.159] Class=FS98MAIN *********\r\n"
              "Date (dmy): 15/12/26, Time 09:05:07.042: Client name is PILOT\r\n"
              "Kovenet release " KOVENET_VERSION_TEXT "\r\n"
              "        0 Monitoring 3320,2,0238,1\r\n");
}

// Three failed opens of LogPath, two sleeps apart, then the default path opens with a note giving
// the error in decimal and hex and the system's text for it.
TEST_F(ClientLogTest, LogPathFailureFallsBackWithNote)
{
    log.path = "X:\\logs\\Kovelon_PILOT.Log";
    fs.failing = {log.path};
    ASSERT_TRUE(OpenClientLog(log));
    EXPECT_EQ(fs.sleeps, 2);  // three attempts, 3 s apart
    EXPECT_TRUE(log.logPathFailed);
    const std::string text = File("C:\\K\\Kovelon.log");
    EXPECT_NE(text.find("NOTE: Log re-started here because of LogPath failure (Error=5 [0x00000005]:)\r\n"
                        "LogPath=X:\\logs\\Kovelon_PILOT.Log\r\nError=Access denied.  \r\n"),
              std::string::npos)
        << text;
}

// The log opens at LogPath, but the next write fails there. The note then carries lastError's 64,
// and the line itself still reaches the default file.
TEST_F(ClientLogTest, WriteFailureAtLogPathMovesToDefault)
{
    log.path = "X:\\logs\\Kovelon_PILOT.Log";
    ASSERT_TRUE(OpenClientLog(log));
    fs.failWrites = {log.path};
    ClientLogLine(log, "after the share went away", 0, false);
    const std::string text = File("C:\\K\\Kovelon.log");
    EXPECT_NE(text.find("NOTE: Log re-started here because of LogPath failure (Error=64 [0x00000040]:)\r\n"
                        "LogPath=X:\\logs\\Kovelon_PILOT.Log"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("after the share went away\r\n"), std::string::npos) << text;
}

// With no LogPath and the default failing, opening returns false, and later lines are dropped
// while the log stays closed.
TEST_F(ClientLogTest, NoLogAtAllWhenEveryPathFails)
{
    fs.failing = {log.defaultPath};
    EXPECT_FALSE(OpenClientLog(log));
    ClientLogLine(log, "nowhere", 0, false);  // must not crash
    EXPECT_FALSE(log.IsOpen());
}

// The second "same" repeats the last line and is dropped; always = true writes it anyway. The -1
// on the first "other" adds an empty line before it, and the next "other" with 1 is still dropped
// as a repeat.
TEST_F(ClientLogTest, RepeatSuppressionAndAlways)
{
    ASSERT_TRUE(OpenClientLog(log));
    fs.files[log.path].clear();
    fs.now = 1500;
    ClientLogLine(log, "same", 0, false);
    ClientLogLine(log, "same", 0, false);
    ClientLogLine(log, "same", 0, true);
    ClientLogLine(log, "other", -1, false);
    ClientLogLine(log, "other", 1, false);
    EXPECT_EQ(File(log.path), "      500 same\r\n      500 same\r\n\r\n      500 other\r\n");
}

// Two lines that differ only in character 128 count as repeats, so the second is not written.
TEST_F(ClientLogTest, RepeatComparesOnly127Characters)
{
    ASSERT_TRUE(OpenClientLog(log));
    fs.files[log.path].clear();
    const std::string base(127, 'a');
    ClientLogLine(log, (base + "1").c_str(), 0, false);
    ClientLogLine(log, (base + "2").c_str(), 0, false);
    EXPECT_EQ(File(log.path).find(base + "2"), std::string::npos);
}

// Times are right-aligned in nine characters; 123456789 fills the field exactly. A -1 third
// argument opens with an empty line, and a nonzero fourth argument adds the counts suffix. These
// cases also show an empty line when the fourth argument is -1 or the fifth is true.
TEST(ClientLogFormat, LineFormats)
{
    EXPECT_EQ(FormatLogLine(12, "hello", 0, 0, false, 0, 0, 0, 0), "       12 hello\r\n");
    EXPECT_EQ(FormatLogLine(12, "hello", 1, 0, false, 0, 0, 0, 0), "       12 hello\r\n");
    EXPECT_EQ(FormatLogLine(12, "hello", -1, 0, false, 0, 0, 0, 0), "\r\n       12 hello\r\n");
    EXPECT_EQ(FormatLogLine(123456789, "x", 0, 1, false, 1, 0, 2, 40), "123456789 x <M1:L0:C2:H40>\r\n");
    EXPECT_EQ(FormatLogLine(5, "x", 1, -1, false, 1, 0, 0, 40), "\r\n        5 x <M1:L0:C0:H40>\r\n");
    EXPECT_EQ(FormatLogLine(5, "x", 0, 3, true, 2, 0, 0, 40), "\r\n        5 x <M2:L0:C0:H40>\r\n");
}

// Moving from nesting 0 to 2 puts an empty line before "second". "third" has the same nesting and
// gets none.
TEST_F(ClientLogTest, DebugLevelAddsCountsAndCopiesAbove2)
{
    ApplyLogOption("DebugWin", log.options);
    ASSERT_TRUE(OpenClientLog(log));
    fs.files[log.path].clear();
    fs.mainNest = 0;
    ClientLogLine(log, "first", 0, false);
    fs.mainNest = 2;  // a change of nesting opens with an empty line
    ClientLogLine(log, "second", 0, false);
    ClientLogLine(log, "third", 0, false);
    EXPECT_EQ(File(log.path), "        0 first <M0:L0:C0:H33>\r\n\r\n        0 second <M2:L0:C0:H33>\r\n"
                              "        0 third <M2:L0:C0:H33>\r\n");
    EXPECT_FALSE(fs.debugOut.empty());
}

// An id of -1 leaves its four-character column blank. 0x81 on a read gives ReadOk and 0 gives
// ReadLocal. A write dumps its data 16 bytes per line, and 18 bytes are shown as Size=0012 in hex.
TEST(ClientLogFormat, RequestLine)
{
    const uint8_t data[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(FormatRequestLogLine(1234, 7, false, 0x81, 0x0238, 4, nullptr),
              "     1234    7 ReadOk: Offset=0238, Size=0004\r\n");
    EXPECT_EQ(FormatRequestLogLine(1234, -1, false, 0, 0x0238, 4, nullptr),
              "     1234      ReadLocal: Offset=0238, Size=0004\r\n");
    EXPECT_EQ(FormatRequestLogLine(1, -1, true, 0, 0x5000, 18, data),
              "        1      Write: Offset=5000, Size=0012"
              "\r\n            00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
              "\r\n            10 11 \r\n");
}

// With the TX option, only writes are logged; the read to 0100 leaves no line.
TEST_F(ClientLogTest, RequestLinesObeyLevelAndFilter)
{
    const uint8_t data[2] = {1, 2};
    ApplyLogOption("TX", log.options);
    ASSERT_TRUE(OpenClientLog(log));
    fs.files[log.path].clear();
    ClientRequestLog(log, 0x100, 2, data, 0, true, 1);   // a read: filtered out
    ClientRequestLog(log, 0x200, 2, data, 0, false, 0);  // a write: kept
    const std::string text = File(log.path);
    EXPECT_EQ(text.find("Offset=0100"), std::string::npos);
    EXPECT_NE(text.find("Write: Offset=0200"), std::string::npos);
}

// The range is 3320 with size 2. Of the four bytes received at 331F, only CD AB fall inside it.
// The 14 unused columns are blank padding, and non-printable bytes show as dots. The same bytes a
// second time write nothing.
TEST_F(ClientLogTest, MonitorDumpsOnlyChangesOfReceivedData)
{
    ClientSettings s;
    ParseMonitor("NOREAD,3320,2", s);
    log.monitor = s.monitor;
    log.monitorCount = s.monitorCount;
    log.monitorNoRead = s.monitorNoRead;
    ASSERT_TRUE(OpenClientLog(log));
    fs.files[log.path].clear();
    const uint8_t v1[4] = {0xAA, 0xCD, 0xAB, 0xBB};
    ClientMonitor(log, 3, 0x331F, v1, 4, false, 0);  // NOREAD: not dumped
    EXPECT_EQ(File(log.path), "");
    ClientMonitor(log, 1, 0x331F, v1, 4, false, 0);
    ClientMonitor(log, 1, 0x331F, v1, 4, false, 0);  // unchanged: not again
    EXPECT_EQ(File(log.path), "        0 Monitored LAN data received:\r\n"
                              "              Offset 03320:CD AB " + std::string(14 * 3, ' ') + "  ..\r\n");
    const uint8_t v2[2] = {0x41, 0x42};
    ClientMonitor(log, 1, 0x3320, v2, 2, false, 9);
    EXPECT_NE(File(log.path).find("Monitored LAN data received: [App id=9]"), std::string::npos);
    EXPECT_NE(File(log.path).find("41 42 " + std::string(14 * 3, ' ') + "  AB"), std::string::npos);
}

// The first line holds 16 bytes after the offset. The remaining 4 go on an indented continuation
// line, padded by 12 blank columns before their characters.
TEST(ClientLogFormat, MonitorContinuationLines)
{
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<uint8_t>(0x30 + i);
    const std::string text = FormatMonitorBytes(0x100, bytes, 20);
    EXPECT_EQ(text, "              Offset 00100:30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F   0123456789:;<=>?"
                    "\r\n              40 41 42 43 " + std::string(12 * 3, ' ') + "  @ABC\r\n");
}

// Only kind 1 appends a socket error text, and only for numbers that have one. Kind 0, 10075,
// 11005 and 99 keep the bare message.
TEST(ClientLogFormat, ErrorReportWithSocketTexts)
{
    struct Case {
        int number;
        int kind;
        const char* expected;
    } cases[] = {
        {10054, 1, "Failed: send (10054)\r\nConnection reset by peer"},
        {10060, 1, "Failed: send (10060)\r\nConnection timed out"},
        {10061, 1, "Failed: send (10061)\r\nConnection refused"},
        {11001, 1, "Failed: send (11001)\r\nHost not found"},
        {11004, 1, "Failed: send (11004)\r\nValid name, no data record of requested type"},
        {10054, 0, "Failed: send (10054)"},   // not a socket report
        {10075, 1, "Failed: send (10075)"},   // a number without a text
        {11005, 1, "Failed: send (11005)"},   // beyond the table
        {99, 1, "Failed: send (99)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatErrorReport("Failed: %s (%d)", "send", c.number, c.kind), c.expected) << c.number;
    EXPECT_EQ(Printable("a\r\nb\tc"), "a  b c");
}

// Each case clears the file, sets level and rxDump, and compares the dump with FormatBlockBytes
// over the number of bytes the case expects: the full 40 or a shorter part.
TEST_F(ClientLogTest, BlockDumpIsShortUnlessWholeAsked)
{
    uint8_t block[40];
    for (int i = 0; i < 40; ++i)
        block[i] = static_cast<uint8_t>(i);
    struct Case {
        int level;
        int rxDump;
        int mode;
        long limit;
        size_t bytes;
    } cases[] = {
        {4, 0, 0, -1, 16},   // the first 16 bytes only
        {8, 0, 0, -1, 40},   // size lines level: whole for mode 0
        {8, 0, 1, -1, 16},   // ... but not for other modes
        {4, -1, 1, -1, 40},  // whole received-block dumps
        {4, 0, 1, 200, 40},  // a limit above 100
        {4, 0, 2, 20, 20},   // a limit with a mode above 1: up to the limit
        {4, 0, 1, 20, 16},
    };
    ASSERT_TRUE(OpenClientLog(log));
    for (const Case& c : cases) {
        fs.files[log.path].clear();
        log.options.level = c.level;
        log.options.rxDump = c.rxDump;
        ClientBlockDump(log, block, c.mode, sizeof block, c.limit);
        EXPECT_EQ(File(log.path), FormatBlockBytes(block, c.bytes)) << c.level << " " << c.mode << " " << c.limit;
    }
    // Two bytes are followed by 14 blank columns and then their dot characters.
    EXPECT_EQ(FormatBlockBytes(block, 2), "          00 01 " + std::string(14 * 3, ' ') + "  ..\r\n");
}

// The interim summary leaves the log open; the final one writes the closing buffer line and closes
// it. Each summary calls activity once with 0 connected seconds.
TEST_F(ClientLogTest, SummariesWithoutConnection)
{
    ASSERT_TRUE(OpenClientLog(log));
    fs.files[log.path].clear();
    // The applications' lines come after the figures, in both summaries.
    std::vector<uint32_t> activitySeconds;
    log.activityCtx = &activitySeconds;
    log.activity = [](void* ctx, uint32_t seconds) { static_cast<std::vector<uint32_t>*>(ctx)->push_back(seconds); };
    PerformanceSummary(log, true, 5000);
    log.buffers = {2, 7, 7, 0};
    PerformanceSummary(log, false, 6000);
    const std::string text = File(log.path);
    EXPECT_NE(text.find("\r\n        0 ********* Interim performance summary *********\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Total time connected so far = 0 seconds"), std::string::npos);
    EXPECT_NE(text.find("Reception maximum so far:  0 frames/sec, 0 bytes/sec"), std::string::npos);
    EXPECT_EQ(text.find("Reception average"), std::string::npos);
    EXPECT_NE(text.find(std::string(47, '*') + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("****** End of session performance summary ******"), std::string::npos);
    EXPECT_NE(text.find("Total time connected = 0 seconds"), std::string::npos);
    EXPECT_NE(text.find("Max receive buffer = 0, Max send depth = 0, Send frames lost = 0"), std::string::npos);
    EXPECT_NE(text.find("********* Log file closed (Buffers: MaxUsed 2, Alloc 7 Freed 7 Refused 0) *********\r\n"),
              std::string::npos);
    EXPECT_EQ(activitySeconds, (std::vector<uint32_t>{0, 0}));
    EXPECT_FALSE(log.IsOpen());
    // Closing a log that is already closed is expected to be harmless.
    CloseClientLog(log);  // twice is harmless
}

// Going by the expected lines, each step divides by the 2000 ms since the last one: 40 frames make
// 20 fps and 4000 bytes make 2000 bps. Then 10 frames make 5 fps, and bytes not set again make 0
// bps. A nonzero missed count adds the bracketed wait and miss figures.
TEST_F(ClientLogTest, ReceivePerfLineWhileConnected)
{
    log.options.perf = 1;
    ASSERT_TRUE(OpenClientLog(log));
    fs.files[log.path].clear();
    EXPECT_EQ(ReceivePerfStep(log, 10000, false, true), -1);  // first step only starts the clock
    log.perf.rxFrames = 40;
    log.perf.rxBytes = 4000;
    EXPECT_EQ(ReceivePerfStep(log, 12000, false, true), 20);
    log.perf.rxFrames = 10;
    log.perf.missed = 1;
    EXPECT_EQ(ReceivePerfStep(log, 14000, false, true), 5);
    const std::string text = File(log.path);
    EXPECT_NE(text.find("RECV: Fps  20, bps  2000\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RECV: Fps   5, bps     0 (RecvWaits 0ms, SendWaits 0ms, RecvMissed 1, RecvTwice 0, RecvLate 0)"),
              std::string::npos)
        << text;
    // A step while not connected ends the timing: 15000 minus 10000 gives connectedMs 5000, and
    // the peak frame rate stays at 20.
    ReceivePerfStep(log, 15000, false, false);
    EXPECT_EQ(log.perf.connectedMs, 5000u);
    EXPECT_EQ(log.perf.rxFpsMax, 20u);
}

}  // namespace
}  // namespace kovenet::client
