// What one client's well-formed but hostile traffic can make the server do: start programs,
// send the shutdown code, use up client numbers, fill the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "server/log_format.h"
#include "server/service_rules.h"
#include "tests/unit/server/core_fixture.h"
#include "wire/le.h"

namespace kovenet::server {
namespace {

using testing::CoreFixture;
using Bytes = std::vector<uint8_t>;

class HostilePeer : public CoreFixture {
protected:
    // One block holding a special request for each number, with no payload.
    Bytes Specials(const std::vector<uint16_t>& numbers)
    {
        return Block([&](wire::BlockWriter& w) {
            for (uint16_t n : numbers) w.AppendSpecialRequest(n, nullptr, 0);
        });
    }
    Bytes Identifications(const std::vector<std::string>& names)
    {
        return Block([&](wire::BlockWriter& w) {
            for (const std::string& n : names) w.AppendIdentification(n, 0, 0x7159);
        });
    }
    size_t LinesWith(const std::string& part) const
    {
        return static_cast<size_t>(std::count_if(log.lines.begin(), log.lines.end(),
                                                 [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    // The little-endian 16-bit word at offset in the fake simulator.
    uint16_t Word(uint32_t offset) { return wire::LoadU16(sim.At(offset)); }
};

// 1900 requests for 7 and then 1..40 start only 7, 1, 2 and 3. The duplicates of 7 take no place,
// and after that the client's share is full.
TEST_F(HostilePeer, ABlockOfSpecialRequestsQueuesEachNumberOnceWithinTheClientsShare)
{
    const int a = Client();
    std::vector<uint16_t> numbers(1900, 7);
    for (uint16_t n = 1; n <= 40; ++n) numbers.push_back(n);
    Send(a, Specials(numbers));
    // 7, then three more numbers: the client's share of the queue.
    EXPECT_EQ(sim.actions, (std::vector<uint16_t>{7, 1, 2, 3}));
    EXPECT_EQ(core.actions.count, kMaxWaitingActionsPerClient);
    // The log takes a few lines of it, not one per record.
    EXPECT_LE(log.lines.size(), static_cast<size_t>(kClientLogLines) + 1);

    // Another client still gets its request in.
    const int b = Client();
    // The full share of client a does not keep b's 9 out.
    Send(b, Specials({9}));
    EXPECT_EQ(sim.actions.back(), 9);
    // A client that leaves takes its waiting requests with it.
    ReleaseSlot(core, a);
    EXPECT_EQ(core.actions.count, 1);
}

// With actionsListed set, numbers missing from actionNumbers are dropped. The rest run in the
// order offered, so 7 comes before 3.
TEST_F(HostilePeer, NumbersWithoutTheirActionEntryTakeNoPlace)
{
    core.config.actionNumbers = {3, 7};
    core.config.actionsListed = true;
    const int a = Client();
    Send(a, Specials({1, 2, 4, 5, 6, 8, 7, 3}));
    EXPECT_EQ(sim.actions, (std::vector<uint16_t>{7, 3}));
}

// Trace: 7 and 8 are queued, and a second 7 is AlreadyWaiting. Taking 7 and marking it started
// makes 8 wait kActionGapMs. At now+400 nothing is taken and wait reports the rest of the gap. 7
// stays TooSoon until exactly now+kActionRepeatMs. An empty queue reports wait 0.
TEST(ActionQueueRules, OneStartASecondAndEachNumberOnceInFiveSeconds)
{
    ActionQueue q;
    uint32_t now = 50000;
    EXPECT_EQ(OfferAction(q, 7, 0, now), ActionOffer::Queued);
    EXPECT_EQ(OfferAction(q, 7, 1, now), ActionOffer::AlreadyWaiting);
    EXPECT_EQ(OfferAction(q, 8, 1, now), ActionOffer::Queued);
    uint16_t n = 0;
    uint32_t wait = 0;
    ASSERT_TRUE(TakeAction(q, now, n, wait));
    EXPECT_EQ(n, 7);
    ProgramStarted(q, 7, now);
    // The next start waits for the gap, without anyone sleeping.
    EXPECT_FALSE(TakeAction(q, now + 400, n, wait));
    EXPECT_EQ(wait, kActionGapMs - 400);
    EXPECT_EQ(OfferAction(q, 7, 0, now + 400), ActionOffer::TooSoon);
    ASSERT_TRUE(TakeAction(q, now + kActionGapMs, n, wait));
    EXPECT_EQ(n, 8);
    EXPECT_FALSE(TakeAction(q, now + kActionGapMs, n, wait));
    EXPECT_EQ(wait, 0u);
    EXPECT_EQ(OfferAction(q, 7, 0, now + kActionRepeatMs - 1), ActionOffer::TooSoon);
    EXPECT_EQ(OfferAction(q, 7, 0, now + kActionRepeatMs), ActionOffer::Queued);

    // The queue as a whole is bounded too.
    ActionQueue full;
    // kMaxWaitingActions distinct numbers from distinct clients all fit, and one more is TooMany.
    for (int i = 0; i < kMaxWaitingActions; ++i)
        EXPECT_EQ(OfferAction(full, static_cast<uint16_t>(100 + i), i, now), ActionOffer::Queued);
    EXPECT_EQ(OfferAction(full, 999, 200, now), ActionOffer::TooMany);
}

// A write to the shutdown area, whether the server accepts client shutdowns, the word expected
// afterwards, and a log text expected, or null for none.
struct ShutdownWordCase {
    const char* what;
    uint32_t offset;
    Bytes data;
    bool accept;
    uint16_t wordAfter;
    const char* logged;
};

TEST_F(HostilePeer, ClientsSendTheShutdownCodesOnlyWhenTheServerAcceptsThem)
{
    // CD AB is the little-endian word 0xABCD. By default it is refused and the word stays 0. Once
    // accepted, it is written and shutdownWriter names the client. 0x0001 passes without a log
    // line. 0xADBC is refused even when accepted, and so is a lone byte at 0x3321.
    const ShutdownWordCase cases[] = {
        {"shutdown, default", 0x3320, {0xCD, 0xAB}, false, 0, "Shutdown request ABCD from client \"PC7\" refused"},
        {"close apps, default", 0x3320, {0xBA, 0xDC}, false, 0, "Shutdown request DCBA from client \"PC7\" refused"},
        {"shutdown, accepted", 0x3320, {0xCD, 0xAB}, true, 0xABCD, "Shutdown request ABCD from client \"PC7\""},
        {"no request", 0x3320, {0x01, 0x00}, false, 0x0001, nullptr},
        {"closing code", 0x3320, {0xBC, 0xAD}, true, 0, "Write to the shutdown word 0x3320 from client \"PC7\" refused"},
        {"half the word", 0x3321, {0xAB}, true, 0, "Write to the shutdown word 0x3320 from client \"PC7\" refused"},
    };
    for (const ShutdownWordCase& k : cases) {
        // Each case starts from a zeroed word, an empty log and no writer, with a new client named
        // "PC7".
        sim.Set(0x3320, {0, 0});
        log.lines.clear();
        core.shutdownWriter.clear();
        core.config.acceptClientShutdown = k.accept;
        const int a = Client();
        Send(a, Block([](wire::BlockWriter& w) { w.AppendIdentification("PC7", 0, 0x7159); }));
        Write(a, k.offset, k.data);
        EXPECT_EQ(Word(0x3320), k.wordAfter) << k.what;
        if (k.logged) {
            EXPECT_TRUE(log.Contains(k.logged)) << k.what;
        }
        EXPECT_EQ(core.shutdownWriter, k.accept && k.wordAfter >= 0x1000 ? "client \"PC7\"" : "") << k.what;
        ReleaseSlot(core, a);
    }
}

// A six-byte write spanning 0x331E-0x3323 lands its outer four bytes and leaves the word at 0. The
// refusal names the client as unidentified, since it never sent an identification.
TEST_F(HostilePeer, AWriteAcrossTheShutdownWordKeepsItsOtherBytes)
{
    const int a = Client();
    sim.Set(0x331E, {0, 0, 0, 0, 0, 0});
    Write(a, 0x331E, {1, 2, 0xCD, 0xAB, 5, 6});
    EXPECT_EQ(*sim.At(0x331E), 1);
    EXPECT_EQ(*sim.At(0x331F), 2);
    EXPECT_EQ(Word(0x3320), 0);
    EXPECT_EQ(*sim.At(0x3322), 5);
    EXPECT_EQ(*sim.At(0x3323), 6);
    EXPECT_TRUE(log.Contains("Shutdown request ABCD from an unidentified client refused"));
}

// Of 1400 names in one block, only the first is taken. Client number 1, one connection line, one
// ignored line and one lowest-version report follow. Sending "n0" afterwards logs nothing, so the
// case of the name makes no difference.
TEST_F(HostilePeer, OneIdentificationPerConnection)
{
    const int a = Client();
    std::vector<std::string> names;
    for (int i = 0; i < 1400; ++i) names.push_back("N" + std::to_string(i));
    Send(a, Identifications(names));
    EXPECT_EQ(core.clients[static_cast<size_t>(a)].name, "N0");
    EXPECT_EQ(core.clients[static_cast<size_t>(a)].clientNumber, 1);
    EXPECT_EQ(LinesWith("Connected to computer"), 1u);
    EXPECT_EQ(LinesWith("ignored: this connection is \"N0\""), 1u);
    EXPECT_EQ(sim.lowestReports, 1);
    // Kovelon naming itself again is no news.
    log.lines.clear();
    Send(a, Identifications({"n0"}));
    EXPECT_TRUE(log.lines.empty());
    // Nothing read from or written to the settings for any of it.
    EXPECT_FALSE(settings.Has("ClientNames", "1"));
}

// Each short-lived client gets number 1 again. Its name is never saved, because KeepClientNames
// runs after only 1000 ms, yet clientNames still holds the last one.
TEST_F(HostilePeer, ConnectionsThatComeAndGoDoNotUseUpClientNumbers)
{
    for (int i = 0; i < 100; ++i) {
        const int a = Client();
        Send(a, Identifications({"PASSING" + std::to_string(i)}));
        EXPECT_EQ(core.clients[static_cast<size_t>(a)].clientNumber, 1) << i;
        sim.now += 1000;
        KeepClientNames(core, sim.now);
        ReleaseSlot(core, a);
    }
    for (int n = 1; n <= kMaxClientNumbers; ++n) EXPECT_FALSE(settings.Has("ClientNames", std::to_string(n).c_str()));
    // The last of them is still named for the closing summary, until its number is needed.
    EXPECT_EQ(core.clientNames[1], "PASSING99");

    // A client that stays keeps its number, in this run and the next.
    const int stays = Client();
    Send(stays, Identifications({"COCKPIT"}));
    sim.now += kClientNameKeepMs;
    KeepClientNames(core, sim.now);
    EXPECT_EQ(settings.At("ClientNames", "1"), "COCKPIT");
    ReleaseSlot(core, stays);
    const int other = Client();
    Send(other, Identifications({"LATER"}));
    EXPECT_EQ(core.clients[static_cast<size_t>(other)].clientNumber, 2);
}

// A value of 0 saves the name at the first identification and is written back as "0". 99999 is
// capped at 3600, and an absent key gives 60.
TEST_F(HostilePeer, KeepClientNamesAfterZeroKeepsEveryNameAtOnce)
{
    settings.Set("Config", "KeepClientNamesAfter", "0");
    core.config = LoadConfigValues(settings);
    EXPECT_EQ(settings.At("Config", "KeepClientNamesAfter"), "0");
    Send(Client(), Identifications({"QUICK"}));
    EXPECT_EQ(settings.At("ClientNames", "1"), "QUICK");

    settings.Set("Config", "KeepClientNamesAfter", "99999");
    EXPECT_EQ(LoadConfigValues(settings).keepClientNamesAfter, 3600);
    settings.Remove("Config", "KeepClientNamesAfter");
    EXPECT_EQ(LoadConfigValues(settings).keepClientNamesAfter, 60);
}

TEST_F(HostilePeer, ClientNamesAreReadOnceNotForEachIdentification)
{
    // Wraps FakeSettings and counts every Get.
    struct CountingSettings final : SettingsStore {
        testing::FakeSettings inner;
        int reads = 0;
        bool Get(const char* s, const char* k, std::string& v) override
        {
            ++reads;
            return inner.Get(s, k, v);
        }
        void Set(const char* s, const char* k, const std::string& v) override { inner.Set(s, k, v); }
        void Remove(const char* s, const char* k) override { inner.Remove(s, k); }
    } counting;
    core.settings = &counting;
    for (int i = 0; i < 50; ++i) Send(Client(), Identifications({"PC" + std::to_string(i)}));
    // Fifty identifications cost kMaxClientNumbers reads in total, one pass over the stored
    // numbers.
    EXPECT_EQ(counting.reads, kMaxClientNumbers);
}

TEST_F(HostilePeer, LinesABlockCausesAreLimitedAndTheRestCounted)
{
    const int a = Client();
    // 2000 reads each bigger than a client may register: a refusal line each, without the limit.
    Send(a, Block([](wire::BlockWriter& w) {
             for (int i = 0; i < 2000; ++i) w.AppendCompactRead(wire::kTypeCompactRead, 0x4000, 0x7FFFFFF0u);
         }));
    // 2000 oversized compact reads in one block give only kClientLogLines refusal lines.
    EXPECT_EQ(LinesWith("refused"), static_cast<size_t>(kClientLogLines));
    // When the window is over, the count of the rest is logged.
    ReportSuppressedLines(core, sim.now + kClientLogWindowMs - 1);
    EXPECT_EQ(LinesWith("more log lines about this client were not written"), 0u);
    ReportSuppressedLines(core, sim.now + kClientLogWindowMs);
    EXPECT_TRUE(log.Contains(std::to_string(2000 - kClientLogLines) + " more log lines about this client were not written"));

    // Another client's lines are its own.
    const int b = Client();
    log.lines.clear();
    Send(b, Block([](wire::BlockWriter& w) { w.AppendCompactRead(wire::kTypeCompactRead, 0x4000, 0x7FFFFFF0u); }));
    // The fresh client's single refusal is logged, because each client has its own limit.
    EXPECT_EQ(LinesWith("refused"), 1u);
}

}  // namespace
}  // namespace kovenet::server
