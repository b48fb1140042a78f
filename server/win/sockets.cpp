// Kovehub's socket server: serving sockets, Winsock under the socket events, and the send loop.
#include <ws2tcpip.h>
#include <wsipx.h>

#include <algorithm>
#include <cstring>

#include "server/log_format.h"
#include "server/socket_events.h"
#include "server/win/hub.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::hub {

namespace {

// Serves clients over Winsock for the hub. StartServer opens, binds and listens on one socket per
// protocol, and WSAAsyncSelect posts each socket's events to the hub's window, whose accept and
// read messages go to server::AcceptEvent and ReadEvent. The server:: socket functions reach
// Winsock only through WinsockCalls and the hub only through HubSocketHost, both held in an Events
// value built afresh for each call. SendLoop serves the used slots in turn from after the last one
// served, or sends the close and shutdown broadcasts, while AnswerReads serves clients with reads
// waiting between loops. The inSendLoop flag keeps these two from overlapping.
constexpr int kSocketBuffer = 0x7F00;

// Indexed by protocol in the TCP, SPX, UDP order that the server loops use.
const char* const kProtoLong[] = {"TCP/IP", "IPX/SPX", "UDP/IP"};

using server::Format;

// The core's record of a slot; the slot number is not range checked.
server::ClientSlot& Core(Hub& h, int slot) { return h.core.clients[static_cast<size_t>(slot)]; }

// The socket events' calls, straight to Winsock; a connection's events come to the window as
// the read message.
struct WinsockCalls final : server::SocketCalls {
    // The window that the client sockets' events are posted to; Events sets it from h.window.
    HWND window = nullptr;

    // inet is true only for an accepted socket whose address came back as a full IPv4 sockaddr_in.
    // from is filled either way, and is zero when accept failed.
    server::SocketId Accept(server::SocketId listener, server::PeerAddress& from, bool& inet) override
    {
        sockaddr_in a{};
        int len = sizeof a;
        const SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&a), &len);
        inet = s != INVALID_SOCKET && len >= static_cast<int>(sizeof a) && a.sin_family == AF_INET;
        from = {a.sin_addr.s_addr, a.sin_port};
        return s == INVALID_SOCKET ? server::kNoSocket : s;
    }
    int Recv(server::SocketId s, uint8_t* data, size_t room) override
    {
        const int r = recv(s, reinterpret_cast<char*>(data), static_cast<int>(room), 0);
        return r == SOCKET_ERROR ? -1 : r;
    }
    // Looks at one byte without taking it: 0 when the peer has closed, 1 when data waits, -1 on
    // error.
    int Peek(server::SocketId s) override
    {
        char b;
        const int r = recv(s, &b, 1, MSG_PEEK);
        return r == SOCKET_ERROR ? -1 : r;
    }
    int RecvFrom(server::SocketId s, uint8_t* data, size_t room, server::PeerAddress& from, bool& inet) override
    {
        sockaddr_in a{};
        int len = sizeof a;
        const int r =
            recvfrom(s, reinterpret_cast<char*>(data), static_cast<int>(room), 0, reinterpret_cast<sockaddr*>(&a), &len);
        inet = len >= static_cast<int>(sizeof a) && a.sin_family == AF_INET;
        from = {a.sin_addr.s_addr, a.sin_port};
        return r == SOCKET_ERROR ? -1 : r;
    }
    int Send(server::SocketId s, const uint8_t* data, size_t length) override
    {
        const int r = send(s, reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
        return r == SOCKET_ERROR ? -1 : r;
    }
    // IPv4 only. The peer's ip and port are used as stored, in the network order in which RecvFrom
    // received them.
    int SendTo(server::SocketId s, const uint8_t* data, size_t length, const server::PeerAddress& to) override
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = to.ip;
        a.sin_port = to.port;
        const int r = sendto(s, reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
                             reinterpret_cast<const sockaddr*>(&a), sizeof a);
        return r == SOCKET_ERROR ? -1 : r;
    }
    void Close(server::SocketId s) override { closesocket(s); }
    // A client socket posts kMsgRead for its reads, writes and closes.
    bool Watch(server::SocketId s) override
    {
        return WSAAsyncSelect(s, window, kMsgRead, FD_READ | FD_WRITE | FD_CLOSE) != SOCKET_ERROR;
    }
    void Unwatch(server::SocketId s) override
    {
        // Cancels the socket's event messages; does nothing without a window.
        if (window) WSAAsyncSelect(s, window, 0, 0);
    }
    void NoDelay(server::SocketId s) override
    {
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    int LastError() override { return WSAGetLastError(); }
};

