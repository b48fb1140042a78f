// The ipc library over a fake host: the bytes each write sends, what reads return, and the error
// texts of bad arguments.
#include <lua.hpp>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/script_setup.h"
#include "client/lua/script_state.h"
#include "tests/unit/lua/fake_host.h"
#include "wire/le.h"

namespace kovenet::lua {
namespace {

class IpcLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        script.host = &fake.host;
        // The directory part of this path is what runlua puts in front of a bare script name, as
        // SleepLogRunluaAndConstants shows with 'Other'.
        std::strcpy(script.path, "C:\\Kovelon\\test.lua");
        L = NewScriptLuaState(script);
        // A fatal failure here ends SetUp, and gtest then skips the test body.
        ASSERT_NE(L, nullptr);
        // The 7 given here is what ipcPARAM later reads back in SleepLogRunluaAndConstants.
        SetUpScriptState(L, script, 7);
    }
    void TearDown() override { lua_close(L); }

    // Runs chunk; returns the error text (empty when it ran).
    std::string Run(const std::string& chunk)
    {
        // Emptying the stack first makes a chunk's returned values start at index 1, which the
        // tests read directly.
        lua_settop(L, 0);
        if (luaL_dostring(L, chunk.c_str()) == 0)
            return {};
        // lua_tostring gives null when the error value is neither a string nor a number; "?" keeps
        // such a failure from looking like success.
        const char* e = lua_tostring(L, -1);
        return e ? e : "?";
    }

    FakeHost fake;
    ScriptState script;
    lua_State* L = nullptr;
};

