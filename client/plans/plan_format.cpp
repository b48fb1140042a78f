// Output formatting for plans: bounded text buffers, exact fixed-point numbers, positions, log.
#include "client/plans/plan_format.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kovenet::plans {

bool TextBuffer::Append(std::string_view s)
{
    // Written as a subtraction so the check cannot overflow; text.size() never exceeds cap. Once
    // overflowed, every later append is refused.
    if (overflowed || s.size() > cap - text.size()) {
        overflowed = true;
        return false;
    }
    text.append(s.data(), s.size());
    return true;
}

bool TextBuffer::AppendPlain(std::string_view s)
{
    size_t start = text.size();
    if (!Append(s))
        return false;
    // Only the bytes just appended are changed. Bytes from 128 up stay as they are, because of the
    // unsigned cast.
    for (size_t i = start; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) < 32)
            text[i] = ' ';
    return true;
}

bool TextBuffer::Appendf(const char* fmt, ...)
{
    std::array<char, 512> small{};
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The copy is needed because the first vsnprintf consumes ap. It lets a long result be
    // formatted a second time.
    va_copy(again, ap);
    int n = std::vsnprintf(small.data(), small.size(), fmt, ap);
    va_end(ap);
    bool ok = false;
    // A formatting error marks the buffer overflowed, like an append that does not fit.
    if (n < 0) {
        overflowed = true;
    } else if (static_cast<size_t>(n) < small.size()) {
        ok = Append(std::string_view(small.data(), static_cast<size_t>(n)));
    } else {
        // Output of 512 bytes or more is formatted again into a buffer of exactly the right size.
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, again);
        ok = Append(std::string_view(big.data(), static_cast<size_t>(n)));
    }
    va_end(again);
    return ok;
}

bool TextBuffer::AppendFixed(double v, int decimals)
{
    std::array<char, 32> buf{};
    return Append(FormatFixed(v, decimals, buf.data()));
}

uint64_t ScaleRound(double x, uint32_t scale)
{
    // Zero, negative values and NaN all give 0.
    if (!(x > 0))
        return 0;
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
    int e = 0;
    // Subnormals have no hidden bit and a fixed exponent. Normal values get bit 52 set and e =
    // biased - 1075, so x = mant * 2^e.
    if (biased == 0) {
        e = -1074;
    } else {
        mant |= uint64_t{1} << 52;
        e = biased - 1075;
    }
    // x * scale = mant * scale * 2^e; mant * scale needs up to 73 bits: keep it as hi:lo.
    uint64_t a = (mant & 0xFFFFFFFFu) * scale;
    uint64_t b = (mant >> 32) * scale;
    // lo is the low 64 bits of mant * scale, with the carry out of the addition passed into hi.
    uint64_t lo = a + (b << 32);
    uint64_t hi = (b >> 32) + (lo < a ? 1 : 0);
    if (e >= 0)  // only for x >= 2^52, which callers never pass
        return hi != 0 || e >= 12 ? UINT64_MAX : lo << e;
    int s = -e;
    if (s >= 128)
        return 0;  // mant * scale < 2^73, so the product is far below one half
    // Add one half (2^(s-1)) and shift right by s: halves round away from zero.
    if (s - 1 < 64) {
        uint64_t half = uint64_t{1} << (s - 1);
        uint64_t sum = lo + half;
        hi += sum < lo ? 1 : 0;
        lo = sum;
    } else {
        hi += uint64_t{1} << (s - 1 - 64);
    }
    // Example: x = 0.5 and scale 1 give mant 2^52 and s 53, so (2^52 + 2^52) >> 53 = 1. Example:
    // 2.675 with scale 100 gives 267, because its binary value lies just below 2.675.
    if (s >= 64)
        return hi >> (s - 64);
    return (lo >> s) | (hi << (64 - s));
}

static constexpr std::array<uint32_t, 7> kDecimalScale = {1, 10, 100, 1000, 10000, 100000, 1000000};

