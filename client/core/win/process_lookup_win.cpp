// Process lookup for application tracking, through a Toolhelp snapshot of the running processes.
#include <windows.h>
#include <tlhelp32.h>

#include <cstring>

#include "client/core/win/core_win.h"

namespace kovenet::client {

namespace {

// Program file name without folder and extension.
void BaseName(const char* path, char* out, size_t outSize)
{
    // start moves past every backslash, slash or drive colon, so it ends on the first character of
    // the last path element: "C:\Games\Sim.exe" leaves start at "Sim.exe".
    const char* start = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':')
            start = p + 1;
    size_t len = std::strlen(start);
    // strrchr takes the last dot, so "a.b.exe" gives "a.b"; a name without a dot keeps its full
    // length.
    if (const char* dot = std::strrchr(start, '.'))
        len = static_cast<size_t>(dot - start);
    // Clips to outSize - 1 so the terminator fits; outSize must be at least 1, which
    // WinFindProcess checks before calling.
    if (len >= outSize)
        len = outSize - 1;
    std::memcpy(out, start, len);
    out[len] = '\0';
}

}  // namespace

bool WinFindProcess(uint32_t id, bool low16, char* exeName, size_t exeNameSize)
{
    if (exeNameSize == 0)
        return false;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32First(snap, &entry); more; more = Process32Next(snap, &entry)) {
        const uint32_t pid = entry.th32ProcessID;
        // With low16 only the low 16 bits of each process id are compared, so the first listed
        // process whose id ends in them wins: id 0x1234 matches 0x51234.
        if (low16 ? (pid & 0xFFFF) == id : pid == id) {
            // Forces a terminator into the fixed name buffer before BaseName scans it.
            entry.szExeFile[sizeof entry.szExeFile - 1] = '\0';
            BaseName(entry.szExeFile, exeName, exeNameSize);
            found = true;
            break;
        }
    }
    // The snapshot is closed whether or not a match was found.
    CloseHandle(snap);
    return found;
}

ProcessLookup WinProcessLookup()
{
    ProcessLookup lookup;
    // A lambda without captures converts to the plain function pointer ProcessLookup holds; the
    // context argument is not used.
    lookup.find = [](void*, uint32_t id, bool low16, char* exe, size_t size) {
        return WinFindProcess(id, low16, exe, size);
    };
    return lookup;
}

}  // namespace kovenet::client
