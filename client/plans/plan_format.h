// Output formatting for plans: bounded text buffers, exact fixed-point numbers, positions, log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/plans/plans.h"

#if defined(__MINGW32__)
#define KOVENET_PLANS_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define KOVENET_PLANS_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KOVENET_PLANS_PRINTF(f, a)
#endif

namespace kovenet::plans {

// A text assembled in memory that never grows past its capacity: an append that would not fit
// is refused whole and marks the buffer overflowed, so a caller can drop the plan cleanly.
struct TextBuffer {
    explicit TextBuffer(size_t capacity) : cap(capacity) {}

    bool Append(std::string_view s);
    // Bytes below 32 become blanks: route text pasted into a plan must not break its lines.
    bool AppendPlain(std::string_view s);
    bool Appendf(const char* fmt, ...) KOVENET_PLANS_PRINTF(2, 3);
    // v with the given decimals (at most 6), like "%.Nf" (see FormatFixed).
    bool AppendFixed(double v, int decimals);

    std::string text;
    size_t cap;
    bool overflowed = false;
};

// round(x * scale) with halves away from zero, computed exactly from x's binary value in
// integers, for 0 <= x < 2^31 and scale <= 10^6. Output bytes never depend on a C library's
// float printing: glibc and the Windows runtimes disagree on ties and some roundings.
uint64_t ScaleRound(double x, uint32_t scale);

// Writes v with `decimals` decimals (0-6) into out (room for 32 bytes), as printf "%.Nf" would
// for the exact value, except that exact halves round away from zero. Values beyond +-1e9 and
// non-numbers are clamped (to the limit, and to 0). Returns out.
const char* FormatFixed(double v, int decimals, char* out);

// The computed position form: "%c%02d* %s%02.2f', %c%03d* %s%02.2f', %c%06d.00". Minutes that
// round to 60.00 carry into the degrees, so no field ever reads "60.00" or "010.00".
void AppendComputedPosition(TextBuffer& out, double latitude, double longitude, int32_t altitude);

// Formats one log line (control bytes become blanks) and hands it to the log seam.
void LogLine(const PlanLog& log, const char* fmt, ...) KOVENET_PLANS_PRINTF(2, 3);

// Printable form of untrusted bytes for a log line: at most max bytes, others shown as '?'.
std::string Printable(std::string_view s, size_t max);

// folder + name, with a backslash between when the folder lacks one; empty folder: name alone.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace kovenet::plans
