// Number conversions (explicit integer conversions of Lua numbers).
#include "client/lua/lua_numbers.h"

#include <cmath>

namespace kovenet::lua {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// value is integral or NaN here.
int64_t ClampToInt64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= kTwo63)
        return INT64_MAX;
    if (value < -kTwo63)
        return INT64_MIN;
    return static_cast<int64_t>(value);
}

}  // namespace

int64_t RoundToInt64(double value)
{
    // nearbyint follows the default rounding mode, ties to even, as the x87 conversion does.
    return ClampToInt64(std::nearbyint(value));
}

int64_t TruncToInt64(double value)
{
    return ClampToInt64(std::trunc(value));
}

uint32_t TruncWrapU32(double value)
{
    if (!std::isfinite(value))
        return 0;
    // fmod is exact, so this is the true remainder even far beyond 2^64.
    double m = std::fmod(std::trunc(value), 4294967296.0);
    if (m < 0)
        m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

int32_t RoundToInt32Clamped(double value)
{
    const int64_t v = RoundToInt64(value);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace kovenet::lua
