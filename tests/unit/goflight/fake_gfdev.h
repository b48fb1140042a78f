// A panel library in process for the layer's tests: units per model, indicator values kept, and
// every call written to a log as text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/goflight/goflight.h"

namespace kovenet::goflight {

// Holds the state the fake exports read and write. A test sets unit counts and input values, runs
// the layer, then compares calls with the expected log lines.
struct FakeGfDev {
    std::vector<std::string> calls;
    // Indexed by model constant, and returned as-is by that model's _GetNumDevices export.
    int units[kGfModels] = {};
    // One indicator byte per unit. The exports mask the unit with & 3, so at most four units per
    // model have separate bytes.
    uint8_t lights[kGfModels][4] = {};
    uint32_t proLights = 0;
    uint8_t colourValue[3] = {};
    uint8_t colourIndex = 0;
    int16_t dial0 = 0;
    uint64_t switches = 0;  // a P8 here fills both button words

    // The exports are captureless lambdas that become plain function pointers, so they can only
    // reach the current fake through this function-local static. It must point at a live FakeGfDev
    // whenever any export runs.
    static FakeGfDev*& Current()
    {
        static FakeGfDev* f = nullptr;
        return f;
    }
    // The format attribute lets the compiler check arguments against the format string. vsnprintf
    // cuts any line longer than 159 characters to fit the buffer.
    static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)))
    {
        char line[160];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        Current()->calls.push_back(line);
    }
};

// Unary + turns the captureless lambda into a function pointer, which is cast to GfProc so every
// export fits one map value type. The caller must cast back to the real signature before calling.
#define FAKE_COUNT(M, name) \
    {name, reinterpret_cast<GfProc>(+[]() -> int { return FakeGfDev::Current()->units[M]; })}
// Both exports address lights[M][u & 3]. The setter also logs the value as two hex digits, giving
// lines like "GFP8_SetIndicators(0, 0x0B)". Names are joined by adjacent string literals.
#define FAKE_BYTE_LIGHTS(M, prefix)                                                                     \
    {prefix "_GetIndicators", reinterpret_cast<GfProc>(+[](int u, uint8_t* v) -> int {                   \
         *v = FakeGfDev::Current()->lights[M][u & 3];                                                    \
         return 1;                                                                                       \
     })},                                                                                                \
    {                                                                                                    \
        prefix "_SetIndicators", reinterpret_cast<GfProc>(+[](int u, int v) -> int {                      \
            FakeGfDev::Current()->lights[M][u & 3] = static_cast<uint8_t>(v);                           \
            FakeGfDev::Log(prefix "_SetIndicators(%d, 0x%02X)", u, v);                                   \
            return 1;                                                                                    \
        })                                                                                               \
    }
// Only logs the call. No brightness is stored, so tests check brightness through the calls log
// alone.
#define FAKE_BRIGHT(prefix) \
    {prefix "_SetBrightness", reinterpret_cast<GfProc>(+[](int u, int level) -> int { \
         FakeGfDev::Log(prefix "_SetBrightness(%d, %d)", u, level);                     \
         return 1;                                                                       \
     })}
// Logs the text in quotes, so tests can see the padding the layer adds, as in "   12.5".
#define FAKE_TEXT(name) \
    {name, reinterpret_cast<GfProc>(+[](int u, const char* t) -> int { \
         FakeGfDev::Log(name "(%d, \"%s\")", u, t);                      \
         return 1;                                                        \
     })}

