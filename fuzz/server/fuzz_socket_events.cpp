// The server's socket events over sockets whose every answer comes from the input: accepted
// connections and their addresses, received chunks and datagrams, would-block, resets, partial
// sends. After each event the pool, the held partial blocks, the slots per address and the use
// of sockets are checked.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "server/socket_events.h"
#include "tests/unit/server/fake_sim.h"
#include "wire/block.h"
#include "wire/records.h"

using namespace kovenet::server;

namespace {

// Prints the broken rule and aborts, so the fuzzer records the input that led there as a crash; it
// never returns to the event code.
[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The three listeners have fixed numbers that every check compares against, and none of them is
// ever closed.
constexpr SocketId kTcpListener = 1;
constexpr SocketId kSpxListener = 2;
constexpr SocketId kUdpListener = 3;
// Connections are numbered from here upward, so a connection can never share a number with a
// listener.
constexpr SocketId kFirstConnection = 10;

// Errors a socket call can end with: would-block, the resets, and some that break a listener.
constexpr int kErrors[] = {kErrorWouldBlock, 10050, 10053, kErrorConnReset, 10055, 10024, 10038, 10093, 10004};

// Every socket call answers from the fuzz input, and each one first checks that its socket is
// open, so the events touching a closed or unknown socket end in Fail.
struct InputSockets final : SocketCalls {
    FuzzedDataProvider& in;
    testing::FakeSim& sim;
    // The listeners start out open and stay in the set, because Close fails on them; Accept
    // inserts each connection and Close erases it.
    std::set<SocketId> open{kTcpListener, kSpxListener, kUdpListener};
    // Each fresh number is pushed once; a reused number is not pushed again. The main loop picks
    // from here to aim reads at sockets that may be long closed.
    std::vector<SocketId> everUsed;   // connections handed out, open or closed
    // The main loop compares this before and after an accept to tell whether a brand-new socket
    // was handed out.
    SocketId next = kFirstConnection;
    // Set by each failure and kept until the next one, so LastError reports the most recent
    // failure even after later calls succeed.
    int error = 0;
    // Stamped by Recv when it hands out bytes and by RecvFrom; CheckExpired reads it to judge how
    // long a socket has been silent.
    std::map<SocketId, uint32_t> lastDataMs;  // when bytes last arrived on the socket
    std::vector<uint8_t> chunk;

    InputSockets(FuzzedDataProvider& input, testing::FakeSim& s) : in(input), sim(s) {}

    void Using(SocketId s) const
    {
        if (open.count(s) == 0) Fail("call on a closed or unknown socket");
    }
    // Picks one of the listed codes for LastError and returns -1, the failure value of the socket
    // calls.
    int Error()
    {
        error = in.PickValueInArray(kErrors);
        return -1;
    }
    PeerAddress Address()
    {
        // A few addresses, so that the per-address limits are reached.
        const uint32_t host = in.ConsumeIntegralInRange<uint32_t>(1, 5);
        // The host number goes into the top byte, so there are at most five peer values, and the
        // per-address limits are reached quickly; the port is 1000 or 1001.
        return {0x0000007Fu | host << 24, static_cast<uint16_t>(in.ConsumeIntegralInRange<int>(1000, 1001))};
    }
    // A chunk for a read: a whole block, the start of a block whose rest is still to come,
    // or raw input bytes.
    int Bytes(uint8_t* data, size_t room)
    {
        const size_t header = kovenet::wire::kBlockHeaderSize;
        const int kind = in.ConsumeIntegralInRange<int>(0, 2);
        // Both header kinds need at least one byte past the header. Raw input may be a single
        // byte. No chunk is longer than 600 bytes or the room offered.
        const size_t n = in.ConsumeIntegralInRange<size_t>(kind == 2 ? 1 : header + 1, std::min<size_t>(room, 600));
        // This may return fewer bytes than asked for when the input runs out.
        chunk = in.ConsumeBytes<uint8_t>(n);
        // The two header kinds are padded with zeros back to n, so the size written into the
        // header matches what is delivered; raw chunks stay as short as the input left them.
        if (kind != 2) chunk.resize(n);
        // A data answer is never 0 bytes, since Recv keeps a 0 return for its own case.
        if (chunk.empty()) chunk.push_back(0);
        if (kind == 1) {
            // The header gives the exact payload size and the current time, so the chunk reads as
            // one complete block.
            kovenet::wire::MakeBlockHeader(chunk.data(), static_cast<uint32_t>(chunk.size() - header), sim.now, 0);
        } else if (kind == 0) {
            kovenet::wire::BlockHeader h;
            // The declared size is 1 to 3000 bytes larger than what arrives. Reception must hold
            // the block open and wait for the rest.
            h.ulSize = static_cast<uint32_t>(chunk.size() - header) + in.ConsumeIntegralInRange<uint32_t>(1, 3000);
            h.ulTime = sim.now;
            // The sum is taken straight from the input.
            h.uSum = in.ConsumeIntegral<uint16_t>();
            kovenet::wire::WriteBlockHeader(chunk.data(), h);
        }
        std::memcpy(data, chunk.data(), chunk.size());
        return static_cast<int>(chunk.size());
    }

    SocketId Accept(SocketId listener, PeerAddress& from, bool& inet) override
    {
        Using(listener);
        if (listener == kUdpListener) Fail("accept on the UDP socket");
        // One accept in six fails.
        if (in.ConsumeIntegralInRange<int>(0, 5) == 5) {
            Error();
            return kNoSocket;
        }
        from = Address();
        // One accepted connection in eight is reported as not inet.
        inet = in.ConsumeIntegralInRange<int>(0, 7) != 7;
        SocketId s = next;
        // Winsock hands out the numbers of closed sockets again.
        if (!everUsed.empty() && in.ConsumeBool()) {
            const SocketId old = everUsed[in.ConsumeIntegralInRange<size_t>(0, everUsed.size() - 1)];
            // A picked number is reused only if its socket is closed now; otherwise s stays at
            // next and a fresh number is used.
            if (open.count(old) == 0) s = old;
        }
        // Only a fresh number advances next and is recorded, which is the change the main loop
        // looks for.
        if (s == next) {
            ++next;
            everUsed.push_back(s);
        }
        open.insert(s);
        return s;
    }
    int Recv(SocketId s, uint8_t* data, size_t room) override
    {
        Using(s);
        if (s == kTcpListener || s == kSpxListener || s == kUdpListener) Fail("stream read on a listener");
        // Four outcomes in six deliver bytes, one fails, and one returns 0.
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 4: return Error();
        case 5: return 0;
        default: lastDataMs[s] = sim.now; return Bytes(data, room);
        }
    }
    int Peek(SocketId s) override
    {
        Using(s);
        // The peek answers 1, fails, or answers 0, each one time in three.
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: return 1;
        case 1: return Error();
        default: return 0;
        }
    }
    int RecvFrom(SocketId s, uint8_t* data, size_t room, PeerAddress& from, bool& inet) override
    {
        Using(s);
        if (s != kUdpListener) Fail("datagram read on a stream socket");
        // One datagram read in eight fails; the rest come from one of the few addresses, as stream
        // accepts do.
        if (in.ConsumeIntegralInRange<int>(0, 7) == 7) return Error();
        from = Address();
        inet = in.ConsumeIntegralInRange<int>(0, 7) != 7;
        lastDataMs[s] = sim.now;
        return Bytes(data, room);
    }
    int Send(SocketId s, const uint8_t* data, size_t length) override
    {
        (void)data;
        Using(s);
        if (s == kTcpListener || s == kSpxListener || s == kUdpListener) Fail("stream send on a listener");
        // A send of no bytes counts as a broken rule, so the send path must never ask for one.
        if (length == 0) Fail("empty send");
        // Three sends in five complete, one in five sends only 1 to length bytes, which leaves a
        // tail behind, and one in five fails.
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 3: return static_cast<int>(in.ConsumeIntegralInRange<size_t>(1, length));
        case 4: return Error();
        default: return static_cast<int>(length);
        }
    }
    int SendTo(SocketId s, const uint8_t* data, size_t length, const PeerAddress& to) override
    {
        (void)data;
        (void)to;
        Using(s);
        if (s != kUdpListener) Fail("datagram send on a stream socket");
        // One datagram send in six fails; the others report the whole length sent.
        return in.ConsumeIntegralInRange<int>(0, 5) == 5 ? Error() : static_cast<int>(length);
    }
    void Close(SocketId s) override
    {
        Using(s);
        if (s == kTcpListener || s == kSpxListener || s == kUdpListener) Fail("a listener closed by the events");
        open.erase(s);
    }
    bool Watch(SocketId s) override
    {
        Using(s);
        // Nine watches in ten succeed; the tenth records an error and reports false.
        if (in.ConsumeIntegralInRange<int>(0, 9) != 9) return true;
        Error();
        return false;
    }
    void Unwatch(SocketId s) override { Using(s); }
    void NoDelay(SocketId s) override { Using(s); }
    int LastError() override { return error; }
};

