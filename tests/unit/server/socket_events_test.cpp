// Socket events over scripted sockets: peers holding partial blocks never stop another client's
// data, and a stale close for a reused socket number leaves the new connection alone.
#include "server/socket_events.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tests/unit/server/core_fixture.h"

namespace kovenet::server::testing {
namespace {

constexpr SocketId kListener = 1;
constexpr SocketId kUdp = 3;

// Each connection reads what the test queued for it, then would block; what it is sent is kept.
struct ScriptedSockets final : SocketCalls {
    // Any call on a number not in open sets misuse instead of failing at once, so each test runs
    // to its end and checks misuse there. kListener and kUdp start open because SetUp hands them
    // to the server.
    std::set<SocketId> open{kListener, kUdp};
    std::set<SocketId> closedByPeer;
    std::map<SocketId, std::deque<std::vector<uint8_t>>> incoming;
    std::map<SocketId, std::vector<uint8_t>> sent;
    PeerAddress nextPeer{0x0100007F, 0};
    SocketId next = 10;
    SocketId reuse = kNoSocket;  // the number the next accept hands out, when set
    int error = 0;
    bool misuse = false;

    void Using(SocketId s)
    {
        if (open.count(s) == 0) misuse = true;
    }
    SocketId Accept(SocketId listener, PeerAddress& from, bool& inet) override
    {
        Using(listener);
        // A set reuse is handed out once and then cleared; otherwise numbers count up from 10,
        // which lets Connect find the new socket as next - 1.
        SocketId s = reuse != kNoSocket ? reuse : next++;
        reuse = kNoSocket;
        from = nextPeer;
        inet = true;
        open.insert(s);
        return s;
    }
    int Recv(SocketId s, uint8_t* data, size_t room) override
    {
        Using(s);
        // The lookup creates an empty queue for a socket the test never scripted, so reading it
        // gives would-block rather than an error.
        auto& q = incoming[s];
        if (q.empty()) {
            error = kErrorWouldBlock;
            return -1;
        }
        // Each Recv gives one whole queued chunk and never splits it; the expectation flags a
        // chunk larger than the room the server offered.
        const std::vector<uint8_t> chunk = q.front();
        q.pop_front();
        EXPECT_LE(chunk.size(), room);
        std::copy(chunk.begin(), chunk.end(), data);
        return static_cast<int>(chunk.size());
    }
    int Peek(SocketId s) override
    {
        Using(s);
        // Waiting chunks report 1 even when the peer has closed, and only an emptied closed socket
        // reports 0, so a close is seen only after its last bytes are read.
        if (!incoming[s].empty()) return 1;
        if (closedByPeer.count(s) != 0) return 0;
        error = kErrorWouldBlock;
        return -1;
    }
    int RecvFrom(SocketId s, uint8_t*, size_t, PeerAddress&, bool&) override
    {
        Using(s);
        error = kErrorWouldBlock;
        return -1;
    }
    int Send(SocketId s, const uint8_t* data, size_t length) override
    {
        Using(s);
        // Every byte is accepted and appended, so a test can decode the whole stream a socket was
        // sent.
        sent[s].insert(sent[s].end(), data, data + length);
        return static_cast<int>(length);
    }
    int SendTo(SocketId s, const uint8_t*, size_t length, const PeerAddress&) override
    {
        Using(s);
        return static_cast<int>(length);
    }
    void Close(SocketId s) override
    {
        Using(s);
        // Closing only removes the number from open; any later call on it counts as misuse unless
        // an accept reopens it.
        open.erase(s);
    }
    bool Watch(SocketId s) override
    {
        Using(s);
        return true;
    }
    void Unwatch(SocketId s) override { Using(s); }
    void NoDelay(SocketId s) override { Using(s); }
    int LastError() override { return error; }
};

// The fixture is both the core and the host the socket side calls back into; a restarted listener
// fails the test.
class SocketEvents : public CoreFixture, public SocketHost {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        net->serving = {kListener, kNoSocket, kUdp};
    }

    uint32_t NowMs() override { return sim.now; }
    void ReportError(const std::string& text, int) override { log.Line(text, kNoClient); }
    void Reestablish() override { ADD_FAILURE() << "the listener was restarted"; }
    void ClientsChanged() override {}
    void AnswerReads() override {}
    // Assembly and confirmation go through the same core calls as the other server tests, so the
    // blocks sent here match theirs.
    size_t Assemble(int slot, uint8_t* block) override { return AssembleClientBlock(core, slot, block); }
    void Confirm(int slot, bool complete) override { ConfirmBlock(Records(slot), complete); }

