// ext library: the posted key messages and input batches, the log lines, the name and argument
// rules, and the Lua functions over a fake platform that records what they asked of it.
#include <lua.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/ext_lib.h"
#include "client/lua/script_setup.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

// Scan codes that tell the keys apart: vk + 100.
uint8_t FakeScan(void*, uint8_t vk) { return static_cast<uint8_t>(vk + 100); }

constexpr uint32_t D = 0x100, U = 0x101, SD = 0x104, SU = 0x105;

struct Msg {
    uint32_t message, vk, lParam;
};

uint32_t Lp(uint8_t vk, bool context, bool up)
{
    return 1u | (static_cast<uint32_t>(static_cast<uint8_t>(vk + 100)) << 16) | (context ? 1u << 29 : 0) |
           (up ? 3u << 30 : 0);
}

TEST(ExtKeys, PostedSequencesForShiftStates)
{
    struct Case {
        uint32_t shifts;
        std::vector<Msg> expected;
    };
    const Case cases[] = {
        {0, {{D, 65, Lp(65, false, false)}, {U, 65, Lp(65, false, true)}}},
        {kKeyShift,
         {{D, 16, Lp(16, false, false)}, {D, 65, Lp(65, false, false)}, {U, 65, Lp(65, false, true)},
          {U, 16, Lp(16, false, true)}}},
        {kKeyAlt,
         {{SD, 18, Lp(18, true, false)}, {D, 65, Lp(65, true, false)}, {U, 65, Lp(65, true, true)},
          {SU, 18, Lp(18, true, true)}}},
        {kKeyTab,
         {{D, 9, Lp(9, false, false)}, {SD, 65, Lp(65, false, false)}, {SU, 65, Lp(65, false, true)},
          {U, 9, Lp(9, false, true)}}},
        {kKeyShift | kKeyCtrl | kKeyWin | kKeyApps | kKeyAlt | 8 | 128,
         {{D, 16, Lp(16, false, false)}, {D, 17, Lp(17, false, false)}, {D, 91, Lp(91, false, false)},
          {D, 93, Lp(93, false, false)}, {SD, 18, Lp(18, true, false)}, {D, 65, Lp(65, true, false)},
          {U, 65, Lp(65, true, true)}, {SU, 18, Lp(18, true, true)}, {U, 93, Lp(93, false, true)},
          {U, 91, Lp(91, false, true)}, {U, 17, Lp(17, false, true)}, {U, 16, Lp(16, false, true)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shifts);
        const std::vector<ExtPostedKey> got = PostedKeySequence(65, c.shifts, FakeScan, nullptr);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].message, c.expected[i].message);
            EXPECT_EQ(got[i].vk, c.expected[i].vk);
            EXPECT_EQ(got[i].lParam, c.expected[i].lParam);
            // The pause sits between the key's own down and up.
            EXPECT_EQ(got[i].pauseBefore, got[i].vk == 65 && (got[i].message == U || got[i].message == SU));
        }
    }
}

TEST(ExtKeys, InputBatchOrderAndExtendedRule)
{
    const std::vector<ExtInput> all = InputBatch(65, kKeyShift | kKeyCtrl | kKeyTab | kKeyWin | kKeyApps | kKeyAlt,
                                                 FakeScan, nullptr);
    const uint16_t order[] = {16, 17, 9, 91, 93, 18, 65, 65, 18, 93, 91, 9, 17, 16};
    ASSERT_EQ(all.size(), 14u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].vk, order[i]) << i;
        EXPECT_EQ(all[i].scan, order[i] + 100) << i;
        EXPECT_EQ(all[i].flags, i < 7 ? 0u : kInputKeyUp) << i;
    }
    struct Case {
        uint8_t vk;
        bool extended;
    };
    for (const Case c : {Case{33, false}, Case{34, true}, Case{40, true}, Case{46, true}, Case{47, false}, Case{13, false}}) {
        const std::vector<ExtInput> b = InputBatch(c.vk, 0, FakeScan, nullptr);
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(b[0].flags, c.extended ? kInputExtended : 0u) << int(c.vk);
        EXPECT_EQ(b[1].flags, kInputKeyUp | (c.extended ? kInputExtended : 0u)) << int(c.vk);
    }
}

