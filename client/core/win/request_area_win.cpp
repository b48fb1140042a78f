// Request areas of other processes: global atom names, file mappings and the real size of a mapped view.
#include <windows.h>

#include <cstdio>

#include "client/core/win/core_win.h"

namespace kovenet::client {

bool WinAtomName(uint32_t atom, char* name, size_t nameSize)
{
    // An atom is 16 bits; the message parameter that carried it may hold more.
    const ATOM a = static_cast<ATOM>(atom);
    if (nameSize == 0 || a == 0)
        return false;
    name[0] = '\0';
    const UINT n = GlobalGetAtomNameA(a, name, static_cast<int>(nameSize));
    if (n == 0)
        return false;
    name[n < nameSize ? n : nameSize - 1] = '\0';
    return true;
}

void* WinOpenMapping(const char* name)
{
    return OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
}

uint8_t* WinMapView(void* mapping, size_t* viewSize)
{
    *viewSize = 0;
    void* view = MapViewOfFile(static_cast<HANDLE>(mapping), FILE_MAP_WRITE, 0, 0, 0);
    if (!view)
        return nullptr;
    // The application sized the mapping; its records may claim anything. The region of pages that
    // begins at the view is exactly what was mapped (whole pages), so that is the bound we check.
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT) {
        UnmapViewOfFile(view);
        return nullptr;
    }
    *viewSize = info.RegionSize;
    return static_cast<uint8_t*>(view);
}

void WinUnmapView(uint8_t* view)
{
    if (view)
        UnmapViewOfFile(view);
}

void WinCloseMapping(void* mapping)
{
    if (mapping)
        CloseHandle(static_cast<HANDLE>(mapping));
}

void InstallWinRequestArea(EngineSeams& seams)
{
    seams.atomName = [](void*, uint32_t atom, char* name, size_t size) { return WinAtomName(atom, name, size); };
    seams.openMapping = [](void*, const char* name) { return WinOpenMapping(name); };
    seams.mapView = [](void*, void* mapping, size_t* size) { return WinMapView(mapping, size); };
    seams.unmapView = [](void*, uint8_t* view) { WinUnmapView(view); };
    seams.closeMapping = [](void*, void* mapping) { WinCloseMapping(mapping); };
}

}  // namespace kovenet::client
