// The log's platform side: files opened for others to read, the local time, system error texts and counts.
#include <windows.h>

#include <cstdio>

#include "client/core/win/core_win.h"
#include "client/core/win/kovelon_app.h"

namespace kovenet::client {

namespace {

// Opens the log file for writing while letting other processes read and write it at the same time.
// With append the existing file is kept and the pointer moves to its end; without it the file is
// created or truncated. On failure the system error goes to *error and null is returned, and on
// success the raw handle is the caller's opaque file pointer.
void* Open(void*, const char* path, bool append, uint32_t* error)
{
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    if (append)
        SetFilePointer(h, 0, nullptr, FILE_END);
    return h;
}

// Succeeds only when WriteFile succeeds and the whole length was written, so a short write counts
// as a failure.
bool Write(void*, void* file, const char* bytes, size_t length)
{
    DWORD written = 0;
    return WriteFile(static_cast<HANDLE>(file), bytes, static_cast<DWORD>(length), &written, nullptr) &&
           written == length;
}

void LocalNow(void*, LocalTime* t)
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    *t = LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

// The buffer is emptied first so it holds a defined string even before the fallback text is
// written.
void ErrorText(void*, uint32_t error, char* text, size_t size)
{
    text[0] = '\0';
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                       static_cast<DWORD>(size), nullptr) == 0)
        std::snprintf(text, size, "(no text for error %u)", error);
}

// Gathers the figures the log prints: the main window procedure's nesting depth, the network
// window's nesting depth (0 without a network side), the connection state and the process's open
// handle count.
void Counts(void*, int* mainNest, int* lanNest, int* connection, int* handles)
{
    KovelonApp& app = App();
    *mainNest = app.mainNest.load();
    *lanNest = NetLanNest(app);
    *connection = app.connection.load();
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    *handles = static_cast<int>(count);
}

}  // namespace

// Builds the log's table of platform functions from Win32 calls; every entry ignores its first,
// context argument.
LogPlatform WinLogPlatform()
{
    LogPlatform p;
    p.open = Open;
    p.write = Write;
    p.flush = [](void*, void* file) { FlushFileBuffers(static_cast<HANDLE>(file)); };
    p.close = [](void*, void* file) { CloseHandle(static_cast<HANDLE>(file)); };
    p.remove = [](void*, const char* path) { DeleteFileA(path); };
    p.rename = [](void*, const char* from, const char* to) { MoveFileA(from, to); };
    p.debugOutput = [](void*, const char* text) { OutputDebugStringA(text); };
    p.sleepMs = [](void*, uint32_t ms) { Sleep(ms); };
    p.nowMs = [](void*) { return NowMs(false); };
    p.localTime = LocalNow;
    p.errorText = ErrorText;
    p.counts = Counts;
    p.lastError = [](void*) { return static_cast<uint32_t>(GetLastError()); };
    return p;
}

}  // namespace kovenet::client
