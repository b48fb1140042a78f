// Finding the server and hearing the closer (keeps the two local mailslots, their UDP stand-ins and when each was last read).
#include <winsock2.h>
#include <windows.h>

#include "client/net/win/discovery_win.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "wire/advert.h"
#include "wire/text_format.h"

namespace kovenet::client {

namespace {

// Larger than any message either mailslot carries, so an odd one is read whole and dropped.
// The mailslots are created with this as their message limit, which stops a writer at its end
// instead of leaving a message no read can ever take (a too-small read buffer fails and leaves
// the message at the head of the queue).
constexpr DWORD kReadRoom = static_cast<DWORD>(net::kDiscoveryReadRoom);

using CreateMailslotFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES);

// One way in: a local mailslot and the UDP port beside it.
struct Inlet {
    const char* mailslotName;
    const char* what;  // for the UDP lines
    HANDLE mailslot = INVALID_HANDLE_VALUE;
    bool mailslotTried = false;
    SOCKET udp = INVALID_SOCKET;
    bool udpTried = false;
    uint32_t lastRead = 0;
    bool everRead = false;
};

struct Discovery {
    std::mutex lock;  // the network thread and the main thread both read the closer
    bool versionChecked = false;
    bool noMailslots = false;
    bool createLooked = false;
    CreateMailslotFn createMailslot = nullptr;
    bool mailslotLogOff = false;  // a failed creation stops the mailslot lines
    bool wsaStarted = false;
    bool closed = false;
    bool closeActedOn = false;
    Inlet advert{"\\\\.\\MAILSLOT\\MS_Kovehub", "advertisements"};
    Inlet closer{"\\\\.\\MAILSLOT\\MS_Kovequit", "close requests"};
};

Discovery& State()
{
    static Discovery d;
    return d;
}

bool MailslotLogging(const KovelonApp& app, const Discovery& d)
{
    return app.log.options.mailslot && !d.mailslotLogOff;
}

// Mailslots exist from Windows 5.0 on; older systems get one log line and no mailslot.
bool MailslotsAvailable(Discovery& d)
{
    if (!d.versionChecked) {
        d.versionChecked = true;
        const DWORD v = GetVersion();
        const int major = LOBYTE(LOWORD(v)), minor = HIBYTE(LOWORD(v));
        if (major <= 4) {
            d.noMailslots = true;
            char version[32];
            std::snprintf(version, sizeof version, "%d.%d", major, minor);
            AppLog("No mailslots (Windows version = %s)", version);
        }
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        if (kernel)
            d.createMailslot = reinterpret_cast<CreateMailslotFn>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "CreateMailslotA")));
    }
    return !d.noMailslots && d.createMailslot != nullptr;
}

void OpenMailslot(KovelonApp& app, Discovery& d, Inlet& in)
{
    if (in.mailslotTried || !MailslotsAvailable(d))
        return;
    in.mailslotTried = true;
    if (MailslotLogging(app, d))
        AppLog("Mailslot being created ... %s", in.mailslotName);
    in.mailslot = d.createMailslot(in.mailslotName, kReadRoom, 0, nullptr);
    if (in.mailslot == INVALID_HANDLE_VALUE) {
        if (MailslotLogging(app, d))
            AppLog("CreateMailslot(\"%s\") failed, Error=%d", in.mailslotName, static_cast<int>(GetLastError()));
        d.mailslotLogOff = true;
    } else if (MailslotLogging(app, d)) {
        AppLog("Mailslot \"%s\" created ok", in.mailslotName);
    }
}

