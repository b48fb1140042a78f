// A stand-in for the ASE weather program's message interface: a window titled "AS IPC Server" that
// answers the probe, logs every request record it is sent, and answers a request with WM_COPYDATA
// to the sender: "DWC ON" once (the first report 300 ms later), then a report for the station
// ("Station Not Found" for XXXX).
// Usage: ase_standin <log file>. Ends on WM_CLOSE.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr UINT kAnswer = WM_APP + 1;

FILE* logFile = nullptr;
HWND bridge = nullptr;
char station[5] = {};
bool modeSent = false;

void Line(const char* text)
{
    if (!logFile)
        return;
    std::fprintf(logFile, "%s\n", text);
    std::fflush(logFile);
}

void Answer(HWND self, const std::string& text)
{
    std::string data(20, '\0');  // the header ASE puts before its text
    data += text;
    data += '\0';
    COPYDATASTRUCT cds{};
    cds.dwData = 1;
    cds.cbData = static_cast<DWORD>(data.size());
    cds.lpData = &data[0];
    DWORD_PTR result = 0;
    SendMessageTimeoutA(bridge, WM_COPYDATA, reinterpret_cast<WPARAM>(self), reinterpret_cast<LPARAM>(&cds),
                        SMTO_BLOCK, 5000, &result);
    char line[160];
    std::snprintf(line, sizeof line, "answered \"%s\": %ld", text.c_str(), static_cast<long>(result));
    Line(line);
}

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_COPYDATA: {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!cds || cds->cbData < 20 || !cds->lpData) {
            Line("short record");
            return 0;
        }
        const auto* p = static_cast<const uint8_t*>(cds->lpData);
        if (cds->dwData == 3) {
            Line("probe");
            return 1;
        }
        double lat = 0;
        double lon = 0;
        std::memcpy(&lat, p + 4, 8);
        std::memcpy(&lon, p + 12, 8);
        char line[128];
        std::snprintf(line, sizeof line, "request %lu %.4s %.4f %.4f", static_cast<unsigned long>(cds->dwData),
                      reinterpret_cast<const char*>(p), lat, lon);
        Line(line);
        bridge = reinterpret_cast<HWND>(wParam);
        std::memcpy(station, p, 4);
        // Answered after this message returns, as a separate program would.
        PostMessageA(hwnd, kAnswer, 0, 0);
        return 1;
    }
    case kAnswer:
        if (!modeSent) {
            // The report follows a little later, so that the mode's own status write goes out
            // before the next one replaces it.
            modeSent = true;
            Answer(hwnd, "DWC ON");
            SetTimer(hwnd, 1, 300, nullptr);
            return 0;
        }
        PostMessageA(hwnd, WM_TIMER, 0, 0);
        return 0;
    case WM_TIMER:
        KillTimer(hwnd, 1);
        if (std::strcmp(station, "XXXX") == 0)
            Answer(hwnd, "Station Not Found");
        else
            Answer(hwnd, std::string(station) + " 161220Z 24012KT 9999 FEW030 08/04 Q1012");
        return 0;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        logFile = std::fopen(argv[1], "w");
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "KovenetAseStandIn";
    RegisterClassA(&wc);
    HWND w = CreateWindowExA(0, wc.lpszClassName, "AS IPC Server", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
    if (!w)
        return 1;
    Line("ready");
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    Line("closed");
    if (logFile)
        std::fclose(logFile);
    return 0;
}
