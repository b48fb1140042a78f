// Kovehub's socket server: serving sockets, the client table, reception and the send loop.
#include <ws2tcpip.h>
#include <wsipx.h>

#include <algorithm>
#include <cstring>

#include "server/log_format.h"
#include "server/win/hub.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::hub {

namespace {

constexpr int kSocketBuffer = 0x7F00;
constexpr int kMaxDatagram = 32767;

const char* const kProtoLong[] = {"TCP/IP", "IPX/SPX", "UDP/IP"};

using server::Format;

server::ClientSlot& Core(Hub& h, int slot) { return h.core.clients[static_cast<size_t>(slot)]; }

constexpr int kAddressFull = -2;

int SlotsOfAddress(const Hub& h, uint32_t peer)
{
    int count = 0;
    for (int i = 0; i < h.highWater; ++i)
        if (h.core.clients[static_cast<size_t>(i)].used && h.net[static_cast<size_t>(i)].peer == peer) ++count;
    return count;
}

// -1 when the table is full, kAddressFull when the peer's address has all the slots it may have.
int AddClient(Hub& h, SOCKET s, const sockaddr_in* address, int protocol, uint32_t peer)
{
    if (ClientCount(h) >= server::kMaxClients) return -1;
    if (peer != 0 && SlotsOfAddress(h, peer) >= h.core.config.maxClientsPerAddress) return kAddressFull;
    const int slot = server::OccupySlot(h.core);
    if (slot < 0) return -1;
    NetSlot& n = h.net[static_cast<size_t>(slot)];
    n = NetSlot();
    n.socket = s;
    if (address) n.address = *address;
    n.protocol = protocol;
    n.peer = peer;
    n.lastComplete = GetTickCount();
    n.lastBlockedReport = n.lastComplete;
    Core(h, slot).socketId = static_cast<int>(s);
    h.highWater = std::max(h.highWater, slot + 1);
    UpdateTitle(h);
    return slot;
}

int FindClient(Hub& h, SOCKET s, const sockaddr_in* address)
{
    for (int i = 0; i < h.highWater; ++i) {
        if (!Core(h, i).used) continue;
        const NetSlot& n = h.net[static_cast<size_t>(i)];
        if (n.socket != s) continue;
        if (address && (n.address.sin_addr.s_addr != address->sin_addr.s_addr || n.address.sin_port != address->sin_port))
            continue;
        return i;
    }
    return -1;
}

void Reestablish(Hub& h)
{
    for (SOCKET s : h.serving)
        if (s != INVALID_SOCKET && h.window) WSAAsyncSelect(s, h.window, 0, 0);
    CloseServers(h);
    if (h.stopState == 1) return;
    LogDebug(h, "Re-establishing service after Accept error");
    StartAllServers(h, true);
}

void SendToClient(Hub& h, int slot, const uint8_t* event, size_t eventLength);
bool FlushTail(Hub& h, int slot);

// A line a peer can cause at will: a few per five seconds, then a count of those left out.
void LogThrottled(Hub& h, server::LogThrottle& throttle, int level, const std::string& text, int slot = server::kNoClient)
{
    uint32_t left = 0;
    if (!throttle.Allow(GetTickCount(), left)) return;
    if (left > 0) LogAt(h, level, Format("(%u similar lines not logged)", static_cast<unsigned>(left)), slot);
    LogAt(h, level, text, slot);
}

std::string AddressText(uint32_t peer)
{
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&peer);
    return Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// One connection or sender refused a slot; everyone else carries on.
void LogRefusal(Hub& h, int result, uint32_t peer, bool udp, SOCKET s)
{
    if (result == kAddressFull)
        LogThrottled(h, h.refusalThrottle, 1,
                     Format("No room for %s from %s -- it already has %d of the table's slots (MaxClientsPerAddress)",
                            udp ? "new UDP sender" : "incoming connection", AddressText(peer).c_str(),
                            h.core.config.maxClientsPerAddress));
    else if (udp)
        LogThrottled(h, h.refusalThrottle, 1,
                     Format("Receive from new client but tables are full!%s [Skt=%d]", "", static_cast<int>(s)));
    else
        LogThrottled(h, h.refusalThrottle, server::kLogErrorsPlus, "No room for incoming connection -- table is full!");
}

int HeldByAddress(const Hub& h, uint32_t peer)
{
    int count = 0;
    for (int i = 0; i < h.highWater; ++i) {
        const NetSlot& n = h.net[static_cast<size_t>(i)];
        if (h.core.clients[static_cast<size_t>(i)].used && n.holdsBuffer && n.peer == peer) ++count;
    }
    return count;
}

// A partial block waiting for its rest takes a pool buffer. Reception never takes the last ones
// (sending needs one), and one address never holds more than a few: otherwise a few peers
// trickling bytes would stop every client's data.
void AccountHeldBytes(Hub& h, int slot)
{
    server::ClientSlot& c = Core(h, slot);
    NetSlot& n = h.net[static_cast<size_t>(slot)];
    const bool holds = c.used && c.cutter && c.cutter->Held() > 0;
    if (holds && !n.holdsBuffer) {
        if ((n.peer == 0 || HeldByAddress(h, n.peer) < server::kHeldPartialsPerAddress) && TakeBuffer(h, true)) {
            n.holdsBuffer = true;
        } else {
            c.cutter->Reset();
            LogThrottled(h, h.bufferThrottle, server::kLogErrorsPlus, "Incoming read: no buffer available!", slot);
        }
    } else if (!holds && n.holdsBuffer) {
        n.holdsBuffer = false;
        ReturnBuffer(h, true);
    }
}

enum class PeerState : uint8_t { Gone, DataWaiting, Open };

// What a connection's socket says now. A close event can arrive for a socket number that has
// since been closed and handed out again to a new connection (an accepted socket first
// reports on the listening socket's message, then on its own, so one close is often reported
// twice); only the socket itself can tell whether the connection it now holds has ended.
PeerState PeekPeer(SOCKET s)
{
    char b;
    const int r = recv(s, &b, 1, MSG_PEEK);
    if (r > 0) return PeerState::DataWaiting;
    if (r == 0) return PeerState::Gone;
    return WSAGetLastError() == WSAEWOULDBLOCK ? PeerState::Open : PeerState::Gone;
}

}  // namespace

