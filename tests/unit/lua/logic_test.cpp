// The logic library and the number conversions: one table of cases, through Lua and directly.
#include <lua.hpp>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "client/lua/logic_lib.h"
#include "client/lua/lua_numbers.h"

namespace kovenet::lua {
namespace {

// One expression and the number it must return, compared exactly as a double.
struct LogicCase {
    const char* expression;
    double expected;
};

// Operands truncate toward zero and wrap modulo 2^32; results are 64-bit.
const LogicCase kLogicCases[] = {
    {"logic.And(0xFFFFFFFF, 0x0F)", 15},
    {"logic.And(-1, 0xF0)", 0xF0},                     // -1 wraps to all ones
    {"logic.And(4294967296 + 7, 0xFF)", 7},            // 2^32 + 7 wraps to 7
    {"logic.And(2.9, 3)", 2},                          // truncation, not rounding
    {"logic.And(-2.9, 0xFFFFFFFF)", 4294967294.0},     // -2 wraps
    {"logic.Or(0x0F, 0xF0)", 0xFF},
    {"logic.Or(-1, 0)", 4294967295.0},
    {"logic.Xor(0xFF, 0x0F)", 0xF0},
    {"logic.Xor(-1, -1)", 0},
    {"logic.Nand(0xFFFFFFFF, 0x0F)", -16},
    {"logic.Nand(0, 0)", -1},
    {"logic.Nor(0, 0)", -1},
    {"logic.Nor(0xFFFFFFFF, 0)", -4294967296.0},
    {"logic.Not(0)", -1},
    {"logic.Not(1)", -2},
    {"logic.Not(0xFFFFFFFF)", -4294967296.0},
    {"logic.Not(-1)", -4294967296.0},
    {"logic.Shl(1, 32)", 4294967296.0},
    {"logic.Shl(0x80000000, 1)", 4294967296.0},
    {"logic.Shl(1, 63)", -9223372036854775808.0},
    {"logic.Shl(1, 64)", 0},
    {"logic.Shl(1, 100)", 0},
    {"logic.Shl(1, -1)", 0},
    {"logic.Shl(3, 1.6)", 12},                          // shift counts round
    {"logic.Shr(0x80000000, 31)", 1},
    {"logic.Shr(0xFFFFFFFF, 32)", 0},
    {"logic.Shr(0xFFFFFFFF, 64)", 0},
    {"logic.Shr(-1, 28)", 15},
    {"logic.And('0x10', 0xFF)", 16},                    // strings Lua reads as numbers
    {"logic.And(nil, 5)", 0},
};

TEST(LogicLibrary, TableOfCases)
{
    // A fresh state with the standard libraries, then the logic table installed on top.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    OpenLogicLibrary(L);
    for (const LogicCase& c : kLogicCases) {
        // Each expression is turned into a return so that its value is left on the stack.
        const std::string chunk = std::string("return ") + c.expression;
        ASSERT_EQ(luaL_dostring(L, chunk.c_str()), 0) << c.expression << ": " << lua_tostring(L, -1);
        // Worked cases: Nand(0xFFFFFFFF, 0x0F) ands to 15 and inverts in 64 bits to -16; Not(-1)
        // first wraps -1 to 0xFFFFFFFF, whose 64-bit inverse is -2^32; Shr(-1, 28) shifts
        // 0xFFFFFFFF right and keeps 15; shift counts of 64 or more, or below zero, give 0.
        EXPECT_EQ(lua_tonumber(L, -1), c.expected) << c.expression;
        // Resets the stack so one failed case leaves nothing behind for the next.
        lua_settop(L, 0);
    }
    lua_close(L);
}

TEST(LogicLibrary, OnlyTheEightSpellings)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    OpenLogicLibrary(L);
    // pairs counts every key of the table, and logic['and'] shows that lowercase spellings are not
    // present.
    ASSERT_EQ(luaL_dostring(L, "local n = 0 for k in pairs(logic) do n = n + 1 end return n, logic.And == nil, logic['and']"), 0);
    EXPECT_EQ(lua_tonumber(L, 1), 8);
    EXPECT_FALSE(lua_toboolean(L, 2));
    EXPECT_TRUE(lua_isnil(L, 3));
    lua_close(L);
}

// One input and what each of the three conversions must give for it.
struct NumberCase {
    double value;
    int64_t rounded;
    int64_t truncated;
    uint32_t wrapped;
};

// The same bytes in the 32-bit and 64-bit builds: ties go to even, NaN gives 0, huge values clamp.
const NumberCase kNumberCases[] = {
    {0.5, 0, 0, 0},
    {1.5, 2, 1, 1},
    {2.5, 2, 2, 2},
    {-0.5, 0, 0, 0},
    {-1.5, -2, -1, 4294967295u},
    {-2.7, -3, -2, 4294967294u},
    {4294967296.0 + 3.9, 4294967300, 4294967299, 3},
    {1e300, INT64_MAX, INT64_MAX, static_cast<uint32_t>(std::fmod(1e300, 4294967296.0))},
    {-1e300, INT64_MIN, INT64_MIN, 4294967296.0 - std::fmod(1e300, 4294967296.0) == 4294967296.0
                                        ? 0u
                                        : static_cast<uint32_t>(4294967296.0 - std::fmod(1e300, 4294967296.0))},
    {NAN, 0, 0, 0},
    {INFINITY, INT64_MAX, INT64_MAX, 0},
};

TEST(NumberConversions, TableOfCases)
{
    for (const NumberCase& c : kNumberCases) {
        // 2.5 rounds to 2 and -1.5 to -2, because ties go to the even neighbour.
        EXPECT_EQ(RoundToInt64(c.value), c.rounded) << c.value;
        EXPECT_EQ(TruncToInt64(c.value), c.truncated) << c.value;
        // Wrapping starts from the truncated value: -1.5 truncates to -1 and wraps to 2^32 - 1,
        // and 2^32 + 3.9 truncates to 4294967299 and wraps to 3; infinity wraps to 0.
        EXPECT_EQ(TruncWrapU32(c.value), c.wrapped) << c.value;
    }
    // The 32-bit rounding saturates at INT32_MAX and INT32_MIN instead of wrapping.
    EXPECT_EQ(RoundToInt32Clamped(1e12), INT32_MAX);
    EXPECT_EQ(RoundToInt32Clamped(-1e12), INT32_MIN);
}

}  // namespace
}  // namespace kovenet::lua
