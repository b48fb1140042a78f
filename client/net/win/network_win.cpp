// Network thread: the KovelonLanThread window, ConnectAttempt, the socket notifications, the reconnect
// step and the 50 ms tick; and the entry points start-up, the main window and shut-down call.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wsipx.h>
#include <wsnwlink.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/buttons/win/buttons_app_win.h"
#include "client/core/win/core_win.h"
#include "client/lua/win/globals_transport_win.h"
#include "client/net/win/discovery_win.h"
#include "client/net/win/network_side_win.h"
#include "wire/ipx_address.h"
#include "wire/text_format.h"

namespace kovenet::client {

namespace {

// Used both as the class name and as the title of the network thread's window.
constexpr char kLanClass[] = "KovelonLanThread";
// After the server's closing-down is acted on, ConnectAttempt declines to connect for 18 s,
// counted from closingDownTime.
constexpr uint32_t kClosingNoConnectMs = 18000;
// Tick uses these as the intervals of the debug "still okay" line and of the memory line.
constexpr uint32_t kTimerOkLogMs = 5000;
constexpr uint32_t kMemLogMs = 30000;
// Indexed by PriorityIndex's result in ThreadLan, so that result has to lie in 0..4.
constexpr int kPriorities[5] = {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_NORMAL,
                                THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST};

bool Debug(const NetworkSide& n)
{
    return n.app.log.options.debug != 0;
}

bool ThreadLog(const NetworkSide& n)
{
    return (n.app.log.options.level & 1) != 0 || Debug(n);
}

bool Fixed(const NetworkSide& n)
{
    // Fixed comes from an explicit protocol choice or a class instance. It skips the advertisement
    // search once the address is known, keeps an advertisement from changing the protocol, and
    // stops reconnects from falling back to TCP.
    return n.protocolState == net::ProtocolState::Fixed;
}

bool Udp(const NetworkSide& n)
{
    return n.protocol == kProtocolUdp;
}

// Refused, timed out and unreachable: what every retry against an absent server produces.
bool RoutineConnectionError(int error)
{
    // Both select error sites use this: these codes are logged only with network logging, and any
    // other code is always logged.
    return error == WSAECONNREFUSED || error == WSAETIMEDOUT || error == WSAENETUNREACH || error == WSAEHOSTUNREACH ||
           error == WSAECONNRESET || error == WSAECONNABORTED;
}

bool ServerClosingActedOn(const KovelonApp& app)
{
    return app.fsClosingDown.load();
}

bool ProtocolAllowed(const NetworkSide& n, int protocol)
{
    switch (protocol) {
    case kProtocolUdp: return n.allowUdp;
    case kProtocolSpx: return n.allowSpx;
    default: return n.allowTcp;
    }
}

void Disallow(NetworkSide& n, int protocol)
{
    switch (protocol) {
    case kProtocolUdp: n.allowUdp = false; break;
    case kProtocolSpx: n.allowSpx = false; break;
    default: n.allowTcp = false; break;
    }
}

int NextProtocol(int protocol)
{
    // Cycles TCP, SPX, UDP and back to TCP, so three steps visit every protocol; any unknown value
    // leads to TCP.
    switch (protocol) {
    case kProtocolTcp: return kProtocolSpx;
    case kProtocolSpx: return kProtocolUdp;
    default: return kProtocolTcp;
    }
}

void CloseClient(KovelonApp& app)
{
    // Only posts WM_CLOSE, so the main window closes later and the caller carries on normally.
    if (app.main)
        PostMessageA(app.main, WM_CLOSE, 0, 0);
}

void StartPlannedReconnection(NetworkSide& n, uint32_t now)
{
    // A reconnectMs of 0 leaves plannedReconnect at 0; otherwise it is set from now plus
    // reconnectMs.
    n.timers.plannedReconnect = n.app.settings.reconnectMs ? net::NonZeroTime(now + n.app.settings.reconnectMs) : 0;
}

// Transport up: the identification block is due (the main window's tick sends it).
void TransportUp(NetworkSide& n, uint32_t now)
{
    KovelonApp& app = n.app;
    // Destination tracking and the data flag start over with each new transport.
    app.engine->optimiser.destinations.reset = true;
    app.dataSinceConnection = false;
    n.seriesStart = 0;
    n.timers.failureLogged = false;
    // Only a state of 0 is raised to 3, the value BaseDataAndPolling compares against before it
    // sends the identification block. A state above 0, or a negative closing state, is left alone.
    if (app.connection.load() == 0) {
        SetConnection(n, 3);
        app.connectionTime = net::NonZeroTime(now);
        StartPlannedReconnection(n, now);
    }
}

void LocateServerMessage(NetworkSide& n)
{
    if (net::LocateServerShouldLog(n.locate))
        AppLog("Trying to locate server: %s", net::LocateServerReason(n.protocolState, n.protocol == kProtocolSpx));
}

void ForgetServer(NetworkSide& n)
{
    // Everything naming the server is cleared except lookedUpName. The same attempt then finds
    // addressKnown false and searches for an advertisement.
    n.serverName.clear();
    n.ipKnown = false;
    n.nodeKnown = false;
    n.node = {};
    n.fromAdvertisement = false;
}

// The node as the advertisement and the socket address carry it: network (4 bytes), node (6 bytes).
std::array<uint8_t, 10> NodeBytes(const std::array<uint32_t, 5>& node)
{
    return wire::IpxBytesFromWords(node);
}

std::array<uint32_t, 5> NodeWords(const std::array<uint8_t, 10>& b)
{
    const wire::IpxAddressWords words = wire::IpxWordsFromBytes(b);
    std::array<uint32_t, 5> node{};
    std::copy(words.begin(), words.end(), node.begin());
    return node;
}

bool SetSocketOptions(NetworkSide& n, SOCKET s)
{
    BOOL on = TRUE;
    // setsockopt results are ignored and the function returns true in every case.
    setsockopt(s, SOL_SOCKET, SO_DONTLINGER, reinterpret_cast<const char*>(&on), sizeof on);
    if (n.protocol == kProtocolSpx) {
        // The SPX provider's own options: connection-oriented acknowledgement and its two timers.
        DWORD one = 1, timer = 8400;
        setsockopt(s, NSPROTO_SPX, 1, reinterpret_cast<const char*>(&one), sizeof one);
        setsockopt(s, NSPROTO_SPX, 0x1001, reinterpret_cast<const char*>(&timer), sizeof timer);
        setsockopt(s, NSPROTO_SPX, 0x1002, reinterpret_cast<const char*>(&timer), sizeof timer);
    } else if (n.protocol == kProtocolTcp && !n.app.settings.tcpCoalesce) {
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    return true;
}

// Whether the server's address is one of this PC's own.
bool ServerOnThisPc(const NetworkSide& n)
{
    // Any 127.x.x.x address counts as this PC. Otherwise the PC's own host name is resolved and
    // each IPv4 address is compared. A failed lookup answers false, so BindUdp then tries Port
    // first.
    if (n.serverIp[0] == 127)
        return true;
    char host[256] = {};
    if (gethostname(host, sizeof host) != 0)
        return false;
    hostent* h = gethostbyname(host);
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list)
        return false;
    for (char** a = h->h_addr_list; *a; ++a)
        if (std::memcmp(*a, n.serverIp.data(), 4) == 0)
            return true;
    return false;
}

// UDP: the server answers each datagram at its source address, so the local port only matters to
// a server that sends first. When the server runs on this PC, Port is the server's own: bound here
// first, it would take the server's datagrams (and this client would hear its own blocks). A free
// port then serves, as it does when Port is taken for any other reason.
bool BindUdp(NetworkSide& n, SOCKET s)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<u_short>(n.app.settings.port));
    // Trace when the server is on this PC: the bind to Port is skipped and treated as
    // WSAEADDRINUSE. The retry with port 0 lets Winsock pick a free port, and that port is logged
    // the first time only.
    const bool sameHost = ServerOnThisPc(n);
    if (!sameHost && bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
        return true;
    int error = sameHost ? WSAEADDRINUSE : WSAGetLastError();
    if (error == WSAEADDRINUSE) {
        local.sin_port = 0;
        if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
            if (!n.udpPortFallbackLogged) {
                sockaddr_in got{};
                int len = sizeof got;
                getsockname(s, reinterpret_cast<sockaddr*>(&got), &len);
                AppLog("UDP port %u is the server's or in use on this PC: using local port %u", n.app.settings.port,
                       static_cast<unsigned>(ntohs(got.sin_port)));
                n.udpPortFallbackLogged = true;
            }
            return true;
        }
        error = WSAGetLastError();
    }
    // WSAEWOULDBLOCK from bind counts as success. Any other failure is logged, and the caller
    // closes the socket.
    if (error == WSAEWOULDBLOCK)
        return true;
    AppLog("Client bind() failed%s [Error=%d]", "", error);
    return false;
}

