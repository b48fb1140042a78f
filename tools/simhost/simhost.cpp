// Simulator host stand-in: loads Kovehub.dll like the simulator, plays the simulator and Cordix.
//
// It owns the simulator's global data area (offsets below 0x2000) and Cordix's space (offsets
// 0x2000 on, its data block from 0x3000), hands both out through ImportTable, calls the
// module's entries and chain callbacks at a frame rate on its main thread, logs every write
// the module makes through Cordix, and takes commands from a file a test appends to:
//   set <hex offset> <hex bytes>     put bytes into the offset space
//   extra <type> <hex bytes>         Cordix relays EXTRA_DATA of that type through Linkage
//   copy <local path>|<destination>  Cordix starts a file copy job through Linkage
//   copystatus <n>                   Cordix reads job n's status (0: the latest job's number)
//   fault <hex offset>               Cordix hands out unreadable memory for ranges holding it
//   nofault                          and stops doing so
//   buttons <joystick> <hex word>    the button word Cordix reports for a joystick (0-15)
//   quit                             deinit the module and exit
// With --stamp OFFSET:MS it also writes the precise system time (a FILETIME, 8 bytes) into
// OFFSET about every MS milliseconds, at a random moment between frames as a simulator's own
// changes happen; a client seeing the new value knows how long it took to reach it.
// With --churn OFFSET:SIZE:PERCENT it gives PERCENT% of the bytes from OFFSET to OFFSET+SIZE a
// random value every frame, before the module's frame: a load for the server to follow.
// Results of the Linkage calls go to the writes log as EXTRA, COPYJOB and COPYSTATUS lines; a
// close message to the simulator window is logged as SIMCLOSE and ends the run like "quit".
#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/cordix.h"

namespace {

using namespace kovenet::cordix;

constexpr uint32_t kSpaceEnd = kDataBlockBase + kDataBlockSize;

struct Host {
    std::array<uint8_t, kGlobalDataSize> global{};
    std::vector<uint8_t> space = std::vector<uint8_t>(kSpaceEnd);  // [0, 0x2000) unused: global area
    volatile uint32_t running = 1;
    std::vector<ChainCallback> chains[32];
    CordixEntry linkageEntry = nullptr;
    std::array<uint32_t, 16> buttons{};
    bool buttonsSet = false;  // Cordix reports no button source until a test sets a word
    bool faulting = false;  // a test's "fault" command: one offset resolves to unreadable memory
    uint32_t faultOffset = 0;
    uint8_t* noAccess = nullptr;
    FILE* writes = nullptr;
    CordixTable table{};
    SimCore core{};
    SimChains chainIf{};
};

Host& H()
{
    static Host host;
    return host;
}

uint8_t* At(uint32_t offset) { return offset < kGlobalDataSize ? &H().global[offset] : &H().space[offset]; }

void LogLine(const char* text)
{
    if (!H().writes) return;
    std::fputs(text, H().writes);
    std::fputs("\n", H().writes);
    std::fflush(H().writes);
}

uint32_t KOVE_CALL MapOffset(uint32_t offset, uint32_t* count)
{
    if (offset < kGlobalDataSize) {
        *count = std::min<uint32_t>(*count, kGlobalDataSize - offset);
        return offset;
    }
    if (offset < 0x10000) {
        *count = std::min<uint32_t>(*count, 0x10000 - offset);
        return kResolvedBit | offset;
    }
    *count = 0;
    return 0xFFFFFFFF;
}

const uint8_t* KOVE_CALL Resolve(uint32_t token, uint32_t size)
{
    if ((token & kResolvedBit) == 0) return nullptr;
    const uint32_t off = token & 0xFFFFFF;
    if (off < kGlobalDataSize || uint64_t{off} + size > 0x10000) return nullptr;
    if (H().faulting && H().noAccess && off <= H().faultOffset && H().faultOffset - off < std::max<uint32_t>(size, 1))
        return H().noAccess;
    return &H().space[off];
}

const uint8_t* KOVE_CALL ResolveRegion(uint32_t token, uint32_t* first, uint32_t* end)
{
    if ((token & 0xFF000000u) != kResolvedBit || H().faulting) return nullptr;
    const uint32_t off = token & 0xFFFFFF;
    if (off < kGlobalDataSize || off >= 0x10000) return nullptr;
    *first = kResolvedBit | kGlobalDataSize;
    *end = kResolvedBit | 0x10000;
    return &H().space[kGlobalDataSize];
}

int KOVE_CALL WriteOffset(uint32_t offset, uint32_t size, const void* data)
{
    if (uint64_t{offset} + size > 0x10000) return 0;
    if (offset < kGlobalDataSize && uint64_t{offset} + size > kGlobalDataSize) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::memcpy(At(offset), p, size);
    std::string line = "WRITE " + std::to_string(size) + " ";
    char b[16];
    std::snprintf(b, sizeof b, "%04X:", offset);
    line += b;
    for (uint32_t i = 0; i < size && i < 64; ++i) {
        std::snprintf(b, sizeof b, " %02X", p[i]);
        line += b;
    }
    LogLine(line.c_str());
    return 1;
}

int KOVE_CALL ButtonStates(uint32_t* words16, uint32_t* flags16)
{
    if (!H().buttonsSet) return 0;
    for (size_t i = 0; i < H().buttons.size(); ++i) {
        words16[i] = H().buttons[i];
        flags16[i] = 1;
    }
    return 1;
}

void KOVE_CALL ClientButtons(int number, int, uint32_t words, const void*)
{
    char line[64];
    std::snprintf(line, sizeof line, "BUTTONS client=%d words=%u", number, words);
    LogLine(line);
}

void* KOVE_CALL Alloc(uint32_t size) { return std::malloc(size); }
void KOVE_CALL Release(void* p) { std::free(p); }

int KOVE_CALL RegisterChain(int chain, ChainCallback cb)
{
    if (chain < 0 || chain >= 32) return 0;
    H().chains[chain].push_back(cb);
    return 1;
}

int KOVE_CALL UnregisterChain(int chain, ChainCallback cb)
{
    if (chain < 0 || chain >= 32) return 0;
    auto& v = H().chains[chain];
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == cb) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            return 1;
        }
    }
    return 0;
}

