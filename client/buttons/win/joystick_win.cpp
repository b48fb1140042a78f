// Joysticks through the multimedia joystick calls; the EPIC card's buffer placed where its 32-bit
// address field can reach it.
#include "client/buttons/win/joystick_win.h"

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <cstring>

namespace kovenet::client::buttons {

static_assert(sizeof(JOYINFOEX) == sizeof(JoyInfo), "JoyInfo mirrors JOYINFOEX");

uint32_t WinJoyGetPosEx(void*, uint32_t id, JoyInfo* info)
{
    JOYINFOEX j;
    std::memcpy(&j, info, sizeof j);
    const MMRESULT r = joyGetPosEx(id, &j);
    std::memcpy(static_cast<void*>(info), &j, sizeof j);
    return r;
}

bool AllocEpicBuffer(JoySeams& seams, std::string* why)
{
    const SIZE_T size = kEpicWords * sizeof(uint32_t);
    void* p = nullptr;
#if UINTPTR_MAX > 0xFFFFFFFFu
    // A 64-bit process gets its heap above 4 GB: ask for pages at fixed low addresses instead,
    // walking up from 256 MB in 16 MB steps until one is free.
    for (uintptr_t at = 0x10000000u; at < 0xFF000000u && !p; at += 0x1000000u)
        p = VirtualAlloc(reinterpret_cast<void*>(at), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#endif
    const uintptr_t address = reinterpret_cast<uintptr_t>(p);
    if (!p || address > 0xFFFFFFFFu - size) {
        if (p)
            VirtualFree(p, 0, MEM_RELEASE);
        seams.epicBuffer = nullptr;
        seams.epicAddress = 0;
        if (why)
            *why = "EPIC support off: no request buffer below 4 GB";
        return false;
    }
    seams.epicBuffer = static_cast<uint32_t*>(p);
    seams.epicAddress = static_cast<uint32_t>(address);
    return true;
}

void FreeEpicBuffer(JoySeams& seams)
{
    if (seams.epicBuffer)
        VirtualFree(seams.epicBuffer, 0, MEM_RELEASE);
    seams.epicBuffer = nullptr;
    seams.epicAddress = 0;
}

}  // namespace kovenet::client::buttons