void InstallSocket(NetworkSide& n, SOCKET s)
{
    // Taken under socketLock because the send thread uses the socket under the same lock.
    std::lock_guard<std::mutex> hold(n.socketLock);
    n.socket = s;
}

// Returns 1 when a socket is in place. For UDP the transport is then already up; for TCP and SPX
// the connect has only started, and its outcome arrives as kMsgConnectEvent in OnConnectEvent.
// Returns 0 otherwise, with any socket it made closed, and the caller schedules the retry.
int ConnectAttempt(NetworkSide& n)
{
    KovelonApp& app = n.app;
    const uint32_t now = NowMs(false);
    // The closer mailslot is still read on this early return, so a close request is heard while
    // connecting is held off.
    if (!app.settings.connect || app.closing.load() ||
        (ServerClosingActedOn(app) && now - app.closingDownTime.load() < kClosingNoConnectMs)) {
        ReadCloserMailslot(app);
        return 0;
    }
    // A new attempt has no outstanding request. reconnectDue is cleared so the retry wait restarts
    // from the next failure.
    n.link.responsePendingSince = 0;
    n.timers.reconnectDue = 0;
    // seriesStart marks the first attempt of a run of failures, and TransportUp clears it.
    // Example: seriesStart 1000 and now 11000 give 10000 > 9999 ms, so a server taken from an
    // advertisement is forgotten just below.
    if (n.seriesStart == 0)
        n.seriesStart = net::NonZeroTime(now);
    // A UDP client starts out waiting for recognition and not receiving.
    if (Udp(n)) {
        SetWaiting(n, true);
        n.link.receiving = false;
    }
    if (NetworkLog(app))
        AppLog("Attempting to connect now");
    if (n.fromAdvertisement && now - n.seriesStart > 9999) {
        ForgetServer(n);
        AppLog("Giving up server, looking for another!");
    }

    const bool addressKnown = n.protocol == kProtocolSpx ? n.nodeKnown : (n.ipKnown || !n.serverName.empty());
    if (Fixed(n) && addressKnown) {
        ReadCloserMailslot(app);
    } else {
        // When no name was configured, the configured IP is reverse-resolved once, so that
        // advertisements can be matched against the resulting name.
        if (n.ipKnown && n.serverName.empty() && n.lookedUpName.empty()) {
            in_addr a;
            std::memcpy(&a, n.serverIp.data(), 4);
            if (hostent* h = gethostbyaddr(reinterpret_cast<const char*>(&a), 4, AF_INET))
                n.lookedUpName = h->h_name ? h->h_name : "";
        }
        AdvertisementQuery query;
        query.configuredName = n.serverName.empty() ? n.lookedUpName : n.serverName;
        query.configuredNode = NodeBytes(n.node);
        query.configuredFlags = app.settings.protocol.serverFlags;
        AdvertisementFound found;
        // With no advertisement yet, or too soon since the last read, nothing is attempted and 0
        // is returned.
        if (!ReadAdvertisement(app, query, &found)) {
            LocateServerMessage(n);
            return 0;
        }
        n.serverName = found.serverName;
        n.node = NodeWords(found.address);
        n.nodeKnown = true;
        // An advertisement's protocol replaces the current one only when the protocol is not
        // Fixed.
        if (!Fixed(n) && found.protocolGiven)
            n.protocol = found.protocol;
        if (found.ipGiven) {
            // Connect where the advertisement came from: the name need not resolve here.
            std::memcpy(n.serverIp.data(), found.ipAddress.data(), 4);
            n.ipKnown = true;
            n.serverName.clear();
        }
        // A server counts as advertised only when no address was configured, so only such a server
        // is given up after 9999 ms of failures.
        if (!n.configuredAddress)
            n.fromAdvertisement = true;
    }

    // Walks NextProtocol until it reaches an allowed protocol; with at least one allowed, this
    // ends within three steps. With none allowed, the report and beep come the first time only,
    // and the client is closed.
    while (!ProtocolAllowed(n, n.protocol)) {
        if (!n.allowTcp && !n.allowUdp && !n.allowSpx) {
            if (!n.noProtocolsShown) {
                n.noProtocolsShown = true;
                MessageBeep(MB_ICONEXCLAMATION);
                ErrorReport("No protocols left to try (used TCP, SPX and UDP!%s", "", 0, 0, true);
            }
            CloseClient(app);
            return 0;
        }
        AppLog("Giving up protocol %s ... trying next", ProtocolName(n.protocol));
        n.protocol = NextProtocol(n.protocol);
    }

    // Try lines are written on the first attempt and afterwards only once kTryLogIntervalMs has
    // passed since the last one.
    const bool logTry = !n.tryLogged || now - n.lastTryLog >= net::kTryLogIntervalMs;
    const int port = static_cast<int>(app.settings.port);
    sockaddr_in inet{};
    SOCKADDR_IPX ipx{};
    if (n.protocol != kProtocolSpx) {
        const char* proto = Udp(n) ? "UDP" : "TCP";
        inet.sin_family = AF_INET;
        inet.sin_port = htons(static_cast<u_short>(port));
        // A name takes precedence over a known IP. The resolved address is kept in serverIp, which
        // the UDP read path uses to accept the server's datagrams.
        if (!n.serverName.empty()) {
            if (logTry)
                AppLog("Trying %s/IP host \"%s\" port %d ...", proto, wire::PrintableText(n.serverName).c_str(), port);
            hostent* h = gethostbyname(n.serverName.c_str());
            if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) {
                if (logTry) {
                    AppLog("Error on client gethostbyname()%s [Error=%d]", "", WSAGetLastError());
                    n.tryLogged = true;
                    n.lastTryLog = now;
                }
                return 0;
            }
            std::memcpy(&inet.sin_addr, h->h_addr_list[0], 4);
            std::memcpy(n.serverIp.data(), h->h_addr_list[0], 4);
            if (logTry)
                AppLog("... Okay, IP Address = %d.%d.%d.%d", n.serverIp[0], n.serverIp[1], n.serverIp[2], n.serverIp[3]);
        } else if (n.ipKnown) {
            std::memcpy(&inet.sin_addr, n.serverIp.data(), 4);
            if (logTry)
                AppLog("Trying %s/IP addr %d.%d.%d.%d, port %d ...", proto, n.serverIp[0], n.serverIp[1], n.serverIp[2],
                       n.serverIp[3], port);
        } else {
            LocateServerMessage(n);
            return 0;
        }
    } else {
        // The node words become 4 network bytes and 6 node bytes, with Port as the IPX socket
        // number.
        ipx.sa_family = AF_IPX;
        const std::array<uint8_t, 10> address = NodeBytes(n.node);
        std::memcpy(ipx.sa_netnum, address.data(), 4);
        std::memcpy(ipx.sa_nodenum, address.data() + 4, 6);
        ipx.sa_socket = htons(static_cast<u_short>(port));
        if (logTry) {
            if (n.nodeKnown)
                AppLog("Trying IPX/SPX on Port %d, Node %d.%d.%d.%d.%d ...", port, n.node[0], n.node[1], n.node[2],
                       n.node[3], n.node[4]);
            else
                AppLog("Trying IPX/SPX on Port %d, unspecified Node ...", port);
        }
    }
    if (logTry) {
        n.tryLogged = true;
        n.lastTryLog = now;
    }

    SOCKET s = INVALID_SOCKET;
    switch (n.protocol) {
    case kProtocolUdp: s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); break;
    case kProtocolSpx: s = socket(AF_IPX, SOCK_SEQPACKET, NSPROTO_SPX); break;
    default: s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); break;
    }
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        AppLog("Client socket() failed%s [Error=%d]", "", error);
        // Errors from WSAEPROTOTYPE to WSAEAFNOSUPPORT mean the protocol or address family is
        // unavailable. Unless the protocol is Fixed, it is struck off so the next attempt moves on
        // to another.
        if (!Fixed(n) && error >= WSAEPROTOTYPE && error <= WSAEAFNOSUPPORT)
            Disallow(n, n.protocol);
        return 0;
    }
    SetSocketOptions(n, s);
    // The kind flags are set before the socket is installed, so the read and send paths treat it
    // by its kind from its first event.
    n.rx.udp = Udp(n);
    n.link.udp = Udp(n);

    if (Udp(n)) {
        // Bound before the state goes up: a socket that cannot receive must not look connected.
        if (!BindUdp(n, s)) {
            closesocket(s);
            return 0;
        }
        // No connect event will follow for UDP, so the sequence, store and queue resets that
        // OnConnectEvent would do happen here.
        n.serverAddress = inet;
        InstallSocket(n, s);
        if (WSAAsyncSelect(s, n.window, net::kMsgSocketEvent, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR) {
            AppLog("Error on client WSAAsyncSelect()%s [Error=%d]", "", WSAGetLastError());
            CloseNetSocket(n);
            return 0;
        }
        AppLog("UDP connectionless mode set up okay!");
        // A datagram socket can always take a send; no write notification need come first.
        n.link.okToSend = true;
        wire::OnConnect(n.rx.sequence);
        StoreReset(*app.store);
        // Blocks queued for an earlier connection are dropped and counted as lost.
        net::SendQueueFlush(n.queue);
        TransportUp(n, now);
        return 1;
    }

    // The socket is installed before the select, so OnConnectEvent's check against n.socket
    // matches it.
    InstallSocket(n, s);
    if (WSAAsyncSelect(s, n.window, net::kMsgConnectEvent, FD_CONNECT) == SOCKET_ERROR) {
        AppLog("Error on client WSAAsyncSelect()%s [Error=%d]", "", WSAGetLastError());
        CloseNetSocket(n);
        return 0;
    }
    const int rc = n.protocol == kProtocolSpx
                       ? connect(s, reinterpret_cast<const sockaddr*>(&ipx), sizeof ipx)
                       : connect(s, reinterpret_cast<const sockaddr*>(&inet), sizeof inet);
    // WSAAsyncSelect has made the socket non-blocking, so WSAEWOULDBLOCK is the normal answer, and
    // the result comes later as FD_CONNECT.
    if (rc == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            CloseNetSocket(n);
            AppLog("Client connect() failed%s [Error=%d]", "", error);
            return 0;
        }
    }
    if (n.protocol != kProtocolSpx)
        n.serverAddress = inet;
    return 1;
}

