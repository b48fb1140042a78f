// Socket events of the server: accepting, reading, UDP slots, the buffer pool and the sends.
#include "server/socket_events.h"

#include <algorithm>
#include <cstring>

#include "server/log_format.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::server {

namespace {

constexpr int kAddressFull = -2;

ClientSlot& Core(SocketSide& x, int slot) { return x.core.clients[static_cast<size_t>(slot)]; }
NetSlot& Net(SocketSide& x, int slot) { return x.net.net[static_cast<size_t>(slot)]; }

bool LogLevelAtLeast(const SocketSide& x, int level)
{
    return x.core.log != nullptr && x.core.config.logLevel >= level;
}

void LogAt(SocketSide& x, int level, const std::string& text, int slot = kNoClient)
{
    if (LogLevelAtLeast(x, level)) x.core.log->Line(text, slot);
}

void LogDebug(SocketSide& x, const std::string& text, int slot = kNoClient)
{
    if (x.core.log != nullptr && x.core.config.logDebug) x.core.log->Line(text, slot);
}

void LogSend(SocketSide& x, const std::string& text)
{
    if (x.core.log != nullptr && x.core.config.logDebugSend) x.core.log->Line(text, kNoClient);
}

// A line a peer can cause at will: a few per five seconds, then a count of those left out.
void LogThrottled(SocketSide& x, LogThrottle& throttle, int level, const std::string& text, int slot = kNoClient)
{
    uint32_t left = 0;
    if (!throttle.Allow(x.host.NowMs(), left)) return;
    if (left > 0) LogAt(x, level, Format("(%u similar lines not logged)", static_cast<unsigned>(left)), slot);
    LogAt(x, level, text, slot);
}

std::string AddressText(uint32_t peer)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&peer);
    return Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

int SlotsOfAddress(SocketSide& x, uint32_t peer)
{
    int count = 0;
    for (int i = 0; i < x.net.highWater; ++i)
        if (Core(x, i).used && Net(x, i).peer == peer) ++count;
    return count;
}

// -1 when the table is full, kAddressFull when the peer's address has all the slots it may have.
int AddClient(SocketSide& x, SocketId s, const PeerAddress* address, int protocol, uint32_t peer)
{
    if (ClientCount(x.net, x.core) >= kMaxClients) return -1;
    if (peer != 0 && SlotsOfAddress(x, peer) >= x.core.config.maxClientsPerAddress) return kAddressFull;
    const int slot = OccupySlot(x.core);
    if (slot < 0) return -1;
    NetSlot& n = Net(x, slot);
    n = NetSlot();
    n.socket = s;
    if (address) n.address = *address;
    n.protocol = protocol;
    n.peer = peer;
    n.lastComplete = x.host.NowMs();
    n.lastBlockedReport = n.lastComplete;
    Core(x, slot).socketId = static_cast<int>(s);
    x.net.highWater = std::max(x.net.highWater, slot + 1);
    x.host.ClientsChanged();
    return slot;
}

int FindClient(SocketSide& x, SocketId s, const PeerAddress* address)
{
    for (int i = 0; i < x.net.highWater; ++i) {
        if (!Core(x, i).used) continue;
        const NetSlot& n = Net(x, i);
        if (n.socket != s) continue;
        if (address && (n.address.ip != address->ip || n.address.port != address->port)) continue;
        return i;
    }
    return -1;
}

// One connection or sender refused a slot; everyone else carries on.
void LogRefusal(SocketSide& x, int result, uint32_t peer, bool udp, SocketId s)
{
    if (result == kAddressFull)
        LogThrottled(x, x.net.refusalThrottle, 1,
                     Format("No room for %s from %s -- it already has %d of the table's slots (MaxClientsPerAddress)",
                            udp ? "new UDP sender" : "incoming connection", AddressText(peer).c_str(),
                            x.core.config.maxClientsPerAddress));
    else if (udp)
        LogThrottled(x, x.net.refusalThrottle, 1,
                     Format("Receive from new client but tables are full!%s [Skt=%d]", "", static_cast<int>(s)));
    else
        LogThrottled(x, x.net.refusalThrottle, kLogErrorsPlus, "No room for incoming connection -- table is full!");
}