// Receives the callbacks from the socket events and sends them back into the same core, server and
// sockets, so they take part in the sequences the fuzzer drives.
struct Host final : SocketHost {
    ServerCore& core;
    SocketServer& net;
    SocketCalls& calls;
    testing::FakeSim& sim;
    int reestablished = 0;

    Host(ServerCore& c, SocketServer& n, SocketCalls& k, testing::FakeSim& s) : core(c), net(n), calls(k), sim(s) {}
    // Builds a fresh bundle of references on each call; nothing is copied.
    SocketSide Side() { return {core, net, calls, *this}; }

    uint32_t NowMs() override { return sim.now; }
    void ReportError(const std::string& text, int error) override
    {
        (void)text;
        (void)error;
    }
    // As the module does: every client goes, the listeners stay ours.
    void Reestablish() override
    {
        ++reestablished;
        SocketSide x = Side();
        DropAllClients(x);
    }
    void ClientsChanged() override {}
    // Starts a frame, then sends to each used slot below the high-water mark that has reads
    // waiting, with no extra block.
    void AnswerReads() override
    {
        SocketSide x = Side();
        BeginFrame(core);
        for (int slot = 0; slot < net.highWater; ++slot)
            if (core.clients[static_cast<size_t>(slot)].used && core.clients[static_cast<size_t>(slot)].readsWaiting)
                SendToClient(x, slot, nullptr, 0);
    }
    size_t Assemble(int slot, uint8_t* block) override { return AssembleClientBlock(core, slot, block); }
    void Confirm(int slot, bool complete) override
    {
        ConfirmBlock(core.clients[static_cast<size_t>(slot)].data, complete);
    }
};

