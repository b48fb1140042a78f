// Text scanning for route texts and data files: lines, fields and numbers, all bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kovenet::plans {

constexpr size_t kNone = std::string_view::npos;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }
inline char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }
inline bool IsBlankOrBelow(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The text up to its first zero byte (route texts are zero-terminated in the client).
std::string_view UpToZero(std::string_view text);

// text.substr that never throws: empty when pos lies past the end.
std::string_view Sub(std::string_view text, size_t pos, size_t count = kNone);

// End of the line holding pos: the first CR or LF at or after pos, or the text size.
size_t LineEnd(std::string_view text, size_t pos);
size_t LineStart(std::string_view text, size_t pos);
std::string_view LineAt(std::string_view text, size_t pos);

// Start of the line after the one holding pos (a CR LF, LF or CR ends a line); kNone when the
// text ends there, so nothing after the last line break is a line.
size_t NextLine(std::string_view text, size_t pos);

// A ProSim text with the positions of its double quotes and of its last LF, so that finding the
// next line or the n-th quoted field costs no rescans of the text: a text of many short lines
// without quotes or LFs stays linear.
struct ProsimText {
    explicit ProsimText(std::string_view text);

    // The "line after a position": past the next LF (or, when there is none, the next CR),
    // then past every byte below 33; kNone when the text ends.
    size_t LineAfter(size_t pos) const;

    // The n-th quoted field (1-based) counting double quotes from lineStart (the count runs on
    // past the line end), at most maxKeep characters of it; found is false when the quotes
    // run out.
    std::string_view Quoted(size_t lineStart, int n, size_t maxKeep, bool* found = nullptr) const;

    std::string_view text;
    std::vector<uint32_t> quotes;
    size_t lastLf;
};

// Position of the k-th comma (1-based) within line, or kNone.
size_t CommaPos(std::string_view line, int k);

// The k-th comma-separated field of line (1-based), kNone-safe; found is false when missing.
std::string_view Field(std::string_view line, int k, bool* found = nullptr);

std::string_view TrimLeadingBlanks(std::string_view s);
std::string_view TrimTrailingBlanks(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool ContainsNoCase(std::string_view s, std::string_view needle);
size_t FindNoCase(std::string_view s, std::string_view needle);

// Whole numbers and decimals as the C library's atoi and atof read them (leading white space,
// a sign, digits), but saturating at +-1e9 instead of overflowing, and without exponents.
constexpr int32_t kNumberLimit = 1000000000;
constexpr double kDecimalLimit = 1e9;
int32_t ParseInt(std::string_view s);
double ParseDecimal(std::string_view s);

// Nearest whole number, halves away from zero, clamped to +-kNumberLimit.
int32_t RoundToInt(double v);

// An airport code usable in a file name: exactly four ASCII letters or digits.
bool IsSafeCode(std::string_view code);

}  // namespace kovenet::plans