int HeldByAddress(SocketSide& x, uint32_t peer)
{
    int count = 0;
    for (int i = 0; i < x.net.highWater; ++i) {
        const NetSlot& n = Net(x, i);
        if (Core(x, i).used && n.holdsBuffer && n.peer == peer) ++count;
    }
    return count;
}

// A partial block waiting for its rest takes a pool buffer. Reception never takes the last ones
// (sending needs one), and one address never holds more than a few: otherwise a few peers
// trickling bytes would stop every client's data.
void AccountHeldBytes(SocketSide& x, int slot)
{
    ClientSlot& c = Core(x, slot);
    NetSlot& n = Net(x, slot);
    const bool holds = c.used && c.cutter && c.cutter->Held() > 0;
    if (holds && !n.holdsBuffer) {
        if ((n.peer == 0 || HeldByAddress(x, n.peer) < kHeldPartialsPerAddress) && TakeBuffer(x.net, true)) {
            n.holdsBuffer = true;
        } else {
            c.cutter->Reset();
            LogThrottled(x, x.net.bufferThrottle, kLogErrorsPlus, "Incoming read: no buffer available!", slot);
        }
    } else if (!holds && n.holdsBuffer) {
        n.holdsBuffer = false;
        ReturnBuffer(x.net, true);
    }
}

enum class PeerState : uint8_t { Gone, DataWaiting, Open };

// What a connection's socket says now. A close event can arrive for a socket number that has
// since been closed and handed out again to a new connection (an accepted socket first
// reports on the listening socket's message, then on its own, so one close is often reported
// twice); only the socket itself can tell whether the connection it now holds has ended.
PeerState PeekPeer(SocketSide& x, SocketId s)
{
    const int r = x.calls.Peek(s);
    if (r > 0) return PeerState::DataWaiting;
    if (r == 0) return PeerState::Gone;
    return x.calls.LastError() == kErrorWouldBlock ? PeerState::Open : PeerState::Gone;
}

// The bytes of one stream send: what went out, or 0 when the socket can take nothing now.
struct StreamSend {
    SocketCalls* calls;
    SocketId socket;
    int error;
};

int SendSome(void* context, const uint8_t* data, size_t length)
{
    StreamSend& io = *static_cast<StreamSend*>(context);
    const int r = io.calls->Send(io.socket, data, length);
    if (r > 0) return r;
    io.error = r < 0 ? io.calls->LastError() : 0;
    return io.error == kErrorWouldBlock ? 0 : -1;
}

// A block whose last byte is out: counted, confirmed and logged.
void BlockSent(SocketSide& x, int slot, const uint8_t* block, size_t len, bool data)
{
    NetSlot& n = Net(x, slot);
    const ClientSlot& c = Core(x, slot);
    const uint32_t now = x.host.NowMs();
    ++n.frames;
    n.bytes += static_cast<uint32_t>(len);
    x.net.bytesSent += len;
    if (data) x.host.Confirm(slot, true);
    n.lastComplete = now;
    n.lastBlockedReport = now;
    n.sendInProgress = false;
    LogSend(x, Format("WM_MYSEND: Sent %d bytes (timectr=%d, i=%d, blocked=%d)", static_cast<int>(len),
                      static_cast<int>(c.data.blockCounter), slot, static_cast<int>(n.blocked)));
    if (n.blocked > 1 && LogLevelAtLeast(x, kLogErrorsPlus))
        x.core.log->Line(Format("Send ok but needed %d attempts! (%d of %d sent)", static_cast<int>(n.blocked),
                                static_cast<int>(len), static_cast<int>(len)),
                         slot);
    if (x.core.log != nullptr && (x.core.config.logLevel & kLogTxData) != 0) {
        const wire::BlockHeader hd = wire::ReadBlockHeader(block);
        x.core.log->Line("LAN Data Sent", slot);
        x.core.log->Raw(Format("          PREQ ulSize=%lu, ulTime=%lu, uSum=%hu, fUsed=%hu",
                               static_cast<unsigned long>(hd.ulSize), static_cast<unsigned long>(hd.ulTime),
                               static_cast<unsigned short>(hd.uSum), static_cast<unsigned short>(hd.fUsed)) +
                        HexLines(block + wire::kBlockHeaderSize, len - wire::kBlockHeaderSize, "\r\n          ") +
                        "\r\n");
    }
    n.blocked = 0;
    n.lastSendIncomplete = false;
}