void RunChain(int chain)
{
    // A copy: a callback may unregister itself.
    const std::vector<ChainCallback> list = H().chains[chain];
    for (ChainCallback cb : list) cb();
}

std::vector<uint8_t> HexBytes(const char* p)
{
    std::vector<uint8_t> bytes;
    while (*p) {
        while (*p == ' ') ++p;
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1]))) break;
        char hex[3] = {p[0], p[1], 0};
        bytes.push_back(static_cast<uint8_t>(std::strtoul(hex, nullptr, 16)));
        p += 2;
    }
    return bytes;
}

// Cordix's calls to the module's Linkage entry, as the commands ask for them.
void Extra(int type, std::vector<uint8_t>& bytes)
{
    if (!H().linkageEntry) return;
    const int r = H().linkageEntry(type, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()));
    char line[64];
    std::snprintf(line, sizeof line, "EXTRA %d %u -> %d", type, static_cast<unsigned>(bytes.size()), r);
    LogLine(line);
}

constexpr int kFileJobType = 7;  // any type outside the EXTRA_DATA range names a file job
constexpr uint32_t kCopyCode = 0x1000000;

void CopyCommand(const char* text)
{
    // "local|destination" becomes the job command "local\0destination\0".
    std::vector<uint8_t> command(text, text + std::strlen(text) + 1);
    for (uint8_t& c : command)
        if (c == '|') c = 0;
    FileJob job{2, kCopyCode, static_cast<uint32_t>(command.size()), command.data()};
    const int r = H().linkageEntry ? H().linkageEntry(kFileJobType, &job, sizeof job) : -1;
    char line[32];
    std::snprintf(line, sizeof line, "COPYJOB %d", r);
    LogLine(line);
}