// Used after an accept error: cancels the serving sockets' messages and closes them, then, unless
// the service was stopped by hot key, starts all the servers again as a restart.
void Reestablish(Hub& h)
{
    for (SOCKET s : h.serving)
        if (s != INVALID_SOCKET && h.window) WSAAsyncSelect(s, h.window, 0, 0);
    CloseServers(h);
    if (h.stopState == 1) return;
    LogDebug(h, "Re-establishing service after Accept error");
    StartAllServers(h, true);
}

// ConfirmBlock under the error trap.
void ConfirmTrapped(Hub& h, int slot, bool complete)
{
    // The lambda cannot capture, so the client's records and the flag reach RunTrapped through
    // this struct.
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

// AssembleClientBlock under the error trap.
size_t AssembleTrapped(Hub& h, int slot, uint8_t* buf)
{
    // Carries the hub, the slot and the buffer into the non-capturing lambda, and the assembled
    // length out of it.
    struct Assembly {
        Hub* h;
        int slot;
        uint8_t* buf;
        size_t len;
    } a{&h, slot, buf, 0};
    FaultInfo fault;
    if (RunTrapped(
            [](void* p) {
                Assembly& x = *static_cast<Assembly*>(p);
                x.len = server::AssembleClientBlock(x.h->core, x.slot, x.buf);
            },
            &a, fault))
        return a.len;
    // The record being read is made empty so that it is not read again; the block is not sent
    // and nothing of it counts as sent.
    server::ClientSlot& c = Core(h, slot);
    // The record the fault happened in, as the core's assembly left it.
    const server::OffsetRecord* record = h.core.assembly.processing;
    LogFault(h, fault, "assembling client data", static_cast<int>(c.data.blockCounter), record);
    server::DisableRecord(h.core.assembly, c.data, record);
    server::AbandonAssembly(c.data);
    h.core.assembly.processing = nullptr;
    return 0;
}

// Lets the server:: socket functions reach the hub: the time, error reports, reestablishing the
// service, title updates, early read answers, and block assembly and confirmation under the error
// trap.
struct HubSocketHost final : server::SocketHost {
    Hub& h;
    explicit HubSocketHost(Hub& hub) : h(hub) {}
    uint32_t NowMs() override { return GetTickCount(); }
    void ReportError(const std::string& text, int error) override { hub::ReportError(h, text, error, true); }
    void Reestablish() override { hub::Reestablish(h); }
    void ClientsChanged() override { UpdateTitle(h); }
    void AnswerReads() override { hub::AnswerReads(h); }
    size_t Assemble(int slot, uint8_t* block) override { return AssembleTrapped(h, slot, block); }
    void Confirm(int slot, bool complete) override { ConfirmTrapped(h, slot, complete); }
};

// The socket events as the hub runs them, built afresh for each event.
struct Events {
    WinsockCalls calls;
    HubSocketHost host;
    server::SocketSide side;
    // calls and host are declared before side, so both already exist when side takes references to
    // them.
    explicit Events(Hub& h) : host(h), side{h.core, h, calls, host} { calls.window = h.window; }
};

}  // namespace

bool TakeBuffer(Hub& h, bool read) { return server::TakeBuffer(h, read); }

void ReturnBuffer(Hub& h, bool read) { server::ReturnBuffer(h, read); }

int ClientCount(const Hub& h) { return server::ClientCount(h, h.core); }

// Asks for Winsock 1.1 and accepts no other version. When the startup worked but the version
// differs, the library is released again before the error is reported. A failure marks the service
// as failed (-1).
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

