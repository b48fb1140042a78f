// Letting other processes' messages through to our windows where the system filters them by
// integrity level. The calls are looked up at run time: older systems (and Wine) may lack them.
#pragma once

#include <windows.h>

namespace kovenet::client {

struct MessageFilterCalls {
    // Per window (preferred); null where the system lacks it.
    BOOL(WINAPI* perWindow)(HWND, UINT, DWORD, void*) = nullptr;
    // For the whole process; null where the system lacks it.
    BOOL(WINAPI* perProcess)(UINT, DWORD) = nullptr;
};

constexpr DWORD kMessageFilterAllow = 1;  // MSGFLT_ALLOW / MSGFLT_ADD

inline MessageFilterCalls FindMessageFilterCalls()
{
    MessageFilterCalls calls;
    HMODULE user = GetModuleHandleA("user32.dll");
    if (!user)
        return calls;
    calls.perWindow = reinterpret_cast<decltype(calls.perWindow)>(
        reinterpret_cast<void*>(GetProcAddress(user, "ChangeWindowMessageFilterEx")));
    calls.perProcess = reinterpret_cast<decltype(calls.perProcess)>(
        reinterpret_cast<void*>(GetProcAddress(user, "ChangeWindowMessageFilter")));
    return calls;
}

}  // namespace kovenet::client
