// Text scanning for route texts and data files: lines, fields and numbers, all bounds-checked.
#include "client/plans/plan_text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kovenet::plans {

std::string_view UpToZero(std::string_view text)
{
    size_t z = text.find('\0');
    return z == kNone ? text : text.substr(0, z);
}

std::string_view Sub(std::string_view text, size_t pos, size_t count)
{
    // Guards substr, which throws when pos lies past the end.
    if (pos >= text.size())
        return {};
    return text.substr(pos, count);
}

size_t LineEnd(std::string_view text, size_t pos)
{
    for (size_t i = pos; i < text.size(); ++i)
        if (IsLineBreak(text[i]))
            return i;
    return text.size();
}

size_t LineStart(std::string_view text, size_t pos)
{
    // pos is clamped to the size, then walked back to just after the previous CR or LF, or to 0.
    if (pos > text.size())
        pos = text.size();
    while (pos > 0 && !IsLineBreak(text[pos - 1]))
        --pos;
    return pos;
}

std::string_view LineAt(std::string_view text, size_t pos)
{
    if (pos >= text.size())
        return {};
    return text.substr(pos, LineEnd(text, pos) - pos);
}

size_t NextLine(std::string_view text, size_t pos)
{
    size_t e = LineEnd(text, pos);
    if (e >= text.size())
        return kNone;
    // A CR LF pair is consumed as one break, and a lone CR or LF as one. Example: "ab\r\ncd" from
    // pos 0 finds the break at 2 and returns 4.
    if (text[e] == '\r')
        ++e;
    if (e < text.size() && text[e] == '\n')
        ++e;
    // A break that is the last byte of the text gives kNone, since nothing follows it.
    return e < text.size() ? e : kNone;
}

// Text beyond UINT32_MAX bytes is dropped so every quote position fits the uint32_t entries of
// quotes; the forward scan leaves quotes sorted.
ProsimText::ProsimText(std::string_view t)
    : text(t.size() > UINT32_MAX ? t.substr(0, UINT32_MAX) : t), lastLf(text.rfind('\n'))
{
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '"')
            quotes.push_back(static_cast<uint32_t>(i));
}

size_t ProsimText::LineAfter(size_t pos) const
{
    if (pos >= text.size())
        return kNone;
    // Up to the last LF the search is for LF; past it no LF remains, so CR is searched instead,
    // which avoids scanning to the end on every call for an LF that cannot be found.
    size_t e = (lastLf != kNone && pos <= lastLf) ? text.find('\n', pos) : text.find('\r', pos);
    if (e == kNone)
        return kNone;
    // Skips the break and any following control bytes and blanks, so the result may lie past blank
    // lines or an entry's leading indentation.
    while (e < text.size() && static_cast<unsigned char>(text[e]) < 33)
        ++e;
    return e < text.size() ? e : kNone;
}

std::string_view ProsimText::Quoted(size_t lineStart, int n, size_t maxKeep, bool* found) const
{
    if (found)
        *found = false;
    if (n < 1 || lineStart >= text.size())
        return {};
    // lower_bound in the sorted quotes gives the first quote at or after lineStart; quotes are
    // paired in order from there.
    auto it = std::lower_bound(quotes.begin(), quotes.end(), static_cast<uint32_t>(lineStart));
    size_t first = static_cast<size_t>(it - quotes.begin());
    // Field n opens at quote 2n-2 past first and closes at the next one: n = 2 uses quotes first+2
    // and first+3.
    size_t open = first + 2 * static_cast<size_t>(n) - 2;
    if (open + 1 >= quotes.size())
        return {};
    if (found)
        *found = true;
    size_t from = quotes[open] + 1;
    size_t len = quotes[open + 1] - from;
    return text.substr(from, len < maxKeep ? len : maxKeep);
}

size_t CommaPos(std::string_view line, int k)
{
    size_t p = 0;
    for (int i = 0; i < k; ++i) {
        // Each search resumes after the previous comma. Example: in "a,b,c", k = 2 finds the
        // commas at 1 and 3 and returns 3.
        p = line.find(',', i == 0 ? 0 : p + 1);
        if (p == kNone)
            return kNone;
    }
    // k below 1 skips the loop and is reported as kNone.
    return k < 1 ? kNone : p;
}

