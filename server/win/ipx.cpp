// Kovehub's IPX node: read from the bound SPX socket, checked, and mended from the network
// adapter's address or from the IPXROUTE listing when the stack reports one that cannot be right.
#include <iphlpapi.h>
#include <wsipx.h>

#include <string>
#include <vector>

#include "server/ipx_node.h"
#include "server/log_format.h"
#include "server/win/hub.h"

namespace kovenet::hub {

using server::Format;

namespace {

// The first call, with no buffer, only learns the size needed. The first adapter with a 6-byte
// address is taken; false when there is none or either call fails.
bool AdapterAddress(uint8_t mac[6])
{
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return false;
    // The adapter list lives in this buffer, so info and its Next pointers are valid only until
    // the function returns.
    std::vector<uint8_t> buffer(size);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    if (GetAdaptersInfo(info, &size) != NO_ERROR) return false;
    for (; info; info = info->Next) {
        if (info->AddressLength != 6) continue;
        for (int i = 0; i < 6; ++i) mac[i] = info->Address[i];
        return true;
    }
    return false;
}

// The module's path with its extension replaced, for example C:\Sim\Kovehub.dll gives
// C:\Sim\Kovehub.ipx. The dot must follow the last slash, so C:\a.b\Hub gives C:\a.b\Hub.ipx.
std::string ListingPath(Hub& h)
{
    char module[MAX_PATH] = {};
    GetModuleFileNameA(h.instance, module, MAX_PATH);
    std::string path = module;
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of("\\/");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
    return path + ".ipx";
}

// Runs IPXROUTE with its output in the listing file and takes the first plausible node from it.
// The program is started from the system folder by its full name, with its output handed over
// directly, rather than through a batch file, so that nothing in a folder name is ever read
// as a command.
void MendFromIpxRoute(Hub& h, server::IpxNode& node)
{
    LogAt(h, 1, "*** WARNING! *** This ServerNode is probably incorrect! Running IPXROUTE to get list ...");
    const std::string listing = ListingPath(h);
    // Inheritable, so that the child process can write its output through this handle.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileA(listing.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        LogAt(h, 1, Format("... couldn't make BAT file to run IPXROUTE (Error=%d]", static_cast<int>(GetLastError())));
        return;
    }
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, MAX_PATH);
    const std::string program = std::string(system) + "\\ipxroute.exe";
    // CreateProcessA may modify the command line, so it must be a writable array, not a literal.
    char command[] = "ipxroute.exe config";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    const bool started = CreateProcessA(program.c_str(), command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &si, &pi) != 0;
    // Only the parent's copy is closed; the child writes through its own inherited handle.
    CloseHandle(out);
    if (!started) {
        LogAt(h, 1, " ... couldn't run IPXROUTE!");
        DeleteFileA(listing.c_str());
        return;
    }
    // Waits at most 2 seconds, then reads whatever has been written by then.
    WaitForSingleObject(pi.hProcess, 2000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    // The wide sharing lets the file be opened even if IPXROUTE still has it open after the wait
    // ran out.
    HANDLE in = CreateFileA(listing.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        LogAt(h, 1, Format("... couldn't get resulting Kovehub.ipx file (Error=%d]", static_cast<int>(GetLastError())));
        DeleteFileA(listing.c_str());
        return;
    }
    // One ReadFile of at most kIpxRouteReadLimit bytes; the text is then cut to what was read.
    std::string text(server::kIpxRouteReadLimit, '\0');
    DWORD got = 0;
    const bool read = ReadFile(in, &text[0], static_cast<DWORD>(text.size()), &got, nullptr) != 0;
    CloseHandle(in);
    DeleteFileA(listing.c_str());
    if (!read) {
        LogAt(h, 1, " ... couldn't read the resulting Kovehub.ipx file");
        return;
    }
    text.resize(got);
    const std::vector<server::IpxRouteEntry> entries = server::ParseIpxRoute(text);
    // When nothing usable is listed, node keeps the value it came in with.
    if (entries.empty()) return;
    LogAt(h, 1, "... The correct value is probably one of these:");
    for (const server::IpxRouteEntry& e : entries)
        LogAt(h, 1, Format("ServerNode=%s  (\"%s\")", server::FormatIpxNode(e.node).c_str(), e.name.c_str()));
    // All candidates are logged for the user, but only the first one is taken.
    node = entries.front().node;
}

}  // namespace

// Sources are tried in order: the stack's own node, then the first adapter's MAC with a zero
// network number, then IPXROUTE. The result is stored even if it still looks wrong.
void CheckIpxNode(Hub& h, SOCKET s)
{
    SOCKADDR_IPX address{};
    int length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        ReportError(h, Format("Server getsockname() failed%s [Error=%d]", "", err), err, true);
        return;
    }
    server::IpxNode node = server::IpxNodeFromBytes(reinterpret_cast<const uint8_t*>(address.sa_netnum),
                                                    reinterpret_cast<const uint8_t*>(address.sa_nodenum));
    LogAt(h, 1, "ServerNode=" + server::FormatIpxNode(node));
    if (server::IpxNodeLooksWrong(node)) {
        uint8_t mac[6];
        if (AdapterAddress(mac)) {
            const uint8_t noNetwork[4] = {};
            node = server::IpxNodeFromBytes(noNetwork, mac);
        }
    }
    // Reached when no adapter address was found, or when the node built from it still looks wrong.
    if (server::IpxNodeLooksWrong(node)) MendFromIpxRoute(h, node);
    h.serverNode = node;
}

}  // namespace kovenet::hub