// Opens one serving socket for a protocol: options and buffers, a bind to Port, a listen for TCP
// and SPX, then event messages to the window. Listening sockets post kMsgAccept and the UDP socket
// posts kMsgRead. Returns 1 with the socket stored in serving, or 0, with the socket closed after
// any failure following its creation.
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
        // An error from 10043 to 10047 marks this protocol unavailable for good, but only while no
        // protocol is marked yet, so at most one is ever marked.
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
    // Linger is on only for UDP, with a zero timeout; TCP and SPX keep it off.
    lg.l_onoff = protocol == kProtoUdp ? 1 : 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    const int bufSize = kSocketBuffer;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufSize), sizeof bufSize);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufSize), sizeof bufSize);
    // The TCP listener turns Nagle off unless tcpCoalesce is set; NoDelay does the same for a
    // single socket.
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
    // The IPX node check runs once, on the first SPX socket that binds.
    if (spx && !h.ipxChecked) {
        h.ipxChecked = true;
        CheckIpxNode(h, s);
    }

    if (protocol != kProtoUdp) {
        int attempt = 0;
        // listen is tried up to five times, 200 ms apart, before the server gives up.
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
    // Each server that starts writes the server version word into Cordix's block.
    CordixWord(h, cordix::kOffsetServerVersion, cordix::kServerVersionWord);
    const uint16_t flags = CordixWordAt(h, cordix::kOffsetServiceFlags);
    // The value-1 bit of the flags word is set by a TCP or UDP start and cleared by an SPX start,
    // so whichever protocol started last decides it.
    CordixWord(h, cordix::kOffsetServiceFlags,
               static_cast<uint16_t>(protocol == kProtoSpx ? (flags & ~1u) : (flags | 1u)));
    return 1;
}

// Drops all clients, starts the three servers in order without failure lines or the attempt count,
// and marks the service running (1) when any started or failed (-1) when none did.
void StartAllServers(Hub& h, bool restart)
{
    DropAllClients(h);
    const int tcp = StartServer(h, restart, kProtoTcp);
    const int spx = StartServer(h, restart, kProtoSpx);
    const int udp = StartServer(h, restart, kProtoUdp);
    h.serviceState = (tcp || spx || udp) ? 1 : -1;
    UpdateTitle(h);
}

// Cancels each serving socket's messages before closing it and marks it invalid, then drops every
// client and leaves serviceState at 0.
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
    Events e(h);
    server::RemoveClient(e.side, slot);
}

void DropAllClients(Hub& h)
{
    Events e(h);
    server::DropAllClients(e.side);
}

// wParam carries the socket, and lParam the event and the error, which the WSAGETSELECT macros
// split apart.
void OnAcceptMessage(Hub& h, WPARAM wParam, LPARAM lParam)
{
    Events e(h);
    server::AcceptEvent(e.side, static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
}

void OnReadMessage(Hub& h, WPARAM wParam, LPARAM lParam)
{
    if (h.closing) return;
    // A send trigger is posted for every read message before the read itself is handled.
    PostMessageA(h.window, kMsgSendTrigger, 0, 0);
    Events e(h);
    server::ReadEvent(e.side, static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
}

void ExpirePartials(Hub& h)
{
    Events e(h);
    server::ExpirePartials(e.side);
}

// Removes each client with no activity since the previous sweep and clears the mark of the others,
// so a client stays only if it is active between two sweeps.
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

void SendToClient(Hub& h, int slot, const uint8_t* event, size_t eventLength)
{
    Events e(h);
    server::SendToClient(e.side, slot, event, eventLength);
}

}  // namespace

void SendEventBlock(Hub& h, int slot, const uint8_t* block, size_t length)
{
    // A bad slot, a free slot or a block longer than kServerBufferSize is ignored.
    if (slot < 0 || slot >= server::kMaxClients || !Core(h, slot).used || length > wire::kServerBufferSize) return;
    SendToClient(h, slot, block, length);
}

// Sends the slot its next broadcast block, with the code chosen by BroadcastCode from closing,
// autoShutdown, the pending shutdown and how many blocks the slot has had. After
// kCloseBroadcastBlocks the slot records when it finished and gets no more.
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
        // With a kBroadcastRepeatMs of 5000, a slot that finished at tick 10000 holds the
        // broadcast open until tick 15000.
        if (n.closeCount < server::kCloseBroadcastBlocks || now - n.closeFinishedAt < server::kBroadcastRepeatMs)
            return false;
    }
    return true;
}

}  // namespace

