// Number reading and writing of the plan converter: the bytes must not depend on the C library.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "client/plans/plan_format.h"
#include "client/plans/plan_text.h"

namespace kovenet::plans {
namespace {

// The buffer's 1000-byte room is far more than one position line needs.
std::string Position(double lat, double lon, int32_t alt)
{
    TextBuffer b(1000);
    AppendComputedPosition(b, lat, lon, alt);
    return b.text;
}

// The last case is a float32 airport position. 0.4775009 degrees times 60 gives 28.650 minutes,
// printed as 28.65, and 0.461389 times 60 gives 27.683, printed as 27.68. An altitude of 1234567
// prints all seven digits, so the six-digit width is a minimum, not a cap.
TEST(PlanFormat, ComputedPositionForm)
{
    struct Case {
        double lat, lon;
        int32_t alt;
        const char* want;
    } cases[] = {
        {0.0, 0.0, 0, "S00* 00.00', W000* 00.00', +000000.00"},  // exactly 0 is south and west
        {51 + 5.5 / 60, -(2 + 12.25 / 60), 83, "N51* 05.50', W002* 12.25', +000083.00"},
        {-33.5, 151.25, -12, "S33* 30.00', E151* 15.00', -000012.00"},
        {1e-9, -1e-9, 0, "N00* 00.00', W000* 00.00', +000000.00"},   // sign of the value, not of its text
        {10 + 59.9999 / 60, 0.5, 0, "N11* 00.00', E000* 30.00', +000000.00"},  // 60.00 carries
        {10 + 9.9999 / 60, 0.5, 0, "N10* 10.00', E000* 30.00', +000000.00"},   // never "010.00"
        {51.477500915527344, -0.46138900518417358, 1234567, "N51* 28.65', W000* 27.68', +1234567.00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Position(c.lat, c.lon, c.alt), c.want) << c.lat << "," << c.lon;
}

// Each value is formatted into a zeroed 32-byte buffer. The returned pointer is compared as a C
// string.
TEST(PlanFormat, FixedDecimalsMatchExactValue)
{
    struct Case {
        double v;
        int decimals;
        const char* want;
    } cases[] = {
        {static_cast<double>(51.4775f), 6, "51.477501"},  // float32 51.477500915...
        {static_cast<double>(-0.4335f), 6, "-0.433500"},
        {0.125, 2, "0.13"},           // an exact half rounds away from zero on every platform
        {2.5, 0, "3"},
        {-2.5, 0, "-3"},
        {121.9, 2, "121.90"},
        {125.825, 2, "125.83"},       // stored as 125.8250000000000028...
        {128.075, 2, "128.07"},       // stored as 128.0749999999999886...
        {1e12, 2, "1000000000.00"},   // clamped, never an overflow
        {std::numeric_limits<double>::quiet_NaN(), 6, "0.000000"},
        {std::numeric_limits<double>::infinity(), 1, "1000000000.0"},
        {4.9406564584124654e-324, 6, "0.000000"},
    };
    for (const Case& c : cases) {
        std::array<char, 32> buf{};
        EXPECT_STREQ(FormatFixed(c.v, c.decimals, buf.data()), c.want) << c.v;
    }
}

// 0.49999999999999994 is the largest double below 0.5. Adding 0.5 to it rounds up to 1.0 in double
// arithmetic, so floor(v + 0.5) would give 1. The exact result 0 shows the rounding does not take
// that path. Negative input gives 0.
TEST(PlanFormat, ScaleRoundIsExact)
{
    EXPECT_EQ(ScaleRound(0.5, 1), 1u);
    EXPECT_EQ(ScaleRound(0.49999999999999994, 1), 0u);
    EXPECT_EQ(ScaleRound(1.4999999999999998, 1), 1u);
    // 2147483647 times 10^6 is above 2^32, so the result needs 64 bits.
    EXPECT_EQ(ScaleRound(2147483647.0, 1000000), 2147483647000000u);
    EXPECT_EQ(ScaleRound(0.0, 100), 0u);
    EXPECT_EQ(ScaleRound(-5.0, 100), 0u);
}

// The text is read after leading spaces and an optional sign, and reading stops at the first
// character that is not part of a plain decimal, with no exponent and no comma. Results are
// clamped to plus or minus 1e9. Digits beyond double precision are still used for rounding, as the
// last two cases show.
TEST(PlanText, ParseDecimalReadsLikeAtofWithoutOverflow)
{
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"51.4706", 51.4706},
        {"  -0.5x", -0.5},
        {"+3", 3},
        {".5", 0.5},
        {"1e5", 1},    // no exponents
        {"12,5", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"99999999999999999999999", 1e9},
        {"-4000000000", -1e9},
        {"0.000000000000000000000000001", 1e-27},
        {"0.1234567890123456789", 0.12345678901234568},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(ParseDecimal(c.text), c.want) << c.text;
}

// Whitespace including tab, CR and LF is skipped, and the result is clamped to plus or minus 1e9.
// A text that starts with a letter, such as "FL350", gives 0.
TEST(PlanText, ParseIntSaturates)
{
    struct Case {
        const char* text;
        int32_t want;
    } cases[] = {
        {"  42abc", 42}, {"-7", -7}, {"99999999999", 1000000000}, {"-99999999999", -1000000000},
        {"", 0},         {"+", 0},   {"\t\r\n 35000", 35000},      {"FL350", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

// A half rounds away from zero in both directions. 1e300 is clamped to 1e9, and NaN gives 0.
TEST(PlanText, RoundToIntHalvesAwayFromZero)
{
    EXPECT_EQ(RoundToInt(60.5), 61);
    EXPECT_EQ(RoundToInt(-60.5), -61);
    EXPECT_EQ(RoundToInt(0.49999999999999994), 0);
    EXPECT_EQ(RoundToInt(1e300), 1000000000);
    EXPECT_EQ(RoundToInt(std::nan("")), 0);
}

// Quoted(start, n, max, found) returns the n-th quoted field counted from start, even past line
// ends. LineAfter gives the first non-blank byte of the next line: here it skips the CR LF and the
// two spaces and lands on the quote of "d". No third field after that offset gives "" with found
// false.
TEST(PlanText, ProsimLinesAndQuotedFields)
{
    std::string t = "a\"b\"c\r\n  \"d\",\"e\"\r\n\r\n";
    ProsimText pt(t);
    bool found = false;
    EXPECT_EQ(pt.Quoted(0, 1, 63, &found), "b");
    EXPECT_TRUE(found);
    EXPECT_EQ(pt.Quoted(0, 2, 63), "d");  // the count runs on past the line end
    size_t second = pt.LineAfter(0);
    ASSERT_EQ(second, t.find("\"d\""));
    EXPECT_EQ(pt.Quoted(second, 2, 63), "e");
    EXPECT_EQ(pt.Quoted(second, 3, 63, &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(pt.LineAfter(second), kNone);  // only blank bytes follow

    // Lone CRs end lines too: "y" starts at offset 2 and "z" at 4. "z" has no line after it.
    ProsimText crOnly("x\ry\rz");
    EXPECT_EQ(crOnly.LineAfter(0), 2u);
    EXPECT_EQ(crOnly.LineAfter(2), 4u);
    EXPECT_EQ(crOnly.LineAfter(4), kNone);

    std::string longField = "\"" + std::string(100, 'q') + "\"";
    // A field longer than the maximum is cut to its first 63 bytes.
    EXPECT_EQ(ProsimText(longField).Quoted(0, 1, 63).size(), 63u);
}

// Only exactly four ASCII letters or digits pass, in either case. Spaces, path characters, CR and
// the empty string fail.
TEST(PlanText, SafeCodes)
{
    for (const char* ok : {"EGLL", "K1G4", "lfpg"})
        EXPECT_TRUE(IsSafeCode(ok)) << ok;
    for (const char* bad : {"EGL", "EGLLX", "..\\a", "EG/L", "EG L", "EG\rL", "", "EG:L"})
        EXPECT_FALSE(IsSafeCode(bad)) << bad;
}

}  // namespace
}  // namespace kovenet::plans
