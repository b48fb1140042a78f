// Lua globals transport (keeps the incoming mailslot, the UDP sockets beside it and where values go).
//
// Broadcast mailslots reach no PC on current networks (and cannot be opened under Wine), so every
// message also goes out as the same bytes in a UDP datagram, to the address and port of the
// settings, and datagrams to the listening port are taken in beside the local mailslot. The
// default sends to the subnet's broadcast address, where this Kovelon hears its own datagrams
// too: those are recognised by their source (our sending socket's port at one of our addresses)
// and dropped, since an old value of ours must never overwrite a newer one.
#include <winsock2.h>
#include <windows.h>

#include "client/lua/win/globals_transport_win.h"

#include <array>
#include <atomic>
#include <mutex>
#include <cstring>
#include <string>

#include "client/lua/global_message.h"
#include "client/lua/shared_globals.h"
#include "wire/advert_win.h"

namespace kovenet::client {

namespace {

constexpr char kOutgoingMailslot[] = "\\\\*\\MAILSLOT\\LuaClientGlobal";
constexpr char kIncomingMailslot[] = "\\\\.\\MAILSLOT\\LuaServerGlobal";

using CreateMailslotFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES);

// Every member is used under the shared globals' lock (the transport is only called under it).
struct GlobalsNet {
    KovelonApp* app = nullptr;
    std::atomic<bool> started{false};
    bool closed = false;
    bool mailslotsOk = false;  // Windows 5 or later
    CreateMailslotFn createMailslot = nullptr;
    HANDLE inbox = INVALID_HANDLE_VALUE;
    bool inboxFailureLogged = false;
    uint32_t lastInboxTry = 0;
    bool inboxTried = false;
    bool wsaStarted = false;
    SOCKET udpIn = INVALID_SOCKET;
    bool udpInTried = false;
    SOCKET udpOut = INVALID_SOCKET;
    bool udpOutTried = false;
    sockaddr_in to{};
    uint16_t outPort = 0;  // the sending socket's own port, in host order
    bool datagramFirst = false;  // the two ways in take turns at being read first
};

GlobalsNet net;

bool StartWinsock(GlobalsNet& n)
{
    if (!n.wsaStarted) {
        WSADATA wsa;
        n.wsaStarted = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }
    return n.wsaStarted;
}

void OpenSender(GlobalsNet& n)
{
    if (n.udpOutTried)
        return;
    n.udpOutTried = true;
    const ClientSettings& s = n.app->settings;
    if (s.luaGlobalsPort == 0 || !StartWinsock(n))
        return;
    const uint32_t port = s.luaGlobalsSendPort != 0 ? s.luaGlobalsSendPort : s.luaGlobalsPort;
    SOCKET sock = INVALID_SOCKET;
    switch (wire::OpenDatagramTo(s.luaGlobalsAddress, static_cast<uint16_t>(port), &sock, &n.to)) {
    case wire::DatagramOpen::Ok:
        break;
    case wire::DatagramOpen::BadAddress:
        AppLog("LuaGlobalsAddress \"%s\" is not a dotted IP address: Lua globals are not sent by UDP",
               s.luaGlobalsAddress.c_str());
        return;
    case wire::DatagramOpen::NotAllowed:
        AppLog("Lua globals not sent to %s: KOVENET_LOOPBACK_ONLY=1 allows only loopback addresses",
               s.luaGlobalsAddress.c_str());
        return;
    case wire::DatagramOpen::NoSocket:
        AppLog("UDP socket for Lua globals not opened: socket() failed [Error=%d]", WSAGetLastError());
        return;
    }
    // Bound now, so that its port is known before the first datagram can come back.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    int length = sizeof local;
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        AppLog("UDP socket for Lua globals not opened: bind() failed [Error=%d]", WSAGetLastError());
        closesocket(sock);
        return;
    }
    n.outPort = ntohs(local.sin_port);
    n.udpOut = sock;
}

// Several Kovelons of one PC bind the same port, so every one of them hears a broadcast.
void OpenListener(GlobalsNet& n)
{
    if (n.udpInTried)
        return;
    n.udpInTried = true;
    const uint32_t port = n.app->settings.luaGlobalsPort;
    if (port == 0 || !StartWinsock(n))
        return;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const char* failed = nullptr;
    if (s == INVALID_SOCKET) {
        failed = "socket()";
    } else {
        BOOL reuse = TRUE;
        u_long nonBlocking = 1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<u_short>(port));
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse) != 0)
            failed = "setsockopt()";
        else if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            failed = "bind()";
        else if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
            failed = "ioctlsocket()";
    }
    if (failed) {
        AppLog("UDP port %u for Lua globals not opened: %s failed [Error=%d]", static_cast<unsigned>(port), failed,
               WSAGetLastError());
        if (s != INVALID_SOCKET)
            closesocket(s);
        return;
    }
    n.udpIn = s;
}

// Created at the first read and, after a failure, again at later ones. The message limit keeps a
// writer from queueing a message no read could take (it would block the mailslot for good).
void OpenInbox(GlobalsNet& n)
{
    if (n.inbox != INVALID_HANDLE_VALUE || !n.mailslotsOk || !n.createMailslot)
        return;
    const uint32_t now = GetTickCount();
    if (n.inboxTried && now - n.lastInboxTry < lua::kGlobalsReadIntervalMs)
        return;
    n.inboxTried = true;
    n.lastInboxTry = now;
    n.inbox = n.createMailslot(kIncomingMailslot, static_cast<DWORD>(lua::kGlobalReadRoom), 0, nullptr);
    if (n.inbox == INVALID_HANDLE_VALUE && !n.inboxFailureLogged) {
        n.inboxFailureLogged = true;
        AppLog("Error: cannot create MailSlot for Lua Globals! Error %d", static_cast<int>(GetLastError()));
    }
}