    // A connection from address (as on the wire) that has sent chunk.
    SocketId Connect(uint32_t address, const std::vector<uint8_t>& chunk)
    {
        sockets.nextPeer.ip = address;
        AcceptEvent(side, kListener, kEventAccept, 0);
        // This holds only while reuse is unset, since Accept has just incremented next.
        const SocketId s = sockets.next - 1;
        sockets.incoming[s].push_back(chunk);
        // The chunk is queued before the read event, so the server reads it as the connection's
        // first data.
        ReadEvent(side, s, kEventRead, 0);
        return s;
    }
    int SlotOf(SocketId s) const
    {
        // Only used slots up to highWater are scanned; -1 means no live client holds the socket.
        for (int i = 0; i < net->highWater; ++i)
            if (core.clients[static_cast<size_t>(i)].used && net->net[static_cast<size_t>(i)].socket == s) return i;
        return -1;
    }
    std::unique_ptr<SocketServer> net = std::make_unique<SocketServer>();
    ScriptedSockets sockets;
    // Declared after net and sockets so both exist when side binds references to them.
    SocketSide side{core, *net, sockets, *this};
};

TEST_F(SocketEvents, PeersHoldingPartialBlocksNeverStopAnotherClientsData)
{
    sim.Set(0x0300, {1, 2, 3, 4});
    const std::vector<uint8_t> ask = Block([](wire::BlockWriter& w) { w.AppendReadRequest(0x0300, 4, 0); });
    const SocketId honest = Connect(0x0A00007F, ask);

    // Each sends a block header and no more. Every address keeps to its few; together they
    // would take the whole pool.
    const std::vector<uint8_t> start = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<SocketId> trickling;
    // Five addresses with five connections each, 25 in all, every one holding a started block.
    for (uint32_t host = 1; host <= 5; ++host)
        for (int k = 0; k < 5; ++k) trickling.push_back(Connect(0x0000007Fu | (0x10u + host) << 24, start));
    EXPECT_EQ(net->readBuffersInUse, kReadBuffersMax);
    EXPECT_TRUE(log.Contains("Incoming read: no buffer available!"));
    for (uint32_t host = 1; host <= 5; ++host) {
        int held = 0;
        for (int i = 0; i < net->highWater; ++i) {
            const NetSlot& n = net->net[static_cast<size_t>(i)];
            if (n.holdsBuffer && n.peer == (0x0000007Fu | (0x10u + host) << 24)) ++held;
        }
        // However many connections one address opens, it may hold at most kHeldPartialsPerAddress
        // read buffers.
        EXPECT_LE(held, kHeldPartialsPerAddress) << host;
    }

    BeginFrame(core);
    // With the read pool exhausted, the honest client still gets exactly one record carrying the
    // four bytes set at 0x0300.
    SendToClient(side, SlotOf(honest), nullptr, 0);
    const std::vector<uint8_t>& out = sockets.sent[honest];
    const SeenBlock seen = Decode(out.data(), out.size());
    ASSERT_TRUE(seen.valid);
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(net->writeBuffersInUse, 0);

    // The rest never comes: after the partial-block time the buffers are back.
    sim.now += wire::kPartialBlockTimeoutMs + 1;
    // Expiry frees the held buffers but leaves the slow connections in their slots.
    ExpirePartials(side);
    EXPECT_EQ(net->readBuffersInUse, 0);
    EXPECT_EQ(net->buffersInUse, 0);
    for (SocketId s : trickling) EXPECT_GE(SlotOf(s), 0) << "a slow sender is not removed for being slow";
    EXPECT_FALSE(sockets.misuse);
}

TEST_F(SocketEvents, AStaleCloseForAReusedSocketNumberLeavesTheNewConnection)
{
    const std::vector<uint8_t> hello = Block([](wire::BlockWriter& w) { w.AppendReadRequest(0x0300, 4, 0); });
    const SocketId first = Connect(0x0100007F, hello);
    sockets.closedByPeer.insert(first);
    ReadEvent(side, first, kEventClose, 0);
    EXPECT_EQ(SlotOf(first), -1);
    EXPECT_EQ(sockets.open.count(first), 0u);

    // The number comes back for the next connection; the first one's close is reported again.
    sockets.closedByPeer.erase(first);
    sockets.reuse = first;
    sockets.nextPeer.ip = 0x0200007F;
    AcceptEvent(side, kListener, kEventAccept, 0);
    ASSERT_GE(SlotOf(first), 0);
    // Peek now reports would-block for the reused number, so a close arriving through either the
    // listener or the read path must leave the new slot.
    for (const bool onListener : {true, false}) {
        if (onListener) AcceptEvent(side, first, kEventClose, 0);
        else ReadEvent(side, first, kEventClose, 0);
        EXPECT_GE(SlotOf(first), 0) << onListener;
    }
    // Its own close, with its last bytes still waiting: they are read, then it goes.
    sockets.incoming[first].push_back(hello);
    sockets.closedByPeer.insert(first);
    ReadEvent(side, first, kEventClose, 0);
    EXPECT_EQ(SlotOf(first), -1);
    EXPECT_TRUE(sockets.incoming[first].empty());
    EXPECT_FALSE(sockets.misuse);
}

}  // namespace
}  // namespace kovenet::server::testing
