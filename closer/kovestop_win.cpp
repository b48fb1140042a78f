// Kovestop (keeps the prompt, the close request's two ways out, and the optional Kovestop.ini beside the program).
#include <winsock2.h>
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "wire/advert.h"
#include "wire/advert_win.h"
#include "wire/text_format.h"

namespace {

constexpr const char kTitle[] = "Kovelon Closer";
constexpr const char kPrompt[] = "Press Okay when ready to close\r\nall connected clients ...";
constexpr const char kBroadcastMailslot[] = "\\\\*\\MAILSLOT\\MS_Kovequit";
constexpr int kWrites = 20;
constexpr DWORD kWriteGapMs = 333;

enum class Answer { Ask, Ok, Cancel };

// KOVESTOP_UNATTENDED=1 answers OK without a box, =cancel answers Cancel; texts go to stdout.
struct Run {
    Answer unattended = Answer::Ask;
};

Run ReadRun()
{
    Run r;
    char value[16] = {};
    const DWORD n = GetEnvironmentVariableA("KOVESTOP_UNATTENDED", value, sizeof value);
    if (n > 0 && n < sizeof value)
        r.unattended = _stricmp(value, "cancel") == 0 ? Answer::Cancel : std::strcmp(value, "1") == 0 ? Answer::Ok
                                                                                                     : Answer::Ask;
    return r;
}

void Say(const std::string& text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return;
    const std::string line = std::string(kTitle) + ": " + text + "\r\n";
    DWORD written = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

int Box(const Run& r, const char* text, UINT type)
{
    if (r.unattended == Answer::Ask)
        return MessageBoxA(nullptr, text, kTitle, type);
    std::string flat;
    for (const char* c = text; *c; ++c) {
        if (*c == '\r' && c[1] == '\n')
            continue;
        flat += (*c == '\r' || *c == '\n') ? ' ' : *c;
    }
    const bool ok = r.unattended == Answer::Ok || (type & MB_TYPEMASK) == MB_OK;
    Say(flat + (ok ? " [OK]" : " [Cancel]"));
    return ok ? IDOK : IDCANCEL;
}

// The UDP stand-in's destination: Kovestop.ini beside the program, [Config] CloseAddress and
// CloserPort. No file (or no key) means the local network's broadcast address and port 8004.
struct Destination {
    std::string addressText = "255.255.255.255";
    int port = kovenet::wire::kCloserUdpPort;
};

Destination ReadDestination()
{
    Destination d;
    char exe[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return d;
    std::string ini = exe;
    const size_t dot = ini.find_last_of('.');
    const size_t slash = ini.find_last_of("\\/");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        ini.resize(dot);
    ini += ".ini";
    char value[64] = {};
    GetPrivateProfileStringA("Config", "CloseAddress", "", value, sizeof value, ini.c_str());
    std::string address = value;
    while (!address.empty() && (address.back() == ' ' || address.back() == '\t'))
        address.pop_back();
    while (!address.empty() && (address.front() == ' ' || address.front() == '\t'))
        address.erase(0, 1);
    if (!address.empty())
        d.addressText = address;
    const UINT port = GetPrivateProfileIntA("Config", "CloserPort", kovenet::wire::kCloserUdpPort, ini.c_str());
    d.port = port > 0 && port <= 0xFFFF ? static_cast<int>(port) : -1;
    return d;
}


struct UdpOut {
    SOCKET s = INVALID_SOCKET;
    sockaddr_in to{};
    bool wsa = false;
    ~UdpOut()
    {
        if (s != INVALID_SOCKET)
            closesocket(s);
        if (wsa)
            WSACleanup();
    }
};

// Empty when the datagram can be sent; else why not.
std::string OpenUdp(const Destination& d, UdpOut& u)
{
    if (d.port < 0)
        return "CloserPort must be 1 to 65535";
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0)
        return "WSAStartup failed";
    u.wsa = true;
    switch (kovenet::wire::OpenDatagramTo(d.addressText, static_cast<uint16_t>(d.port), &u.s, &u.to)) {
    case kovenet::wire::DatagramOpen::Ok:
        return {};
    case kovenet::wire::DatagramOpen::BadAddress:
        return kovenet::wire::Format("CloseAddress \"%s\" is not a dotted IP address", d.addressText.c_str());
    case kovenet::wire::DatagramOpen::NotAllowed:
        return kovenet::wire::Format("Not sent to %s: KOVENET_LOOPBACK_ONLY=1 allows only loopback addresses",
                                     d.addressText.c_str());
    case kovenet::wire::DatagramOpen::NoSocket:
        break;
    }
    return kovenet::wire::Format("socket() failed, Error=%d", WSAGetLastError());
}

// Writes the close request 20 times a third of a second apart, so that clients reading their
// mailslot at their own pace see it. Broadcasts are never acknowledged: with no client running
// this still succeeds. Empty on success, else the text for the user.
std::string SendCloseRequest(uint8_t parameter, const Destination& destination, const Run& run)
{
    const DWORD v = GetVersion();
    const int major = LOBYTE(LOWORD(v)), minor = HIBYTE(LOWORD(v));
    if (major <= 4)
        return kovenet::wire::Format("No mailslots (Windows version = %d.%d", major, minor);

    // The broadcast mailslot and the UDP datagram are two independent ways out: either one
    // reaching the clients is what the user asked for, so a failure of one alone is not fatal.
    // A broadcast mailslot reaches the whole LAN: never where only loopback is allowed.
    const bool loopbackOnly = kovenet::wire::OnlyLoopbackHere();
    HANDLE slot = loopbackOnly ? INVALID_HANDLE_VALUE
                               : CreateFileA(kBroadcastMailslot, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string mailslotError;
    if (loopbackOnly)
        mailslotError = "Broadcast mailslot not used: KOVENET_LOOPBACK_ONLY=1 allows only loopback addresses";
    else if (slot == INVALID_HANDLE_VALUE)
        mailslotError = kovenet::wire::Format("CreateMailslot(\"%s\") failed, Error=%d", kBroadcastMailslot,
                               static_cast<int>(GetLastError()));
    UdpOut udp;
    const std::string udpError = OpenUdp(destination, udp);
    if (slot == INVALID_HANDLE_VALUE && !udpError.empty())
        return mailslotError + "\r\n" + udpError;
    if (run.unattended != Answer::Ask) {
        if (!mailslotError.empty())
            Say(mailslotError);
        if (!udpError.empty())
            Say(udpError);
    }

    const auto message = kovenet::wire::BuildCloseRequest(parameter);
    std::string failure;
    for (int i = 0; i < kWrites && failure.empty(); ++i) {
        if (slot != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            if (!WriteFile(slot, message.data(), static_cast<DWORD>(message.size()), &written, nullptr) ||
                written != message.size())
                failure = kovenet::wire::Format("WriteFile for mail failed (written %d bytes, should be %d), Error=%d",
                                 static_cast<int>(written), static_cast<int>(message.size()),
                                 static_cast<int>(GetLastError()));
        }
        if (failure.empty() && udp.s != INVALID_SOCKET) {
            const int sent = sendto(udp.s, reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()),
                                    0, reinterpret_cast<const sockaddr*>(&udp.to), sizeof udp.to);
            if (sent != static_cast<int>(message.size()))
                failure = kovenet::wire::Format("sendto %s port %d failed (sent %d bytes, should be %d), Error=%d",
                                 destination.addressText.c_str(), destination.port, sent,
                                 static_cast<int>(message.size()), WSAGetLastError());
        }
        if (failure.empty())
            Sleep(kWriteGapMs);
    }
    if (slot != INVALID_HANDLE_VALUE)
        CloseHandle(slot);
    if (failure.empty() && run.unattended != Answer::Ask)
        Say(kovenet::wire::Format("Close request sent %d times", kWrites));
    return failure;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    const Run run = ReadRun();
    if (Box(run, kPrompt, MB_OKCANCEL | MB_ICONINFORMATION) != IDOK)
        return 0;
    const std::string error = SendCloseRequest(0, ReadDestination(), run);
    if (error.empty())
        return 0;
    Box(run, error.c_str(), MB_OK | MB_ICONINFORMATION);
    return 1;
}