// Runs after every event. It checks that the pool counters agree and stay within bounds, that free
// slots hold no buffer, that each partial block matches a held read buffer, that each slot's
// socket is still open, and that no address goes over its limits.
void Check(const ServerCore& core, const SocketServer& net, const InputSockets& sockets, int perAddress)
{
    if (net.buffersInUse > kPoolBuffers) Fail("pool over its size");
    if (net.readBuffersInUse > kReadBuffersMax) Fail("reception holds more buffers than it may");
    // Each send must give its buffer back before the event returns.
    if (net.writeBuffersInUse != 0) Fail("a send kept its buffer");
    if (net.buffersInUse != net.readBuffersInUse + net.writeBuffersInUse) Fail("pool counts disagree");
    int holding = 0;
    std::map<uint32_t, int> slotsOf, heldOf;
    for (int i = 0; i < kMaxClients; ++i) {
        const ClientSlot& c = core.clients[static_cast<size_t>(i)];
        const NetSlot& n = net.net[static_cast<size_t>(i)];
        if (!c.used) {
            if (n.holdsBuffer) Fail("a free slot holds a buffer");
            continue;
        }
        if (i >= net.highWater) Fail("a used slot above the high-water mark");
        // A slot's held buffer must go with bytes held in its cutter, in both directions.
        const bool held = c.cutter && c.cutter->Held() > 0;
        if (held != n.holdsBuffer) Fail("held bytes without a buffer, or a buffer without held bytes");
        if (n.holdsBuffer) ++holding;
        // UDP clients share the UDP listener. A datagram is sent whole or not at all, so no tail
        // may remain.
        if (n.protocol == kProtoUdp) {
            if (n.socket != kUdpListener) Fail("a UDP slot on another socket");
            if (n.tail.Pending()) Fail("a datagram tail");
        } else if (sockets.open.count(n.socket) == 0) {
            Fail("a slot keeps a closed socket");
        }
        // A peer of 0 is not counted against any address.
        if (n.peer != 0) {
            ++slotsOf[n.peer];
            if (n.holdsBuffer) ++heldOf[n.peer];
        }
    }
    if (holding != net.readBuffersInUse) Fail("held partial blocks and read buffers disagree");
    for (const auto& [peer, count] : slotsOf)
        if (count > perAddress) Fail("an address has more slots than MaxClientsPerAddress");
    for (const auto& [peer, count] : heldOf)
        if (count > kHeldPartialsPerAddress) Fail("an address holds more partial blocks than it may");
}