void CopyStatus(uint32_t n)
{
    uint8_t value[4] = {};
    FileJob job{1, kCopyCode + (n & 0xFF), sizeof value, value};
    const int r = H().linkageEntry ? H().linkageEntry(kFileJobType, &job, sizeof job) : -1;
    int32_t status = 0;
    std::memcpy(&status, value, sizeof status);
    char line[64];
    std::snprintf(line, sizeof line, "COPYSTATUS %u %d (%d)", n, static_cast<int>(status), r);
    LogLine(line);
}

// Applies the commands appended to the file since the last look; returns false on "quit".
bool PollCommands(const std::string& path, long& position)
{
    if (path.empty()) return true;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return true;
    std::fseek(f, position, SEEK_SET);
    char line[1024];
    bool keepRunning = true;
    while (std::fgets(line, sizeof line, f)) {
        const size_t n = std::strlen(line);
        if (n == 0 || line[n - 1] != '\n') break;  // not complete yet: read it next time
        position = std::ftell(f);
        char* p = line;
        if (std::strncmp(p, "quit", 4) == 0) {
            keepRunning = false;
            break;
        }
        line[n - 1] = 0;
        if (n >= 2 && line[n - 2] == '\r') line[n - 2] = 0;
        if (std::strncmp(p, "copy ", 5) == 0) {
            CopyCommand(p + 5);
            continue;
        }
        if (std::strncmp(p, "fault ", 6) == 0) {
            if (!H().noAccess)
                H().noAccess = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
            H().faultOffset = static_cast<uint32_t>(std::strtoul(p + 6, nullptr, 16));
            H().faulting = true;
            continue;
        }
        if (std::strncmp(p, "buttons ", 8) == 0) {
            char* end = nullptr;
            const unsigned long joystick = std::strtoul(p + 8, &end, 10);
            if (joystick < H().buttons.size()) {
                H().buttons[joystick] = static_cast<uint32_t>(std::strtoul(end, nullptr, 16));
                H().buttonsSet = true;
            }
            continue;
        }
        if (std::strncmp(p, "nofault", 7) == 0) {
            H().faulting = false;
            continue;
        }
        if (std::strncmp(p, "copystatus ", 11) == 0) {
            CopyStatus(static_cast<uint32_t>(std::strtoul(p + 11, nullptr, 10)));
            continue;
        }
        const bool extra = std::strncmp(p, "extra ", 6) == 0;
        if (!extra && std::strncmp(p, "set ", 4) != 0) continue;
        p += extra ? 6 : 4;
        char* end = nullptr;
        const unsigned long number = extra ? static_cast<unsigned long>(std::strtol(p, &end, 10)) : std::strtoul(p, &end, 16);
        p = end;
        std::vector<uint8_t> bytes = HexBytes(p);
        if (extra) {
            Extra(static_cast<int>(static_cast<long>(number)), bytes);
        } else if (number + bytes.size() <= 0x10000) {
            for (size_t i = 0; i < bytes.size(); ++i) *At(static_cast<uint32_t>(number + i)) = bytes[i];
        }
    }
    std::fclose(f);
    return keepRunning;
}

// A simple aircraft: a clock, heading, speed, altitude and position that move every frame.
struct Aircraft {
    double lat = 47.45, lon = -122.3, altFt = 3000, headingDeg = 90, speedKt = 120;
    uint32_t lastHeading = 0;
    void Step(double seconds)
    {
        // A heading written into the offset space (by a module, for a client) is taken up, as
        // the simulator takes a slewed heading.
        uint32_t written = 0;
        std::memcpy(&written, At(0x0580), 4);
        if (written != lastHeading) headingDeg = written / 65536.0 / 65536.0 * 360.0;
        headingDeg = std::fmod(headingDeg + 3.0 * seconds, 360.0);
        const double nm = speedKt * seconds / 3600.0;
        lat += nm / 60.0 * std::cos(headingDeg * 3.14159265 / 180.0);
        lon += nm / 60.0 * std::sin(headingDeg * 3.14159265 / 180.0);
        altFt += 5.0 * seconds;
        SYSTEMTIME t;
        GetSystemTime(&t);
        *At(0x0238) = static_cast<uint8_t>(t.wHour);
        *At(0x0239) = static_cast<uint8_t>(t.wMinute);
        *At(0x023A) = static_cast<uint8_t>(t.wSecond);
        const int64_t la = static_cast<int64_t>(lat / 90.0 * 10001750.0 * 65536.0 * 65536.0);
        const int64_t lo = static_cast<int64_t>(lon / 360.0 * 65536.0 * 65536.0 * 65536.0 * 65536.0);
        const int64_t al = static_cast<int64_t>(altFt * 0.3048 * 65536.0 * 65536.0);
        const uint32_t hd = static_cast<uint32_t>(headingDeg / 360.0 * 65536.0 * 65536.0);
        const uint32_t ias = static_cast<uint32_t>(speedKt * 128);
        std::memcpy(At(0x0560), &la, 8);
        std::memcpy(At(0x0568), &lo, 8);
        std::memcpy(At(0x0570), &al, 8);
        std::memcpy(At(0x0580), &hd, 4);
        lastHeading = hd;
        std::memcpy(At(0x02BC), &ias, 4);
    }
};