bool TakeBuffer(Hub& h, bool read)
{
    if (h.buffersInUse >= kBufferCount) return false;
    if (read && h.readBuffersInUse >= server::kReadBuffersMax) return false;
    ++h.buffersInUse;
    int& inUse = read ? h.readBuffersInUse : h.writeBuffersInUse;
    server::BufferCounts& counts = read ? h.readBuffers : h.writeBuffers;
    ++inUse;
    ++counts.alloc;
    counts.max = std::max(counts.max, inUse);
    return true;
}

void ReturnBuffer(Hub& h, bool read)
{
    if (h.buffersInUse > 0) --h.buffersInUse;
    int& inUse = read ? h.readBuffersInUse : h.writeBuffersInUse;
    if (inUse > 0) --inUse;
    ++(read ? h.readBuffers : h.writeBuffers).freed;
}

int ClientCount(const Hub& h)
{
    int n = 0;
    for (int i = 0; i < h.highWater; ++i) n += h.core.clients[static_cast<size_t>(i)].used ? 1 : 0;
    return n;
}

bool StartSockets(Hub& h)
{
    WSADATA data;
    const int err = WSAStartup(MAKEWORD(1, 1), &data);
    if (err != 0 || LOBYTE(data.wVersion) != 1 || HIBYTE(data.wVersion) != 1) {
        if (err == 0) WSACleanup();
        ReportError(h, Format("Failed to match Windows Sockets!%s [Error=%d]", " Version required not supported", err),
                    err, true);
        h.serviceState = -1;
        return false;
    }
    h.wsaStarted = true;
    return true;
}