// After the expiry pass, nothing may be held on a socket that has been silent for longer
// than the partial-block time-out.
void CheckExpired(const ServerCore& core, const SocketServer& net, const InputSockets& sockets, uint32_t now)
{
    for (int i = 0; i < net.highWater; ++i) {
        const ClientSlot& c = core.clients[static_cast<size_t>(i)];
        if (!c.used || !c.cutter || c.cutter->Held() == 0) continue;
        const auto last = sockets.lastDataMs.find(net.net[static_cast<size_t>(i)].socket);
        // Slots with no recorded data time are skipped. With a time-out of T and the last data at
        // 1000, a block still held at now = 1000 + T + 1 passes, and at 1000 + T + 2 it fails.
        if (last != sockets.lastDataMs.end() && now - last->second > kovenet::wire::kPartialBlockTimeoutMs + 1)
            Fail("a partial block outlived its time-out");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    testing::FakeSim sim;
    testing::FakeSettings settings;
    testing::FakeLog log;
    const uint8_t knobs = in.ConsumeIntegral<uint8_t>();
    // The low three bits give a limit from 1 to 8.
    const int perAddress = 1 + (knobs & 7);
    settings.Set("Config", "MaxClientsPerAddress", std::to_string(perAddress));
    if (knobs & 8) settings.Set("User", "IgnoreSumcheck", "Yes");
    if (knobs & 16) settings.Set("User", "Log", "Debug");
    auto core = std::make_unique<ServerCore>();
    core->config = LoadConfigValues(settings);
    // A limit from 1 to 8 falls inside the 1 to 256 clamp, so the configuration must hold it
    // unchanged.
    if (core->config.maxClientsPerAddress != perAddress) Fail("MaxClientsPerAddress not taken");
    core->sim = &sim;
    core->log = &log;
    core->settings = &settings;
    auto net = std::make_unique<SocketServer>();
    net->serving = {kTcpListener, kSpxListener, kUdpListener};
    InputSockets sockets(in, sim);
    Host host(*core, *net, sockets, sim);
    SocketSide x = host.Side();

    static const int kEvents[] = {kEventRead, kEventWrite, kEventAccept, kEventClose, 0x10};
    // The run stops after 400 steps or when the input is used up, whichever comes first.
    for (int step = 0; step < 400 && in.remaining_bytes() > 0; ++step) {
        // Each case has one chance in eight, except reads, which take two (cases 1 and 2), and
        // removal, which takes the default (case 6).
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 7: {
            // Connections that each send a little at once, as a crowd of tricklers would.
            const int count = in.ConsumeIntegralInRange<int>(1, 20);
            for (int k = 0; k < count; ++k) {
                const SocketId before = sockets.next;
                AcceptEvent(x, kTcpListener, kEventAccept, 0);
                // Only a socket that was fresh in this accept gets a read, and the read is aimed
                // at the number next held before the accept.
                if (sockets.next != before) ReadEvent(x, before, kEventRead, 0);
            }
            break;
        }
        case 0: {
            // One listen in six is on SPX; each also has a chance of a forced error and of an
            // event other than accept.
            const SocketId listener = in.ConsumeIntegralInRange<int>(0, 5) == 0 ? kSpxListener : kTcpListener;
            const int err = in.ConsumeIntegralInRange<int>(0, 5) == 0 ? in.PickValueInArray(kErrors) : 0;
            const int event = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.PickValueInArray(kEvents) : kEventAccept;
            AcceptEvent(x, listener, event, err);
            break;
        }
        case 1:
        case 2: {
            // A connection's socket (open or long closed), or the UDP socket.
            SocketId s = kUdpListener;
            if (!sockets.everUsed.empty() && in.ConsumeBool())
                s = sockets.everUsed[in.ConsumeIntegralInRange<size_t>(0, sockets.everUsed.size() - 1)];
            // Three events in four are reads; the rest are picked from the whole list.
            const int event = in.ConsumeIntegralInRange<int>(0, 3) != 0 ? kEventRead : in.PickValueInArray(kEvents);
            const int err = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? in.PickValueInArray(kErrors) : 0;
            ReadEvent(x, s, event, err);
            break;
        }
        case 3: {
            // The send loop's turn for one client.
            BeginFrame(*core);
            // The max keeps the range valid when the high-water mark is 0; the check that follows
            // skips slot 0 when it is not in use.
            const int slot = in.ConsumeIntegralInRange<int>(0, std::max(net->highWater - 1, 0));
            if (core->clients[static_cast<size_t>(slot)].used) SendToClient(x, slot, nullptr, 0);
            break;
        }
        case 4: {
            const int slot = in.ConsumeIntegralInRange<int>(0, std::max(net->highWater - 1, 0));
            if (core->clients[static_cast<size_t>(slot)].used) {
                const auto block = kovenet::wire::BuildEventBlock(in.ConsumeIntegral<uint16_t>(), 0, 0);
                SendToClient(x, slot, block.data(), block.size());
            }
            break;
        }
        case 5:
            // Time moves on by up to 1200 ms before the expiry pass, so partial blocks cross their
            // time-out.
            sim.now += in.ConsumeIntegralInRange<uint32_t>(0, 1200);
            ExpirePartials(x);
            CheckExpired(*core, *net, sockets, sim.now);
            break;
        // The range runs from -1 up to the high-water mark itself, so the removal of out-of-range
        // slots is exercised too.
        default: RemoveClient(x, in.ConsumeIntegralInRange<int>(-1, std::max(net->highWater, 0))); break;
        }
        Check(*core, *net, sockets, perAddress);
    }
    // Once every client is gone, the pool must have had all its buffers back.
    DropAllClients(x);
    Check(*core, *net, sockets, perAddress);
    if (net->buffersInUse != 0) Fail("buffers left taken with no client");
    return 0;
}
