// Number conversions (turn Lua numbers into the integers the libraries store, identically in 32 and 64 bits).
#pragma once

#include <cstdint>

namespace kovenet::lua {

// Lua 5.1 turns numbers into integers by truncation in a 64-bit build and by rounding in the 32-bit
// x87 build; every library function converts explicitly with one of these instead, so that both
// builds give the same bytes. None of them has undefined behaviour for any double (NaN gives 0,
// values beyond the 64-bit range are clamped before the cast).

// Rounds to nearest, ties to even (the x87 build's integer conversion), as a 64-bit integer.
int64_t RoundToInt64(double value);
// Truncates toward zero, as a 64-bit integer.
int64_t TruncToInt64(double value);
// Truncates toward zero and wraps modulo 2^32 (the logic library's operands).
uint32_t TruncWrapU32(double value);
// Rounds to nearest and clamps to the int range (counts, lengths, shift counts).
int32_t RoundToInt32Clamped(double value);

}  // namespace kovenet::lua