// A send that stopped before the block's end: the congestion and error rules. True when the
// client is to be removed.
bool BlockStopped(SocketSide& x, int slot, int err, size_t sent, size_t len)
{
    NetSlot& n = Net(x, slot);
    ClientSlot& c = Core(x, slot);
    const uint32_t now = x.host.NowMs();
    bool removed = false;
    if (err == kErrorWouldBlock) {
        ++n.blocked;
        ++n.busy;
        if (LogLevelAtLeast(x, kLogErrorsPlus) && now - n.lastBlockedReport > 5000) {
            x.core.log->Line(Format("Retried %d times: sends blocked for over 5 secs! (%d of %d sent), Error=%d",
                                    static_cast<int>(n.blocked), static_cast<int>(sent), static_cast<int>(len), err),
                             slot);
            n.blocked = 0;
            n.lastBlockedReport = now;
        }
        const uint32_t timeout = static_cast<uint32_t>(x.core.config.sendTimeout) * 1000;
        if (timeout != 0 && now - n.lastComplete > timeout) {
            LogAt(x, 1, Format("Error %d: sends blocked for too long! Removing client", err), slot);
            removed = true;
        }
    } else if (err >= 10050 && err <= 10054) {
        LogAt(x, 1, Format("Error %d: client socket disconnected at Client: removing", err), slot);
        removed = true;
    } else {
        LogAt(x, kLogErrorsPlus,
              Format("Auto send stopped before sending all data (%d of %d sent), Error=%d", static_cast<int>(sent),
                     static_cast<int>(len), err),
              slot);
        c.data.stopped = true;
    }
    LogSend(x, Format("WM_MYSEND: Left %d unsent!", static_cast<int>(len - sent)));
    n.lastSendIncomplete = true;
    return removed;
}

// The maxed-block rule: the client is due again at once, and the next loop starts with it.
void MaxedBlock(SocketSide& x, int slot)
{
    Net(x, slot).lastSend = x.host.NowMs() - static_cast<uint32_t>(x.core.config.autoUpdateTime / 2 + 1);
    x.net.maxedSlot = slot;
    LogSend(x, "WM_MYSEND: Maxed block!");
}

// Sends the rest of a stream block that a full socket cut short. True once none of it is left;
// nothing else may be sent to the client before then.
bool FlushTail(SocketSide& x, int slot)
{
    NetSlot& n = Net(x, slot);
    if (!n.tail.Pending()) return true;
    StreamSend io{&x.calls, n.socket, 0};
    const SendStep step = DrainTail(n.tail, SendSome, &io);
    if (step == SendStep::Done) {
        BlockSent(x, slot, n.tail.bytes.data(), n.tail.bytes.size(), n.tail.dataBlock);
        const bool full = n.tail.full;
        n.tail.Clear();
        if (full) MaxedBlock(x, slot);
        return true;
    }
    const bool removed = BlockStopped(x, slot, io.error, n.tail.sent, n.tail.bytes.size());
    if (!removed && step == SendStep::Failed) {
        // A stopped client is sent nothing more; its records go back to unconfirmed.
        if (n.tail.dataBlock) x.host.Confirm(slot, false);
        n.tail.Clear();
    }
    if (removed) RemoveClient(x, slot);
    return false;
}

}  // namespace

bool TakeBuffer(SocketServer& net, bool read)
{
    if (net.buffersInUse >= kPoolBuffers) return false;
    if (read && net.readBuffersInUse >= kReadBuffersMax) return false;
    ++net.buffersInUse;
    int& inUse = read ? net.readBuffersInUse : net.writeBuffersInUse;
    BufferCounts& counts = read ? net.readBuffers : net.writeBuffers;
    ++inUse;
    ++counts.alloc;
    counts.max = std::max(counts.max, inUse);
    return true;
}