int StartServer(Hub& h, bool restart, int protocol)
{
    (void)restart;  // the sockets layer stays up: other sockets of the module still use it
    if (h.unavailable[static_cast<size_t>(protocol)] || !h.wsaStarted) return 0;
    static const char* kInit[] = {"Initialising TCP/IP server", "Initialising IPX/SPX server", "Initialising UDP/IP server"};
    // With debug logging always; else for the first two attempts only, and not when quiet.
    if (h.core.config.logDebug) LogAt(h, 1, kInit[protocol]);
    else if (h.serverStartAttempts <= 2 && !h.quietRestart) LogAt(h, server::kLogErrorsPlus, kInit[protocol]);

    SOCKET s = INVALID_SOCKET;
    if (protocol == kProtoTcp) s = socket(AF_INET, SOCK_STREAM, 0);
    else if (protocol == kProtoSpx) s = socket(AF_IPX, SOCK_SEQPACKET, NSPROTO_SPX);
    else s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        if (err >= 10043 && err <= 10047) {
            const bool other = h.unavailable[0] || h.unavailable[1] || h.unavailable[2];
            if (!other) h.unavailable[static_cast<size_t>(protocol)] = true;
        }
        // A missing IPX provider is the normal case on current systems: logged, not boxed.
        LogAt(h, 1, Format("%s socket() failed%s [Error=%d]", kProtoLong[protocol], "", err));
        return 0;
    }
    LogDebug(h, "Serving socket obtained okay");

    const BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    linger lg{};
    lg.l_onoff = protocol == kProtoUdp ? 1 : 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    const int bufSize = kSocketBuffer;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufSize), sizeof bufSize);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufSize), sizeof bufSize);
    if (protocol == kProtoTcp && !h.core.config.tcpCoalesce)
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);

    if (protocol == kProtoSpx) {
        const int spxBuffer = kSocketBuffer;
        setsockopt(s, NSPROTO_SPX, 1, reinterpret_cast<const char*>(&on), sizeof on);
        setsockopt(s, NSPROTO_SPX, 0x1001, reinterpret_cast<const char*>(&spxBuffer), sizeof spxBuffer);
        setsockopt(s, NSPROTO_SPX, 0x1002, reinterpret_cast<const char*>(&spxBuffer), sizeof spxBuffer);
    }

    // SPX: socket number Port, network and node 0; the others all local addresses, port Port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<u_short>(h.core.config.port));
    SOCKADDR_IPX ipx{};
    ipx.sa_family = AF_IPX;
    ipx.sa_socket = htons(static_cast<u_short>(h.core.config.port));
    const bool spx = protocol == kProtoSpx;
    if (bind(s, spx ? reinterpret_cast<sockaddr*>(&ipx) : reinterpret_cast<sockaddr*>(&addr),
             spx ? static_cast<int>(sizeof ipx) : static_cast<int>(sizeof addr)) == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        ReportError(h, Format("Server bind() failed%s [Error=%d]", "", err), err, true);
        closesocket(s);
        return 0;
    }
    LogDebug(h, "Socket bound to address+port okay");
    if (spx && !h.ipxChecked) {
        h.ipxChecked = true;
        CheckIpxNode(h, s);
    }

    if (protocol != kProtoUdp) {
        int attempt = 0;
        while (listen(s, SOMAXCONN) == SOCKET_ERROR) {
            if (++attempt > 4) {
                const int err = WSAGetLastError();
                ReportError(h, Format("Server listen() failed all attempts%s [Error=%d]", "", err), err, true);
                closesocket(s);
                return 0;
            }
            LogAt(h, 1, "listen failed: retrying now ...");
            Sleep(200);
        }
        LogDebug(h, "Listening on socket now ...");
        if (WSAAsyncSelect(s, h.window, kMsgAccept, FD_ACCEPT | FD_CLOSE) == SOCKET_ERROR) {
            const int err = WSAGetLastError();
            ReportError(h, Format("Error on server WSAAsyncSelect()%s [Error=%d]", "", err), err, true);
            closesocket(s);
            return 0;
        }
        LogDebug(h, "Set to receive Accept message upon connection");
    } else if (WSAAsyncSelect(s, h.window, kMsgRead, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        ReportError(h, Format("Error on server WSAAsyncSelect()%s [Error=%d]", "", err), err, true);
        closesocket(s);
        return 0;
    }
    h.serving[static_cast<size_t>(protocol)] = s;
    CordixWord(h, cordix::kOffsetServerVersion, cordix::kServerVersionWord);
    const uint16_t flags = CordixWordAt(h, cordix::kOffsetServiceFlags);
    CordixWord(h, cordix::kOffsetServiceFlags,
               static_cast<uint16_t>(protocol == kProtoSpx ? (flags & ~1u) : (flags | 1u)));
    return 1;
}

void StartAllServers(Hub& h, bool restart)
{
    DropAllClients(h);
    const int tcp = StartServer(h, restart, kProtoTcp);
    const int spx = StartServer(h, restart, kProtoSpx);
    const int udp = StartServer(h, restart, kProtoUdp);
    h.serviceState = (tcp || spx || udp) ? 1 : -1;
    UpdateTitle(h);
}

void CloseServers(Hub& h)
{
    for (SOCKET& s : h.serving) {
        if (s == INVALID_SOCKET) continue;
        if (h.window) WSAAsyncSelect(s, h.window, 0, 0);
        closesocket(s);
        s = INVALID_SOCKET;
    }
    DropAllClients(h);
    h.serviceState = 0;
}

void RemoveClient(Hub& h, int slot)
{
    if (slot < 0 || slot >= server::kMaxClients || !Core(h, slot).used) return;
    NetSlot& n = h.net[static_cast<size_t>(slot)];
    if (n.protocol != kProtoUdp && n.socket != INVALID_SOCKET) {
        if (h.window) WSAAsyncSelect(n.socket, h.window, 0, 0);
        closesocket(n.socket);
    }
    if (n.holdsBuffer) ReturnBuffer(h, true);
    server::ReleaseSlot(h.core, slot);
    n = NetSlot();
    UpdateTitle(h);
}

void DropAllClients(Hub& h)
{
    for (int i = 0; i < h.highWater; ++i) RemoveClient(h, i);
    h.highWater = 0;
    h.lastServed = -1;
}

