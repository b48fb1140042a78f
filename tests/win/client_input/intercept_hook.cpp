// kvhook: an intercept library for the runner tests. HookTheProgram fails once, then succeeds,
// writing each call ("hook THREAD N") to the file KVHOOK_LOG names.
#include <windows.h>

#include <cstdio>

namespace {

int calls = 0;

void Note(DWORD thread, int call)
{
    char path[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("KVHOOK_LOG", path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return;
    if (FILE* f = std::fopen(path, "ab")) {
        std::fprintf(f, "hook %lu %d\n", static_cast<unsigned long>(thread), call);
        std::fclose(f);
    }
}

}  // namespace

extern "C" __declspec(dllexport) int __stdcall HookTheProgram(DWORD thread)
{
    Note(thread, ++calls);
    return calls >= 2 ? 1 : 0;
}

extern "C" __declspec(dllexport) int __stdcall SendInterceptRequest(void*, int)
{
    return 0;
}
