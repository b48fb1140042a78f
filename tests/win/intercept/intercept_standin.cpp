// kvintercept: a stand-in for a device-intercept library. It hooks nothing; it accepts every
// device except vendor 0xDEAD, writes each call into the file KVINTERCEPT_LOG names, and plays
// the intercepted program's device traffic for a test: each message the test writes to the pipe
// KVINTERCEPT_PIPE names ([handle][result word][data], 32-bit little-endian numbers) is handed to
// the callback from the library's own thread, in a buffer that lives only for that call, and
// the reply is [taken][result word][data] as the call left them. StandInDeliver does the same
// for a test that loads the library itself.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using Callback = int(WINAPI*)(int32_t* result, int handle, uint8_t* data, int length);

constexpr DWORD kMaxMessage = 4096;
constexpr DWORD kHeader = 8;

Callback callback = nullptr;
LONG pipeStarted = 0;

void Note(const char* line)
{
    char path[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("KVINTERCEPT_LOG", path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return;
    if (FILE* f = std::fopen(path, "ab")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

// One piece of data through the callback, from a copy that ends with this call.
int Deliver(int handle, int32_t* result, uint8_t* data, int length)
{
    if (!callback || length < 0 || length > static_cast<int>(kMaxMessage))
        return 0;
    uint8_t piece[kMaxMessage];
    std::memcpy(piece, data, static_cast<size_t>(length));
    int32_t word = *result;
    const int took = callback(&word, handle, piece, length);
    std::memcpy(data, piece, static_cast<size_t>(length));
    *result = word;
    return took;
}

DWORD WINAPI PipeThread(void*)
{
    char name[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("KVINTERCEPT_PIPE", name, sizeof name);
    if (n == 0 || n >= sizeof name)
        return 0;
    for (;;) {
        HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       1, kMaxMessage, kMaxMessage, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            return 0;
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            uint8_t message[kMaxMessage];
            DWORD got = 0;
            while (ReadFile(pipe, message, sizeof message, &got, nullptr) && got >= kHeader) {
                int32_t handle = 0;
                int32_t result = 0;
                std::memcpy(&handle, message, 4);
                std::memcpy(&result, message + 4, 4);
                const int took = Deliver(handle, &result, message + kHeader, static_cast<int>(got - kHeader));
                const int32_t taken = took;
                std::memcpy(message, &taken, 4);
                std::memcpy(message + 4, &result, 4);
                DWORD wrote = 0;
                if (!WriteFile(pipe, message, got, &wrote, nullptr))
                    break;
            }
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
    }
}

}  // namespace

extern "C" __declspec(dllexport) int WINAPI HookTheProgram(DWORD thread)
{
    char line[40];
    std::snprintf(line, sizeof line, "hook %lu", static_cast<unsigned long>(thread));
    Note(line);
    return 1;
}

extern "C" __declspec(dllexport) int WINAPI SendInterceptRequest(int handle, int vendor, int product)
{
    const int accepted = vendor == 0xDEAD ? 0 : 1;
    char line[64];
    std::snprintf(line, sizeof line, "request %d %04X %04X", handle, static_cast<unsigned>(vendor),
                  static_cast<unsigned>(product));
    Note(line);
    return accepted;
}

extern "C" __declspec(dllexport) void WINAPI SendInterceptClose(int handle)
{
    char line[32];
    std::snprintf(line, sizeof line, "close %d", handle);
    Note(line);
}

extern "C" __declspec(dllexport) void WINAPI SetInterceptCallback(Callback given)
{
    callback = given;
    Note("callback");
    if (InterlockedExchange(&pipeStarted, 1) == 0) {
        if (HANDLE t = CreateThread(nullptr, 0, PipeThread, nullptr, 0, nullptr))
            CloseHandle(t);
    }
}

extern "C" __declspec(dllexport) int WINAPI StandInDeliver(int handle, int32_t* result, uint8_t* data, int length)
{
    return Deliver(handle, result, data, length);
}
