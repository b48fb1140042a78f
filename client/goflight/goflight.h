// GoFlight panels (keeps the bound library functions, unit counts, light and colour caches, the
// joystick words of the panels' inputs and the dial speed state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// The panel library's calling convention: the standard Win32 one where it differs from the C one.
#if defined(_WIN32) && !defined(_WIN64)
#define KOVENET_GFCALL __stdcall
#else
#define KOVENET_GFCALL
#endif

namespace kovenet::goflight {

enum GfModel : uint32_t {
    kGfUnknown = 0,
    kGf45 = 1,
    kGfP8 = 2,
    kGfT8 = 3,
    kGfLgt = 4,
    kGf166 = 5,
    kGfMcp = 6,
    kGfRp48 = 7,
    kGf46 = 8,
    kGfTq6 = 9,
    kGfAtc = 10,
    kGfLgt2 = 11,
    kGfMcpPro = 12,
    kGfEfis = 13,
    kGfSecm = 14,
    kGfFmc = 15,
    kGfTpm = 16,
    kGfMesm = 17,
    kGfWcp = 18,
    kGfDio = 19,
};
constexpr uint32_t kGfModels = 20;

// Bytes of a report's data block the layer reads (the trace shows its first six 32-bit words).
constexpr size_t kGfDataBytes = 24;
// Joystick numbers 101 to 235 carry the panels' words.
constexpr uint32_t kGfFirstJoystick = 101;
constexpr uint32_t kGfJoysticks = 236;
// The trace is appended to only while it holds less than this.
constexpr size_t kGfTraceLimit = 2048;

// One unit's controls as gfd.GetValues leaves them for a script.
struct GfValues {
    uint32_t buttons[2];
    int16_t dials[8];
    uint8_t levers[8];
    uint8_t selectors[8];
};
static_assert(sizeof(GfValues) == 40, "the snapshot is 40 bytes");

// A bound library function; called through the exact type of its export.
using GfProc = void (*)();

// Per-model slots of the bound functions.
enum GfSlot : int {
    kSlotCount = 0,     // GetNumDevices
    kSlotRead,          // GetControlVals, GetDialVals or GetSwitchVals
    kSlotBrightness,    // SetBrightness
    kSlotSetLights,     // SetIndicators
    kSlotGetLights,     // GetIndicators
    kSlotDisplay0,      // display texts: six slots (alpha/numeric, left/right, A to F, the ATC digit)
    kSlotGetBrightness = kSlotDisplay0 + 6,
    kSlotSetColour,       // GFWCP_SetIndColor
    kSlotSetColourValue,  // GFWCP_SetIndColorValue
    kSlotGetColour,       // GFWCP_GetIndColor
    kSlotGetColourValue,  // GFWCP_GetIndColorValue
    kSlots
};

struct GfExport {
    const char* name;
    uint32_t group;  // LuaGFDoptions bit; 0 for the GFDIO set bound whenever any bit is set
    GfModel model;
    GfSlot slot;
};
// Every per-model export the layer can bind, by option group.
extern const GfExport kGfExports[];
extern const size_t kGfExportCount;

// What one input report asks of the client: words to post as joystick buttons, a Lua event.
struct GfPost {
    uint32_t joystick;
    uint32_t word;
};
struct GfInputResult {
    bool handled = false;     // the report was for a known model and unit (the callback returns 1)
    bool notifyLua = false;   // raise a "GFD Input" event with (model, unit)
    GfPost posts[2] = {};
    int postCount = 0;
};

struct GfTq6Input {
    uint8_t bytes[7] = {};
    uint32_t tick = 0;
    bool seen = false;
};

// Everything the layer keeps. Library calls from scripts are serialised by `lock`; the input
// callback runs on the library's thread and owns the joystick words and the dial state.
struct GoFlight {
    // Bound exports (null: not bound, every operation checks).
    std::array<std::array<GfProc, kSlots>, kGfModels> fns{};
    GfProc registerConnect = nullptr;
    GfProc unregisterConnect = nullptr;
    std::array<uint32_t, kGfModels> counts{};
    bool pollTq6 = true;