TEST(ExtKeys, KeyLogLines)
{
    EXPECT_EQ(PostedKeyLogLine(0x1234, ExtPostedKey{0x104, 18, Lp(18, true, false), false}),
              "PostMessage(: Wnd=00001234: WM_SYSKEYDOWN Rept=1, Scan=118, CNTX Vk=18)");
    EXPECT_EQ(PostedKeyLogLine(0xAB, ExtPostedKey{0x101, 65, Lp(65, false, true) | (1u << 24), false}),
              "PostMessage(: Wnd=000000AB: WM_KEYUP Rept=1, Scan=165, EXT PREV TRNS Vk=65)");
    EXPECT_EQ(PostedKeyLogLine(1, ExtPostedKey{0x102, 65, 1, false}), "PostMessage(: Wnd=00000001: ???? Rept=1, Scan=0, Vk=65)");
    const std::vector<std::string> lines = InputLogLines(InputBatch(34, 0, FakeScan, nullptr));
    const std::vector<std::string> expected = {"SendInput for 2 entries:", "2: VK=34, Scan=134, Flags=00000001 (KEYDOWN EXTENDED)",
                                               "2: VK=34, Scan=134, Flags=00000003 (KEYUP EXTENDED)"};
    EXPECT_EQ(lines, expected);
}

TEST(ExtRules, NamesVerbsShowsAndPercentages)
{
    struct NameCase {
        const char* exe;
        const char* given;
        bool match;
    };
    const NameCase names[] = {
        {"program.exe", "prog.exe", true},       {"PROGRAM.EXE", "c:\\tools\\Prog.exe", true},
        {"prog.exe", "program.exe", false},      {"other.exe", "prog.exe", false},
        {"prog.exe", "", false},                 {"prog.exe", "c:\\tools\\.hidden", false},
        {"pro", "prog", false},                  {"kvsink.exe", "..\\bin/kvsink", true},
    };
    for (const NameCase& c : names)
        EXPECT_EQ(ExeNameMatches(c.exe, c.given), c.match) << c.exe << " " << c.given;

    EXPECT_STREQ(ShellVerb(0), "open");
    EXPECT_STREQ(ShellVerb(kExtEdit | kExtPrint), "edit");
    EXPECT_STREQ(ShellVerb(kExtOpen | kExtEdit), "open");
    EXPECT_STREQ(ShellVerb(kExtFind | kExtMax), "find");
    EXPECT_STREQ(ShellVerb(kExtProps), "properties");
    EXPECT_STREQ(ShellVerb(kExtExplore | kExtProps), "explore");

    EXPECT_EQ(ExtShowCommand(0), 1);
    EXPECT_EQ(ExtShowCommand(kExtHide), 0);
    EXPECT_EQ(ExtShowCommand(kExtMin | kExtHide), 2);
    EXPECT_EQ(ExtShowCommand(kExtMax | kExtMin), 3);

    EXPECT_TRUE(ExtStateFlagsValid(0));
    EXPECT_TRUE(ExtStateFlagsValid(kExtFocus | kExtMax | 8));
    EXPECT_FALSE(ExtStateFlagsValid(kExtClose));
    EXPECT_FALSE(ExtStateFlagsValid(kExtLow));

    EXPECT_EQ(ExtPercent(0, 1024, 50), 512);
    EXPECT_EQ(ExtPercent(1024, 800, 25), 1224);
    EXPECT_EQ(ExtPercent(0, 1000, 1e30), 2147483647);

    EXPECT_EQ(ExtProgramPath("tools\\a.exe", "C:\\Kv\\"), "C:\\Kv\\tools\\a.exe");
    EXPECT_EQ(ExtProgramPath("D:\\a.exe", "C:\\Kv\\"), "D:\\a.exe");
    EXPECT_EQ(ExtProgramFolder("C:\\Kv\\tools\\a.exe"), "C:\\Kv\\tools");
}

// A platform with one program (handle 77, window 0x500) and two monitors.
struct FakeExt {
    ExtOps ops;
    std::vector<std::string> calls;
    std::vector<Msg> posted;
    std::vector<std::vector<ExtInput>> batches;
    std::vector<std::string> log;
    uint32_t slept = 0;
    uint32_t accept = 1000;  // entries SendInput takes per batch
    bool windowGone = false;