void OnConnectEvent(NetworkSide& n, WPARAM wParam, LPARAM lParam)
{
    if (static_cast<SOCKET>(wParam) != n.socket)
        return;  // a notification of a socket closed since
    KovelonApp& app = n.app;
    // These resets run on every connect event, failed or not, so no sequence, stored data or
    // queued block carries over.
    wire::OnConnect(n.rx.sequence);
    StoreReset(*app.store);
    net::SendQueueFlush(n.queue);
    const int event = WSAGETSELECTEVENT(lParam);
    const int error = WSAGETSELECTERROR(lParam);
    if (event != FD_CONNECT) {
        AppLog("Unknown return on client Select()%s [Event=%d]", "", event);
        ReconnectStep(n);
        return;
    }
    if (error != 0) {
        // lastPreConnectError holds the previous error and is cleared on success, so a repeated
        // error is logged once per run. Example: refusals on every retry log only the first, and
        // only with network logging.
        if (error != n.lastPreConnectError && (NetworkLog(app) || !RoutineConnectionError(error)))
            AppLog("Error on client pre-Connection Select()%s [Error=%d]", "", error);
        n.lastPreConnectError = error;
        CloseNetSocket(n);
        if (Debug(n))
            AppLog("WSA_CONNECT Exit2 via RECONN");
        ReconnectStep(n);
        return;
    }
    n.lastPreConnectError = 0;
    // Replaces the FD_CONNECT selection with read, write and close notifications on
    // kMsgSocketEvent, which OnSocketEvent handles.
    if (WSAAsyncSelect(n.socket, n.window, net::kMsgSocketEvent, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR)
        AppLog("Error on client post-Connection Select()%s [Error=%d]", "", WSAGetLastError());
    AppLog("Connection made okay!");
    // A freshly connected stream can take a send; a would-block answer is retried anyway.
    n.link.okToSend = true;
    TransportUp(n, NowMs(false));
}

// The receive code's reconnect seam only records the request here. ReconnectStep then runs after
// OnRead has returned and the counters have been copied out.
struct ReadHooks {
    NetworkSide* n;
    bool reconnect = false;
};

void DoRead(NetworkSide& n)
{
    KovelonApp& app = n.app;
    net::ReceiveState& rx = n.rx;
    rx.udp = Udp(n);
    // ReceiveState reads nothing from the app itself, so the connection state, recognition flag,
    // logging options, timing and key send index are copied in before each read.
    rx.state = app.connection.load();
    rx.closing = app.closing.load();
    rx.waitingRecognition = n.link.waitingRecognition;
    rx.debug = Debug(n);
    rx.blockLogging = app.log.options.rxDump != 0;
    rx.frameLogging = app.log.options.rxFrame;
    rx.fullRequestLogging = app.log.options.debug < 0;
    rx.requestLogging = (app.log.options.level & 1) != 0;
    rx.networkTimingMs = static_cast<uint32_t>(std::max(app.settings.networkTiming[0], 0));
    rx.keySendReadIndex = app.store->keySendPos;

    ReadHooks hooks{&n};
    net::NetSeams seams;
    seams.ctx = &hooks;
    seams.nowMs = [](void*) { return NowMs(false); };
    seams.sleepMs = [](void*, uint32_t ms) { Sleep(ms); };
    seams.log = [](void*, const std::string& line) { AppLog("%s", line.c_str()); };
    seams.post = [](void* ctx, uint32_t message, uint32_t value) {
        PostMessageA(static_cast<ReadHooks*>(ctx)->n->app.main, message, value, 0);
    };
    seams.reconnect = [](void* ctx) { static_cast<ReadHooks*>(ctx)->reconnect = true; };

    net::ReadSocket socket;
    socket.ctx = &n;
    socket.read = [](void* ctx, uint8_t* into, size_t room) {
        auto& net = *static_cast<NetworkSide*>(ctx);
        net::ReadResult r;
        // recv and recvfrom take an int length, so the room is capped at 0x7FFFFFFF.
        const int len = static_cast<int>(std::min<size_t>(room, 0x7FFFFFFF));
        int got;
        if (net.rx.udp) {
            sockaddr_in from{};
            int fromLen = sizeof from;
            got = recvfrom(net.socket, reinterpret_cast<char*>(into), len, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
            const int error = got == SOCKET_ERROR ? WSAGetLastError() : 0;
            // A datagram counts as the server's only when a full IPv4 source address came back and
            // it equals serverIp; the source port is not compared.
            const bool fromServer = fromLen >= static_cast<int>(sizeof from) && from.sin_family == AF_INET &&
                                    std::memcmp(&from.sin_addr, net.serverIp.data(), 4) == 0;
            return net::ClassifyDatagram(got, error, fromServer);
        } else {
            got = recv(net.socket, reinterpret_cast<char*>(into), len, 0);
        }
        // For a stream, SOCKET_ERROR becomes an Error result carrying the Winsock code, and any
        // other count is returned as bytes.
        if (got == SOCKET_ERROR) {
            r.kind = net::ReadKind::Error;
            r.error = WSAGetLastError();
            return r;
        }
        r.bytes = static_cast<size_t>(got);
        return r;
    };

    net::ReceiveHooks receiveHooks;
    receiveHooks.ctx = &n;
    // Copies the recognition and receiving flags and the connection into the timers, lets
    // ServerRecognised decide, and copies the results back. The connection changes only if it
    // moved and was above 0 before, so neither 0 nor a negative closing state is raised here.
    receiveHooks.serverRecognised = [](void* ctx) {
        auto& net = *static_cast<NetworkSide*>(ctx);
        KovelonApp& a = net.app;
        const uint32_t now = NowMs(false);
        net.timers.waiting = net.link.waitingRecognition;
        net.timers.receiving = net.link.receiving;
        net.timers.connection = a.connection.load();
        const bool closingRecently = a.fsClosingDown.load() && now - a.closingDownTime.load() < net::kClosingQuietMs;
        const int before = net.timers.connection;
        const int after =
            net::ServerRecognised(net.timers, now, a.connectionTime.load(), static_cast<uint32_t>(a.settings.pollInterval),
                                  closingRecently, SendSeams(net));
        SetWaiting(net, net.timers.waiting);
        net.link.receiving = net.timers.receiving;
        if (after != before && before > 0)
            SetConnection(net, after);
    };

    receiveHooks.destinationAnswered = [](void* ctx, uint32_t tag) {
        TakeDestination(static_cast<NetworkSide*>(ctx)->app.engine->optimiser.destinations, tag);
    };
    receiveHooks.dumpBlock = [](void* ctx, const uint8_t* block, size_t length, int mode) {
        ClientBlockDump(static_cast<NetworkSide*>(ctx)->app.log, block, mode, length, -1);
    };
    receiveHooks.extraData = [](void* ctx, uint32_t extraType, const uint8_t* data, uint32_t length) {
        SerialServerData(static_cast<NetworkSide*>(ctx)->app, extraType, data, length);
    };
    receiveHooks.trap = WinTrapSeam();

    // Comparing the counters before and after OnRead shows whether data arrived. If it did, the
    // response wait ends and the performance counters gain the difference.
    const uint64_t bytesBefore = rx.bytesReceived;
    const uint64_t framesBefore = rx.framesReceived;
    net::ReceiveContext c{rx, *app.store, app.engine->slots, seams, socket, receiveHooks};
    net::OnRead(c, n.work.get());
    if (rx.bytesReceived != bytesBefore) {
        app.dataSinceConnection = true;
        n.link.responsePendingSince = 0;
        app.log.perf.rxBytes += static_cast<uint32_t>(rx.bytesReceived - bytesBefore);
        app.log.perf.rxFrames += static_cast<uint32_t>(rx.framesReceived - framesBefore);
    }
    UpdateNetPerf(n);
    n.timers.lastReadNotification = rx.lastReadNotification;
    n.timers.lastReception = rx.lastReception;
    // broadcastSeenAt keeps the first report. rx's value is cleared after every read so that each
    // read reports afresh.
    if (rx.broadcastWhileWaitingAt != 0 && n.timers.broadcastSeenAt == 0)
        n.timers.broadcastSeenAt = rx.broadcastWhileWaitingAt;
    rx.broadcastWhileWaitingAt = 0;
    if (app.settings.showCounts)
        app.titleDirty = true;
    if (hooks.reconnect)
        ReconnectStep(n);
}

void OnSocketEvent(NetworkSide& n, WPARAM wParam, LPARAM lParam)
{
    // Drops notifications for a socket that has since been closed or replaced.
    if (static_cast<SOCKET>(wParam) != n.socket || n.socket == INVALID_SOCKET)
        return;
    KovelonApp& app = n.app;
    const int event = WSAGETSELECTEVENT(lParam);
    const int error = WSAGETSELECTERROR(lParam);
    // While a server closing-down is being acted on, select errors are not logged at all.
    if (error != 0 && !ServerClosingActedOn(app) && (NetworkLog(app) || !RoutineConnectionError(error)))
        AppLog("Error on client post-Connection Select()%s [Error=%d]", "", error);
    switch (event) {
    case FD_READ:
        DoRead(n);
        break;
    case FD_WRITE:
        // Sending is enabled again, and the send thread, which stops passing data while okToSend
        // is false, is woken.
        n.link.okToSend = true;
        if (n.sendWake)
            SetEvent(n.sendWake);
        break;
    case FD_CLOSE:
        if (NetworkLog(app) || error != 0)
            AppLog("Connection closed by server!");
        // The reason line is skipped while the server's closing-down is being acted on.
        if (!ServerClosingActedOn(app)) {
            if (error == WSAENETDOWN)
                AppLog("The network subsystem has failed!");
            else if (error == WSAECONNABORTED)
                AppLog("The connection was terminated due to a time-out or other failure!");
            else if (error == WSAECONNRESET)
                AppLog("The connection was reset by the Server!");
        }
        ReconnectStep(n);
        break;
    default:
        AppLog("Unknown return on client event msg%s [Event=%d]", "", event);
        ReconnectStep(n);
        break;
    }
}

void KeyboardLights(NetworkSide& n)
{
    static const struct {
        int vk;
        const char* on;
        const char* off;
    } kLights[3] = {{VK_NUMLOCK, " NUM=Y", " NUM=N"}, {VK_CAPITAL, " CAP=Y", " CAP=N"}, {VK_SCROLL, " SCR=Y", " SCR=N"}};
    // last starts at -1, so the first call only records the three states. Later calls log just the
    // lights that changed; for example, NUM turning on gives "KeyboardLights = NUM=Y".
    static int last[3] = {-1, -1, -1};
    const char* part[3] = {"", "", ""};
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
        const int state = GetKeyState(kLights[i].vk) & 1;
        if (state != last[i]) {
            part[i] = state ? kLights[i].on : kLights[i].off;
            changed = last[i] >= 0 || changed;
            last[i] = state;
        }
    }
    (void)n;
    if (changed)
        AppLog("KeyboardLights =%s%s%s", part[0], part[1], part[2]);
}

void Tick(NetworkSide& n)
{
    KovelonApp& app = n.app;
    const uint32_t now = NowMs(false);
    n.lastTick = now;
    // Each tick runs the Lua globals, the optional keyboard lights and the serial step before the
    // connection timers.
    ReceiveLuaGlobals();
    if (app.log.options.keyBinds)
        KeyboardLights(n);
    SerialNetworkTick(app);

    net::ConnTimers& t = n.timers;
    t.fixed = Fixed(n);
    t.udp = Udp(n);
    t.socketOpen = n.socket != INVALID_SOCKET;
    t.connection = app.connection.load();
    t.responsePendingSince = n.link.responsePendingSince;
    t.waiting = n.link.waitingRecognition;
    t.receiving = n.link.receiving;
    // The send thread's reconnect request is folded into reconnectNow, which stays set until
    // ReconnectStep clears it.
    t.reconnectNow = t.reconnectNow || n.link.reconnectRequested;
    net::ConnConfig config;
    config.responseTimeMs = app.settings.responseTimeMs;
    // Fixed links retry at kFixedRetryMs, and other links at the first mailslot timing clamped at
    // 0.
    config.retryMs = Fixed(n) ? net::kFixedRetryMs : static_cast<uint32_t>(std::max(app.settings.mailslotTiming[0], 0));
    config.networkLog = NetworkLog(app);
    const net::TickOutcome outcome = net::ConnectionTick(t, config, now, SendSeams(n));
    // Only a cleared value is copied back, so a mark the send thread set after the copy is kept.
    if (t.responsePendingSince == 0)
        n.link.responsePendingSince = 0;
    if (t.waiting != n.link.waitingRecognition)
        SetWaiting(n, t.waiting);
    n.link.receiving = t.receiving;
    if (outcome.titleChanged)
        app.titleDirty = true;

    if (Debug(n) && now - n.lastTimerOkLog >= kTimerOkLogMs) {
        n.lastTimerOkLog = now;
        AppLog("WM_MYTIMER still okay in LAN thread");
    }
    bool sendStarted = false;
    // True means the send thread had stopped and a restart was tried; sendStarted says whether the
    // restart worked.
    if (RestartSendThreadIfStopped(app, &sendStarted))
        AppLog("%s", sendStarted ? "SendReq Thread Restarted (2)" : "SendReq Thread Failed (2)");
    if (app.settings.logMem && now - n.lastMemLog >= kMemLogMs) {
        n.lastMemLog = now;
        MEMORYSTATUSEX m{};
        m.dwLength = sizeof m;
        if (GlobalMemoryStatusEx(&m))
            AppLog("*** MEMORY: %d%% used. Free: Real %dkb, Page %dMb, Virtual %dMb", static_cast<int>(m.dwMemoryLoad),
                   static_cast<int>(m.ullAvailPhys / 1024), static_cast<int>(m.ullAvailPageFile / (1024 * 1024)),
                   static_cast<int>(m.ullAvailVirtual / (1024 * 1024)));
    }

    switch (outcome.action) {
    case net::TickAction::PostRead:
        // A synthetic FD_READ for the current socket, posted to this window, runs the read path on
        // a later message through OnSocketEvent and its stale-socket check.
        PostMessageA(n.window, net::kMsgSocketEvent, static_cast<WPARAM>(n.socket), WSAMAKESELECTREPLY(FD_READ, 0));
        break;
    case net::TickAction::Reconnect:
        ReconnectStep(n);
        break;
    default:
        break;
    }
}

void OnCreate(NetworkSide& n, HWND hwnd)
{
    KovelonApp& app = n.app;
    n.window = hwnd;
    WSADATA data{};
    // Exactly Winsock 1.1 is required, and WSACleanup is paired only with a successful startup.
    const int error = WSAStartup(MAKEWORD(1, 1), &data);
    if (error != 0 || data.wVersion != MAKEWORD(1, 1)) {
        ErrorReport("Failed to match Windows Sockets!%s [Error=%d]", " Version required not supported", error, 1, true);
        if (error == 0)
            WSACleanup();
        CloseClient(app);
        return;
    }
    // socketsStarted tells ThreadLan to call WSACleanup when its message loop ends.
    n.socketsStarted = true;
    StartFileCopyService(app);
    const bool started = StartSendThread(n);
    if (ThreadLog(n))
        AppLog("%s", started ? "SendReq Thread Started" : "SendReq Thread Failed");
    // Only a Fixed link connects at creation. A failure sets reconnectDue, so a later
    // ReconnectStep waits for RetryIntervalPassed before trying again.
    if (Fixed(n) && !ConnectAttempt(n)) {
        AppLog("Failed to connect: waiting to try again%s", "");
        n.timers.failureLogged = true;
        n.timers.reconnectDue = net::NonZeroTime(NowMs(false));
    }
}

struct LanCall {
    NetworkSide* n;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// The network work of one message, under the error trap: a fault in it is reported as "ThreadLan".
int LanWork(void* ctx)
{
    auto& c = *static_cast<LanCall*>(ctx);
    switch (c.msg) {
    case net::kMsgConnectEvent:
        OnConnectEvent(*c.n, c.wParam, c.lParam);
        break;
    case net::kMsgSocketEvent:
        OnSocketEvent(*c.n, c.wParam, c.lParam);
        break;
    case net::kMsgReconnect:
        c.n->timers.reconnectNow = true;
        ReconnectStep(*c.n);
        break;
    // Only kMsgNetTick reaches this default, since LanWindowProc passes just four messages here.
    default:
        Tick(*c.n);
        break;
    }
    return 0;
}

LRESULT CALLBACK LanWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // WM_NCCREATE carries CreateWindowExA's parameter, the NetworkSide, and it is stored in the
    // window so later messages find it. Messages that arrive before it go to DefWindowProcA.
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* n = reinterpret_cast<NetworkSide*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!n)
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    // lanNest is raised for as long as each message is handled, so nested messages push it above
    // 1.
    ++n->lanNest;
    LRESULT result = 0;
    switch (msg) {
    case WM_CREATE:
        OnCreate(*n, hwnd);
        break;
    case net::kMsgConnectEvent:
    case net::kMsgSocketEvent:
    case net::kMsgReconnect:
    case net::kMsgNetTick: {
        LanCall call{n, msg, wParam, lParam};
        Guarded("ThreadLan", true, msg, wParam, static_cast<uintptr_t>(lParam), LanWork, &call, 0);
        break;
    }
    case WM_CLOSE:
        // Only a positive connection is dropped to 0; a negative closing state is kept.
        if (n->app.connection.load() > 0)
            n->app.connection = 0;
        DestroyWindow(hwnd);
        break;
    case WM_DESTROY:
        CloseNetSocket(*n);
        n->app.netWindow = nullptr;
        PostQuitMessage(0);
        break;
    default:
        result = DefWindowProcA(hwnd, msg, wParam, lParam);
        break;
    }
    --n->lanNest;
    return result;
}