void OnAcceptMessage(Hub& h, WPARAM wParam, LPARAM lParam)
{
    const SOCKET serving = static_cast<SOCKET>(wParam);
    const int err = WSAGETSELECTERROR(lParam);
    const int event = WSAGETSELECTEVENT(lParam);
    if (err != 0) {
        if (server::AcceptErrorBreaksListener(err)) {
            ReportError(h, Format("Error on accept msg%s [Error=%d]", "", err), err, true);
            Reestablish(h);
            return;
        }
        // One connection attempt failed (typically a peer that reset before it was taken). Only
        // that attempt is lost; accept is still called, as it lets the next notification come.
        LogThrottled(h, h.acceptThrottle, 1, Format("Error on accept msg%s [Error=%d]", "", err));
        if (event == FD_ACCEPT) {
            sockaddr_in gone{};
            int goneLen = sizeof gone;
            const SOCKET s = accept(serving, reinterpret_cast<sockaddr*>(&gone), &goneLen);
            if (s != INVALID_SOCKET) closesocket(s);
        }
        return;
    }
    if (event == FD_CLOSE) {
        const int slot = FindClient(h, serving, nullptr);
        if (slot >= 0 && PeekPeer(serving) != PeerState::Gone) {
            LogDebug(h, "Stale close event ignored: the connection is open", slot);
            return;
        }
        LogAt(h, 1, Format("Received CLOSE msg during ACCEPT%s (Socket=%d]", "", static_cast<int>(serving)));
        RemoveClient(h, slot);
        return;
    }
    if (event != FD_ACCEPT) {
        LogAt(h, 1, Format("Unknown return on accept msg%s [Event=%d]", "", event));
        return;
    }
    sockaddr_in from{};
    int fromLen = sizeof from;
    const SOCKET s = accept(serving, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (s == INVALID_SOCKET) {
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) return;  // the connection went before we took it
        if (server::AcceptErrorBreaksListener(e)) {
            ReportError(h, Format("Accept() failed!%s [Error=%d]", "", e), e, true);
            Reestablish(h);
        } else {
            LogThrottled(h, h.acceptThrottle, 1, Format("Accept() failed!%s [Error=%d]", "", e));
        }
        return;
    }
    const int protocol = serving == h.serving[kProtoSpx] ? kProtoSpx : kProtoTcp;
    const uint32_t peer = protocol == kProtoTcp && fromLen >= static_cast<int>(sizeof from) && from.sin_family == AF_INET
                              ? from.sin_addr.s_addr
                              : 0;
    const int slot = AddClient(h, s, nullptr, protocol, peer);
    if (slot < 0) {
        // Refusing only this connection: restarting the service here would let any host on
        // the network disconnect every client at will.
        LogRefusal(h, slot, peer, false, s);
        closesocket(s);
        return;
    }
    LogAt(h, server::kLogErrorsPlus, "Incoming connection Accepted ok", slot);
    if (protocol == kProtoTcp && !h.core.config.tcpCoalesce) {
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    // FD_WRITE: a block that a full socket cut short goes on as soon as there is room.
    if (WSAAsyncSelect(s, h.window, kMsgRead, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR) {
        const int e = WSAGetLastError();
        LogAt(h, 1, Format("AsyncSelect() failed!%s [Error=%d]", "", e), slot);
        RemoveClient(h, slot);
        return;
    }
    LogDebug(h, "WSA_ACCEPT: New connection established", slot);
}

void OnReadMessage(Hub& h, WPARAM wParam, LPARAM lParam)
{
    if (h.closing) return;
    const SOCKET s = static_cast<SOCKET>(wParam);
    const int err = WSAGETSELECTERROR(lParam);
    const int event = WSAGETSELECTEVENT(lParam);
    PostMessageA(h.window, kMsgSendTrigger, 0, 0);
    const bool udp = s == h.serving[kProtoUdp] && s != INVALID_SOCKET;

    if (err != 0 && !(err == WSAECONNRESET && !LogLevelAtLeast(h, server::kLogErrorsPlus)))
        LogAt(h, 1, Format("Error on read msg%s [Error=%d]", "", err));
    bool closing = false;  // a close with data still to read: read it, then remove the client
    if (event == FD_CLOSE) {
        if (udp) return;
        const int slot = FindClient(h, s, nullptr);
        const PeerState state = slot >= 0 ? PeekPeer(s) : PeerState::Gone;
        if (state == PeerState::Open) {
            LogDebug(h, "Stale close event ignored: the connection is open", slot);
            return;
        }
        if (state == PeerState::Gone) {
            LogAt(h, 1, Format("Received FD_CLOSE msg%s (Socket=%d]", "", static_cast<int>(s)), slot);
            RemoveClient(h, slot);
            return;
        }
        closing = true;
    } else if (event == FD_WRITE) {
        if (udp) return;
        const int slot = FindClient(h, s, nullptr);
        if (slot >= 0 && h.net[static_cast<size_t>(slot)].tail.Pending()) FlushTail(h, slot);
        return;
    } else if (event != FD_READ) {
        return;
    }

    int slot = -1;
    int received = 0;
    if (udp) {
        sockaddr_in from{};
        int fromLen = sizeof from;
        received = recvfrom(s, reinterpret_cast<char*>(h.datagram.data()), kMaxDatagram, 0,
                            reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (received == SOCKET_ERROR) {
            const int e = WSAGetLastError();
            if (e != WSAEWOULDBLOCK) LogDebug(h, Format("WSA_READ: recv failed!%s [Error=%d]", "", e));
            return;
        }
        if (fromLen < static_cast<int>(sizeof from) || from.sin_family != AF_INET) return;
        const uint8_t* bytes = h.datagram.data();
        const size_t length = static_cast<size_t>(std::max(received, 0));
        slot = FindClient(h, s, &from);
        if (slot < 0) {
            // Anyone can send one datagram, with any source address: a slot (and everything
            // sent to it) only for a sender whose first datagram holds a whole valid block.
            if (!server::DatagramOpensSlot(bytes, length, h.core.config.ignoreSumcheck)) {
                LogThrottled(h, h.udpThrottle, server::kLogErrorsPlus,
                             Format("UDP datagram of %d bytes from new sender %s ignored: not a whole valid block",
                                    received, AddressText(from.sin_addr.s_addr).c_str()));
                return;
            }
            slot = AddClient(h, s, &from, kProtoUdp, from.sin_addr.s_addr);
            if (slot < 0) {
                LogRefusal(h, slot, from.sin_addr.s_addr, true, s);
                return;
            }
        } else if (!h.net[static_cast<size_t>(slot)].udpProven &&
                   server::DatagramOpensSlot(bytes, length, h.core.config.ignoreSumcheck)) {
            h.net[static_cast<size_t>(slot)].udpProven = true;
        }
    } else {
        slot = FindClient(h, s, nullptr);
        if (slot < 0) {
            LogAt(h, server::kLogErrorsPlus, "Incoming read on unknown socket -- Ignored!");
            return;
        }
        LogDebug(h, "WSA_READ: FD_READ request", slot);
        received = recv(s, reinterpret_cast<char*>(h.datagram.data()), static_cast<int>(wire::kServerReceiveArea), 0);
        if (received == SOCKET_ERROR) {
            const int e = WSAGetLastError();
            if (e == WSAEWOULDBLOCK) return;
            LogDebug(h, Format("WSA_READ: recv failed!%s [Error=%d]", "", e), slot);
            if (e == WSAECONNRESET) {
                LogAt(h, 1, Format("recvfrom failed: closing client!%s [Error=%d]", "", e), slot);
                RemoveClient(h, slot);
            }
            return;
        }
    }
    if (received <= 0) return;

    LogDebug(h, Format("WSA_READ: Received %lu bytes", static_cast<unsigned long>(received)), slot);
    server::ClientSlot& c = Core(h, slot);
    h.bytesReceived += static_cast<uint64_t>(received);
    if (c.clientNumber > 0) {
        server::NumberStats& st = h.core.numbers[static_cast<size_t>(c.clientNumber)];
        ++st.frames;
        st.bytes += static_cast<uint64_t>(received);
    }
    server::ProcessRq(h.core, h.datagram.data(), static_cast<size_t>(received), slot);
    if (Core(h, slot).used) AccountHeldBytes(h, slot);
    if (closing && PeekPeer(s) == PeerState::Gone) {
        LogAt(h, 1, Format("Received FD_CLOSE msg%s (Socket=%d]", "", static_cast<int>(s)), slot);
        RemoveClient(h, slot);
    }
    if (c.used && c.readsWaiting) AnswerReads(h);
}

void ExpirePartials(Hub& h)
{
    for (int i = 0; i < h.highWater; ++i) {
        const server::ClientSlot& c = Core(h, i);
        if (!c.used || !c.cutter || c.cutter->Held() == 0) continue;
        server::ExpirePartial(h.core, i);
        AccountHeldBytes(h, i);
    }
}

void IdleSweep(Hub& h, DWORD now)
{
    (void)now;
    for (int i = 0; i < h.highWater; ++i) {
        server::ClientSlot& c = Core(h, i);
        if (!c.used) continue;
        if (!c.activity) {
            LogAt(h, 1, "Client socket unused for too long: removing", i);
            RemoveClient(h, i);
        } else {
            c.activity = false;
        }
    }
}

namespace {

// ConfirmBlock under the error trap.
void ConfirmTrapped(Hub& h, int slot, bool complete)
{
    struct Confirm {
        server::ClientRecords* client;
        bool complete;
    } a{&Core(h, slot).data, complete};
    FaultInfo fault;
    if (RunTrapped([](void* p) { server::ConfirmBlock(*static_cast<Confirm*>(p)->client, static_cast<Confirm*>(p)->complete); },
                   &a, fault))
        return;
    LogFault(h, fault, "confirming client data", static_cast<int>(Core(h, slot).data.blockCounter), nullptr);
    // The client's records can no longer be trusted: the service starts afresh and every
    // client asks again.
    RequestRestart(h, server::kRestartSeriousError);
}

// The bytes of one stream send: what went out, or 0 when the socket can take nothing now.
struct StreamSend {
    SOCKET socket = INVALID_SOCKET;
    int error = 0;
};

int SendSome(void* context, const uint8_t* data, size_t length)
{
    StreamSend& io = *static_cast<StreamSend*>(context);
    const int r = send(io.socket, reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
    if (r > 0) return r;
    io.error = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    return io.error == WSAEWOULDBLOCK ? 0 : -1;
}

// A block whose last byte is out: counted, confirmed and logged.
void BlockSent(Hub& h, int slot, const uint8_t* block, size_t len, bool data)
{
    NetSlot& n = h.net[static_cast<size_t>(slot)];
    const server::ClientSlot& c = Core(h, slot);
    const DWORD now = GetTickCount();
    ++n.frames;
    n.bytes += static_cast<uint32_t>(len);
    h.bytesSent += len;
    if (data) ConfirmTrapped(h, slot, true);
    n.lastComplete = now;
    n.lastBlockedReport = now;
    n.sendInProgress = false;
    LogSend(h, Format("WM_MYSEND: Sent %d bytes (timectr=%d, i=%d, blocked=%d)", static_cast<int>(len),
                      static_cast<int>(c.data.blockCounter), slot, static_cast<int>(n.blocked)));
    if (n.blocked > 1 && LogLevelAtLeast(h, server::kLogErrorsPlus))
        h.log.Line(Format("Send ok but needed %d attempts! (%d of %d sent)", static_cast<int>(n.blocked),
                          static_cast<int>(len), static_cast<int>(len)),
                   slot);
    if (h.log.file && (h.core.config.logLevel & server::kLogTxData) != 0) {
        const wire::BlockHeader hd = wire::ReadBlockHeader(block);
        h.log.Line("LAN Data Sent", slot);
        h.log.Raw(Format("          PREQ ulSize=%lu, ulTime=%lu, uSum=%hu, fUsed=%hu", static_cast<unsigned long>(hd.ulSize),
                         static_cast<unsigned long>(hd.ulTime), static_cast<unsigned short>(hd.uSum),
                         static_cast<unsigned short>(hd.fUsed)) +
                  server::HexLines(block + wire::kBlockHeaderSize, len - wire::kBlockHeaderSize, "\r\n          ") +
                  "\r\n");
    }
    n.blocked = 0;
    n.lastSendIncomplete = false;
}

// A send that stopped before the block's end: the congestion and error rules. True when the
// client is to be removed.
bool BlockStopped(Hub& h, int slot, int err, size_t sent, size_t len)
{
    NetSlot& n = h.net[static_cast<size_t>(slot)];
    server::ClientSlot& c = Core(h, slot);
    const DWORD now = GetTickCount();
    bool removed = false;
    if (err == WSAEWOULDBLOCK) {
        ++n.blocked;
        ++n.busy;
        if (LogLevelAtLeast(h, server::kLogErrorsPlus) && now - n.lastBlockedReport > 5000) {
            h.log.Line(Format("Retried %d times: sends blocked for over 5 secs! (%d of %d sent), Error=%d",
                              static_cast<int>(n.blocked), static_cast<int>(sent), static_cast<int>(len), err),
                       slot);
            n.blocked = 0;
            n.lastBlockedReport = now;
        }
        const DWORD timeout = static_cast<DWORD>(h.core.config.sendTimeout) * 1000;
        if (timeout != 0 && now - n.lastComplete > timeout) {
            LogAt(h, 1, Format("Error %d: sends blocked for too long! Removing client", err), slot);
            removed = true;
        }
    } else if (err >= 10050 && err <= 10054) {
        LogAt(h, 1, Format("Error %d: client socket disconnected at Client: removing", err), slot);
        removed = true;
    } else {
        LogAt(h, server::kLogErrorsPlus,
              Format("Auto send stopped before sending all data (%d of %d sent), Error=%d", static_cast<int>(sent),
                     static_cast<int>(len), err),
              slot);
        c.data.stopped = true;
    }
    LogSend(h, Format("WM_MYSEND: Left %d unsent!", static_cast<int>(len - sent)));
    n.lastSendIncomplete = true;
    return removed;
}

// The maxed-block rule: the client is due again at once, and the next loop starts with it.
void MaxedBlock(Hub& h, int slot)
{
    h.net[static_cast<size_t>(slot)].lastSend = GetTickCount() - static_cast<DWORD>(h.core.config.autoUpdateTime / 2 + 1);
    h.maxedSlot = slot;
    LogSend(h, "WM_MYSEND: Maxed block!");
}

// Sends the rest of a stream block that a full socket cut short. True once none of it is left;
// nothing else may be sent to the client before then.
bool FlushTail(Hub& h, int slot)
{
    NetSlot& n = h.net[static_cast<size_t>(slot)];
    if (!n.tail.Pending()) return true;
    StreamSend io{n.socket, 0};
    const server::SendStep step = server::DrainTail(n.tail, SendSome, &io);
    if (step == server::SendStep::Done) {
        BlockSent(h, slot, n.tail.bytes.data(), n.tail.bytes.size(), n.tail.dataBlock);
        const bool full = n.tail.full;
        n.tail.Clear();
        if (full) MaxedBlock(h, slot);
        return true;
    }
    const bool removed = BlockStopped(h, slot, io.error, n.tail.sent, n.tail.bytes.size());
    if (!removed && step == server::SendStep::Failed) {
        // A stopped client is sent nothing more; its records go back to unconfirmed.
        if (n.tail.dataBlock) ConfirmTrapped(h, slot, false);
        n.tail.Clear();
    }
    if (removed) RemoveClient(h, slot);
    return false;
}

void SendToClient(Hub& h, int slot, const uint8_t* event, size_t eventLength)
{
    if (h.net[static_cast<size_t>(slot)].tail.Pending() && !FlushTail(h, slot)) return;
    if (!Core(h, slot).used) return;
    NetSlot& n = h.net[static_cast<size_t>(slot)];
    server::ClientSlot& c = Core(h, slot);
    const bool data = event == nullptr;
    if (data && n.protocol == kProtoUdp && !server::UdpMaySendData(n.udpProven)) {
        LogSend(h, Format("WM_MYSEND: Nothing to send! (j=%d)", slot));
        n.lastSend = GetTickCount();
        return;
    }
    if (!TakeBuffer(h, false)) {
        LogSend(h, "WM_MYSEND: No buffer for data!");
        ++n.noBuffer;
        return;
    }
    n.sendInProgress = true;
    uint8_t* buf = h.sendBuffer.data();
    size_t len = 0;
    if (!data) {
        std::memcpy(buf, event, eventLength);
        wire::StoreU32(buf + 4, c.data.blockCounter++);
        len = eventLength;
    } else {
        struct Assembly {
            Hub* h;
            int slot;
            uint8_t* buf;
            size_t len;
        } a{&h, slot, buf, 0};
        FaultInfo fault;
        const bool whole = RunTrapped(
            [](void* p) {
                Assembly& x = *static_cast<Assembly*>(p);
                x.len = server::AssembleClientBlock(x.h->core, x.slot, x.buf);
            },
            &a, fault);
        len = a.len;
        if (!whole) {
            // The record being read is made empty so that it is not read again; the block is
            // not sent and nothing of it counts as sent.
            const server::OffsetRecord* record = h.core.assembly.processing;
            LogFault(h, fault, "assembling client data", static_cast<int>(c.data.blockCounter), record);
            server::DisableRecord(h.core.assembly, c.data, record);
            server::AbandonAssembly(c.data);
            h.core.assembly.processing = nullptr;
            len = 0;
        }
    }
    if (len == 0) {
        LogSend(h, Format("WM_MYSEND: Nothing to send! (j=%d)", slot));
        n.sendInProgress = false;
        n.lastSend = GetTickCount();
        ReturnBuffer(h, false);
        return;
    }
    const bool full = data && h.core.blockFull;

    size_t sent = 0;
    int err = 0;
    if (n.protocol == kProtoUdp) {
        // A datagram goes whole or not at all.
        const int r = sendto(n.socket, reinterpret_cast<const char*>(buf), static_cast<int>(len), 0,
                             reinterpret_cast<const sockaddr*>(&n.address), sizeof n.address);
        if (r == static_cast<int>(len)) sent = len;
        else err = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    } else {
        StreamSend io{n.socket, 0};
        while (sent < len) {
            const int r = SendSome(&io, buf + sent, len - sent);
            if (r <= 0) break;
            sent += static_cast<size_t>(r);
        }
        err = io.error;
    }
    bool removed = false;
    if (sent < len) {
        removed = BlockStopped(h, slot, err, sent, len);
        if (sent > 0 && err == WSAEWOULDBLOCK && n.protocol != kProtoUdp) {
            // The client holds the block's first part: the rest follows before anything else,
            // and the block is confirmed only when it is all out.
            n.tail.Keep(buf, len, sent, data, full);
        } else if (data) {
            ConfirmTrapped(h, slot, false);
        }
    } else {
        BlockSent(h, slot, buf, len, data);
    }
    n.lastSend = GetTickCount();
    if (full && sent == len && !removed) MaxedBlock(h, slot);
    ReturnBuffer(h, false);
    if (removed) RemoveClient(h, slot);
}

}  // namespace

void SendEventBlock(Hub& h, int slot, const uint8_t* block, size_t length)
{
    if (slot < 0 || slot >= server::kMaxClients || !Core(h, slot).used || length > wire::kServerBufferSize) return;
    SendToClient(h, slot, block, length);
}

void BroadcastStep(Hub& h, int slot)
{
    NetSlot& n = h.net[static_cast<size_t>(slot)];
    if (n.closeCount >= server::kCloseBroadcastBlocks) return;
    const uint16_t code = server::BroadcastCode(h.closing, h.core.config.autoShutdown, h.shutdown.pending, n.closeCount);
    const auto block = wire::BuildEventBlock(code, server::BroadcastState(h.closing), 0);
    SendToClient(h, slot, block.data(), block.size());
    if (++n.closeCount >= server::kCloseBroadcastBlocks) n.closeFinishedAt = GetTickCount();
}

namespace {

// A broadcast runs while closing or while a shutdown code is pending, and data waits until
// every client had its six blocks and a little time to act on them.
bool Broadcasting(const Hub& h) { return h.closing || h.shutdown.pending != 0; }

// Done once every client has had its blocks and none finished less than 5 s ago: a client
// needs that long to act on the code before the server goes on (or goes away).
bool BroadcastDone(const Hub& h)
{
    const DWORD now = GetTickCount();  // not the loop's start: the loop itself may finish some
    for (int i = 0; i < h.highWater; ++i) {
        if (!h.core.clients[static_cast<size_t>(i)].used) continue;
        const NetSlot& n = h.net[static_cast<size_t>(i)];
        if (n.closeCount < server::kCloseBroadcastBlocks || now - n.closeFinishedAt < server::kBroadcastRepeatMs)
            return false;
    }
    return true;
}

}  // namespace

void SendLoop(Hub& h)
{
    if (h.stopState == 1 && !h.closing) return;
    const DWORD now = GetTickCount();
    h.lastSendLoop = now;
    const int clients = ClientCount(h);
    const bool broadcasting = Broadcasting(h);
    if (broadcasting && !h.broadcastCounted) {
        // A client whose last broadcast ended a while ago hears this one from the start.
        h.broadcastCounted = true;
        for (int i = 0; i < h.highWater; ++i) {
            NetSlot& n = h.net[static_cast<size_t>(i)];
            if (n.closeCount >= server::kCloseBroadcastBlocks && now - n.closeFinishedAt >= server::kBroadcastRepeatMs)
                n.closeCount = 0;
        }
    }
    if (clients > 0) {
        if (h.inSendLoop) return;
        h.inSendLoop = true;
        server::BeginFrame(h.core);
        CordixWord(h, cordix::kOffsetLoopCounter, static_cast<uint16_t>(CordixWordAt(h, cordix::kOffsetLoopCounter) + 1));
        LogSend(h, Format("WM_MYSEND: Looping %d clients, from %d:", clients, h.lastServed + 1));
        bool flagged = false;
        h.maxedSlot = -1;
        const int count = h.highWater;
        const int first = h.lastServed + 1;
        for (int k = 0; k < count; ++k) {
            const int slot = (first + k) % count;
            if (slot < 0 || !Core(h, slot).used) continue;
            NetSlot& n = h.net[static_cast<size_t>(slot)];
            const DWORD interval =
                n.lastSendIncomplete ? 250 : static_cast<DWORD>(h.core.config.autoUpdateTime / 2);
            if (now - n.lastSend < interval) continue;
            if (broadcasting) {
                BroadcastStep(h, slot);
            } else if (n.closeCount < server::kCloseBroadcastBlocks || now - n.closeFinishedAt >= server::kBroadcastRepeatMs) {
                if (!flagged && h.cordix && h.cordix->dataBlock) h.cordix->dataBlock[0] = 1;
                flagged = true;
                SendToClient(h, slot, nullptr, 0);
            }
            h.lastServed = slot;
        }
        if (h.maxedSlot >= 0) h.lastServed = h.maxedSlot - 1;
        h.inSendLoop = false;
    }
    if (!broadcasting) {
        h.broadcastCounted = false;
        return;
    }
    if (clients > 0 && !BroadcastDone(h)) return;
    if (h.closing && !h.closeBroadcastDone) {
        h.closeBroadcastDone = true;
        if (clients > 0)
            LogAt(h, 1, h.core.config.autoShutdown != 0 ? "Auto-shutdown broadcast!" : "Close signalled to clients");
    }
    h.shutdown.pending = 0;
}

// An application on the client PC waits inside its request for a first read's answer. The send
// loop runs once per simulator frame, which at 20-30 frames a second would add up to a whole
// frame to that wait; so a client with reads waiting is served as soon as its own send interval
// allows. The block is an ordinary data block, assembled as the send loop would.
void AnswerReads(Hub& h)
{
    if ((h.stopState == 1 && !h.closing) || Broadcasting(h) || h.inSendLoop) return;
    const DWORD now = GetTickCount();
    DWORD soonest = MAXDWORD;
    bool begun = false;
    for (int slot = 0; slot < h.highWater; ++slot) {
        const server::ClientSlot& c = Core(h, slot);
        if (!c.used || !c.readsWaiting) continue;
        NetSlot& n = h.net[static_cast<size_t>(slot)];
        if (n.closeCount >= server::kCloseBroadcastBlocks && now - n.closeFinishedAt < server::kBroadcastRepeatMs) continue;
        const DWORD interval = n.lastSendIncomplete ? 250 : static_cast<DWORD>(h.core.config.autoUpdateTime / 2);
        if (now - n.lastSend < interval) {
            soonest = std::min<DWORD>(soonest, interval - (now - n.lastSend));
            continue;
        }
        if (!begun) {
            // The simulator may have moved on since the frame began: compare afresh.
            server::BeginFrame(h.core);
            begun = true;
        }
        h.inSendLoop = true;
        SendToClient(h, slot, nullptr, 0);
        h.inSendLoop = false;
    }
    if (soonest != MAXDWORD && h.window) SetTimer(h.window, kAnswerTimerId, std::max<DWORD>(soonest, 1), nullptr);
}

}  // namespace kovenet::hub