void ReturnBuffer(SocketServer& net, bool read)
{
    if (net.buffersInUse > 0) --net.buffersInUse;
    int& inUse = read ? net.readBuffersInUse : net.writeBuffersInUse;
    if (inUse > 0) --inUse;
    ++(read ? net.readBuffers : net.writeBuffers).freed;
}

int ClientCount(const SocketServer& net, const ServerCore& core)
{
    int n = 0;
    for (int i = 0; i < net.highWater; ++i) n += core.clients[static_cast<size_t>(i)].used ? 1 : 0;
    return n;
}

void RemoveClient(SocketSide& x, int slot)
{
    if (slot < 0 || slot >= kMaxClients || !Core(x, slot).used) return;
    NetSlot& n = Net(x, slot);
    if (n.protocol != kProtoUdp && n.socket != kNoSocket) {
        x.calls.Unwatch(n.socket);
        x.calls.Close(n.socket);
    }
    if (n.holdsBuffer) ReturnBuffer(x.net, true);
    ReleaseSlot(x.core, slot);
    n = NetSlot();
    x.host.ClientsChanged();
}

void DropAllClients(SocketSide& x)
{
    for (int i = 0; i < x.net.highWater; ++i) RemoveClient(x, i);
    x.net.highWater = 0;
    x.net.lastServed = -1;
}

void AcceptEvent(SocketSide& x, SocketId serving, int event, int err)
{
    if (err != 0) {
        if (AcceptErrorBreaksListener(err)) {
            x.host.ReportError(Format("Error on accept msg%s [Error=%d]", "", err), err);
            x.host.Reestablish();
            return;
        }
        // One connection attempt failed (typically a peer that reset before it was taken). Only
        // that attempt is lost; accept is still called, as it lets the next notification come.
        LogThrottled(x, x.net.acceptThrottle, 1, Format("Error on accept msg%s [Error=%d]", "", err));
        if (event == kEventAccept) {
            PeerAddress gone;
            bool inet = false;
            const SocketId s = x.calls.Accept(serving, gone, inet);
            if (s != kNoSocket) x.calls.Close(s);
        }
        return;
    }
    if (event == kEventClose) {
        const int slot = FindClient(x, serving, nullptr);
        if (slot >= 0 && PeekPeer(x, serving) != PeerState::Gone) {
            LogDebug(x, "Stale close event ignored: the connection is open", slot);
            return;
        }
        LogAt(x, 1, Format("Received CLOSE msg during ACCEPT%s (Socket=%d]", "", static_cast<int>(serving)));
        RemoveClient(x, slot);
        return;
    }
    if (event != kEventAccept) {
        LogAt(x, 1, Format("Unknown return on accept msg%s [Event=%d]", "", event));
        return;
    }
    PeerAddress from;
    bool inet = false;
    const SocketId s = x.calls.Accept(serving, from, inet);
    if (s == kNoSocket) {
        const int e = x.calls.LastError();
        if (e == kErrorWouldBlock) return;  // the connection went before we took it
        if (AcceptErrorBreaksListener(e)) {
            x.host.ReportError(Format("Accept() failed!%s [Error=%d]", "", e), e);
            x.host.Reestablish();
        } else {
            LogThrottled(x, x.net.acceptThrottle, 1, Format("Accept() failed!%s [Error=%d]", "", e));
        }
        return;
    }
    const int protocol = serving == x.net.serving[kProtoSpx] ? kProtoSpx : kProtoTcp;
    const uint32_t peer = protocol == kProtoTcp && inet ? from.ip : 0;
    const int slot = AddClient(x, s, nullptr, protocol, peer);
    if (slot < 0) {
        // Refusing only this connection: restarting the service here would let any host on
        // the network disconnect every client at will.
        LogRefusal(x, slot, peer, false, s);
        x.calls.Close(s);
        return;
    }
    LogAt(x, kLogErrorsPlus, "Incoming connection Accepted ok", slot);
    if (protocol == kProtoTcp && !x.core.config.tcpCoalesce) x.calls.NoDelay(s);
    // Write events: a block that a full socket cut short goes on as soon as there is room.
    if (!x.calls.Watch(s)) {
        const int e = x.calls.LastError();
        LogAt(x, 1, Format("AsyncSelect() failed!%s [Error=%d]", "", e), slot);
        RemoveClient(x, slot);
        return;
    }
    LogDebug(x, "WSA_ACCEPT: New connection established", slot);
}

