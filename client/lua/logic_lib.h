// logic library (bitwise operations on numbers for scripts).
#pragma once

#include <cstdint>

struct lua_State;

namespace kovenet::lua {

// The operations on the converted operands, as 64-bit results (also used by the tests).
int64_t LogicAnd(uint32_t a, uint32_t b);
int64_t LogicOr(uint32_t a, uint32_t b);
int64_t LogicXor(uint32_t a, uint32_t b);
int64_t LogicNand(uint32_t a, uint32_t b);
int64_t LogicNor(uint32_t a, uint32_t b);
int64_t LogicNot(uint32_t a);
int64_t LogicShl(uint32_t a, int32_t n);
int64_t LogicShr(uint32_t a, int32_t n);

// Registers the global table `logic`.
void OpenLogicLibrary(lua_State* L);

}  // namespace kovenet::lua