    FakeExt()
    {
        ops.ctx = this;
        ops.isHandle = [](void*, uint32_t h) { return h == 77; };
        ops.start = [](void* c, ExtStart kind, const char* path, const char* params, uint32_t flags, uint32_t* h) {
            static_cast<FakeExt*>(c)->calls.push_back(std::string(kind == ExtStart::Shell ? "shell " : kind == ExtStart::RunIf ? "runif " : "run ") +
                                                      path + " [" + (params ? params : "-") + "] " + std::to_string(flags));
            *h = 77;
            return 0;
        };
        ops.isRunning = [](void*, uint32_t h, const char* name) { return h == 77 || (name && std::string(name) == "up.exe"); };
        ops.getHandle = [](void*, const char* name) { return std::string(name) == "up.exe" ? 77u : 0u; };
        ops.close = [](void* c, uint32_t h, uint32_t ms) {
            static_cast<FakeExt*>(c)->calls.push_back("close " + std::to_string(h) + " " + std::to_string(ms));
        };
        ops.kill = [](void* c, uint32_t h) { static_cast<FakeExt*>(c)->calls.push_back("kill " + std::to_string(h)); };
        ops.findWindow = [](void*, uint32_t h, const char* name) -> uintptr_t {
            return h == 77 || (name && std::string(name) == "Up Window") ? 0x500 : 0;
        };
        ops.windowAlive = [](void* c, uintptr_t) { return !static_cast<FakeExt*>(c)->windowGone; };
        ops.monitor = [](void*, int index, ExtRect* r) {
            if (index == 0 || index == 1)
                *r = ExtRect{0, 0, 1024, 768};
            else if (index == 2)
                *r = ExtRect{1024, 0, 2048, 600};
            return index >= 0 && index <= 2;
        };
        ops.place = [](void* c, uintptr_t w, bool move, bool size, int32_t x, int32_t y, int32_t cx, int32_t cy) {
            char t[120];
            std::snprintf(t, sizeof t, "place %X %d%d %d %d %d %d", static_cast<unsigned>(w), move, size, x, y, cx, cy);
            static_cast<FakeExt*>(c)->calls.push_back(t);
            return true;
        };
        ops.show = [](void* c, uintptr_t, uint32_t flags) {
            static_cast<FakeExt*>(c)->calls.push_back("show " + std::to_string(flags));
        };
        ops.focus = [](void* c, uintptr_t w) { static_cast<FakeExt*>(c)->calls.push_back("focus " + std::to_string(w)); };
        ops.postMessage = [](void* c, uintptr_t, uint32_t m, uint32_t a, uint32_t b) {
            static_cast<FakeExt*>(c)->posted.push_back({m, a, b});
            return true;
        };
        ops.charKey = [](void*, unsigned char ch, uint8_t* vk, bool* shift) {
            if (!std::isalpha(ch))
                return false;
            *vk = static_cast<uint8_t>(std::toupper(ch));
            *shift = std::isupper(ch) != 0;
            return true;
        };
        ops.scanOf = FakeScan;
        ops.sendInput = [](void* c, const ExtInput* in, uint32_t n) {
            auto* f = static_cast<FakeExt*>(c);
            f->batches.emplace_back(in, in + n);
            return n < f->accept ? n : f->accept;
        };
        ops.sleepMs = [](void* c, uint32_t ms) { static_cast<FakeExt*>(c)->slept += ms; };
        ops.log = [](void* c, const char* line) { static_cast<FakeExt*>(c)->log.push_back(line); };
        ops.keyLogging = [](void*) { return false; };
    }
};

class ExtLua : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.host.ext = &ext.ops;
        script.host = &fake.host;
        L = NewScriptLuaState(script);
        SetUpScriptState(L, script, 0);
    }
    void TearDown() override { lua_close(L); }

    // Runs the chunk and returns its results joined by spaces.
    std::string Run(const char* chunk)
    {
        return RunChunk(L, chunk);
    }

    FakeHost fake;
    FakeExt ext;
    ScriptState script;
    lua_State* L = nullptr;
};

