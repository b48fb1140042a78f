// The discovery drain: what one read makes of the advertisement and closer messages waiting.
#include "client/net/discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "wire/advert.h"

namespace kovenet::client::net {
namespace {

using Message = std::vector<uint8_t>;

// Fake transport for DrainDiscovery: each read pops the front of one queue, and the event
// callbacks only record what the drain reported, so tests can check both what was consumed and
// what was said.
struct Ways {
    std::deque<Message> mailslot;
    std::deque<Message> udp;  // each from 127.0.0.<n>, n counting up from 2
    uint8_t nextHost = 2;
    int closes = 0;
    std::vector<int> badLengths;
    std::vector<std::string> mismatches;

    DiscoveryReader Reader()
    {
        DiscoveryReader r;
        r.ctx = this;
        // Returns -1 once the queue is empty; a longer message is silently cut to room, unlike the
        // UDP reader.
        r.readMailslot = [](void* ctx, uint8_t* buffer, size_t room) {
            auto* w = static_cast<Ways*>(ctx);
            if (w->mailslot.empty()) return -1;
            const Message m = w->mailslot.front();
            w->mailslot.pop_front();
            std::memcpy(buffer, m.data(), std::min(room, m.size()));
            return static_cast<int>(std::min(room, m.size()));
        };
        // The source host number is used up even when the message turns out to be cut off.
        r.readUdp = [](void* ctx, uint8_t* buffer, size_t room, std::array<uint8_t, 4>* from) {
            auto* w = static_cast<Ways*>(ctx);
            if (w->udp.empty()) return -1;
            const Message m = w->udp.front();
            w->udp.pop_front();
            *from = {127, 0, 0, w->nextHost++};
            // A message longer than room is not copied and reports room + 1 instead, so the drain
            // can see it was cut off; with room 512, a 600-byte message gives the 513 that the
            // backlog test expects.
            if (m.size() > room) return static_cast<int>(room) + 1;
            std::memcpy(buffer, m.data(), m.size());
            return static_cast<int>(m.size());
        };
        return r;
    }
    DiscoveryEvents Events()
    {
        DiscoveryEvents e;
        e.ctx = this;
        e.closeRequest = [](void* ctx) { ++static_cast<Ways*>(ctx)->closes; };
        e.badLength = [](void* ctx, int length) { static_cast<Ways*>(ctx)->badLengths.push_back(length); };
        e.mismatch = [](void* ctx, const char* why) { static_cast<Ways*>(ctx)->mismatches.emplace_back(why); };
        return e;
    }
};

Message Advert(const std::string& name, uint16_t protocol)
{
    wire::Advertisement a;
    a.name = name;
    a.protocol = protocol;
    const auto bytes = wire::BuildAdvertisement(a);
    return Message(bytes.begin(), bytes.end());
}

TEST(DiscoveryDrain, NewestAcceptableAdvertisementWinsAndUdpGivesItsSource)
{
    Ways w;
    AdvertisementQuery q;
    q.configuredName = "MAIN";
    q.configuredFlags = kServerNameGiven;
    // The mailslot carries no source, so ipGiven stays false; "main" is accepted for the
    // configured "MAIN", while "OTHER" is refused with exactly one mismatch.
    w.mailslot = {Advert("main", wire::kAdvertProtocolUdp), Advert("OTHER", wire::kAdvertProtocolTcp)};
    AdvertisementFound found;
    ASSERT_TRUE(DrainDiscovery(w.Reader(), w.Events(), true, &q, &found));
    EXPECT_EQ(found.serverName, "main");
    EXPECT_EQ(found.protocol, kProtocolUdp);
    EXPECT_FALSE(found.ipGiven);
    EXPECT_EQ(w.mismatches, (std::vector<std::string>{"ServerName mismatch"}));

    // Hosts .2 and .3 send these in turn; the found address .3 shows the later advert won, and its
    // lack of a protocol leaves protocolGiven false.
    w.udp = {Advert("MAIN", wire::kAdvertProtocolSpx), Advert("MAIN", wire::kAdvertProtocolNone)};
    ASSERT_TRUE(DrainDiscovery(w.Reader(), w.Events(), true, &q, &found));
    EXPECT_TRUE(found.ipGiven);
    EXPECT_EQ(found.ipAddress, (std::array<uint8_t, 4>{127, 0, 0, 3}));
    EXPECT_FALSE(found.protocolGiven);
}

TEST(DiscoveryDrain, CloseRequestsOddLengthsAndABoundedBacklog)
{
    Ways w;
    const auto close = wire::BuildCloseRequest();
    w.mailslot.emplace_back(close.begin(), close.end());
    w.mailslot.push_back(Message(5, 'x'));
    w.udp.push_back(Message(600, 'y'));  // cut off
    // Exactly kDiscoveryMaxMessages UDP reads happen, the cut-off one plus max - 1 adverts,
    // leaving 3 * max + 1 - max = 2 * max + 1 queued; the two mailslot messages therefore do not
    // count toward that bound.
    for (int i = 0; i < 3 * kDiscoveryMaxMessages; ++i) w.udp.push_back(Advert("MAIN", wire::kAdvertProtocolTcp));
    AdvertisementFound found;
    // On the closer's way in advertisements mean nothing, but close requests do.
    EXPECT_FALSE(DrainDiscovery(w.Reader(), w.Events(), false, nullptr, &found));
    EXPECT_EQ(w.closes, 1);
    EXPECT_EQ(w.badLengths.front(), 5);
    EXPECT_EQ(w.badLengths.back(), 513);
    EXPECT_EQ(w.udp.size(), static_cast<size_t>(2 * kDiscoveryMaxMessages + 1));  // the rest waits
}

}  // namespace
}  // namespace kovenet::client::net