DWORD WINAPI ThreadLan(void* param)
{
    auto& n = *static_cast<NetworkSide*>(param);
    KovelonApp& app = n.app;
    SetThreadPriority(GetCurrentThread(), kPriorities[PriorityIndex(app.settings.priority[0], app.settings.priority[1])]);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = LanWindowProc;
    wc.hInstance = app.instance;
    wc.lpszClassName = kLanClass;
    // A class already registered by an earlier start is accepted.
    if (!RegisterClassExA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        ErrorReport("LAN Class registration failed!%s", "", 0, 0, true);
        // windowReady is set on every exit path, so StartNetworkThread's wait does not run to its
        // 5 s timeout.
        SetEvent(n.windowReady);
        CloseClient(app);
        return 1;
    }
    HWND hwnd = CreateWindowExA(0, kLanClass, kLanClass, 0, 0, 0, 0, 0, nullptr, nullptr, app.instance, &n);
    if (!hwnd) {
        ErrorReport("Window creation failed!%s", "", 0, 0, true);
        SetEvent(n.windowReady);
        CloseClient(app);
        return 2;
    }
    app.netWindow = hwnd;
    SetEvent(n.windowReady);
    MSG msg;
    // GetMessageA returns 0 on WM_QUIT, which PostQuitMessage in WM_DESTROY sends, and -1 on
    // error; both end the loop.
    while (GetMessageA(&msg, nullptr, 0, 0) > 0)
        DispatchMessageA(&msg);
    app.netWindow = nullptr;
    n.window = nullptr;
    if (n.socketsStarted)
        WSACleanup();
    return 0;
}

}  // namespace