TEST_F(ExtLua, EverySpellingIsAFunction)
{
    for (const char* name : {"run", "runif", "shell", "isrunning", "gethandle", "GetHandle", "close", "terminate", "kill",
                             "move", "size", "position", "state", "focus", "sendkeys", "SendKeys", "postkeys",
                             "PostKeys", "postmessage", "PostMessage"})
        EXPECT_EQ(Run((std::string("return type(ext.") + name + ")").c_str()), "function") << name;
}

TEST_F(ExtLua, StartArgumentRules)
{
    struct Case {
        const char* chunk;
        const char* result;
        const char* call;  // nullptr: nothing started
    };
    const Case cases[] = {
        {"return ext.run('a.exe', 8)", "77 0", "run a.exe [-] 8"},
        {"return ext.run('a.exe', '5')", "77 0", "run a.exe [-] 5"},
        {"return ext.run('a.exe', '65', 4)", "77 0", "run a.exe [65] 4"},
        {"return ext.runif('a.exe', '-x \"b c\"', EXT_MIN, EXT_HIGH, EXT_FOCUS, EXT_KILL, EXT_CLOSE)", "77 0",
         "runif a.exe [-x \"b c\"] 202"},
        {"return ext.shell('doc.txt', EXT_PRINT, EXT_HIDE)", "77 0", "shell doc.txt [-] 2049"},
        {"return ext.run(nil, 8)", "0 -3", nullptr},
        {"return ext.run(12)", "0 -3", nullptr},
    };
    for (const Case& c : cases) {
        ext.calls.clear();
        EXPECT_EQ(Run(c.chunk), c.result) << c.chunk;
        if (c.call) {
            ASSERT_EQ(ext.calls.size(), 1u) << c.chunk;
            EXPECT_EQ(ext.calls[0], c.call);
        } else {
            EXPECT_TRUE(ext.calls.empty()) << c.chunk;
        }
    }
}

TEST_F(ExtLua, HandlesAreCheckedBeforeUse)
{
    EXPECT_EQ(Run("return ext.isrunning(77), ext.isrunning(78), ext.isrunning('up.exe'), ext.isrunning({})"),
              "true false true false");
    EXPECT_EQ(Run("return ext.gethandle('up.exe'), ext.GetHandle('down.exe')"), "77 0");
    Run("ext.close(78, 100); ext.kill(-1); ext.terminate(77.5); ext.close(77, 250); ext.kill(77); ext.close(77, 'x')");
    const std::vector<std::string> expected = {"close 77 250", "kill 77", "close 77 0"};
    EXPECT_EQ(ext.calls, expected);
    EXPECT_EQ(Run("return ext.postmessage(0, 1024, 1, 2), ext.postmessage(78, 1024, 1, 2), ext.PostMessage(77, 1025, 3, 4)"),
              "false false true");
    ASSERT_EQ(ext.posted.size(), 1u);
    EXPECT_EQ(ext.posted[0].message, 1025u);
    EXPECT_EQ(ext.posted[0].vk, 3u);
    EXPECT_EQ(ext.posted[0].lParam, 4u);
}

TEST_F(ExtLua, PlacementStateAndFocus)
{
    struct Case {
        const char* chunk;
        const char* result;
        const char* call;
    };
    const Case cases[] = {
        {"return ext.move(77, 50, 0)", "true", "place 500 10 512 0 0 0"},
        {"return ext.move('Up Window', 10, 50, 2)", "true", "place 500 10 1126 300 0 0"},
        {"return ext.size(77, 50, 25, 2)", "true", "place 500 01 0 0 512 150"},
        {"return ext.position(77, 0, 0, 100, 100, 1)", "true", "place 500 11 0 0 1024 768"},
        {"return ext.move(77, 50, 0, 3)", "false", nullptr},
        {"return ext.move('nobody', 50, 0)", "false", nullptr},
        {"return ext.move(78, 50, 0)", "false", nullptr},
        {"return ext.state(77, EXT_FOCUS)", "true", "show 128"},
        {"return ext.state(77, EXT_MIN)", "true", "show 2"},
        {"return ext.state(77, EXT_CLOSE)", "false", nullptr},
        {"return ext.state('nobody', 0)", "false", nullptr},
        {"ext.focus()", "", "focus 0"},
        {"ext.focus(77)", "", "focus 1280"},
        {"ext.focus(78)", "", nullptr},
    };
    for (const Case& c : cases) {
        ext.calls.clear();
        EXPECT_EQ(Run(c.chunk), c.result) << c.chunk;
        if (c.call) {
            ASSERT_EQ(ext.calls.size(), 1u) << c.chunk;
            EXPECT_EQ(ext.calls[0], c.call) << c.chunk;
        } else {
            EXPECT_TRUE(ext.calls.empty()) << c.chunk;
        }
    }
}