void ReadEvent(SocketSide& x, SocketId s, int event, int err)
{
    const bool udp = s == x.net.serving[kProtoUdp] && s != kNoSocket;

    if (err != 0 && !(err == kErrorConnReset && !LogLevelAtLeast(x, kLogErrorsPlus)))
        LogAt(x, 1, Format("Error on read msg%s [Error=%d]", "", err));
    bool closing = false;  // a close with data still to read: read it, then remove the client
    if (event == kEventClose) {
        if (udp) return;
        const int slot = FindClient(x, s, nullptr);
        const PeerState state = slot >= 0 ? PeekPeer(x, s) : PeerState::Gone;
        if (state == PeerState::Open) {
            LogDebug(x, "Stale close event ignored: the connection is open", slot);
            return;
        }
        if (state == PeerState::Gone) {
            LogAt(x, 1, Format("Received FD_CLOSE msg%s (Socket=%d]", "", static_cast<int>(s)), slot);
            RemoveClient(x, slot);
            return;
        }
        closing = true;
    } else if (event == kEventWrite) {
        if (udp) return;
        const int slot = FindClient(x, s, nullptr);
        if (slot >= 0 && Net(x, slot).tail.Pending()) FlushTail(x, slot);
        return;
    } else if (event != kEventRead) {
        return;
    }

    int slot = -1;
    int received = 0;
    uint8_t* const bytes = x.net.datagram.data();
    if (udp) {
        PeerAddress from;
        bool inet = false;
        received = x.calls.RecvFrom(s, bytes, kMaxDatagram, from, inet);
        if (received < 0) {
            const int e = x.calls.LastError();
            if (e != kErrorWouldBlock) LogDebug(x, Format("WSA_READ: recv failed!%s [Error=%d]", "", e));
            return;
        }
        if (!inet) return;
        const size_t length = static_cast<size_t>(received);
        slot = FindClient(x, s, &from);
        if (slot < 0) {
            // Anyone can send one datagram, with any source address: a slot (and everything
            // sent to it) only for a sender whose first datagram holds a whole valid block.
            if (!DatagramOpensSlot(bytes, length, x.core.config.ignoreSumcheck)) {
                LogThrottled(x, x.net.udpThrottle, kLogErrorsPlus,
                             Format("UDP datagram of %d bytes from new sender %s ignored: not a whole valid block",
                                    received, AddressText(from.ip).c_str()));
                return;
            }
            slot = AddClient(x, s, &from, kProtoUdp, from.ip);
            if (slot < 0) {
                LogRefusal(x, slot, from.ip, true, s);
                return;
            }
        } else if (!Net(x, slot).udpProven && DatagramOpensSlot(bytes, length, x.core.config.ignoreSumcheck)) {
            Net(x, slot).udpProven = true;
        }
    } else {
        slot = FindClient(x, s, nullptr);
        if (slot < 0) {
            LogAt(x, kLogErrorsPlus, "Incoming read on unknown socket -- Ignored!");
            return;
        }
        LogDebug(x, "WSA_READ: FD_READ request", slot);
        received = x.calls.Recv(s, bytes, wire::kServerReceiveArea);
        if (received < 0) {
            const int e = x.calls.LastError();
            if (e == kErrorWouldBlock) return;
            LogDebug(x, Format("WSA_READ: recv failed!%s [Error=%d]", "", e), slot);
            if (e == kErrorConnReset) {
                LogAt(x, 1, Format("recvfrom failed: closing client!%s [Error=%d]", "", e), slot);
                RemoveClient(x, slot);
            }
            return;
        }
    }
    if (received <= 0) return;

    LogDebug(x, Format("WSA_READ: Received %lu bytes", static_cast<unsigned long>(received)), slot);
    ClientSlot& c = Core(x, slot);
    x.net.bytesReceived += static_cast<uint64_t>(received);
    if (c.clientNumber > 0) {
        NumberStats& st = x.core.numbers[static_cast<size_t>(c.clientNumber)];
        ++st.frames;
        st.bytes += static_cast<uint64_t>(received);
    }
    ProcessRq(x.core, bytes, static_cast<size_t>(received), slot);
    if (c.used) AccountHeldBytes(x, slot);
    if (closing && PeekPeer(x, s) == PeerState::Gone) {
        LogAt(x, 1, Format("Received FD_CLOSE msg%s (Socket=%d]", "", static_cast<int>(s)), slot);
        RemoveClient(x, slot);
    }
    if (c.used && c.readsWaiting) x.host.AnswerReads();
}