LRESULT CALLBACK SimWindowProc(HWND w, UINT m, WPARAM wp, LPARAM lp)
{
    if (m == WM_CLOSE) {
        // The simulator closes as a user would have it: the module's deinit runs, then the exit.
        LogLine("SIMCLOSE");
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}

std::string ExeFolder()
{
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string s = exe;
    return s.substr(0, s.find_last_of("\\/") + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string modules = ExeFolder() + "Modules";
    std::string title = "Microsoft Flight Simulator 2004";
    std::string commands, writesPath;
    int fps = 30;
    int seconds = 0;
    bool fly = false, withCordix = true;
    uint32_t cordixVersion = 344;
    uint32_t stampOffset = 0, stampMs = 0;
    uint32_t churnOffset = 0, churnSize = 0, churnPercent = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--modules" && more) modules = argv[++i];
        else if (a == "--title" && more) title = argv[++i];
        else if (a == "--commands" && more) commands = argv[++i];
        else if (a == "--writes" && more) writesPath = argv[++i];
        else if (a == "--fps" && more) fps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && more) seconds = std::atoi(argv[++i]);
        else if (a == "--cordix-version" && more) cordixVersion = static_cast<uint32_t>(std::atoi(argv[++i]));
        else if (a == "--stamp" && more) {
            char* end = nullptr;
            stampOffset = static_cast<uint32_t>(std::strtoul(argv[++i], &end, 16));
            stampMs = *end == ':' ? static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10)) : 0;
            if (stampMs == 0 || stampOffset < 0x2000 || stampOffset > 0x10000 - 8) {
                std::fprintf(stderr, "simhost: --stamp takes OFFSET:MS (hexadecimal offset 2000-FFF8, MS above 0)\n");
                return 2;
            }
        }
        else if (a == "--churn" && more) {
            char* end = nullptr;
            churnOffset = static_cast<uint32_t>(std::strtoul(argv[++i], &end, 16));
            if (*end == ':') churnSize = static_cast<uint32_t>(std::strtoul(end + 1, &end, 10));
            if (*end == ':') churnPercent = static_cast<uint32_t>(std::strtoul(end + 1, &end, 10));
            if (churnSize == 0 || churnPercent == 0 || churnPercent > 100 || churnOffset < 0x2000 ||
                uint64_t{churnOffset} + churnSize > 0x10000) {
                std::fprintf(stderr, "simhost: --churn takes OFFSET:SIZE:PERCENT (hexadecimal offset from 2000, "
                                     "the range within FFFF, PERCENT 1-100)\n");
                return 2;
            }
        }
        else if (a == "--fly") fly = true;
        else if (a == "--no-cordix") withCordix = false;
        else {
            std::fprintf(stderr,
                         "usage: simhost [--modules DIR] [--title TEXT] [--fps N] [--seconds N] [--commands FILE]\n"
                         "               [--writes FILE] [--fly] [--no-cordix] [--cordix-version N]\n"
                         "               [--stamp OFFSET:MS] [--churn OFFSET:SIZE:PERCENT]\n");
            return 2;
        }
    }
    Host& h = H();
    if (!writesPath.empty()) h.writes = std::fopen(writesPath.c_str(), "wb");

    // The simulator's main window exists before modules load: the module looks for it.
    WNDCLASSA wc{};
    wc.lpfnWndProc = SimWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "FS98MAIN";
    RegisterClassA(&wc);
    HWND simWindow = CreateWindowA("FS98MAIN", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr,
                                   wc.hInstance, nullptr);

    h.table.size = sizeof(CordixTable);
    h.table.version = cordixVersion;
    h.table.mapOffset = MapOffset;
    h.table.resolve = Resolve;
    h.table.resolveRegion = ResolveRegion;
    h.table.writeOffset = WriteOffset;
    h.table.buttonStates = ButtonStates;
    h.table.clientButtons = ClientButtons;
    h.table.dataBlock = &h.space[kDataBlockBase];
    h.table.dataBlockSize = kDataBlockSize;
    h.table.running = &h.running;
    h.core = SimCore{Alloc, Release, RegisterChain, UnregisterChain};
    h.chainIf = SimChains{RegisterChain, UnregisterChain};

    const std::string dll = modules + "\\Kovehub.dll";
    HMODULE lib = LoadLibraryA(dll.c_str());
    if (!lib) {
        std::fprintf(stderr, "simhost: cannot load %s (error %lu)\n", dll.c_str(), GetLastError());
        return 3;
    }
    auto* linkage = reinterpret_cast<ModuleLinkage*>(reinterpret_cast<void*>(GetProcAddress(lib, "Linkage")));
    auto* imports = reinterpret_cast<ImportEntry*>(reinterpret_cast<void*>(GetProcAddress(lib, "ImportTable")));
    if (!linkage || !imports || linkage->moduleId != kModuleId || !linkage->init || !linkage->deinit) {
        std::fprintf(stderr, "simhost: %s is not a simulator module\n", dll.c_str());
        FreeLibrary(lib);
        return 4;
    }
    for (ImportEntry* e = imports; e->id != 0; ++e) {
        switch (e->id) {
        case kImportGlobalData: e->pointer = h.global.data(); break;
        case kImportCordix: e->pointer = withCordix ? &h.table : nullptr; break;
        case kImportCore: e->pointer = &h.core; break;
        case kImportChains: e->pointer = &h.chainIf; break;
        default: e->pointer = nullptr; break;
        }
    }
    h.linkageEntry = linkage->cordixEntry;
    linkage->init();
    LogLine("INIT");

    Aircraft aircraft;
    long commandPos = 0;
    const DWORD frameMs = static_cast<DWORD>(1000 / fps);
    const DWORD start = GetTickCount();
    DWORD lastFrame = start;
    bool keepRunning = true;
    std::mt19937 rng(12345);
    DWORD nextStamp = start + stampMs;
    while (keepRunning) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) keepRunning = false;
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        const DWORD now = GetTickCount();
        if (stampMs != 0 && static_cast<int32_t>(now - nextStamp) >= 0) {
            FILETIME ft;
            GetSystemTimePreciseAsFileTime(&ft);
            std::memcpy(At(stampOffset), &ft, sizeof ft);
            nextStamp = now + stampMs + rng() % frameMs;
        }
        if (now - lastFrame >= frameMs) {
            if (fly) aircraft.Step((now - lastFrame) / 1000.0);
            for (uint32_t k = 0; k < churnSize * churnPercent / 100; ++k)
                *At(churnOffset + static_cast<uint32_t>(rng() % churnSize)) = static_cast<uint8_t>(rng());
            lastFrame = now;
            RunChain(kChainFrame);
            RunChain(kChainTick);
            if (!PollCommands(commands, commandPos)) keepRunning = false;
        }
        if (seconds > 0 && now - start >= static_cast<DWORD>(seconds) * 1000) keepRunning = false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    }
    linkage->deinit();
    LogLine("DEINIT");
    FreeLibrary(lib);
    DestroyWindow(simWindow);
    if (h.writes) std::fclose(h.writes);
    return 0;
}