// The handle argument is ignored. Any name not in the table gives nullptr.
inline GfProc FakeLookup(void*, const char* name)
{
    // Built once on the first lookup. The lambdas reach state only through Current(), so the same
    // table serves every test's device.
    static const std::map<std::string, GfProc> exports = {
        FAKE_COUNT(kGfP8, "GFP8_GetNumDevices"),
        FAKE_COUNT(kGf166, "GF166_GetNumDevices"),
        FAKE_COUNT(kGfMcpPro, "GFMCPPro_GetNumDevices"),
        FAKE_COUNT(kGfWcp, "GFWCP_GetNumDevices"),
        FAKE_COUNT(kGfDio, "GFDIO_GetNumDevices"),
        FAKE_COUNT(kGfTq6, "GFTQ6_GetNumDevices"),
        FAKE_COUNT(kGf45, "GF45_GetNumDevices"),
        FAKE_BYTE_LIGHTS(kGfP8, "GFP8"),
        FAKE_BYTE_LIGHTS(kGf166, "GF166"),
        FAKE_BRIGHT("GFP8"),
        FAKE_BRIGHT("GF166"),
        FAKE_BRIGHT("GFWCP"),
        FAKE_TEXT("GF166_SetLDisplayText"),
        FAKE_TEXT("GF166_SetRDisplayText"),
        FAKE_TEXT("GF45_SetAlpha"),
        FAKE_TEXT("GF45_SetNumeric"),
        {"GFP8_GetSwitchVals", reinterpret_cast<GfProc>(+[](int, uint32_t* b) -> int {
             // Copies all eight bytes of switches into the two 32-bit button words at b. The words
             // split by host byte order, and b must point at two uint32_t.
             std::memcpy(b, &FakeGfDev::Current()->switches, 8);
             return 1;
         })},
        {"GF166_GetControlVals", reinterpret_cast<GfProc>(+[](int, int16_t* d0, int16_t* d1, uint32_t* b) -> int {
             *d0 = FakeGfDev::Current()->dial0;
             *d1 = -2;
             *b = static_cast<uint32_t>(FakeGfDev::Current()->switches);
             // Dial 1 is fixed at -2, and only the low 32 bits of switches reach the single button
             // word.
             return 1;
         })},
        {"GFTQ6_GetControlVals", reinterpret_cast<GfProc>(+[](int u, uint8_t* l0, uint8_t*, uint8_t*, uint8_t*,
                                                              uint8_t*, uint8_t* l5, uint32_t* b) -> int {
             // Logs the read and fills only levers 0 and 5 and the buttons, leaving the other
             // lever pointers untouched.
             FakeGfDev::Log("GFTQ6_GetControlVals(%d)", u);
             *l0 = 10;
             *l5 = 15;
             *b = 3;
             return 1;
         })},
        {"GFMCPPro_GetIndicators", reinterpret_cast<GfProc>(+[](int, uint32_t* v) -> int {
             *v = FakeGfDev::Current()->proLights;
             return 1;
         })},
        {"GFMCPPro_SetIndicators", reinterpret_cast<GfProc>(+[](int u, uint32_t v) -> int {
             // The MCP Pro keeps all indicators in one 32-bit word, logged as eight hex digits.
             FakeGfDev::Current()->proLights = v;
             FakeGfDev::Log("GFMCPPro_SetIndicators(%d, 0x%08X)", u, v);
             return 1;
         })},
        {"GFWCP_GetIndColorValue", reinterpret_cast<GfProc>(+[](int, int, uint8_t* r, uint8_t* g, uint8_t* b) -> int {
             // Each colour component is read from colourValue one byte at a time.
             std::memcpy(r, &FakeGfDev::Current()->colourValue[0], 1);
             std::memcpy(g, &FakeGfDev::Current()->colourValue[1], 1);
             std::memcpy(b, &FakeGfDev::Current()->colourValue[2], 1);
             return 1;
         })},
        {"GFWCP_GetIndColor", reinterpret_cast<GfProc>(+[](int, int, uint8_t* c) -> int {
             *c = FakeGfDev::Current()->colourIndex;
             return 1;
         })},
        {"GFWCP_SetIndColor", reinterpret_cast<GfProc>(+[](int u, int k, int c) -> int {
             // The colour setters only log; colourIndex and colourValue keep whatever the test
             // stored.
             FakeGfDev::Log("GFWCP_SetIndColor(%d, %d, %d)", u, k, c);
             return 1;
         })},
        {"GFWCP_SetIndColorValue", reinterpret_cast<GfProc>(+[](int u, int k, int r, int g, int b) -> int {
             FakeGfDev::Log("GFWCP_SetIndColorValue(%d, %d, %d, %d, %d)", u, k, r, g, b);
             return 1;
         })},
        {"GFDIO_SetIndicators", reinterpret_cast<GfProc>(+[](int u, int b0, int b1, int b2, int b3) -> int {
             // The four indicator bytes are logged as hex pairs, but nothing is stored for this
             // model.
             FakeGfDev::Log("GFDIO_SetIndicators(%d, %02X %02X %02X %02X)", u, b0, b1, b2, b3);
             return 1;
         })},
    };
    const auto it = exports.find(name);
    return it == exports.end() ? nullptr : it->second;
}

}  // namespace kovenet::goflight
