/*
 * Feeds hand-built panel reports to GfEncodeInput and checks the joystick words it posts, the
 * reports it leaves unhandled, how the time between dial steps picks the dial bits, and the text
 * of the input trace. Send fills a zeroed data block from a Report's (index, byte) pairs, encodes
 * it, and copies out the posts. Most cases start from a fresh GoFlight, so one report's words
 * cannot make a later identical word look unchanged. The turn-speed, repeat and TQ6 checks reuse
 * one object on purpose, to see that state carry over between calls.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "client/goflight/goflight.h"

namespace kovenet::goflight {
namespace {

// One panel report as the encoder receives it: the model, the unit number, and the few data bytes
// that are not zero.
struct Report {
    uint32_t model;
    uint32_t unit;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // data bytes set, the rest 0
};

// Builds the data block, encodes it and returns the posts in encoder order. A duplicate index in
// r.bytes keeps its last value. The result is empty when the encoder posts no word.
std::vector<GfPost> Send(GoFlight& gf, const Report& r, uint32_t nowMs = 10000)
{
    // Every byte not listed in the report must be 0, so a case's expected word depends only on the
    // bytes it names.
    uint8_t data[kGfDataBytes] = {};
    for (const auto& [at, value] : r.bytes)
        data[at] = value;
    // Both clock arguments get the same time, so no case depends on which of the two the encoder
    // reads.
    const GfInputResult result = GfEncodeInput(gf, r.model, r.unit, data, nowMs, nowMs);
    // Only the first postCount entries of result.posts are filled; copying that many keeps stale
    // slots out of the comparison.
    return std::vector<GfPost>(result.posts, result.posts + result.postCount);
}

// One row of the table: a name printed on failure, the report to send, and the posts expected in
// order.
struct Case {
    const char* name;
    Report report;
    std::vector<GfPost> posts;
};

TEST(GoFlightInput, EachModelLandsInItsJoystickWord)
{
    // The expected words show where units land. Unit 2 of the P8 (also given as 0x10002, whose
    // high half is dropped) goes to word 101 at bits 16 to 23, and unit 5 goes to word 102 at bits
    // 8 to 15. The MCP Pro and DIO rows show that one report can post two words. Two rows expect
    // no post at all, even though bytes are set.
    const Case cases[] = {
        {"P8 unit 5 switches", {kGfP8, 5, {{0, 0x81}}}, {{102, 0x8100}}},
        {"T8 unit 0", {kGfT8, 0, {{0, 0x01}}}, {{109, 0x01}}},
        {"46 unit 3 buttons and dial", {kGf46, 3, {{4, 0x5A}, {0, 1}}}, {{126, 0x405A0000}}},
        {"166 second dial back", {kGf166, 0, {{2, 0xFF}, {3, 0xFF}}}, {{141, 0x200}}},
        {"MCP unit 1", {kGfMcp, 1, {{10, 0xAA}, {11, 0xF3}, {8, 0xFB}, {9, 0xFF}}}, {{150, 0x100003AA}}},
        {"WCP unit 2", {kGfWcp, 2, {{0, 0x03}}}, {{152, 0x030000}}},
        {"MCP Pro unit 1 two words", {kGfMcpPro, 1, {{0, 2}, {12, 1}, {13, 2}, {14, 3}, {15, 4}}},
         {{159, 0x80}, {160, 0x04030201}}},
        {"LGT unit 5 shares 166", {kGfLgt, 5, {{0, 1}, {2, 0x37}}}, {{166, 0x4700}}},
        {"MESM positions", {kGfMesm, 0, {{0, 3}, {1, 2}, {2, 4}}}, {{166, 0x8A}}},
        {"MESM position beyond its bits", {kGfMesm, 1, {{0, 9}, {1, 7}, {2, 200}}}, {}},
        {"LGT2 unit 1 and the shared word", {kGfLgt2, 1, {{0, 1}, {6, 0x25}}}, {{167, 0x40050000}, {168, 0x80000}}},
        {"LGT2 unit 2 only 168", {kGfLgt2, 2, {{6, 0x1F}}}, {{168, 0x10000F}}},
        {"TQ6 unit 1", {kGfTq6, 1, {{6, 0x44}}}, {{169, 0x4400}}},
        {"EFIS unit 0", {kGfEfis, 0, {{4, 0x34}, {5, 0x12}, {6, 0x32}, {0, 1}}}, {{170, 0x40841234}}},
        {"ATC unit 3", {kGfAtc, 3, {{0, 0xFF}, {1, 0xFF}, {2, 0x05}}}, {{173, 0x25000000}}},
        {"RP48 unit 27", {kGfRp48, 27, {{8, 0x11}, {0, 1}}}, {{201, 0x0411}}},
        {"SECM unit 1", {kGfSecm, 1, {{0, 3}, {1, 1}, {2, 2}, {3, 1}, {4, 0xCD}, {5, 0xAB}}}, {{203, 0x008BABCD}}},
        {"SECM selector shifted out", {kGfSecm, 0, {{0, 31}}}, {}},
        {"DIO unit 15", {kGfDio, 15, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}},
         {{234, 0x04030201}, {235, 0x08070605}}},
        {"unit in the high half ignored", {kGfP8, 0x10002, {{0, 0x01}}}, {{101, 0x010000}}},
    };
    // A fresh GoFlight per case, so words left by an earlier case cannot suppress this case's
    // post.
    for (const Case& c : cases) {
        GoFlight gf;
        const std::vector<GfPost> posts = Send(gf, c.report);
        // ASSERT rather than EXPECT, so the loop below never indexes past the shorter vector.
        ASSERT_EQ(posts.size(), c.posts.size()) << c.name;
        for (size_t i = 0; i < posts.size(); ++i) {
            EXPECT_EQ(posts[i].joystick, c.posts[i].joystick) << c.name;
            // On a mismatch the actual word is printed in hex, to compare against the table.
            EXPECT_EQ(posts[i].word, c.posts[i].word) << c.name << std::hex << " got " << posts[i].word;
        }
    }
}

TEST(GoFlightInput, ReportsWithoutAWordChangeNothing)
{
    // Models with no word (FMC, TPM, unknown, 25, all ones), plus units one above the highest unit
    // the first test posts for each model: P8 32, MCP 3, DIO 16, SECM 2, RP48 28.
    const Report ignored[] = {
        {kGfFmc, 0, {{0, 1}}},  {kGfTpm, 0, {{0, 1}}},  {kGfUnknown, 0, {{0, 1}}}, {25, 0, {{0, 1}}},
        {0xFFFFFFFF, 0, {{0, 1}}}, {kGfP8, 32, {{0, 1}}}, {kGfMcp, 3, {{10, 1}}},   {kGfDio, 16, {{0, 1}}},
        {kGfSecm, 2, {{4, 1}}}, {kGfRp48, 28, {{8, 1}}},
    };
    for (const Report& r : ignored) {
        GoFlight gf;
        // The data is not all zero, so an empty result comes from the model or unit and not from
        // empty data.
        uint8_t data[kGfDataBytes] = {1, 2, 3, 4};
        const GfInputResult result = GfEncodeInput(gf, r.model, r.unit, data, 0, 0);
        EXPECT_FALSE(result.handled) << r.model << "." << r.unit;
        EXPECT_FALSE(result.notifyLua);
        EXPECT_EQ(result.postCount, 0);
    }
    // A report repeated on the same object posts nothing the second time. The word it would post
    // is the one already sent, so a post happens only when a word changes.
    GoFlight gf;
    EXPECT_EQ(Send(gf, {kGfP8, 1, {{0, 7}}}).size(), 1u);
    EXPECT_TRUE(Send(gf, {kGfP8, 1, {{0, 7}}}).empty());
}

TEST(GoFlightInput, TurnSpeedPicksTheDialBits)
{
    GoFlight gf;
    // One step on the first dial of a GF45, unit 1. Each call below differs only in its time.
    const Report step{kGf45, 1, {{0, 1}}};
    // One step, slowly, twice: bit value 4 of the high nibble on, then off again.
    EXPECT_EQ(Send(gf, step, 1000).at(0).word, 0x4000u);
    EXPECT_EQ(Send(gf, step, 2000).at(0).word, 0x0000u);
    // Within 50 ms: fast, the step counts double and bit value 8 toggles.
    EXPECT_EQ(Send(gf, step, 3000).at(0).word, 0x4000u);
    EXPECT_EQ(Send(gf, step, 3030).at(0).word, 0xC000u);
    // Still fast up to 200 ms after a fast one; slow again beyond.
    EXPECT_EQ(Send(gf, step, 3200).at(0).word, 0x4000u);
    EXPECT_EQ(Send(gf, step, 3500).at(0).word, 0x0000u);
    // The other dial of the byte, turned back: codes 2 (one step) and 1 (fast).
    const Report back{kGf45, 1, {{2, 0xFF}, {3, 0xFF}}};
    EXPECT_EQ(Send(gf, back, 5000).at(0).word, 0x0200u);
    EXPECT_EQ(Send(gf, back, 5010).at(0).word, 0x0300u);
}

// GfDialCode4 maps a step count to a code. 0 gives 0, 1 gives 4, and 2 or more gives 8 (300 still
// gives 8). -1 gives 2, and -2 or below gives 1 (-40000 still gives 1). GfDialCode2 keeps only the
// direction.
TEST(GoFlightInput, DialCodes)
{
    const std::pair<int32_t, uint32_t> four[] = {{0, 0}, {1, 4}, {2, 8}, {300, 8}, {-1, 2}, {-2, 1}, {-40000, 1}};
    for (const auto& [d, code] : four)
        EXPECT_EQ(GfDialCode4(d), code) << d;
    EXPECT_EQ(GfDialCode2(5), 1u);
    EXPECT_EQ(GfDialCode2(-5), 2u);
    EXPECT_EQ(GfDialCode2(0), 0u);
}

TEST(GoFlightInput, Tq6RepeatsRaiseNoEventAndCanBeIgnored)
{
    GoFlight gf;
    // Seven data bytes, one object, so the TQ6 unit's stored report carries from call to call.
    uint8_t data[kGfDataBytes] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_TRUE(GfEncodeInput(gf, kGfTq6, 2, data, 0, 500).notifyLua);
    // The same bytes again, 100 ms later: no Lua notification, yet the unit's stored tick still
    // moves to the new time.
    EXPECT_FALSE(GfEncodeInput(gf, kGfTq6, 2, data, 0, 600).notifyLua);
    EXPECT_EQ(gf.tq6[2].tick, 600u);
    // A single changed byte is enough to notify again.
    data[3] = 9;
    EXPECT_TRUE(GfEncodeInput(gf, kGfTq6, 2, data, 0, 700).notifyLua);
    // A P8 report with the same data at the same time still notifies, so TQ6's stored report does
    // not hold back other models.
    EXPECT_TRUE(GfEncodeInput(gf, kGfP8, 0, data, 0, 700).notifyLua);

    GoFlight off;
    // With TQ6 polling off, a TQ6 report is left unhandled and posts nothing.
    off.pollTq6 = false;
    const GfInputResult r = GfEncodeInput(off, kGfTq6, 0, data, 0, 0);
    EXPECT_FALSE(r.handled);
    EXPECT_EQ(r.postCount, 0);
}

TEST(GoFlightInput, TraceLinesAndTheirLimit)
{
    GoFlight gf;
    // Bytes 4 and 5 (0x10, 0x20) show up in the trace as the second word 00002010. The data is
    // printed as six 32-bit words, lowest byte first, after a time right-aligned in nine columns.
    uint8_t data[kGfDataBytes] = {0x81, 0, 0, 0, 0x10, 0x20};
    GfTraceInput(gf, 1234, kGfP8, 5, data);
    GfTraceSend(gf, 1234, kGfP8, 5, GfPost{102, 0x8100});
    EXPECT_EQ(GfTakeTrace(gf), "     1234 GF2.5: dwData= 00000081 00002010 00000000 00000000 00000000 00000000\r\n"
                               "     1234 GF2.5: Sending joy=102, dw=00008100\r\n");
    // Taking the trace empties it, so a second take returns an empty string.
    EXPECT_EQ(GfTakeTrace(gf), "");
    // A hundred input lines overflow the limit. The text kept is at least kGfTraceLimit and less
    // than 100 characters past it, so appending stops about one line after the limit is reached.
    for (int i = 0; i < 100; ++i)
        GfTraceInput(gf, i, kGfP8, 5, data);
    const std::string full = GfTakeTrace(gf);
    EXPECT_GE(full.size(), kGfTraceLimit);
    EXPECT_LT(full.size(), kGfTraceLimit + 100);
}

}  // namespace
}  // namespace kovenet::goflight