void UpdateNetPerf(NetworkSide& n)
{
    PerfCounters& p = n.app.log.perf;
    p.maxReceiveBuffer = static_cast<uint32_t>(n.rx.highestFill);
    p.missed = n.rx.sequence.missed;
    p.duplicated = n.rx.sequence.duplicated;
    p.late = n.rx.sequence.late;
    p.maxSendDepth = static_cast<uint32_t>(n.queue.highDepth);
    p.sendFramesLost = n.queue.lost;
}

bool NetworkLog(const KovelonApp& app)
{
    return (app.log.options.level & 4) != 0 || app.log.options.debug != 0;
}

// The compare-exchange loop reloads current after each failed attempt. It stops without writing
// when the state is negative, or when a positive state is asked for while app.closing is set.
// Example: current -1 and state 3 leave -1. titleDirty is set in every case.
void SetConnection(NetworkSide& n, int state)
{
    KovelonApp& app = n.app;
    int current = app.connection.load();
    // Once the client is closing (negative) nothing raises the state again.
    while (current >= 0 && !(state > 0 && app.closing.load()) && !app.connection.compare_exchange_weak(current, state)) {
    }
    app.titleDirty = true;
}

void SetWaiting(NetworkSide& n, bool waiting)
{
    n.link.waitingRecognition = waiting;
    n.timers.waiting = waiting;
    n.app.waiting = waiting;
}

