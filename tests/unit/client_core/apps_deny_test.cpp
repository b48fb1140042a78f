// Application tracking (ids from mapping names, the 256-entry list, activity lines) and Deny parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/client_apps.h"
#include "client/core/deny.h"

namespace kovenet::client {
namespace {

// Two colons are needed. When the field before the last is IPC in any case, the last field is a
// decimal id flagged low16; otherwise the field before the last is read as hex up to its first
// non-hex character, and nine hex digits, too many for 32 bits, give 0.
TEST(ClientAppName, IdsFromMappingNames)
{
    struct Case {
        const char* name;
        uint32_t id;
        bool low16;
    } cases[] = {
        {"FsasmLib:IPC:1234", 1234, true},
        {"FsasmLib:ipc:1234", 1234, true},
        {"FsasmLib:4D2:7", 0x4D2, false},
        {"Lib:4d2xyz:7", 0x4D2, false},
        {"A:B:C:IPC:99", 99, true},
        {"NoColons", 0, false},
        {"One:colon", 0, false},
        {":IPC:5", 5, true},
        {"Lib:xyz:7", 0, false},
        {"Lib:123456789:1", 0, false},  // does not fit 32 bits
        {"Lib:IPC:", 0, true},
    };
    for (const Case& c : cases) {
        const AppIdFromName got = ParseClientAppName(c.name);
        EXPECT_EQ(got.id, c.id) << c.name;
        // low16 is checked only when an id was found.
        if (c.id) {
            EXPECT_EQ(got.low16, c.low16) << c.name;
        }
    }
}

// The fake lookup matches an id against pids, on the low 16 bits only when asked, and names the
// executable "prog" plus the decimal pid; lookups counts calls so tests can see when a known atom
// is answered from the list.
struct AppsFixture : ::testing::Test {
    void SetUp() override
    {
        log.seam.ctx = this;
        log.seam.line = [](void* ctx, const char* text, unsigned) {
            static_cast<AppsFixture*>(ctx)->lines.emplace_back(text);
        };
        lookup.ctx = this;
        lookup.find = [](void* ctx, uint32_t id, bool low16, char* exe, size_t size) {
            auto* f = static_cast<AppsFixture*>(ctx);
            ++f->lookups;
            for (uint32_t pid : f->pids) {
                if (low16 ? (pid & 0xFFFF) == id : pid == id) {
                    std::snprintf(exe, size, "prog%u", pid);
                    return true;
                }
            }
            return false;
        };
    }
    ClientNameList list;
    CoreLog log;
    ProcessLookup lookup;
    std::vector<std::string> lines;
    // 0x104D2 and 0x4D2 share low 16 bits 0x4D2 (1234), so a low16 lookup for 1234 finds 0x104D2
    // first, which is why the log names prog66770.
    std::vector<uint32_t> pids = {0x104D2, 0x4D2, 77};
    int lookups = 0;
};

// The first request looks the process up once, logs it as new, counts one request and sets bytes
// non-null.
TEST_F(AppsFixture, FirstRequestOfANewApplication)
{
    uint32_t* bytes = nullptr;
    EXPECT_EQ(IdentifyClientApp(list, log, lookup, 0xC001, "Lib:IPC:1234", &bytes), 1234u);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(list.entries[0].requests, 1u);
    EXPECT_EQ(lines.back(), "New Client Application: \"prog66770\" (Id=1234)");
    // The same atom again: no lookup, counted.
    EXPECT_EQ(IdentifyClientApp(list, log, lookup, 0xC001, "Lib:IPC:1234", &bytes), 1234u);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(list.entries[0].requests, 2u);
    // A new atom with the same id: the entry takes the new atom.
    EXPECT_EQ(IdentifyClientApp(list, log, lookup, 0xC002, "Lib:IPC:1234", &bytes), 1234u);
    EXPECT_EQ(list.entries[0].atom, 0xC002u);
    EXPECT_EQ(lookups, 1);
}

// bytes starts non-null so the test sees it cleared; an unusable name gives id 0 and fills no
// entry.
TEST_F(AppsFixture, UnknownProcessOrNameGivesZero)
{
    uint32_t* bytes = reinterpret_cast<uint32_t*>(1);
    EXPECT_EQ(IdentifyClientApp(list, log, lookup, 1, "Lib:ABC:1", &bytes), 0u);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(IdentifyClientApp(list, log, lookup, 2, "plain", &bytes), 0u);
    EXPECT_EQ(list.entries[0].id, 0u);
}

// 257 apps into the 256-entry list: the 257th overwrites entry 0, the oldest, while entry 1 still
// holds app 2; a null bytes pointer is accepted.
TEST_F(AppsFixture, ListWrapsOverTheOldest)
{
    pids.clear();
    for (uint32_t i = 1; i <= 257; ++i)
        pids.push_back(i);
    for (uint32_t i = 1; i <= 257; ++i) {
        char name[32];
        // A hex field, so id i is found by an exact pid match rather than low16.
        std::snprintf(name, sizeof name, "L:%X:0", i);
        EXPECT_EQ(IdentifyClientApp(list, log, lookup, 1000 + i, name, nullptr), i);
    }
    EXPECT_EQ(list.entries[0].id, 257u);
    EXPECT_EQ(list.entries[1].id, 2u);
}

// logDeny also turns on logApp; a new name is logged with its atom, and a repeat logs the list hit
// with the resolved pid (0x4D2 is 1234).
TEST_F(AppsFixture, LogDenyShowsEveryLookup)
{
    log.config.logDeny = true;
    IdentifyClientApp(list, log, lookup, 5, "L:4D2:0", nullptr);
    EXPECT_TRUE(log.config.logApp);
    EXPECT_EQ(lines.front(), "Client App: \"L:4D2:0\" (AtomId=5)");
    IdentifyClientApp(list, log, lookup, 5, "L:4D2:0", nullptr);
    EXPECT_EQ(lines.back(), "ClientNameList[Atom=5, Str=\"L:4D2:0\"], Result PID=1234");
}

// CR, LF and DEL in a name are logged as spaces, so the name stays on one log line.
TEST_F(AppsFixture, AtomNamesAreLoggedPrintable)
{
    log.config.logDeny = true;
    IdentifyClientApp(list, log, lookup, 5, "L:4D2:0\r\nForged line\x7F", nullptr);
    EXPECT_EQ(lines.front(), "Client App: \"L:4D2:0  Forged line \" (AtomId=5)");
}

// An empty list reports nothing; otherwise a header and one line per used entry, with bytes per
// request as data over requests (1000 / 20 = 50) and 0 when there were none; a last argument of 0
// still gives per-second figures equal to the totals.
TEST_F(AppsFixture, ActivityReport)
{
    ReportClientActivity(list, log, 10);
    EXPECT_TRUE(lines.empty());
    list.entries[3] = {1, 1234, 20, 1000};
    list.entries[7] = {2, 99, 0, 0};
    ReportClientActivity(list, log, 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "**************** Individual client application activity ****************");
    EXPECT_EQ(lines[1], "Client 1234 requests: 20 (Ave 20/sec), Data: 1000 bytes (1000/sec), Average 50 bytes/Process");
    EXPECT_EQ(lines[2], "Client 99 requests: 0 (Ave 0/sec), Data: 0 bytes (0/sec), Average 0 bytes/Process");
}

// Starts are hex and lengths decimal; a missing or zero length covers one byte ("1000" ends at
// 0x1001, "2000,0" at 0x2001). Entries stay sorted by start across calls, equal starts keep entry
// order, the third argument becomes programIndex, and each call returns the count it added.
TEST(DenyParse, RangesAreSortedWithEqualStartsInEntryOrder)
{
    DenyTable t;
    EXPECT_EQ(DenyParse(t, "3110,8, 2000 ,0,3110,2,1000", 0), 4u);
    EXPECT_EQ(DenyParse(t, "3110,4", 2), 1u);
    ASSERT_EQ(t.count, 5u);
    const uint32_t starts[] = {0x1000, 0x2000, 0x3110, 0x3110, 0x3110};
    const uint64_t ends[] = {0x1001, 0x2001, 0x3118, 0x3112, 0x3114};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(t.entries[i].start, starts[i]) << i;
        EXPECT_EQ(t.entries[i].end, ends[i]) << i;
    }
    EXPECT_EQ(t.entries[4].programIndex, 2);
}

// A 0x prefix is accepted, and a trailing start with no length covers one byte.
TEST(DenyParse, HexPrefixAndMissingLength)
{
    DenyTable t;
    EXPECT_EQ(DenyParse(t, "0x3110,4,5000", 0), 2u);
    EXPECT_EQ(t.entries[0].start, 0x3110u);
    EXPECT_EQ(t.entries[0].end, 0x3114u);
    EXPECT_EQ(t.entries[1].start, 0x5000u);
    EXPECT_EQ(t.entries[1].end, 0x5001u);
}

// 600 pairs: 512 kept, the other 88 counted in dropped, and the return value counts only the kept
// ones.
TEST(DenyParse, TableHoldsAtMost512)
{
    DenyTable t;
    std::string v;
    for (int i = 0; i < 600; ++i)
        v += std::to_string(i) + ",1,";
    EXPECT_EQ(DenyParse(t, v, 0), 512u);
    EXPECT_EQ(t.count, 512u);
    EXPECT_EQ(t.dropped, 88u);
}

// end is 64-bit, so FFFFFFFF plus decimal 10 gives 0x100000009 rather than wrapping to a low
// address.
TEST(DenyParse, RangeAtTheTopDoesNotWrap)
{
    DenyTable t;
    DenyParse(t, "FFFFFFFF,10", 0);
    EXPECT_EQ(t.entries[0].end, 0x100000009ull);
    // A request from 0xFFFFFFF0 of 0x10 bytes reaches the range's start and is a Tail case; a
    // request at 0 overlaps nothing.
    EXPECT_EQ(DenyDecide(t, 0xFFFFFFF0, 0x10, 0, nullptr, nullptr).kind, DenyCase::Tail);
    EXPECT_EQ(DenyDecide(t, 0, 0x10, 0, nullptr, nullptr).kind, DenyCase::None);
}

// Entries are tried in sorted order, so 3100,40 (0x3100 to 0x3128) decides before 3110,4 though
// given second, and the whole request from 0x3108 to 0x3118 lies inside it.
TEST(DenyDecide, FirstOverlappingEntryDecides)
{
    DenyTable t;
    DenyParse(t, "3110,4,3100,40", 0);
    const DenyDecision d = DenyDecide(t, 0x3108, 0x10, 0, nullptr, nullptr);
    EXPECT_EQ(d.kind, DenyCase::Whole);  // 3100,40 sorts first
    EXPECT_EQ(d.deniedStart, 0x3100u);
}

}  // namespace
}  // namespace kovenet::client