    std::array<std::array<uint8_t, 16>, kGfModels> lightCache{};
    std::array<uint32_t, 16> mcpProLights{};
    std::array<uint32_t, 64> dioLights{};
    // Per WCP unit and indicator: byte 0 mode (0 unread, 1 colour index, 2 colour values), bytes 1-3.
    std::array<std::array<std::array<uint8_t, 4>, 6>, 16> wcpColours{};

    std::array<uint32_t, kGfJoysticks> joystickWords{};
    uint32_t lastDialMs = 0;
    bool dialSeen = false;
    bool fast = false;
    std::array<GfTq6Input, 4> tq6{};
    std::mutex tq6Lock;

    std::string trace;  // lines for the log, taken by the button scanner before each change block
    std::mutex traceLock;

    // Seams: time and the short sleeps after library calls (null: no sleep, time 0).
    void* ctx = nullptr;
    void (*sleepMs)(void* ctx, uint32_t ms) = nullptr;
    uint32_t (*tickMs)(void* ctx) = nullptr;
    std::recursive_mutex lock;
};

// The program's one set of panels (the library's callbacks carry no context).
GoFlight& ProgramGoFlight();

const char* GfModelName(uint32_t model);
uint32_t GfDeviceCount(GoFlight& gf, uint32_t model);

// Binds the groups of options (LuaGFDoptions: -1 all, 0 none) through lookup, which returns
// null for a name the library does not export. Unbinds everything first.
void GfBind(GoFlight& gf, uint32_t options, bool pollTq6, GfProc (*lookup)(void* ctx, const char* name),
            void* lookupCtx);
// Refreshes the unit counts; returns the log lines "GoFlight %s detected: ...", one per model found.
std::string GfCountDevices(GoFlight& gf);
std::string GfDetectedLine(uint32_t model, uint32_t count);

// Turns one input report into joystick words (the state's words are updated); nowMs is the
// high-resolution time in milliseconds, tick the system tick for the TQ6 cache.
GfInputResult GfEncodeInput(GoFlight& gf, uint32_t model, uint32_t unit, const uint8_t (&data)[kGfDataBytes],
                            uint32_t nowMs, uint32_t tick);
// The 4-bit and 2-bit codes of a dial step count (after the speed rule).
uint32_t GfDialCode4(int32_t d);
uint32_t GfDialCode2(int32_t d);
// Trace lines of the basic log, appended while the trace holds less than kGfTraceLimit bytes.
void GfTraceInput(GoFlight& gf, uint32_t logMs, uint32_t model, uint32_t unit, const uint8_t (&data)[kGfDataBytes]);
void GfTraceSend(GoFlight& gf, uint32_t logMs, uint32_t model, uint32_t unit, const GfPost& post);
std::string GfTakeTrace(GoFlight& gf);

// Operations for the scripts: 0 done, 1 model above 19, 2 unit not attached.
int GfGetValues(GoFlight& gf, uint32_t model, uint32_t unit, GfValues& values);
int64_t GfGetLights(GoFlight& gf, uint32_t model, uint32_t unit);
int GfSetLights(GoFlight& gf, uint32_t model, uint32_t unit, uint32_t set, uint32_t clear);
int GfSetLight(GoFlight& gf, uint32_t model, uint32_t unit, int32_t light, int32_t state);
int GfClearLight(GoFlight& gf, uint32_t model, uint32_t unit, int32_t light, int32_t mode);
int GfSetBrightness(GoFlight& gf, uint32_t model, uint32_t unit, int32_t level);
int GfSetColour(GoFlight& gf, uint32_t model, uint32_t unit, uint32_t indicator, uint32_t value);
int GfSetDisplay(GoFlight& gf, uint32_t model, uint32_t unit, uint32_t display, const char* text);
int GfResetAll(GoFlight& gf);
// The text a display of that width is sent for text (leading blanks skipped, right-aligned).
std::string GfFitDisplayText(const char* text, size_t width);

}  // namespace kovenet::goflight