void CloseNetSocket(NetworkSide& n)
{
    // The socket is swapped out under socketLock before closesocket, so the send thread sees
    // INVALID_SOCKET. okToSend false stops its sends, and the partial receive fill goes with the
    // connection.
    SOCKET s;
    {
        std::lock_guard<std::mutex> hold(n.socketLock);
        s = n.socket;
        n.socket = INVALID_SOCKET;
    }
    n.link.okToSend = false;
    if (s != INVALID_SOCKET)
        closesocket(s);
    n.rx.fill = 0;
}

void ReconnectStep(NetworkSide& n)
{
    KovelonApp& app = n.app;
    // Every call resets the sequence, the store and the send queue and closes the socket, whether
    // or not a new attempt follows.
    wire::OnConnect(n.rx.sequence);
    StoreReset(*app.store);
    net::SendQueueFlush(n.queue);
    if (Debug(n))
        AppLog("RECONN Entry");
    app.dataSinceConnection = false;
    if (app.connection.load() > 0) {
        SetConnection(n, 0);
        app.baseDataRequested = false;
        // A Fixed UDP link goes back to waiting for recognition. A non-Fixed link stops waiting
        // and restarts its protocol cycle from TCP.
        if (Udp(n) && Fixed(n)) {
            SetWaiting(n, true);
            n.link.receiving = false;
        }
    }
    if (!Fixed(n)) {
        SetWaiting(n, false);
        n.link.receiving = false;
        n.protocol = kProtocolTcp;
    }
    CloseNetSocket(n);
    n.timers.reconnectNow = false;
    n.link.reconnectRequested = false;
    // Nothing sent on the closed socket can be answered any more.
    n.link.responsePendingSince = 0;
    n.timers.responsePendingSince = 0;
    // A broadcast seen while waiting belongs to the connection just ended.
    n.timers.broadcastSeenAt = 0;
    n.rx.broadcastWhileWaitingAt = 0;

    const uint32_t now = NowMs(false);
    net::ConnConfig config;
    config.retryMs = Fixed(n) ? net::kFixedRetryMs : static_cast<uint32_t>(std::max(app.settings.mailslotTiming[0], 0));
    // shutdownActionTime is taken once, being swapped to 0, and HoldAfterShutdownAction may hold
    // the attempt off.
    if (net::HoldAfterShutdownAction(n.timers, app.shutdownActionTime.exchange(0)))
        return;
    // Trace: the first call finds reconnectDue 0, sets it to now and returns without connecting. A
    // later call, once RetryIntervalPassed, tries ConnectAttempt. A failure restamps reconnectDue,
    // so the next try waits a full interval again.
    if (n.timers.reconnectDue != 0) {
        if (!net::RetryIntervalPassed(n.timers, config, now))
            return;
        if (ConnectAttempt(n)) {
            if (Debug(n))
                AppLog("RECONN Exit (ok)");
            return;
        }
        // The failure line is written once until TransportUp clears failureLogged.
        if (!n.timers.failureLogged) {
            AppLog("Failed to connect: waiting to try again%s", "");
            n.timers.failureLogged = true;
        }
        n.timers.reconnectDue = net::NonZeroTime(NowMs(false));
        return;
    }
    n.timers.reconnectDue = net::NonZeroTime(now);
    if (NetworkLog(app))
        AppLog("Ready to try connection again%s", "");
}

