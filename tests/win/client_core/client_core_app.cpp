// Test helper: an application that asks for offsets the way simulator applications do.
//
//   client_core_app good|liar <done-event-name>
//
// Creates a mapping named "KovenetTestApp:<pid in hex>:1", writes request records into it, adds a
// global atom of that name and prints the atom on stdout. It then waits for the event and checks
// what the client wrote back: exit code 0 when the answer is right, 3 when it is not, 4 on a
// timeout, 2 on a setup failure.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "wire/le.h"

namespace {

using kovenet::wire::LoadU32;
using kovenet::wire::StoreU32;

constexpr DWORD kMappingSize = 5000;  // not a whole number of pages

size_t Put(uint8_t* p, size_t at, uint32_t v)
{
    StoreU32(p + at, v);
    return at + 4;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const bool liar = std::strcmp(argv[1], "liar") == 0;
    char name[64];
    std::snprintf(name, sizeof name, "KovenetTestApp:%lX:1", static_cast<unsigned long>(GetCurrentProcessId()));
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, name);
    if (!mapping)
        return 2;
    auto* view = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (!view)
        return 2;
    std::memset(view, 0, kMappingSize);
    size_t at = 0;
    // Read 0x0238, 4 bytes, data pre-filled with 0xEE.
    at = Put(view, at, 1);
    at = Put(view, at, 0x0238);
    at = Put(view, at, 4);
    at = Put(view, at, 0);
    std::memset(view + at, 0xEE, 4);
    const size_t readData = at;
    at += 4;
    if (liar) {
        // The last record claims far more data than the mapping holds.
        at = Put(view, at, 1);
        at = Put(view, at, 0x0300);
        at = Put(view, at, 0x00FFFFF0);
        at = Put(view, at, 0);
        // A second liar at the very end of the mapped pages is never reached: the walk stops above.
    } else {
        // Write 0x5000 <- 11 22.
        at = Put(view, at, 2);
        at = Put(view, at, 0x5000);
        at = Put(view, at, 2);
        view[at++] = 0x11;
        view[at++] = 0x22;
        at = Put(view, at, 0);
    }
    const ATOM atom = GlobalAddAtomA(name);
    if (atom == 0)
        return 2;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, argv[2]);
    std::printf("%u\n", static_cast<unsigned>(atom));
    std::fflush(stdout);
    const DWORD waited = WaitForSingleObject(done, 20000);
    int code = 0;
    if (waited != WAIT_OBJECT_0)
        code = 4;
    else if (LoadU32(view + readData) != 0x04030201u)
        code = 3;
    GlobalDeleteAtom(atom);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(done);
    return code;
}