TEST_F(ExtLua, PostkeysStringTakesShiftFromTheLayout)
{
    EXPECT_EQ(Run("return ext.postkeys(77, 'Ab', 2)"), "true");
    // A: Ctrl, Shift down ... ; b: Ctrl only.
    std::vector<uint32_t> vks;
    for (const Msg& m : ext.posted)
        vks.push_back(m.vk);
    const std::vector<uint32_t> expected = {16, 17, 65, 65, 17, 16, 17, 66, 66, 17};
    EXPECT_EQ(vks, expected);
    EXPECT_EQ(ext.slept, 4u);
}

TEST_F(ExtLua, PostkeysFirstKeyNeedsAWindowLaterKeysSkipWhenGone)
{
    EXPECT_EQ(Run("return ext.postkeys(0, 65), ext.postkeys(78, 65), ext.postkeys(77), ext.PostKeys(77, 65, 0, 66)"),
              "false false false true");
    ASSERT_EQ(ext.posted.size(), 4u);
    ext.posted.clear();
    ext.windowGone = true;
    EXPECT_EQ(Run("return ext.postkeys(77, 65, 0, 66)"), "true");
    EXPECT_EQ(ext.posted.size(), 2u);  // the first key is sent; the window is gone for the second
}

TEST_F(ExtLua, SendkeysFocusesWaitsAndLogsShortBatches)
{
    EXPECT_EQ(Run("return ext.sendkeys(0, 65)"), "false");
    EXPECT_TRUE(ext.batches.empty());
    ext.accept = 3;
    EXPECT_EQ(Run("return ext.SendKeys(77, 33, 0, 34, 1)"), "true");
    ASSERT_EQ(ext.batches.size(), 2u);
    EXPECT_EQ(ext.batches[0].size(), 2u);
    EXPECT_EQ(ext.batches[0][0].flags, 0u);
    ASSERT_EQ(ext.batches[1].size(), 4u);
    EXPECT_EQ(ext.batches[1][1].vk, 34);
    EXPECT_EQ(ext.batches[1][1].flags, kInputExtended);
    const std::vector<std::string> calls = {"focus 1280", "focus 0"};
    EXPECT_EQ(ext.calls, calls);
    EXPECT_EQ(ext.slept, 2u + 20u + 20u);
    const std::vector<std::string> log = {"EXT: SendInput() failed, sent 3 events!"};
    EXPECT_EQ(ext.log, log);
}

TEST_F(ExtLua, KeyLoggingWritesEveryMessageAndBatch)
{
    ext.ops.keyLogging = [](void*) { return true; };
    Run("ext.postkeys(77, 65, 16)");
    ASSERT_EQ(ext.log.size(), 4u);
    EXPECT_EQ(ext.log[0], "PostMessage(: Wnd=00000500: WM_SYSKEYDOWN Rept=1, Scan=118, CNTX Vk=18)");
    ext.log.clear();
    Run("ext.sendkeys(77, 65)");
    ASSERT_EQ(ext.log.size(), 3u);
    EXPECT_EQ(ext.log[0], "SendInput for 2 entries:");
}

TEST_F(ExtLua, WithoutAPlatformNothingFails)
{
    fake.host.ext = nullptr;
    EXPECT_EQ(Run("return ext.isrunning('a'), ext.move(1, 2, 3), ext.sendkeys(1, 2), ext.postkeys(1, 2), ext.run('a.exe')"),
              "false false false false 0 -2");
    EXPECT_EQ(Run("ext.close(1); ext.kill(1); ext.focus(); return ext.gethandle('x')"), "0");
}

}  // namespace
}  // namespace kovenet::lua
