// A stand-in for the GoFlight panel library, for the client's tests: the units of each model come
// from KOVENET_GFDEV_UNITS ("model:count,..."), every call is appended to the file named by
// KOVENET_GFDEV_LOG, and StandIn_Input / StandIn_Connect deliver reports and configuration changes
// through the registered callbacks on a thread of the library's own, as the real one does. Inside
// another program, reports come from the file named by KOVENET_GFDEV_FEED: one "model unit hex-bytes"
// per line; the file is taken (deleted) once read.
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// EXPORT gives each entry point C linkage and exports it from the DLL. CALL makes it stdcall, so
// the convention the callers declare must match.
#define EXPORT extern "C" __declspec(dllexport)
#define CALL __stdcall

namespace {

using InputCallback = int(CALL*)(int, int, void*);
using ConnectCallback = int(CALL*)();

// Serialises appends to the log, since calls arrive on the caller's thread and on the delivery and
// feeder threads. DllMain initialises it at process attach, before any export can log.
CRITICAL_SECTION logLock;
InputCallback input = nullptr;
ConnectCallback connect = nullptr;
// Unit count per model number, read by the COUNT exports. ReadUnits refills it, and any model the
// list leaves out reads zero.
int units[32] = {};
// One indicator byte per model and unit, shared by the LIGHTS getters and setters and by
// StandIn_SetLights. Light masks the indices into range.
uint8_t lights[32][64] = {};
[[maybe_unused]] uint32_t proLights[16] = {};  // the variants leave some functions out

// The process's environment as it is now (a C runtime of our own would keep the copy of load time).
const char* Env(const char* name)
{
    static thread_local char value[1024];
    // GetEnvironmentVariableA returns 0 when the variable is unset or empty, and the size it needs
    // when the buffer is too small, so both cases give nullptr. The buffer is per thread, and each
    // call on that thread overwrites the last result.
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? value : nullptr;
}

void Log(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts lines longer than 255 characters.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const char* path = Env("KOVENET_GFDEV_LOG");
    if (!path)
        return;
    EnterCriticalSection(&logLock);
    // The file is opened and closed for each line in append mode, so every call is on disk when it
    // returns and a test can read the log while the library is loaded.
    if (FILE* f = std::fopen(path, "ab")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
    LeaveCriticalSection(&logLock);
}

void ReadUnits()
{
    // Cleared first, so a model dropped from a new list reads zero instead of keeping its old
    // count.
    std::memset(units, 0, sizeof units);
    const char* list = Env("KOVENET_GFDEV_UNITS");
    while (list && *list) {
        char* end = nullptr;
        // The model is decimal and the count takes any base strtol accepts with base 0, so
        // "2:1,5:0x2" gives units[2]=1 and units[5]=2. An entry without ':' ends parsing, and
        // models outside 0 to 31 are skipped.
        const long model = std::strtol(list, &end, 10);
        if (*end != ':')
            break;
        const long count = std::strtol(end + 1, &end, 0);
        if (model >= 0 && model < 32)
            units[model] = static_cast<int>(count);
        // A character other than ',' after a count stays in place, so the next pass parses no
        // model, finds no ':' and stops.
        list = *end == ',' ? end + 1 : end;
    }
}

uint8_t& Light(int model, int unit)
{
    // Masking wraps out-of-range indices: model 34 with unit 65 lands on the same byte as model 2
    // with unit 1.
    return lights[model & 31][unit & 63];
}

// What the read functions report: dial i of unit u = 11 * (i + 1) + 1000 * u, the second one negative;
// buttons 0x80000001 + u; levers and selectors 50 + i and i + 1.
[[maybe_unused]] int16_t Dial(int unit, int i)
{
    // For unit 2, dial 0 reads 11 + 2000 = 2011 and dial 1 reads -(22 + 2000) = -2022. The result
    // is cut to 16 bits.
    const int v = 11 * (i + 1) + 1000 * unit;
    return static_cast<int16_t>(i == 1 ? -v : v);
}

// One input report for the input callback: model, unit and 32 data bytes, zero past what was
// supplied.
struct Report {
    int model;
    int unit;
    uint8_t data[32];
};

DWORD WINAPI Deliver(void* p)
{
    auto* r = static_cast<Report*>(p);
    if (input)
        input(r->model, r->unit, r->model == -99 ? nullptr : r->data);
    return 0;
}

DWORD WINAPI DeliverConnect(void*)
{
    if (connect)
        connect();
    return 0;
}

void RunOnOwnThread(LPTHREAD_START_ROUTINE routine, void* arg)
{
    // The routine runs on a new thread, as the library's callbacks do, while the caller blocks for
    // up to five seconds. This lets a test see the callback's effects when the control function
    // returns. If the thread cannot be created, nothing is delivered.
    if (HANDLE t = CreateThread(nullptr, 0, routine, arg, 0, nullptr)) {
        WaitForSingleObject(t, 5000);
        CloseHandle(t);
    }
}

HANDLE feeder = nullptr;
// Set to 1 while Feed should keep polling. GFDev_Terminate sets it to 0 and then waits for the
// thread.
volatile LONG feeding = 0;

void FeedFile(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        Report r{0, 0, {}};
        char* at = line;
        // Model and unit are read with base 0, so they can be decimal or 0x-prefixed, and the
        // bytes after them are hex. "5 0 0a ff" gives model 5, unit 0 and data 0a ff followed by
        // zeros.
        r.model = static_cast<int>(std::strtol(at, &at, 0));
        r.unit = static_cast<int>(std::strtol(at, &at, 0));
        for (size_t i = 0; i < sizeof r.data; ++i) {
            char* end = nullptr;
            const long b = std::strtol(at, &end, 16);
            // The first token that is not hex, or the end of the line, ends the bytes. At most 32
            // are taken.
            if (end == at)
                break;
            r.data[i] = static_cast<uint8_t>(b);
            at = end;
        }
        // Each line becomes one callback on the feeder thread. fgets splits a line over 255
        // characters into two reports.
        Deliver(&r);
    }
    std::fclose(f);
    // Deleting the file once read means each report is delivered once. A test writes a new file to
    // send more.
    DeleteFileA(path);
}

[[maybe_unused]] DWORD WINAPI Feed(void*)
{
    // A compare-exchange of 1 with 1 only reads the flag atomically. The loop polls every 20 ms
    // until GFDev_Terminate stores 0.
    while (InterlockedCompareExchange(&feeding, 1, 1) == 1) {
        if (const char* path = Env("KOVENET_GFDEV_FEED"))
            FeedFile(path);
        Sleep(20);
    }
    return 0;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        InitializeCriticalSection(&logLock);
    return TRUE;
}

// Test controls.
EXPORT void CALL StandIn_Input(int model, int unit, const uint8_t* data, int length)
{
    Report r{model, unit, {}};
    // Bytes past 32 are dropped, and bytes not supplied stay zero.
    if (data && length > 0)
        std::memcpy(r.data, data, length < 32 ? length : 32);
    RunOnOwnThread(Deliver, &r);
}

EXPORT void CALL StandIn_Connect(const char* list)
{
    // The list goes into the environment first, so ReadUnits and any later GFDev_Init see it.
    // Units are also refilled before the connect callback runs, so counts the callback asks for
    // are already the new ones.
    SetEnvironmentVariableA("KOVENET_GFDEV_UNITS", list);
    ReadUnits();
    RunOnOwnThread(DeliverConnect, nullptr);
}

EXPORT void CALL StandIn_SetLights(int model, int unit, int value)
{
    // Sets the byte the LIGHTS getters return without logging, so a test can preset panel state
    // without adding lines to the log.
    Light(model, unit) = static_cast<uint8_t>(value);
}

// The library proper.
EXPORT int CALL GFDev_Init(int flags)
{
    // Counts are reread here, so units set in the environment before initialising show up in the
    // GetNumDevices calls.
    ReadUnits();
    Log("GFDev_Init(%d)", flags);
    const char* fail = Env("KOVENET_GFDEV_INIT_FAILS");
    // KOVENET_GFDEV_INIT_FAILS starting with '1' makes init return 5. Any other value, or none,
    // returns 0.
    return fail && *fail == '1' ? 5 : 0;
}

EXPORT void CALL GFDev_Terminate()
{
    Log("GFDev_Terminate()");
    // The feeder is stopped before the callbacks are cleared, and the wait is capped at two
    // seconds.
    if (feeder) {
        InterlockedExchange(&feeding, 0);
        WaitForSingleObject(feeder, 2000);
        CloseHandle(feeder);
        feeder = nullptr;
    }
    input = nullptr;
    connect = nullptr;
}

#ifndef STANDIN_NO_INPUT
EXPORT int CALL GFDev_RegisterInputCallback(InputCallback callback)
{
    Log("GFDev_RegisterInputCallback()");
    input = callback;
    // The feeder starts once, and only if the feed variable is set when a callback is registered.
    // Registering again just replaces the callback.
    if (!feeder && Env("KOVENET_GFDEV_FEED")) {
        InterlockedExchange(&feeding, 1);
        feeder = CreateThread(nullptr, 0, Feed, nullptr, 0, nullptr);
    }
    return 1;
}
#endif

#ifndef STANDIN_LACKING
EXPORT int CALL GFDev_RegisterConnectCallback(ConnectCallback callback)
{
    Log("GFDev_RegisterConnectCallback()");
    connect = callback;
    return 1;
}

EXPORT void CALL GFDev_UnregisterConnectCallback()
{
    Log("GFDev_UnregisterConnectCallback()");
    connect = nullptr;
}
#endif

// Each COUNT export returns the count for its fixed model number. GFP8 reads units[2], so "2:3" in
// the unit list makes it report 3.
#define COUNT(name, model)              \
    EXPORT int CALL name()              \
    {                                   \
        Log(#name "()");                \
        return units[model];            \
    }
#define BRIGHT(name)                                 \
    EXPORT int CALL name(int unit, int level)        \
    {                                                \
        Log(#name "(%d, %d)", unit, level);          \
        return 1;                                    \
    }
// Get and Set share one byte per unit, so a value set is read back cut to 8 bits: setting 0x1FF
// reads back 0xFF.
#define LIGHTS(prefix, model)                                            \
    EXPORT int CALL prefix##_GetIndicators(int unit, uint8_t* value)     \
    {                                                                    \
        Log(#prefix "_GetIndicators(%d)", unit);                         \
        *value = Light(model, unit);                                     \
        return 1;                                                        \
    }                                                                    \
    EXPORT int CALL prefix##_SetIndicators(int unit, int value)          \
    {                                                                    \
        Log(#prefix "_SetIndicators(%d, 0x%02X)", unit, value);          \
        Light(model, unit) = static_cast<uint8_t>(value);                \
        return 1;                                                        \
    }
// The text is only logged, in quotes, and not kept.
#define SHOWS(name)                                        \
    EXPORT int CALL name(int unit, const char* text)      \
    {                                                     \
        Log(#name "(%d, \"%s\")", unit, text);            \
        return 1;                                         \
    }

// GFP8 is in every variant: a library lacking the rest still has a model to count.
COUNT(GFP8_GetNumDevices, 2)
EXPORT int CALL GFP8_GetSwitchVals(int unit, uint32_t* buttons)
{
    // Button words are 0x80000001 plus the unit, so unit 2 reads 0x80000003.
    Log("GFP8_GetSwitchVals(%d)", unit);
    *buttons = 0x80000001u + unit;
    return 1;
}

#ifndef STANDIN_LACKING
BRIGHT(GFP8_SetBrightness)
LIGHTS(GFP8, 2)
COUNT(GFT8_GetNumDevices, 3)
BRIGHT(GFT8_SetBrightness)
LIGHTS(GFT8, 3)
EXPORT int CALL GFT8_GetSwitchVals(int unit, uint32_t* buttons)
{
    Log("GFT8_GetSwitchVals(%d)", unit);
    *buttons = 0x80000001u + unit;
    return 1;
}

COUNT(GF45_GetNumDevices, 1)
BRIGHT(GF45_SetBrightness)
SHOWS(GF45_SetAlpha)
SHOWS(GF45_SetNumeric)
EXPORT int CALL GF45_GetDialVals(int unit, int16_t* d0, int16_t* d1)
{
    Log("GF45_GetDialVals(%d)", unit);
    *d0 = Dial(unit, 0);
    *d1 = Dial(unit, 1);
    return 1;
}

COUNT(GF166_GetNumDevices, 5)
BRIGHT(GF166_SetBrightness)
LIGHTS(GF166, 5)
SHOWS(GF166_SetLDisplayText)
SHOWS(GF166_SetRDisplayText)
EXPORT int CALL GF166_GetControlVals(int unit, int16_t* d0, int16_t* d1, uint32_t* buttons)
{
    Log("GF166_GetControlVals(%d)", unit);
    *d0 = Dial(unit, 0);
    *d1 = Dial(unit, 1);
    *buttons = 0x80000001u + unit;
    return 1;
}

COUNT(GFMCP_GetNumDevices, 6)
BRIGHT(GFMCP_SetBrightness)
LIGHTS(GFMCP, 6)
SHOWS(GFMCP_SetADisplayText)
SHOWS(GFMCP_SetBDisplayText)
SHOWS(GFMCP_SetCDisplayText)
SHOWS(GFMCP_SetDDisplayText)
SHOWS(GFMCP_SetEDisplayText)
EXPORT int CALL GFMCP_GetControlVals(int unit, int16_t* d0, int16_t* d1, int16_t* d2, int16_t* d3, int16_t* d4,
                                     uint8_t* b0, uint8_t* b1)
{
    Log("GFMCP_GetControlVals(%d)", unit);
    // Dials 0 to 4 take their Dial values, with only dial 1 negative. b0 and b1 are fixed at 0x12
    // and 0x34.
    int16_t* d[] = {d0, d1, d2, d3, d4};
    for (int i = 0; i < 5; ++i)
        *d[i] = Dial(unit, i);
    *b0 = 0x12;
    *b1 = 0x34;
    return 1;
}

COUNT(GFMCPPro_GetNumDevices, 12)
BRIGHT(GFMCPPro_SetBrightness)
SHOWS(GFMCPPro_SetADisplayText)
SHOWS(GFMCPPro_SetBDisplayText)
SHOWS(GFMCPPro_SetCDisplayText)
SHOWS(GFMCPPro_SetDDisplayText)
SHOWS(GFMCPPro_SetEDisplayText)
SHOWS(GFMCPPro_SetFDisplayText)
EXPORT int CALL GFMCPPro_GetIndicators(int unit, uint32_t* value)
{
    // Uses its own 32-bit table, masked to 16 units and separate from the byte table the LIGHTS
    // macro uses.
    Log("GFMCPPro_GetIndicators(%d)", unit);
    *value = proLights[unit & 15];
    return 1;
}
EXPORT int CALL GFMCPPro_SetIndicators(int unit, uint32_t value)
{
    Log("GFMCPPro_SetIndicators(%d, 0x%08X)", unit, value);
    proLights[unit & 15] = value;
    return 1;
}
EXPORT int CALL GFMCPPro_GetControlVals(int unit, int16_t* d0, int16_t* d1, int16_t* d2, int16_t* d3, int16_t* d4,
                                        int16_t* d5, uint32_t* buttons)
{
    Log("GFMCPPro_GetControlVals(%d)", unit);
    int16_t* d[] = {d0, d1, d2, d3, d4, d5};
    for (int i = 0; i < 6; ++i)
        *d[i] = Dial(unit, i);
    *buttons = 0x80000001u + unit;
    return 1;
}

COUNT(GFEFIS_GetNumDevices, 13)
EXPORT int CALL GFEFIS_GetControlVals(int unit, int16_t* d0, int16_t* d1, uint32_t* buttons, uint8_t* selectors)
{
    // Selectors always read 0x52.
    Log("GFEFIS_GetControlVals(%d)", unit);
    *d0 = Dial(unit, 0);
    *d1 = Dial(unit, 1);
    *buttons = 0x80000001u + unit;
    *selectors = 0x52;
    return 1;
}

COUNT(GFTQ6_GetNumDevices, 9)
EXPORT int CALL GFTQ6_GetControlVals(int unit, uint8_t* l0, uint8_t* l1, uint8_t* l2, uint8_t* l3, uint8_t* l4,
                                     uint8_t* l5, uint32_t* buttons)
{
    // The six levers read 50 to 55 whatever the unit.
    Log("GFTQ6_GetControlVals(%d)", unit);
    uint8_t* l[] = {l0, l1, l2, l3, l4, l5};
    for (int i = 0; i < 6; ++i)
        *l[i] = static_cast<uint8_t>(50 + i);
    *buttons = 0x80000001u + unit;
    return 1;
}

COUNT(GFWCP_GetNumDevices, 18)
BRIGHT(GFWCP_SetBrightness)
EXPORT int CALL GFWCP_GetControlVals(int unit, uint32_t* buttons)
{
    Log("GFWCP_GetControlVals(%d)", unit);
    *buttons = 0x80000001u + unit;
    return 1;
}
EXPORT int CALL GFWCP_SetIndColor(int unit, int indicator, int colour)
{
    Log("GFWCP_SetIndColor(%d, %d, %d)", unit, indicator, colour);
    return 1;
}
EXPORT int CALL GFWCP_SetIndColorValue(int unit, int indicator, int r, int g, int b)
{
    Log("GFWCP_SetIndColorValue(%d, %d, %d, %d, %d)", unit, indicator, r, g, b);
    return 1;
}
EXPORT int CALL GFWCP_GetIndColor(int unit, int indicator, uint8_t* colour)
{
    // The colour always reads 3, and colour values always read zero, whatever was set.
    Log("GFWCP_GetIndColor(%d, %d)", unit, indicator);
    *colour = 3;
    return 1;
}
EXPORT int CALL GFWCP_GetIndColorValue(int unit, int indicator, uint8_t* r, uint8_t* g, uint8_t* b)
{
    Log("GFWCP_GetIndColorValue(%d, %d)", unit, indicator);
    *r = *g = *b = 0;
    return 1;
}

COUNT(GFDIO_GetNumDevices, 19)
BRIGHT(GFDIO_SetBrightness)
EXPORT int CALL GFDIO_GetBrightness(int unit, int* level)
{
    // Brightness always reads 8. GFDIO_SetIndicators only logs, and GFDIO_GetIndicators always
    // gives zeros.
    Log("GFDIO_GetBrightness(%d)", unit);
    *level = 8;
    return 1;
}
EXPORT int CALL GFDIO_GetIndicators(int unit, uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3)
{
    Log("GFDIO_GetIndicators(%d)", unit);
    *b0 = *b1 = *b2 = *b3 = 0;
    return 1;
}
EXPORT int CALL GFDIO_SetIndicators(int unit, int b0, int b1, int b2, int b3)
{
    Log("GFDIO_SetIndicators(%d, %02X %02X %02X %02X)", unit, b0, b1, b2, b3);
    return 1;
}
EXPORT int CALL GFDIO_GetSwitchVals(int unit, uint8_t* b0, uint8_t* b1, uint8_t* b2, uint8_t* b3, uint8_t* b4,
                                    uint8_t* b5, uint8_t* b6)
{
    Log("GFDIO_GetSwitchVals(%d)", unit);
    uint8_t* b[] = {b0, b1, b2, b3, b4, b5, b6};
    // Byte i is 0x10 * i plus the unit, so unit 1 gives 0x01, 0x11 and so on up to 0x61.
    for (int i = 0; i < 7; ++i)
        *b[i] = static_cast<uint8_t>(0x10 * i + unit);
    return 1;
}
#endif