void ExpirePartials(SocketSide& x)
{
    for (int i = 0; i < x.net.highWater; ++i) {
        const ClientSlot& c = Core(x, i);
        if (!c.used || !c.cutter || c.cutter->Held() == 0) continue;
        ExpirePartial(x.core, i);
        AccountHeldBytes(x, i);
    }
}

void SendToClient(SocketSide& x, int slot, const uint8_t* event, size_t eventLength)
{
    if (Net(x, slot).tail.Pending() && !FlushTail(x, slot)) return;
    if (!Core(x, slot).used) return;
    NetSlot& n = Net(x, slot);
    ClientSlot& c = Core(x, slot);
    const bool data = event == nullptr;
    if (data && n.protocol == kProtoUdp && !UdpMaySendData(n.udpProven)) {
        LogSend(x, Format("WM_MYSEND: Nothing to send! (j=%d)", slot));
        n.lastSend = x.host.NowMs();
        return;
    }
    if (!TakeBuffer(x.net, false)) {
        LogSend(x, "WM_MYSEND: No buffer for data!");
        ++n.noBuffer;
        return;
    }
    n.sendInProgress = true;
    uint8_t* buf = x.net.sendBuffer.data();
    size_t len = 0;
    if (!data) {
        std::memcpy(buf, event, eventLength);
        wire::StoreU32(buf + 4, c.data.blockCounter++);
        len = eventLength;
    } else {
        len = x.host.Assemble(slot, buf);
    }
    if (len == 0) {
        LogSend(x, Format("WM_MYSEND: Nothing to send! (j=%d)", slot));
        n.sendInProgress = false;
        n.lastSend = x.host.NowMs();
        ReturnBuffer(x.net, false);
        return;
    }
    const bool full = data && x.core.blockFull;

    size_t sent = 0;
    int err = 0;
    if (n.protocol == kProtoUdp) {
        // A datagram goes whole or not at all.
        const int r = x.calls.SendTo(n.socket, buf, len, n.address);
        if (r == static_cast<int>(len)) sent = len;
        else err = r < 0 ? x.calls.LastError() : 0;
    } else {
        StreamSend io{&x.calls, n.socket, 0};
        while (sent < len) {
            const int r = SendSome(&io, buf + sent, len - sent);
            if (r <= 0) break;
            sent += static_cast<size_t>(r);
        }
        err = io.error;
    }
    bool removed = false;
    if (sent < len) {
        removed = BlockStopped(x, slot, err, sent, len);
        if (sent > 0 && err == kErrorWouldBlock && n.protocol != kProtoUdp) {
            // The client holds the block's first part: the rest follows before anything else,
            // and the block is confirmed only when it is all out.
            n.tail.Keep(buf, len, sent, data, full);
        } else if (data) {
            x.host.Confirm(slot, false);
        }
    } else {
        BlockSent(x, slot, buf, len, data);
    }
    n.lastSend = x.host.NowMs();
    if (full && sent == len && !removed) MaxedBlock(x, slot);
    ReturnBuffer(x.net, false);
    if (removed) RemoveClient(x, slot);
}

}  // namespace kovenet::server