void StartNetworkThread(KovelonApp& app)
{
    // A second call does nothing while app.net is set.
    if (app.net)
        return;
    auto* n = new NetworkSide(app);
    app.net = n;
    const ProtocolChoice& p = app.settings.protocol;
    n->protocol = p.protocol;
    // An explicit protocol choice or any class instance makes the protocol Fixed, an implied
    // choice makes it Provisional, and otherwise it is Open.
    n->protocolState = (p.choice == kChoiceExplicit || app.settings.classInstance != 0) ? net::ProtocolState::Fixed
                       : p.choice == kChoiceImplied                                   ? net::ProtocolState::Provisional
                                                                                      : net::ProtocolState::Open;
    n->allowTcp = p.allowTcp;
    n->allowUdp = p.allowUdp;
    n->allowSpx = p.allowSpx;
    n->serverName = app.settings.serverName;
    if (!app.settings.serverIpAddr.empty()) {
        // A ServerIPAddr that inet_addr rejects is ignored and leaves ipKnown false.
        const unsigned long a = inet_addr(app.settings.serverIpAddr.c_str());
        if (a != INADDR_NONE) {
            std::memcpy(n->serverIp.data(), &a, 4);
            n->ipKnown = true;
        }
    }
    n->node = app.settings.serverNode;
    // Any server flag marks the address as configured, which keeps a found server from being
    // treated as advertised.
    n->nodeKnown = (p.serverFlags & kServerNodeGiven) != 0;
    n->configuredAddress = p.serverFlags != 0;
    n->link.udp = n->protocol == kProtocolUdp;
    n->rx.udp = n->link.udp;
    // The event is manual-reset and starts clear; ThreadLan sets it once the window exists or
    // creation has failed.
    n->windowReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    n->thread = CreateThread(nullptr, 0, ThreadLan, n, 0, nullptr);
    if (!n->thread) {
        ErrorReport("Window creation failed!%s", "", 0, 0, true);
        CloseClient(app);
        return;
    }
    // The timing thread finds the window from here on.
    WaitForSingleObject(n->windowReady, 5000);
}

void PostCloseToNetworkThread(KovelonApp& app)
{
    if (HWND w = app.netWindow.load())
        PostMessageA(w, WM_CLOSE, 0, 0);
}

void StopNetworkAndButtons(KovelonApp& app)
{
    // Shut-down order: button scanning stops, the network window is asked to close, the send
    // thread is stopped, and then the network thread gets 3 s to end.
    StopButtonScanning(app);
    NetworkSide* n = app.net;
    if (!n)
        return;
    PostCloseToNetworkThread(app);
    StopSendThread(*n);
    bool ended = true;
    if (n->thread) {
        ended = WaitForSingleObject(n->thread, 3000) == WAIT_OBJECT_0;
        if (!ended)
            AppLog("Network thread did not end in time");
        CloseHandle(n->thread);
        n->thread = nullptr;
    }
    // The last figures are taken while the NetworkSide is still attached.
    UpdateNetPerf(*n);
    app.net = nullptr;
    // A thread that is somehow still running keeps its state: the process is ending anyway.
    if (!ended || n->sendRunning.load())
        return;
    if (n->windowReady)
        CloseHandle(n->windowReady);
    if (n->sendWake)
        CloseHandle(n->sendWake);
    delete n;
}

}  // namespace kovenet::client
