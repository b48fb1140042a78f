// Remote file copy: what this PC is called, where received files go by default, program folders.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>

#include "wire/filecopy/filecopy_service.h"

namespace kovenet::wire {

static void AddName(FileCopyIdentity* identity, const char* name)
{
    if (name[0] != '\0' && std::find(identity->names.begin(), identity->names.end(), name) == identity->names.end())
        identity->names.emplace_back(name);
}

FileCopyIdentity FileCopyLocalIdentity()
{
    FileCopyIdentity identity;
    char name[256];
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size))
        AddName(&identity, name);
    const COMPUTER_NAME_FORMAT formats[] = {ComputerNameDnsHostname, ComputerNameDnsFullyQualified};
    for (COMPUTER_NAME_FORMAT format : formats) {
        size = sizeof name;
        if (GetComputerNameExA(format, name, &size))
            AddName(&identity, name);
    }

    // The adapters' own addresses: read locally, nothing is asked of the network.
    ULONG length = 16 * 1024;
    std::vector<uint8_t> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(length, 0);
        result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                                   GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &length);
    }
    if (result == NO_ERROR) {
        for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
            for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr* sa = u->Address.lpSockaddr;
                if (sa == nullptr || sa->sa_family != AF_INET)
                    continue;
                std::array<uint8_t, 4> address{};
                std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                identity.addresses.push_back(address);
            }
        }
    }
    return identity;
}

std::string FileCopyDefaultReceiveFolder()
{
    char documents[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)) ||
        documents[0] == '\0')
        return std::string();
    std::string folder(documents);
    if (folder.back() != '\\')
        folder += '\\';
    return folder + "Kovenet Received";
}

std::string FileCopyModuleFolder(void* module)
{
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(static_cast<HMODULE>(module), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    std::string folder(path, n);
    size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

}  // namespace kovenet::wire