// Several clients on one PC bind the same port, so every one of them hears a broadcast.
void OpenUdp(Discovery& d, Inlet& in, uint32_t port)
{
    if (in.udpTried || d.closed)
        return;
    in.udpTried = true;
    if (port == 0)
        return;
    if (!d.wsaStarted) {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) {
            AppLog("UDP port %u for %s not opened: WSAStartup() failed", static_cast<unsigned>(port), in.what);
            return;
        }
        d.wsaStarted = true;
    }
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
        AppLog("UDP port %u for %s not opened: %s failed [Error=%d]", static_cast<unsigned>(port), in.what, failed,
               WSAGetLastError());
        if (s != INVALID_SOCKET)
            closesocket(s);
        return;
    }
    in.udp = s;
}

// One message of the mailslot: its length, or -1 when none is waiting.
int ReadMailslotMessage(KovelonApp& app, Discovery& d, Inlet& in, uint8_t* buffer)
{
    if (in.mailslot == INVALID_HANDLE_VALUE)
        return -1;
    DWORD next = 0, count = 0;
    if (GetMailslotInfo(in.mailslot, nullptr, &next, &count, nullptr) && next == MAILSLOT_NO_MESSAGE)
        return -1;
    DWORD got = 0;
    if (ReadFile(in.mailslot, buffer, kReadRoom, &got, nullptr))
        return static_cast<int>(got);
    const DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER) {
        // Only a writer that ignored the limit gets here. Such a message can never be read, so
        // the mailslot (and what is queued behind it) is made afresh at the next read.
        AppLog("Readfile for mail returned 0 (message longer than %u bytes), Error=%d",
               static_cast<unsigned>(kReadRoom), static_cast<int>(error));
        CloseHandle(in.mailslot);
        in.mailslot = INVALID_HANDLE_VALUE;
        in.mailslotTried = false;
    } else if (error != ERROR_SEM_TIMEOUT && MailslotLogging(app, d)) {
        AppLog("Readfile for mail returned 0 (read 0 bytes), Error=%d", static_cast<int>(error));
    }
    return -1;
}

// One datagram of the UDP port: its length, or -1 when none is waiting.
int ReadUdpMessage(Inlet& in, uint8_t* buffer, std::array<uint8_t, 4>* from)
{
    while (in.udp != INVALID_SOCKET) {
        sockaddr_in source{};
        int sourceLength = sizeof source;
        const int got = recvfrom(in.udp, reinterpret_cast<char*>(buffer), static_cast<int>(kReadRoom), 0,
                                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (got >= 0) {
            std::memcpy(from->data(), &source.sin_addr, 4);
            return got;
        }
        const int error = WSAGetLastError();
        if (error == WSAEMSGSIZE)
            return static_cast<int>(kReadRoom) + 1;  // cut off: too long for either kind
        // A port-unreachable report from an earlier send is no message; anything else ends this read.
        if (error != WSAECONNRESET)
            return -1;
    }
    return -1;
}

// A close request ends the client as the server's shut-down code would. Without AllowShutdown
// that code only disconnects, yet the sender asked every client to close: then the window is
// closed as well. With AllowShutdown=Yes the shut-down path closes the window itself.
void ActOnCloseRequest(KovelonApp& app, Discovery& d)
{
    if (d.closeActedOn || !app.main)
        return;
    d.closeActedOn = true;
    // Any host of the LAN can send this datagram, and it asks for Kovelon to close, nothing more:
    // it never takes the server's shutdown path, which may switch the PC off (AllowShutdown=Yes).
    AppLog("Close request received: closing");
    PostMessageA(app.main, WM_CLOSE, 0, 0);
}

void LogBadLength(KovelonApp& app, Discovery& d, int length)
{
    if (!MailslotLogging(app, d))
        return;
    char detail[80];
    std::snprintf(detail, sizeof detail, "%d (read %d bytes, needed %d or %d)", 1, length,
                  static_cast<int>(wire::kAdvertisementSize), static_cast<int>(wire::kShortAdvertisementSize));
    AppLog("Readfile for mail returned %s, Error=%d", detail, 0);
}

bool DueForRead(Inlet& in, uint32_t now, uint32_t interval)
{
    if (in.everRead && now - in.lastRead < interval)
        return false;
    in.everRead = true;
    in.lastRead = now;
    return true;
}

uint32_t Interval(int a, int b)
{
    const long long sum = static_cast<long long>(a) + b;
    return sum <= 0 ? 0u : static_cast<uint32_t>(sum);
}

struct DrainContext {
    KovelonApp* app;
    Discovery* d;
    Inlet* in;
};

// The drain's decisions are portable (client/net/discovery.cpp); here are its reads and its acts.
bool DrainInlet(KovelonApp& app, Discovery& d, Inlet& in, bool advertsWanted, const AdvertisementQuery* query,
                AdvertisementFound* found)
{
    DrainContext context{&app, &d, &in};
    net::DiscoveryReader reader;
    reader.ctx = &context;
    reader.readMailslot = [](void* ctx, uint8_t* buffer, size_t) {
        auto* c = static_cast<DrainContext*>(ctx);
        return ReadMailslotMessage(*c->app, *c->d, *c->in, buffer);
    };
    reader.readUdp = [](void* ctx, uint8_t* buffer, size_t, std::array<uint8_t, 4>* from) {
        return ReadUdpMessage(*static_cast<DrainContext*>(ctx)->in, buffer, from);
    };
    net::DiscoveryEvents events;
    events.ctx = &context;
    events.closeRequest = [](void* ctx) {
        auto* c = static_cast<DrainContext*>(ctx);
        ActOnCloseRequest(*c->app, *c->d);
    };
    events.badLength = [](void* ctx, int length) {
        auto* c = static_cast<DrainContext*>(ctx);
        LogBadLength(*c->app, *c->d, length);
    };
    events.mismatch = [](void*, const char* why) { AppLog("Received bad mailslot %s", why); };
    return net::DrainDiscovery(reader, events, advertsWanted, query, found);
}

}  // namespace