// On each call it resets finished broadcast counts when a broadcast starts, then serves every used
// slot whose send interval has passed, with a broadcast block or a data block. Once every client
// has had its broadcast and the wait, it ends the broadcast by clearing the pending shutdown code.
void SendLoop(Hub& h)
{
    // A stop made by hot key sends nothing, except while closing, so that the close broadcast
    // still goes out.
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
        // A call made while a loop is already under way returns at once.
        if (h.inSendLoop) return;
        h.inSendLoop = true;
        server::BeginFrame(h.core);
        // The loop counter word in Cordix's block counts send loops that had clients, wrapping at
        // 16 bits.
        CordixWord(h, cordix::kOffsetLoopCounter, static_cast<uint16_t>(CordixWordAt(h, cordix::kOffsetLoopCounter) + 1));
        LogSend(h, Format("WM_MYSEND: Looping %d clients, from %d:", clients, h.lastServed + 1));
        bool flagged = false;
        h.maxedSlot = -1;
        const int count = h.highWater;
        const int first = h.lastServed + 1;
        for (int k = 0; k < count; ++k) {
            // Round robin: with highWater 4 and lastServed 2, the slots go 3, 0, 1, 2.
            const int slot = (first + k) % count;
            if (slot < 0 || !Core(h, slot).used) continue;
            NetSlot& n = h.net[static_cast<size_t>(slot)];
            // A slot whose last send was incomplete is tried again after 250 ms; the others are
            // served every half autoUpdateTime.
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
        // When the sends marked a slot in maxedSlot, the next loop starts from that slot; a
        // maxedSlot of 0 gives -1 and a start at 0.
        if (h.maxedSlot >= 0) h.lastServed = h.maxedSlot - 1;
        h.inSendLoop = false;
    }
    if (!broadcasting) {
        h.broadcastCounted = false;
        return;
    }
    // While clients remain, the broadcast stays pending until BroadcastDone; with no clients it
    // ends at once.
    if (clients > 0 && !BroadcastDone(h)) return;
    if (h.closing && !h.closeBroadcastDone) {
        h.closeBroadcastDone = true;
        if (clients > 0)
            LogAt(h, 1, h.core.config.autoShutdown != 0 ? "Auto-shutdown broadcast!" : "Close signalled to clients");
    }
    // Clearing the pending code ends a shutdown broadcast, while Broadcasting stays true as long
    // as the hub is closing.
    h.shutdown.pending = 0;
}

// An application on the client PC waits inside its request for a first read's answer. The send
// loop runs once per simulator frame, which at 20-30 frames a second would add up to a whole
// frame to that wait; so a client with reads waiting is served as soon as its own send interval
// allows. The block is an ordinary data block, assembled as the send loop would.
void AnswerReads(Hub& h)
{
    // It never runs during a broadcast or from inside the send loop, whose own pass serves these
    // clients.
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
            // Keeps the shortest wait left: an interval of 100 ms with 40 ms since the last send
            // gives 60.
            soonest = std::min<DWORD>(soonest, interval - (now - n.lastSend));
            continue;
        }
        if (!begun) {
            // The simulator may have moved on since the frame began: compare afresh.
            server::BeginFrame(h.core);
            begun = true;
        }
        // inSendLoop is held around the send, so a nested AnswerReads or SendLoop with clients
        // returns at once.
        h.inSendLoop = true;
        SendToClient(h, slot, nullptr, 0);
        h.inSendLoop = false;
    }
    // A timer brings back the earliest waiting client when its interval ends, after at least 1 ms.
    if (soonest != MAXDWORD && h.window) SetTimer(h.window, kAnswerTimerId, std::max<DWORD>(soonest, 1), nullptr);
}

}  // namespace kovenet::hub
