// The service advertisement (keeps the advertising thread, what it announces, and the log lines it leaves for the simulator's thread).
#include <winsock2.h>
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "server/log_format.h"
#include "server/win/hub.h"
#include "wire/advert.h"
#include "wire/advert_win.h"
#include "wire/ipx_address.h"
#include "wire/le.h"

namespace kovenet::hub {

namespace {

// The "*" in place of a computer name makes a write go to every computer in the primary domain
// that has a mailslot of this name open.
constexpr const char kBroadcastMailslot[] = "\\\\*\\MAILSLOT\\MS_Kovehub";
// StopAdvertisement waits this long (10 seconds) for the thread to end after setting the stop
// event, then closes the handle whether or not the thread has ended.
constexpr DWORD kStopWaitMs = 10000;

// What the thread announces; the simulator's thread refreshes it under the lock.
struct Announcement {
    // The finished advertisement, sent unchanged by mailslot and UDP; its fixed size is also the
    // byte count each send must reach to count as complete.
    std::array<uint8_t, wire::kAdvertisementSize> bytes{};
    // Copied from the logMailslot setting by Announce; when set, each mailslot send leaves a line
    // saying whether it went out.
    bool logMailslot = false;
};

// Shared by the simulator's thread and the advertising thread. The lock guards now and lines; the
// other fields are written by StartAdvertisement before CreateThread and only read by the thread
// after that.
struct Advertiser {
    std::mutex lock;
    HANDLE thread = nullptr;
    // Manual-reset, so once set it stays signalled and both waits in the thread's loop see it.
    HANDLE stop = nullptr;
    // Becomes true only once the thread exists; StopAdvertisement clears it, so a later
    // StartAdvertisement can start a new thread.
    bool started = false;
    DWORD intervalMs = 1000;
    std::string udpAddressText;
    uint16_t udpPort = wire::kAdvertUdpPort;
    Announcement now;
    // The log is the simulator thread's: the advertising thread leaves its lines here.
    std::vector<std::string> lines;
};

// A function-local static: one Advertiser for the whole module, built on first use.
Advertiser& State()
{
    static Advertiser a;
    return a;
}

void Leave(Advertiser& a, const std::string& line)
{
    std::lock_guard<std::mutex> guard(a.lock);
    // At most 256 lines wait. Further lines are dropped until FlushLines empties the vector, so a
    // thread logging with no flush cannot grow it without bound.
    if (a.lines.size() < 256)
        a.lines.push_back(line);
}

// Everything one send needs that does not change between sends.
struct Sender {
    bool mailslotsAbsent = false;
    bool mailslotFailed = false;  // the failure is logged once; mailslot lines then stop
    SOCKET udp = INVALID_SOCKET;
    sockaddr_in to{};
    // True only when OpenDatagramTo answered Ok; otherwise SendByUdp sends nothing for the rest of
    // this thread's run.
    bool udpReady = false;
    // Keeps a run of failing sends to one line; a later full send clears it, so the next failure
    // is logged again.
    bool udpFailureLogged = false;
};

// Runs once per thread start. Each failure outcome leaves one line and leaves udpReady false.
void PrepareUdp(Advertiser& a, Sender& s)
{
    switch (wire::OpenDatagramTo(a.udpAddressText, a.udpPort, &s.udp, &s.to)) {
    case wire::DatagramOpen::Ok:
        s.udpReady = true;
        break;
    case wire::DatagramOpen::BadAddress:
        Leave(a, "AdvertiseAddress \"" + a.udpAddressText + "\" is not a dotted IP address: no UDP advertisement");
        break;
    case wire::DatagramOpen::NotAllowed:
        Leave(a, "Advertisement not sent to " + a.udpAddressText +
                     ": KOVENET_LOOPBACK_ONLY=1 allows only loopback addresses");
        break;
    case wire::DatagramOpen::NoSocket:
        Leave(a, server::Format("UDP advertisement socket() failed, Error=%d", WSAGetLastError()));
        break;
    }
}

// The mailslot is opened for each send and closed after it, so nothing stays open between sends.
void SendByMailslot(Advertiser& a, Sender& s, const Announcement& what)
{
    // A broadcast mailslot reaches the whole LAN: never where only loopback is allowed.
    if (s.mailslotsAbsent || wire::OnlyLoopbackHere())
        return;
    HANDLE slot = CreateFileA(kBroadcastMailslot, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (slot == INVALID_HANDLE_VALUE) {
        // Only the first open failure is logged. mailslotFailed then also silences the per-send
        // lines below, but each later send still tries to open the mailslot.
        if (!s.mailslotFailed)
            Leave(a, server::Format("CreateMailslot(\"%s\") failed, Error=%d", kBroadcastMailslot,
                                    static_cast<int>(GetLastError())));
        s.mailslotFailed = true;
        return;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(slot, what.bytes.data(), static_cast<DWORD>(what.bytes.size()), &written, nullptr);
    // Taken at once, before any other call can overwrite the thread's last error.
    const DWORD error = ok ? 0 : GetLastError();
    if (what.logMailslot && !s.mailslotFailed) {
        // A short write counts as a failure even when WriteFile returned TRUE.
        if (ok && written == what.bytes.size()) {
            Leave(a, server::Format("Mailslot message sent okay ...%s", kBroadcastMailslot));
        } else {
            const std::string detail = server::Format("(written %d bytes, should be %d)", static_cast<int>(written),
                                                      static_cast<int>(what.bytes.size()));
            Leave(a, server::Format("WriteFile for mail failed %s, Error=%d", detail.c_str(), static_cast<int>(error)));
        }
    }
    CloseHandle(slot);
}

void SendByUdp(Advertiser& a, Sender& s, const Announcement& what)
{
    if (!s.udpReady)
        return;
    const int sent = sendto(s.udp, reinterpret_cast<const char*>(what.bytes.data()), static_cast<int>(what.bytes.size()),
                            0, reinterpret_cast<const sockaddr*>(&s.to), sizeof s.to);
    if (sent != static_cast<int>(what.bytes.size())) {
        if (!s.udpFailureLogged)
            Leave(a, server::Format("UDP advertisement to %s port %d failed, Error=%d", a.udpAddressText.c_str(),
                                    static_cast<int>(a.udpPort), WSAGetLastError()));
        s.udpFailureLogged = true;
    } else {
        s.udpFailureLogged = false;
    }
}

DWORD WINAPI AdvertiseThread(void* param)
{
    Advertiser& a = *static_cast<Advertiser*>(param);
    Sender s;
    // The low byte of the low word is the major version and the high byte the minor one. Any major
    // version of 4 or less turns mailslots off for this run.
    const DWORD v = GetVersion();
    const int major = LOBYTE(LOWORD(v)), minor = HIBYTE(LOWORD(v));
    if (major <= 4) {
        s.mailslotsAbsent = true;
        const std::string version = server::Format("%d.%d", major, minor);
        Leave(a, server::Format("No mailslots (Windows version = %s)", version.c_str()));
    }
    WSADATA wsa;
    // Winsock 1.1 is asked for. If startup fails, no UDP socket is made and WSACleanup is skipped
    // at the end.
    const bool wsa11 = WSAStartup(MAKEWORD(1, 1), &wsa) == 0;
    if (wsa11)
        PrepareUdp(a, s);
    // The interval is split into two waits around each send. For example, 5000 ms gives 2500 and
    // 2500, and 1001 gives 500 and 501. Under 100 ms both waits are 500, so there is one send a
    // second. The first send comes half an interval after the start.
    const DWORD half = a.intervalMs < 100 ? 500 : a.intervalMs / 2;
    const DWORD rest = a.intervalMs < 100 ? 500 : a.intervalMs - half;
    // Any result other than a timeout, whether the stop event or a failed wait, ends the loop.
    while (WaitForSingleObject(a.stop, half) == WAIT_TIMEOUT) {
        Announcement what;
        {
            std::lock_guard<std::mutex> guard(a.lock);
            // Copied under the lock so the sends run without holding it while the simulator's
            // thread replaces now.
            what = a.now;
        }
        SendByMailslot(a, s, what);
        SendByUdp(a, s, what);
        // Stop is checked again after the sends, so it is seen within one half of the interval.
        if (WaitForSingleObject(a.stop, rest) != WAIT_TIMEOUT)
            break;
    }
    if (s.udp != INVALID_SOCKET)
        closesocket(s.udp);
    if (wsa11)
        WSACleanup();
    return 0;
}

// The server's name, node and preferred protocol as the advertisement carries them.
Announcement Announce(const Hub& h)
{
    wire::Advertisement advert;
    advert.name = h.computerName;
    advert.address = wire::IpxBytesFromWords(h.serverNode.words);
    // The preferred protocol's enumerator value goes into the advertisement as a 16-bit number.
    advert.protocol = static_cast<uint16_t>(h.core.config.protocolPreferred);
    Announcement what;
    what.bytes = wire::BuildAdvertisement(advert);
    what.logMailslot = h.core.config.logMailslot;
    return what;
}

void FlushLines(Hub& h, Advertiser& a)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(a.lock);
        // Swapping empties the shared vector under the lock, and the lines are logged outside it,
        // so the advertising thread never waits on log writes.
        lines.swap(a.lines);
    }
    for (const std::string& line : lines)
        LogAt(h, 1, line);
}

const char* ProtocolWord(server::Protocol p)
{
    switch (p) {
    case server::Protocol::Tcp:
        return "TCP";
    case server::Protocol::Spx:
        return "SPX";
    case server::Protocol::Udp:
        return "UDP";
    case server::Protocol::None:
        break;
    }
    // None, or any value not listed, gives nullptr, and then no "Preferred protocol" line is
    // written.
    return nullptr;
}

}  // namespace

// Called on the simulator's thread from the two-second timer: starts the thread once the
// service runs, and keeps what it announces and what it logged current.
void StartAdvertisement(Hub& h)
{
    Advertiser& a = State();
    // Flushed on every call, running or not, so the thread's lines reach the log by the next timer
    // tick.
    FlushLines(h, a);
    // Once running, each call rebuilds the announcement from the hub, so a changed name, node or
    // protocol goes out with the next send.
    if (a.started) {
        const Announcement what = Announce(h);
        std::lock_guard<std::mutex> guard(a.lock);
        a.now = what;
        return;
    }
    const server::ServerConfig& c = h.core.config;
    // Starts only while the service runs (state 1), with a positive advertiseSeconds, and not
    // while closing; otherwise the next timer call tries again.
    if (h.serviceState != 1 || c.advertiseSeconds <= 0 || h.closing)
        return;
    // Seconds become milliseconds, for example 5 gives 5000.
    a.intervalMs = static_cast<DWORD>(c.advertiseSeconds) * 1000;
    a.udpAddressText = c.advertiseAddress;
    a.udpPort = static_cast<uint16_t>(c.advertisePort);
    // Filled before the thread exists, so its first send has content and no lock is needed yet.
    a.now = Announce(h);
    a.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!a.stop)
        return;
    a.thread = CreateThread(nullptr, 0, AdvertiseThread, &a, 0, nullptr);
    // On failure the event is closed and started stays false, so the next timer call tries again.
    if (!a.thread) {
        CloseHandle(a.stop);
        a.stop = nullptr;
        return;
    }
    a.started = true;
    LogAt(h, 1, server::Format("Broadcasting service every %d mSecs", static_cast<int>(a.intervalMs)));
    if (const char* word = ProtocolWord(c.protocolPreferred))
        LogAt(h, 1, server::Format("Preferred protocol = %s", word));
}

// Safe to call twice, and when the thread never started.
void StopAdvertisement(Hub& h)
{
    Advertiser& a = State();
    if (a.thread) {
        // Setting the event ends whichever of the thread's two waits is running.
        SetEvent(a.stop);
        WaitForSingleObject(a.thread, kStopWaitMs);
        CloseHandle(a.thread);
        a.thread = nullptr;
    }
    if (a.stop)
        CloseHandle(a.stop);
    a.stop = nullptr;
    a.started = false;
    // Writes out the lines the thread left while it was stopping.
    FlushLines(h, a);
}

}  // namespace kovenet::hub