int ReadInbox(GlobalsNet& n, uint8_t* buffer, size_t room)
{
    OpenInbox(n);
    if (n.inbox == INVALID_HANDLE_VALUE)
        return -1;
    DWORD next = 0, count = 0;
    if (!GetMailslotInfo(n.inbox, nullptr, &next, &count, nullptr) || next == MAILSLOT_NO_MESSAGE)
        return -1;
    DWORD got = 0;
    if (!ReadFile(n.inbox, buffer, static_cast<DWORD>(room), &got, nullptr))
        return -1;
    return static_cast<int>(got);
}

// An address of this PC: one a socket can be bound to.
bool LocalAddress(const std::array<uint8_t, 4>& ip)
{
    if (wire::IsLoopbackAddress(ip))
        return true;
    SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, ip.data(), 4);
    const bool local = bind(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    closesocket(probe);
    return local;
}

int ReadDatagram(GlobalsNet& n, uint8_t* buffer, size_t room, lua::GlobalSource* from)
{
    OpenListener(n);
    while (n.udpIn != INVALID_SOCKET) {
        sockaddr_in source{};
        int sourceLength = sizeof source;
        const int got = recvfrom(n.udpIn, reinterpret_cast<char*>(buffer), static_cast<int>(room), 0,
                                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
        const int error = got >= 0 ? 0 : WSAGetLastError();
        // A port-unreachable report from an earlier send is no message.
        if (error == WSAECONNRESET)
            continue;
        if (got < 0 && error != WSAEMSGSIZE)
            return -1;
        from->datagram = true;
        std::memcpy(from->ip.data(), &source.sin_addr, 4);
        from->port = ntohs(source.sin_port);
        from->own = n.udpOut != INVALID_SOCKET && from->port == n.outPort && LocalAddress(from->ip);
        return got < 0 ? static_cast<int>(room) + 1 : got;
    }
    return -1;
}

bool Send(void*, int channel, const uint8_t* bytes, size_t size)
{
    GlobalsNet& n = net;
    if (n.closed)
        return true;
    if (channel == lua::kChannelMailslot) {
        // A broadcast mailslot reaches the whole LAN: never where only loopback is allowed.
        if (!n.mailslotsOk || wire::OnlyLoopbackHere())
            return true;
        HANDLE slot = CreateFileA(kOutgoingMailslot, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (slot == INVALID_HANDLE_VALUE)
            return false;
        DWORD written = 0;
        const BOOL ok = WriteFile(slot, bytes, static_cast<DWORD>(size), &written, nullptr);
        CloseHandle(slot);
        return ok && written == size;
    }
    OpenSender(n);
    if (n.udpOut == INVALID_SOCKET)
        return true;
    const int sent = sendto(n.udpOut, reinterpret_cast<const char*>(bytes), static_cast<int>(size), 0,
                            reinterpret_cast<const sockaddr*>(&n.to), sizeof n.to);
    if (sent == static_cast<int>(size))
        return true;
    AppLog("UDP Lua globals to %s port %u failed, Error=%d", n.app->settings.luaGlobalsAddress.c_str(),
           static_cast<unsigned>(ntohs(n.to.sin_port)), WSAGetLastError());
    return false;
}

int Receive(void*, uint8_t* buffer, size_t room, lua::GlobalSource* from)
{
    GlobalsNet& n = net;
    if (n.closed)
        return -1;
    n.datagramFirst = !n.datagramFirst;
    // Our own sending socket exists before anything can come back from it.
    OpenSender(n);
    if (n.datagramFirst) {
        const int got = ReadDatagram(n, buffer, room, from);
        if (got >= 0)
            return got;
        *from = lua::GlobalSource{};
        return ReadInbox(n, buffer, room);
    }
    const int got = ReadInbox(n, buffer, room);
    if (got >= 0)
        return got;
    return ReadDatagram(n, buffer, room, from);
}

}  // namespace

void StartGlobalsTransport(KovelonApp& app)
{
    if (net.started.load())
        return;
    net.app = &app;
    const DWORD v = GetVersion();
    net.mailslotsOk = LOBYTE(LOWORD(v)) >= 5;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel)
        net.createMailslot =
            reinterpret_cast<CreateMailslotFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "CreateMailslotA")));
    lua::GlobalsTransport t;
    t.now = [](void*) { return static_cast<uint32_t>(GetTickCount()); };
    t.send = Send;
    t.receive = Receive;
    t.log = [](void*, const char* line) { AppLog("%s", line); };
    lua::SetGlobalsTransport(lua::ProgramGlobals(), t);
    net.started.store(true);
}

void ReceiveLuaGlobals()
{
    if (net.started.load())
        lua::ReceiveGlobals(lua::ProgramGlobals());
}

void CloseGlobalsTransport()
{
    if (!net.started.load())
        return;
    lua::SharedGlobals& g = lua::ProgramGlobals();
    lua::SetGlobalsTransport(g, lua::GlobalsTransport{});
    std::lock_guard<std::mutex> hold(g.lock);
    if (net.closed)
        return;
    net.closed = true;
    if (net.inbox != INVALID_HANDLE_VALUE)
        CloseHandle(net.inbox);
    net.inbox = INVALID_HANDLE_VALUE;
    for (SOCKET* s : {&net.udpIn, &net.udpOut}) {
        if (*s != INVALID_SOCKET)
            closesocket(*s);
        *s = INVALID_SOCKET;
    }
    if (net.wsaStarted)
        WSACleanup();
    net.wsaStarted = false;
}

}  // namespace kovenet::client
