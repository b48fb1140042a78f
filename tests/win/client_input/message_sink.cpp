// kvsink: a window that writes down every keyboard message, registered message, EFIS command,
// show change and WM_CLOSE it receives, for the key-send tests.
//
//   kvsink.exe CLASS LOGFILE [TITLE]
//   kvsink.exe [ANY ARGUMENTS]      with KVSINK_LOGDIR set: class NAME, log DIR\NAME.log for NAME.exe
//
// With KVSINK_ORDER naming a file, every WM_CLOSE also appends the class to it (closing order
// across several sinks).
//
// The log starts with the command line, the working folder and the show state it was started
// with; every later line is one message: "key 100 65 001E0001", "reg SBPrivVoice Start Record 0 0",
// "efis 3 2", "show 1", "close".
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string logPath;
std::string className;

void Line(const char* format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Opened and closed per line, so the test reads whole lines while the sink runs.
    HANDLE h = CreateFileA(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    std::string line = std::string(text) + "\n";
    DWORD written = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(h);
}

LRESULT CALLBACK SinkProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        Line("key %03X %u %08X", msg, static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
        return 0;
    case 0xBD0:
        Line("efis %u %u", static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
        return 0;
    case WM_SHOWWINDOW:
        Line("show %u", static_cast<unsigned>(wParam));
        break;
    case WM_CLOSE:
        Line("close");
        {
            char order[MAX_PATH] = {};
            const DWORD n = GetEnvironmentVariableA("KVSINK_ORDER", order, sizeof order);
            if (n > 0 && n < sizeof order) {
                const std::string keep = logPath;
                logPath = order;
                Line("%s", className.c_str());
                logPath = keep;
            }
        }
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        if (msg >= 0xC000 && msg <= 0xFFFF) {
            // Registered messages share their names with clipboard formats.
            char name[256] = {};
            if (GetClipboardFormatNameA(msg, name, sizeof name) > 0)
                Line("reg %s %u %u", name, static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
            return 0;
        }
        break;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Arguments: class, log file, optional title; quotes group blanks.
std::string NextArgument(const char*& p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    std::string arg;
    bool quoted = false;
    for (; *p && (quoted || (*p != ' ' && *p != '\t')); ++p) {
        if (*p == '"')
            quoted = !quoted;
        else
            arg += *p;
    }
    return arg;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    const char* p = commandLine;
    std::string cls = NextArgument(p);
    logPath = NextArgument(p);
    std::string title = NextArgument(p);
    char logDir[MAX_PATH] = {};
    const DWORD dirLength = GetEnvironmentVariableA("KVSINK_LOGDIR", logDir, sizeof logDir);
    if (dirLength > 0 && dirLength < sizeof logDir) {
        // Started as some other program: named after its own file, whatever its arguments.
        char self[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string name = self;
        name = name.substr(name.find_last_of('\\') + 1);
        name = name.substr(0, name.rfind('.'));
        cls = name;
        logPath = std::string(logDir) + "\\" + name + ".log";
        title.clear();
    }
    className = cls;
    if (cls.empty() || logPath.empty())
        return 2;
    char folder[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, folder);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    GetStartupInfoA(&si);
    Line("start cmd=%s", GetCommandLineA());
    Line("start dir=%s", folder);
    char mapper[260] = {};
    DWORD mapperSize = sizeof mapper - 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\Sound Mapper", 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        if (RegQueryValueExA(key, "Playback", nullptr, nullptr, reinterpret_cast<BYTE*>(mapper), &mapperSize) !=
            ERROR_SUCCESS)
            mapper[0] = '\0';
        RegCloseKey(key);
    }
    Line("start mapper=%s", mapper);
    Line("start show=%u", (si.dwFlags & STARTF_USESHOWWINDOW) ? static_cast<unsigned>(si.wShowWindow) : 99u);

    WNDCLASSA wc{};
    wc.lpfnWndProc = SinkProc;
    wc.hInstance = instance;
    wc.lpszClassName = cls.c_str();
    if (!RegisterClassA(&wc))
        return 3;
    HWND w = CreateWindowExA(0, cls.c_str(), title.empty() ? cls.c_str() : title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10,
                             200, 100, nullptr, nullptr, instance, nullptr);
    if (!w)
        return 4;
    ShowWindow(w, SW_SHOWNORMAL);
    Line("ready %08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(w)));
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    Line("end");
    return 0;
}
