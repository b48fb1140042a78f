// Socket server rules: stream tails keep a client's stream whole, which accept errors restart the
// service, which datagrams open a UDP slot, and throttled log lines.
#include "server/socket_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/block.h"
#include "wire/cutter.h"

namespace kovenet::server {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes MakeBlock(size_t payloadLen, uint8_t seed, uint32_t time)
{
    Bytes block(wire::kBlockHeaderSize + payloadLen);
    for (size_t i = 0; i < payloadLen; ++i) block[wire::kBlockHeaderSize + i] = static_cast<uint8_t>(seed + i * 13);
    wire::MakeBlockHeader(block.data(), static_cast<uint32_t>(payloadLen), time, 0);
    return block;
}

// A stream socket whose buffer has room for `room` bytes until the peer reads.
struct FakeSocket {
    Bytes wire;
    size_t room = 0;
    bool broken = false;

    static int Send(void* p, const uint8_t* data, size_t length)
    {
        FakeSocket& s = *static_cast<FakeSocket*>(p);
        if (s.broken) return -1;
        const size_t n = std::min(length, s.room);
        s.wire.insert(s.wire.end(), data, data + n);
        s.room -= n;
        return static_cast<int>(n);
    }
};

struct Blocks : wire::CutterVisitor {
    std::vector<uint32_t> times;
    size_t failures = 0;
    wire::CutterVerdict OnBlock(const uint8_t* block, size_t) override
    {
        times.push_back(wire::ReadBlockHeader(block).ulTime);
        return wire::CutterVerdict::Continue;
    }
    void OnBlockFailure(const wire::BlockFailure&) override { ++failures; }
};

// The sender's side as the server runs it: the tail first, a new block only once it is out,
// and a block that did not start is given up (sent again later under the same time).
TEST(SendTail, AStreamCutShortAnywhereReachesThePeerAsWholeBlocks)
{
    for (size_t roomPerTurn : {1u, 7u, 11u, 500u, 3000u}) {
        FakeSocket sock;
        SendTail tail;
        uint32_t counter = 0;
        uint32_t confirmed = 0;
        for (int turn = 0; turn < 400 && confirmed < 40; ++turn) {
            sock.room += roomPerTurn;  // the peer read a little
            if (tail.Pending()) {
                if (DrainTail(tail, FakeSocket::Send, &sock) != SendStep::Done) continue;
                tail.Clear();
                ++confirmed;
            }
            const Bytes block = MakeBlock(100 + (counter % 5) * 300, static_cast<uint8_t>(counter), counter);
            const int r = FakeSocket::Send(&sock, block.data(), block.size());
            if (r == static_cast<int>(block.size())) {
                ++counter;
                ++confirmed;
            } else if (r > 0) {
                tail.Keep(block.data(), block.size(), static_cast<size_t>(r), true, false);
                ++counter;
            }
        }
        wire::BlockCutter cutter;
        Blocks seen;
        for (size_t pos = 0; pos < sock.wire.size(); pos += 1000)
            cutter.Feed(sock.wire.data() + pos, std::min<size_t>(1000, sock.wire.size() - pos), 0, seen);
        EXPECT_EQ(seen.failures, 0u) << roomPerTurn;
        EXPECT_EQ(cutter.Held(), tail.Pending() ? tail.sent : 0u) << roomPerTurn;
        ASSERT_EQ(seen.times.size(), confirmed) << roomPerTurn;
        for (size_t i = 0; i < seen.times.size(); ++i) EXPECT_EQ(seen.times[i], i) << roomPerTurn;
    }
}

TEST(SendTail, ReportsBlockedAndFailedAndReleasesItsBytes)
{
    const Bytes block = MakeBlock(64, 1, 9);
    FakeSocket sock;
    SendTail tail;
    tail.Keep(block.data(), block.size(), 10, true, true);
    EXPECT_TRUE(tail.Pending());
    EXPECT_EQ(tail.Left(), block.size() - 10);
    EXPECT_EQ(DrainTail(tail, FakeSocket::Send, &sock), SendStep::Blocked);
    sock.room = 5;
    EXPECT_EQ(DrainTail(tail, FakeSocket::Send, &sock), SendStep::Blocked);
    EXPECT_EQ(tail.sent, 15u);
    sock.broken = true;
    EXPECT_EQ(DrainTail(tail, FakeSocket::Send, &sock), SendStep::Failed);
    sock.broken = false;
    sock.room = 1000;
    EXPECT_EQ(DrainTail(tail, FakeSocket::Send, &sock), SendStep::Done);
    EXPECT_EQ(sock.wire, Bytes(block.begin() + 10, block.end()));
    EXPECT_TRUE(tail.dataBlock && tail.full);
    tail.Clear();
    EXPECT_FALSE(tail.Pending());
    EXPECT_EQ(tail.bytes.capacity(), 0u);
}

TEST(AcceptErrors, OnlyABrokenListenerRestartsTheService)
{
    struct Case {
        int error;
        bool restart;
    } cases[] = {
        {10054, false},  // reset before it was taken
        {10053, false},  // aborted
        {10055, false},  // no buffer space
        {10024, false},  // too many open sockets
        {10035, false},  // would block
        {10022, true},   // not listening
        {10038, true},   // not a socket
        {10050, true},   // network down
        {10093, true},   // sockets not started
    };
    for (const Case& c : cases) EXPECT_EQ(AcceptErrorBreaksListener(c.error), c.restart) << c.error;
}

TEST(UdpSenders, OnlyAWholeValidBlockOpensASlot)
{
    const Bytes good = MakeBlock(16, 3, 1);
    Bytes badSum = good;
    badSum.back() ^= 0x55;
    Bytes zero = MakeBlock(0, 0, 0);
    Bytes longer = good;
    longer.insert(longer.end(), {1, 2, 3});  // bytes after the block do not spoil it
    struct Case {
        const char* name;
        Bytes datagram;
        bool ignoreSum;
        bool opens;
    } cases[] = {
        {"whole block", good, false, true},
        {"with trailing bytes", longer, false, true},
        {"header only", Bytes(good.begin(), good.begin() + 11), false, false},
        {"truncated", Bytes(good.begin(), good.end() - 1), false, false},
        {"three bytes", Bytes{1, 2, 3}, false, false},
        {"bad sum", badSum, false, false},
        {"bad sum, sum check off", badSum, true, true},
        {"zero size", zero, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DatagramOpensSlot(c.datagram.data(), c.datagram.size(), c.ignoreSum), c.opens) << c.name;
    EXPECT_FALSE(UdpMaySendData(false));
    EXPECT_TRUE(UdpMaySendData(true));
}

TEST(LogThrottle, AFewLinesPerWindowThenACountOfTheRest)
{
    LogThrottle t;
    uint32_t left = 99;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.Allow(1000 + i, left));
    EXPECT_EQ(left, 0u);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(t.Allow(2000, left));
    EXPECT_TRUE(t.Allow(6000, left));  // a new window
    EXPECT_EQ(left, 20u);
    EXPECT_TRUE(t.Allow(6001, left));
    EXPECT_EQ(left, 0u);
    // The tick count wraps around without stopping the lines.
    LogThrottle w;
    EXPECT_TRUE(w.Allow(0xFFFFFF00u, left));
    EXPECT_TRUE(w.Allow(0x00001000u, left));
}

}  // namespace
}  // namespace kovenet::server