// Only the first write a chunk causes is compared against offset and bytes, so later writes, such
// as display's control word, are not checked here.
struct WriteCase {
    const char* chunk;
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

TEST_F(IpcLibrary, WritesSendTheseBytes)
{
    // Values are stored little-endian: 66587 is 0x1041B, giving 1B 04 01 00 followed by 3 as a
    // 32-bit value, and Control(65600) is 0x10040 with a missing second value written as 0. UB
    // keeps only the low byte (258 gives 2), UW and SW round (-2.6 gives -3, FD FF), UD truncates
    // and wraps modulo 2^32, a string offset such as '100' is read as hex, and writeSTR pads with
    // zeros or cuts to its length, adding the NUL only when no length is given.
    const WriteCase cases[] = {
        {"ipc.keypress(65)", 0x3110, {0x2E, 0x04, 0, 0, 0x41, 0x08, 0, 0}},
        {"ipc.keypress(65, 1)", 0x3110, {0x2E, 0x04, 0, 0, 0x41, 0x01, 0, 0}},
        {"ipc.control(66587, 3)", 0x3110, {0x1B, 0x04, 0x01, 0, 3, 0, 0, 0}},
        {"ipc.Control(65600)", 0x3110, {0x40, 0x00, 0x01, 0, 0, 0, 0, 0}},
        {"ipc.macro('ab:c', 5)", 0x0D6C, {5, 0, 0, 0, 'a', 'b', ':', 'c', 0}},
        {"ipc.writeSTR(0x100, 'abc')", 0x100, {'a', 'b', 'c', 0}},
        {"ipc.writeSTR(0x100, 'abcdef', 3)", 0x100, {'a', 'b', 'c'}},
        {"ipc.writeSTR('100', 'ab', 5)", 0x100, {'a', 'b', 0, 0, 0}},
        {"ipc.writeUB(0x200, 258)", 0x200, {2}},
        {"ipc.writeSB(0x200, -1)", 0x200, {0xFF}},
        {"ipc.writeUW(0x200, 2.5)", 0x200, {2, 0}},      // rounds, ties to even
        {"ipc.writeSW(0x200, -2.6)", 0x200, {0xFD, 0xFF}},
        {"ipc.writeUD(0x200, 2.9)", 0x200, {2, 0, 0, 0}},  // truncates
        {"ipc.writeSD(0x200, -1)", 0x200, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"ipc.writeUD(0x200, 4294967296 + 5)", 0x200, {5, 0, 0, 0}},
        {"ipc.writeDD(0x200, -2)", 0x200, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"ipc.writeFLT(0x200, 1.5)", 0x200, {0, 0, 0xC0, 0x3F}},
        {"ipc.writeDBL(0x200, 1.5)", 0x200, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"ipc.display('Hi')", 0x9800, {'H', 'i', 0}},
        {"ipc.writeStruct(0x300, '2UW', 1, 2, '4STR', 'xy')", 0x300, {1, 0, 2, 0, 'x', 'y', 0, 0}},
        {"ipc.WriteStruct(0x300, 'sd', -1.9, 'dd', 3)", 0x300, {0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const WriteCase& c : cases) {
        // Clearing per case makes writes[0] this chunk's first write.
        fake.writes.clear();
        ASSERT_EQ(Run(c.chunk), "") << c.chunk;
        // Stops the test before writes[0] is read from an empty list.
        ASSERT_FALSE(fake.writes.empty()) << c.chunk;
        EXPECT_EQ(fake.writes[0].offset, c.offset) << c.chunk;
        EXPECT_EQ(fake.writes[0].bytes, c.bytes) << c.chunk;
    }
}

// The control word at 0x9BFC that follows the display text.
TEST_F(IpcLibrary, DisplayControlWords)
{
    // From these cases: the default word is 32 in bits 8 to 15; display's second value goes into
    // the top 16 bits; a third value of 1 adds 0x4000 there, and a negative second value is
    // negated after that OR, so -5 gives 0xBFFB. lineDisplay sets 0x8000 and adds its value to 32,
    // ending at 0 for -40 and at 64 for 40.
    const std::pair<const char*, uint32_t> cases[] = {
        {"ipc.display('x')", 32u << 8},
        {"ipc.display('x', 5)", 5u << 16 | 32u << 8},
        {"ipc.display('x', 1, 5)", (5u | 0x4000) << 16 | 32u << 8},
        {"ipc.display('x', 1, -5)", static_cast<uint32_t>(static_cast<uint16_t>(-(5 | 0x4000))) << 16 | 32u << 8},
        {"ipc.display('x', 0, -5)", static_cast<uint32_t>(static_cast<uint16_t>(-5)) << 16 | 32u << 8},
        {"ipc.lineDisplay('x')", 0x8000u | 32u << 8},
        {"ipc.lineDisplay('x', 3)", 0x8000u | 35u << 8},
        {"ipc.LineDisplay('x', -40)", 0x8000u | 0u << 8},
        {"ipc.lineDisplay('x', 40)", 0x8000u | 64u << 8},
    };
    for (const auto& c : cases) {
        fake.writes.clear();
        ASSERT_EQ(Run(c.first), "") << c.first;
        // Display makes exactly two writes: the text, then the control word.
        ASSERT_EQ(fake.writes.size(), 2u) << c.first;
        EXPECT_EQ(fake.writes[1].offset, 0x9BFCu);
        EXPECT_EQ(wire::LoadU32(fake.writes[1].bytes.data()), c.second) << c.first;
    }
}

TEST_F(IpcLibrary, DisplayTextIsCappedAt1022)
{
    // 2000 characters are cut to 1022 and the NUL is added, giving 1023 bytes.
    ASSERT_EQ(Run("ipc.display(string.rep('a', 2000))"), "");
    ASSERT_EQ(fake.writes.size(), 2u);
    EXPECT_EQ(fake.writes[0].bytes.size(), 1023u);
    EXPECT_EQ(fake.writes[0].bytes.back(), 0);
}

TEST_F(IpcLibrary, ButtonsTouchOneBit)
{
    // Buttons map to bits from byte 0x3340: 287 is 8 * 35 + 7, so byte 0x3363 bit 7, turning 0x01
    // into 0x81.
    fake.data[0x3363] = 0x01;
    ASSERT_EQ(Run("ipc.btnToggle(287)"), "");
    EXPECT_EQ(fake.data[0x3363], 0x81);
    fake.writes.clear();
    // 288 and -1 both lie outside the buttons these cases reach, and neither makes a write nor an
    // error.
    ASSERT_EQ(Run("ipc.btnToggle(288) ipc.btnPress(-1)"), "");
    EXPECT_TRUE(fake.writes.empty());
    // Button 9 is byte 0x3341 bit 1, giving 0x02; releasing 287 clears bit 7, leaving 0x3363 at
    // 0x01 again.
    ASSERT_EQ(Run("ipc.btnPress(9) ipc.BtnRelease(287)"), "");
    EXPECT_EQ(fake.data[0x3341], 0x02);
    EXPECT_EQ(fake.data[0x3363], 0x01);
}

TEST_F(IpcLibrary, NothingWrittenForEmptyMacroOrZeroLength)
{
    // All three calls run without an error and none of them reaches the host.
    ASSERT_EQ(Run("ipc.macro('') ipc.writeSTR(0x100, 'abc', 0) ipc.writeSTR(0xFFFC, 'abcd', 4)"), "");
    EXPECT_TRUE(fake.writes.empty());
}

TEST_F(IpcLibrary, ReadsReturnWhatTheServerHolds)
{
    fake.data[0x2A0] = 0xFE;
    fake.data[0x2A1] = 0xFF;
    // Byte 0 is set so that the read of '0x2A0' has a known value to return.
    fake.data[0] = 9;
    const uint8_t dbl[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
    std::memcpy(&fake.data[0x400], dbl, 8);
    std::memcpy(&fake.data[0x500], "ab\0cd", 5);
    // 0xFFFF is the last byte, and a one-byte read there passes, while ErrorTexts shows
    // readUW(0xFFFF) failing.
    fake.data[0xFFFF] = 7;
    ASSERT_EQ(Run("return ipc.readUB('2A0'), ipc.readSB(0x2A0), ipc.readUW(0x2A0), ipc.readSW(0x2A0),"
                  " ipc.readUB('0x2A0'), ipc.readDBL(0x400), ipc.readSTR(0x500, 5), ipc.readSTR(0x500),"
                  " ipc.readUB(0xFFFF), ipc.readSD(0x2A0)"),
              "");
    EXPECT_EQ(lua_tonumber(L, 1), 0xFE);
    EXPECT_EQ(lua_tonumber(L, 2), -2);
    EXPECT_EQ(lua_tonumber(L, 3), 0xFFFE);
    EXPECT_EQ(lua_tonumber(L, 4), -2);
    EXPECT_EQ(lua_tonumber(L, 5), 9);  // "0x2A0" reads as offset 0
    EXPECT_EQ(lua_tonumber(L, 6), 1.5);
    size_t n = 0;
    const char* s = lua_tolstring(L, 7, &n);
    EXPECT_EQ(std::string(s, n), std::string("ab\0cd", 5));
    EXPECT_EQ(std::string(lua_tostring(L, 8)), "");
    EXPECT_EQ(lua_tonumber(L, 9), 7);
    // readSD takes FE FF 00 00, which is 0x0000FFFE, so the result is positive.
    EXPECT_EQ(lua_tonumber(L, 10), 0xFFFE);
}

TEST_F(IpcLibrary, ReadStructReturnsEveryValueFromOneRequest)
{
    for (int i = 0; i < 3; ++i)
        wire::StoreU32(&fake.data[0x560 + 4 * i], static_cast<uint32_t>(-10 * (i + 1)));
    wire::StoreU16(&fake.data[0x570], 500);
    wire::StoreU16(&fake.data[0x572], 600);
    std::memcpy(&fake.data[0x600], "Hello", 5);
    // Each offset is followed by a format whose count repeats it: 3SD gives three numbers, 2UW
    // two, and 5STR one string, six results in all.
    ASSERT_EQ(Run("return ipc.readStruct(0x0560, '3SD', 0x0570, '2UW', 0x600, '5STR')"), "");
    ASSERT_EQ(lua_gettop(L), 6);
    EXPECT_EQ(lua_tonumber(L, 1), -10);
    EXPECT_EQ(lua_tonumber(L, 3), -30);
    EXPECT_EQ(lua_tonumber(L, 4), 500);
    EXPECT_EQ(lua_tonumber(L, 5), 600);
    EXPECT_EQ(std::string(lua_tostring(L, 6)), "Hello");
    // All three regions come from a single host request.
    EXPECT_EQ(fake.localRequests, 1);
}

TEST_F(IpcLibrary, BitOperationsReturnTheNewValue)
{
    fake.data[0x10] = 0x0F;
    // The operations chain on the same memory: 0x0F | 0xF0 = 0xFF, clearing bit 0 gives 0xFE, and
    // toggling the word at 0x10 (0x00FE, since 0x11 is zero) with 0xFFFF gives 0xFF01.
    ASSERT_EQ(Run("return ipc.setbitsUB(0x10, 0xF0), ipc.clearbitsUB(0x10, 0x01), ipc.togglebitsUW(0x10, 0xFFFF),"
                  " ipc.setbitsUD(0x20, 0x80000000)"),
              "");
    EXPECT_EQ(lua_tonumber(L, 1), 0xFF);
    EXPECT_EQ(lua_tonumber(L, 2), 0xFE);
    EXPECT_EQ(lua_tonumber(L, 3), 0xFF01);
    // The UD result comes back unsigned, so bit 31 alone reads as 2^31 and not as a negative
    // number.
    EXPECT_EQ(lua_tonumber(L, 4), 2147483648.0);
}

TEST_F(IpcLibrary, ErrorTexts)
{
    // An offset fails when the access would run past 0xFFFF: writeUD(0xFFFD) needs four bytes and
    // writeSTR(0xFFFE, 'abc') needs four with its NUL. The parameter number is the position of the
    // bad argument, so in readStruct a string where an offset belongs gives the readStruct
    // message, while a bad number gives the offset message.
    const std::pair<const char*, const char*> cases[] = {
        {"ipc.readUW(0xFFFF)", "Bad IPC offset, parameter 1"},
        {"ipc.readUB(-1)", "Bad IPC offset, parameter 1"},
        {"ipc.readUB({})", "Bad IPC offset, parameter 1"},
        {"ipc.readUB()", "Bad IPC offset, parameter 1"},
        {"ipc.readUB(1e300)", "Bad IPC offset, parameter 1"},
        {"ipc.readStruct(0x100, 'UB', 9e18, 'UB')", "Bad IPC offset, parameter 3"},
        {"ipc.writeUD(0xFFFD, 1)", "Bad IPC offset, parameter 1"},
        {"ipc.setbitsUD(0xFFFE, 1)", "Bad IPC offset, parameter 1"},
        {"ipc.readSTR(0xFFF0, 100)", "Bad IPC offset, parameter 1"},
        {"ipc.writeSTR(0xFFFE, 'abc')", "Bad IPC offset, parameter 1"},
        {"ipc.readStruct(0x100, '2UW', 'XY')", "Bad readStruct parameter 3"},
        {"ipc.readStruct(0x100, '2UW', -5, 'UB')", "Bad IPC offset, parameter 3"},
        {"ipc.writeStruct(0x100, 'UB', 1, 'QQ', 2)", "Bad writeStruct parameter 4"},
        {"ipc.readStruct(0x10000, 'UB')", "Bad IPC offset, parameter 1"},
    };
    for (const auto& c : cases) {
        const std::string error = Run(c.first);
        // A substring is searched because Lua may put a location prefix in front of the message.
        EXPECT_NE(error.find(c.second), std::string::npos) << c.first << " gave: " << error;
    }
}

TEST_F(IpcLibrary, WriteStructWritesFinishedRunsBeforeAnError)
{
    // The first run (0x100, 'UB', 1) is complete before parameter 7 fails; the second run never
    // gets finished, so it is never written.
    const std::string error = Run("ipc.writeStruct(0x100, 'UB', 1, 0x200, 'UB', 2, 'QQ')");
    EXPECT_NE(error.find("Bad writeStruct parameter 7"), std::string::npos);
    ASSERT_EQ(fake.writes.size(), 1u);
    EXPECT_EQ(fake.writes[0].offset, 0x100u);
}

TEST_F(IpcLibrary, SleepLogRunluaAndConstants)
{
    // The chunk covers a relative and an absolute runlua name, an empty name that starts nothing,
    // and a log of a table.
    ASSERT_EQ(Run("local t = ipc.elapsedtime() ipc.sleep(250) ipc.sleep(-5) ipc.log('hello ' .. t)"
                  " ipc.log({}) ipc.runlua('Other', 3) ipc.runlua('D:\\\\x\\\\Y.LUA') ipc.runlua('')"
                  " return ipcPARAM, GFWP6, EXT_PROPS, DSP_TOPMOST"),
              "");
    // The fake clock is taken to start at 1000; sleep(250) plus the 1 ms sleeps of the ipc calls
    // give the lower bound, and the upper bound leaves room for only a few milliseconds more.
    EXPECT_GE(fake.tick, 1000u + 251u);
    EXPECT_LT(fake.tick, 1000u + 260u);
    ASSERT_EQ(fake.logLines.size(), 2u);
    EXPECT_EQ(fake.logLines[0], "LUA: hello 1234");
    EXPECT_EQ(fake.logLines[1], "LUA: <bad string>");
    ASSERT_EQ(fake.started.size(), 2u);
    // A bare name gets the script's directory and .lua; a missing second value is sent as 0.
    EXPECT_EQ(fake.started[0], "C:\\Kovelon\\Other.lua|3");
    EXPECT_EQ(fake.started[1], "D:\\x\\Y.LUA|0");
    EXPECT_EQ(lua_tonumber(L, 1), 7);
    EXPECT_EQ(lua_tonumber(L, 2), 18);
    EXPECT_EQ(lua_tonumber(L, 3), 8192);
    EXPECT_EQ(lua_tonumber(L, 4), 1);
}

TEST_F(IpcLibrary, AStopEndsATightLoopWithoutAnError)
{
    // With the stop flag set before the chunk runs, the inner pcall must not be able to catch the
    // stop, or the outer loop would never end.
    script.stop.store(true);
    lua_settop(L, 0);
    ASSERT_NE(luaL_dostring(L, "while true do local ok = pcall(function() while true do end end) end"), 0);
    // The chunk fails, and its error value is the one IsStopUnwind recognises, not an ordinary Lua
    // error.
    EXPECT_TRUE(IsStopUnwind(L, -1));
}

}  // namespace
}  // namespace kovenet::lua