std::string_view Field(std::string_view line, int k, bool* found)
{
    if (found)
        *found = false;
    if (k < 1)
        return {};
    size_t start = 0;
    if (k > 1) {
        size_t c = CommaPos(line, k - 1);
        if (c == kNone)
            return {};
        start = c + 1;
    }
    size_t end = line.find(',', start);
    if (found)
        *found = true;
    // Without a further comma the field runs to the line end: in "a,b,c" field 3 is "c", and a
    // line with no comma has the whole line as field 1 with found true.
    return line.substr(start, (end == kNone ? line.size() : end) - start);
}

std::string_view TrimLeadingBlanks(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && IsBlankOrBelow(s[i]))
        ++i;
    return s.substr(i);
}

std::string_view TrimTrailingBlanks(std::string_view s)
{
    size_t n = s.size();
    while (n > 0 && IsBlankOrBelow(s[n - 1]))
        --n;
    return s.substr(0, n);
}

bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ToUpper(s[i]) != ToUpper(prefix[i]))
            return false;
    return true;
}

size_t FindNoCase(std::string_view s, std::string_view needle)
{
    if (needle.size() > s.size())
        return kNone;
    // Tries each start position in turn, so the cost grows with the product of the two lengths.
    for (size_t i = 0; i + needle.size() <= s.size(); ++i)
        if (StartsWithNoCase(s.substr(i), needle))
            return i;
    return kNone;
}

bool ContainsNoCase(std::string_view s, std::string_view needle)
{
    return FindNoCase(s, needle) != kNone;
}

static bool IsCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t ParseInt(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && IsCSpace(s[i]))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    int64_t v = 0;
    while (i < s.size() && IsDigit(s[i])) {
        v = v * 10 + (s[i++] - '0');
        // The value saturates as digits arrive, so it never leaves int64_t and the cast below fits
        // int32_t. Example: "  -12x" reads -12, and "99999999999" gives 1000000000.
        if (v > kNumberLimit)
            v = kNumberLimit;
    }
    return static_cast<int32_t>(neg ? -v : v);
}

// Exact powers of ten: a digit string below 2^53 divided by one of these is rounded once, so
// native and Windows builds get the same double without depending on either C library's atof.
static constexpr std::array<double, 23> kPow10 = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

double ParseDecimal(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && IsCSpace(s[i]))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    uint64_t mant = 0;
    int digits = 0;
    int exp10 = 0;
    bool big = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        // At most 17 significant digits are kept; leading zeros leave mant at 0 and are not
        // counted.
        if (digits < 17) {
            mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
            if (mant != 0)
                ++digits;
        } else {
            big = true;  // beyond the clamp anyway
        }
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && IsDigit(s[i]); ++i) {
            if (digits < 17) {
                mant = mant * 10 + static_cast<uint64_t>(s[i] - '0');
                if (mant != 0)
                    ++digits;
                // Fraction digits past the 17 kept are dropped without changing exp10. Example:
                // "12.5" gives mant 125 and exp10 -1, so 125 / 10 = 12.5.
                --exp10;
            }
        }
    }
    double v = static_cast<double>(mant);
    // Fractions longer than the table divide out 1e22 repeatedly before the last step.
    while (exp10 < -22) {
        v /= kPow10[22];
        exp10 += 22;
    }
    if (exp10 < 0)
        v /= kPow10[static_cast<size_t>(-exp10)];
    // Seventeen or more integer digits make at least 1e16, so big always means a value above the
    // limit.
    if (big || v > kDecimalLimit)
        v = kDecimalLimit;
    return neg ? -v : v;
}

int32_t RoundToInt(double v)
{
    // NaN is the only value unequal to itself; it gives 0.
    if (!(v == v))
        return 0;
    if (v >= kNumberLimit)
        return kNumberLimit;
    if (v <= -kNumberLimit)
        return -kNumberLimit;
    double a = std::fabs(v);
    // Example: -2.5 gives a = 2.5, whole = 2 and remainder 0.5, so r = 3 and the result is -3.
    double whole = std::floor(a);
    int32_t r = static_cast<int32_t>(whole);
    if (a - whole >= 0.5)  // exact: a and whole differ by less than one
        ++r;
    return v < 0 ? -r : r;
}

bool IsSafeCode(std::string_view code)
{
    if (code.size() != 4)
        return false;
    for (char c : code)
        if (!IsAlnum(c))
            return false;
    return true;
}

}  // namespace kovenet::plans