int ReadAdvertisement(KovelonApp& app, const AdvertisementQuery& query, AdvertisementFound* found)
{
    if (app.settings.classInstance != 0 || !found)
        return 0;
    Discovery& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.closed)
        return 0;
    const auto& timing = app.settings.mailslotTiming;
    if (!DueForRead(d.advert, AppNow(), Interval(timing[0], timing[1])))
        return 0;
    OpenMailslot(app, d, d.advert);
    OpenUdp(d, d.advert, app.settings.advertisePort);
    AdvertisementFound taken;
    if (!DrainInlet(app, d, d.advert, true, &query, &taken))
        return 0;
    AppLog("Server = %s", wire::PrintableText(taken.serverName).c_str());
    *found = taken;
    return 1;
}

void ReadCloserMailslot(KovelonApp& app)
{
    Discovery& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.closed)
        return;
    const auto& timing = app.settings.mailslotTiming;
    if (!DueForRead(d.closer, AppNow(), Interval(timing[0] / 2, timing[1])))
        return;
    OpenMailslot(app, d, d.closer);
    OpenUdp(d, d.closer, app.settings.closerPort);
    AdvertisementFound unused;
    DrainInlet(app, d, d.closer, false, nullptr, &unused);
}

void CheckCloserMailslot(KovelonApp& app)
{
    ReadCloserMailslot(app);
}

void CloseDiscovery(KovelonApp&)
{
    Discovery& d = State();
    std::lock_guard<std::mutex> guard(d.lock);
    d.closed = true;
    for (Inlet* in : {&d.advert, &d.closer}) {
        if (in->mailslot != INVALID_HANDLE_VALUE)
            CloseHandle(in->mailslot);
        in->mailslot = INVALID_HANDLE_VALUE;
        if (in->udp != INVALID_SOCKET)
            closesocket(in->udp);
        in->udp = INVALID_SOCKET;
    }
    if (d.wsaStarted)
        WSACleanup();
    d.wsaStarted = false;
}

}  // namespace kovenet::client
