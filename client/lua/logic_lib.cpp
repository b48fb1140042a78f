// logic library (And, Or, Xor, Nand, Nor, Not, Shl, Shr on unsigned 32-bit operands).
#include "client/lua/logic_lib.h"

#include <lua.hpp>

#include "client/lua/lua_numbers.h"

namespace kovenet::lua {

// The negated forms keep the upper half all ones, so they come out as negative numbers.
int64_t LogicAnd(uint32_t a, uint32_t b) { return static_cast<int64_t>(a & b); }
int64_t LogicOr(uint32_t a, uint32_t b) { return static_cast<int64_t>(a | b); }
int64_t LogicXor(uint32_t a, uint32_t b) { return static_cast<int64_t>(a ^ b); }
int64_t LogicNand(uint32_t a, uint32_t b) { return -1 - static_cast<int64_t>(a & b); }
int64_t LogicNor(uint32_t a, uint32_t b) { return -1 - static_cast<int64_t>(a | b); }
int64_t LogicNot(uint32_t a) { return -1 - static_cast<int64_t>(a); }

// Counts outside 0..63 give 0: a 64-bit shift by them has no defined result.
int64_t LogicShl(uint32_t a, int32_t n)
{
    if (n < 0 || n >= 64)
        return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(a) << n);
}

int64_t LogicShr(uint32_t a, int32_t n)
{
    if (n < 0 || n >= 64)
        return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(a) >> n);
}

namespace {

uint32_t Operand(lua_State* L, int index)
{
    return TruncWrapU32(lua_tonumber(L, index));
}

int Push(lua_State* L, int64_t value)
{
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 1;
}

int l_and(lua_State* L) { return Push(L, LogicAnd(Operand(L, 1), Operand(L, 2))); }
int l_or(lua_State* L) { return Push(L, LogicOr(Operand(L, 1), Operand(L, 2))); }
int l_xor(lua_State* L) { return Push(L, LogicXor(Operand(L, 1), Operand(L, 2))); }
int l_nand(lua_State* L) { return Push(L, LogicNand(Operand(L, 1), Operand(L, 2))); }
int l_nor(lua_State* L) { return Push(L, LogicNor(Operand(L, 1), Operand(L, 2))); }
int l_not(lua_State* L) { return Push(L, LogicNot(Operand(L, 1))); }
int l_shl(lua_State* L) { return Push(L, LogicShl(Operand(L, 1), RoundToInt32Clamped(lua_tonumber(L, 2)))); }
int l_shr(lua_State* L) { return Push(L, LogicShr(Operand(L, 1), RoundToInt32Clamped(lua_tonumber(L, 2)))); }

const luaL_Reg kLogic[] = {
    {"And", l_and}, {"Or", l_or},   {"Xor", l_xor}, {"Nand", l_nand}, {"Nor", l_nor},
    {"Not", l_not}, {"Shl", l_shl}, {"Shr", l_shr}, {nullptr, nullptr},
};

}  // namespace

void OpenLogicLibrary(lua_State* L)
{
    luaL_register(L, "logic", kLogic);
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