const char* FormatFixed(double v, int decimals, char* out)
{
    if (decimals < 0)
        decimals = 0;
    if (decimals > 6)
        decimals = 6;
    // NaN is the only value not equal to itself, so NaN prints as 0.
    if (!(v == v))
        v = 0;
    // -0.0 is not below zero, so it prints unsigned. A small negative value such as -0.001 with 2
    // decimals prints "-0.00".
    bool neg = v < 0;
    double a = std::fabs(v);
    // The clamp keeps the whole part within uint32_t and x within the range ScaleRound supports.
    if (a > 1e9)
        a = 1e9;
    uint32_t scale = kDecimalScale[static_cast<size_t>(decimals)];
    uint64_t q = ScaleRound(a, scale);
    uint32_t whole = static_cast<uint32_t>(q / scale);
    uint32_t frac = static_cast<uint32_t>(q % scale);
    if (decimals == 0)
        std::snprintf(out, 32, "%s%u", neg ? "-" : "", whole);
    else
        std::snprintf(out, 32, "%s%u.%0*u", neg ? "-" : "", whole, decimals, frac);
    return out;
}

// Degrees and hundredths of minutes of |v|; the hundredths are rounded from the exact
// fractional part, and 60.00 carries into the degrees.
static void DegreesMinutes(double v, uint32_t* degrees, uint32_t* hundredths)
{
    double a = std::fabs(v);
    if (!(a == a))
        a = 0;
    if (a > 1e9)
        a = 1e9;
    double whole = std::floor(a);
    uint32_t deg = static_cast<uint32_t>(whole);
    // The fraction of a degree becomes hundredths of a minute. For example, 0.4775 * 6000 rounds
    // to 2865, which reads 28.65'.
    uint32_t h = static_cast<uint32_t>(ScaleRound(a - whole, 6000));
    // A fraction that rounds to 6000 (e.g. 0.99999) carries: one more degree and 0 hundredths.
    if (h >= 6000) {
        ++deg;
        h -= 6000;
    }
    *degrees = deg;
    *hundredths = h;
}

void AppendComputedPosition(TextBuffer& out, double latitude, double longitude, int32_t altitude)
{
    uint32_t latDeg = 0, latH = 0, lonDeg = 0, lonH = 0;
    DegreesMinutes(latitude, &latDeg, &latH);
    DegreesMinutes(longitude, &lonDeg, &lonH);
    // Negating as unsigned gives the magnitude even for INT32_MIN.
    uint32_t absAlt = altitude < 0 ? 0u - static_cast<uint32_t>(altitude) : static_cast<uint32_t>(altitude);
    // Zero latitude prints 'S' and zero longitude 'W', since only values above zero count as north
    // or east. Minutes below 10.00 get a leading "0".
    out.Appendf("%c%02u* %s%u.%02u', %c%03u* %s%u.%02u', %c%06u.00",
                latitude > 0 ? 'N' : 'S', latDeg, latH < 1000 ? "0" : "", latH / 100, latH % 100,
                longitude > 0 ? 'E' : 'W', lonDeg, lonH < 1000 ? "0" : "", lonH / 100, lonH % 100,
                altitude >= 0 ? '+' : '-', absAlt);
}

void LogLine(const PlanLog& log, const char* fmt, ...)
{
    // Without a log sink, nothing is formatted.
    if (!log.log)
        return;
    std::array<char, 512> line{};
    va_list ap;
    va_start(ap, fmt);
    // Lines longer than 511 characters are cut off.
    std::vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    for (char& c : line) {
        if (c == '\0')
            break;
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    }
    log.log(log.ctx, line.data());
}

std::string Printable(std::string_view s, size_t max)
{
    std::string out;
    // Bytes past max are dropped with no mark. Each byte outside 32..126 becomes '?'.
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out.push_back(c >= 32 && c < 127 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string JoinPath(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    // A folder that already ends in '\\' or '/' gets no second separator.
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path.push_back('\\');
    path.append(name.data(), name.size());
    return path;
}

}  // namespace kovenet::plans
