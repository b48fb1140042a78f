// GoFlight operations for scripts (controls, lights, brightness, colours and display texts).
#include <algorithm>
#include <cstring>

#include "client/goflight/goflight.h"

namespace kovenet::goflight {

namespace {

// Every export is called through the exact parameter list the call site passes.
template <class... A>
int Call(GfProc p, A... a)
{
    // The function type comes from the deduced argument types, so each call site must pass the
    // exact types the export expects.
    return reinterpret_cast<int(KOVENET_GFCALL*)(A...)>(p)(a...);
}

// Does nothing when no sleep hook is set.
void Sleep(GoFlight& gf, uint32_t ms)
{
    if (gf.sleepMs)
        gf.sleepMs(gf.ctx, ms);
}

// 0 when model and unit may be acted on, else the result the operation gives.
int Check(GoFlight& gf, uint32_t model, uint32_t unit)
{
    if (model >= kGfModels)
        return 1;
    return unit < gf.counts[model] ? 0 : 2;
}

// Models whose indicator state is read and written as a single byte.
bool ByteLightModel(uint32_t model)
{
    switch (model) {
    case kGfP8:
    case kGfT8:
    case kGfLgt:
    case kGf166:
    case kGfMcp:
    case kGfRp48:
    case kGfLgt2:
    case kGfFmc:
        return true;
    default:
        return false;
    }
}

// Applied only to the byte sent; the cache keeps the unmasked value.
uint32_t SentMask(uint32_t model)
{
    switch (model) {
    case kGfLgt:
    case kGfLgt2:
        return 0xFC;
    case kGf166:
        return 0x07;
    case kGfMcp:
        return 0xF7;
    case kGfFmc:
        return 0x1F;
    default:
        return 0xFF;
    }
}

constexpr uint32_t kMcpProMask = 0xBFC69F;

// Bit n of a 32-bit mask, nothing for a bit outside it.
uint32_t Bits(uint64_t value, int32_t shift)
{
    // A shift outside 0..31 gives 0, so a bad light number turns into an empty set or clear mask.
    // Example: Bits(3, 30) is 0xC0000000.
    return shift < 0 || shift >= 32 ? 0 : static_cast<uint32_t>(value << shift);
}

// The caller must hold gf.lock. The new state is (current & ~clear) | set, so a bit named in both
// ends up set. Returns 0 even when the model has no usable light path.
int SetLightsLocked(GoFlight& gf, uint32_t model, uint32_t unit, uint32_t set, uint32_t clear, uint32_t sleepMs)
{
    if (const int bad = Check(gf, model, unit))
        return bad;
    auto& fns = gf.fns[model];
    if (ByteLightModel(model) && fns[kSlotGetLights] && fns[kSlotSetLights]) {
        uint8_t current = 0;
        Call(fns[kSlotGetLights], static_cast<int>(unit), &current);
        uint8_t* cache = unit < 16 ? &gf.lightCache[model][unit] : nullptr;
        // For units under 16, a zero read is replaced by the last cached state. Example: cache
        // 0x05, read 0, set 0x02 gives 0x07.
        if (current == 0 && cache && *cache != 0)
            current = *cache;
        const uint8_t next = static_cast<uint8_t>((current & ~clear) | set);
        if (cache)
            *cache = next;
        Call(fns[kSlotSetLights], static_cast<int>(unit), static_cast<int>(next & SentMask(model)));
        Sleep(gf, sleepMs);
    } else if (model == kGfMcpPro && fns[kSlotGetLights] && fns[kSlotSetLights]) {
        uint32_t current = 0;
        Call(fns[kSlotGetLights], static_cast<int>(unit), &current);
        uint32_t* cache = unit < 16 ? &gf.mcpProLights[unit] : nullptr;
        if (current == 0 && cache && *cache != 0)
            current = *cache;
        // Masking before caching means the cache never holds bits outside kMcpProMask.
        const uint32_t next = ((current & ~clear) | set) & kMcpProMask;
        if (cache)
            *cache = next;
        Call(fns[kSlotSetLights], static_cast<int>(unit), next);
        Sleep(gf, sleepMs);
    } else if (model == kGfWcp && unit < 16) {
        // Bits 0..5 of set | clear select the six indicators, which the exports number from 1.
        // c[0] records which call an indicator uses: 0 not yet known, 1 a colour index in c[1], 2
        // colour values in c[1..3]. On first use it reads the colour values and falls back to the
        // colour index, defaulting to 1, when all three are zero.
        for (int k = 0; k < 6; ++k) {
            if (!((set | clear) & (1u << k)))
                continue;
            auto& c = gf.wcpColours[unit][k];
            if (c[0] == 0) {
                if (fns[kSlotGetColourValue])
                    Call(fns[kSlotGetColourValue], static_cast<int>(unit), k + 1, &c[1], &c[2], &c[3]);
                c[0] = 2;
                if (c[1] == 0 && c[2] == 0 && c[3] == 0) {
                    if (fns[kSlotGetColour])
                        Call(fns[kSlotGetColour], static_cast<int>(unit), k + 1, &c[1]);
                    if (c[1] == 0)
                        c[1] = 1;
                    c[0] = 1;
                }
            }
            // A bit in clear but not in set turns the indicator off, which sends zero colour
            // values.
            const bool on = set & (1u << k);
            if (c[0] == 1 && fns[kSlotSetColour])
                Call(fns[kSlotSetColour], static_cast<int>(unit), k + 1, on ? static_cast<int>(c[1]) : 0);
            else if (c[0] == 2 && fns[kSlotSetColourValue])
                Call(fns[kSlotSetColourValue], static_cast<int>(unit), k + 1, on ? static_cast<int>(c[1]) : 0,
                     on ? static_cast<int>(c[2]) : 0, on ? static_cast<int>(c[3]) : 0);
        }
        Sleep(gf, sleepMs);
    } else if (model == kGfDio && unit < 64 && fns[kSlotSetLights]) {
        uint32_t& cache = gf.dioLights[unit];
        cache = (cache & ~clear) | set;
        Call(fns[kSlotSetLights], static_cast<int>(unit), static_cast<int>(cache & 0xFF),
             static_cast<int>(cache >> 8 & 0xFF), static_cast<int>(cache >> 16 & 0xFF), static_cast<int>(cache >> 24));
        Sleep(gf, sleepMs);
    }
    return 0;
}

// For the WCP, every indicator in value mode is rescaled after the brightness call: each channel
// is scaled by level * 100 / (max * 15). Example: values 200, 100, 0 at level 8 give 53, 26, 0. A
// maximum of 0 is replaced by 100, which avoids a division by zero.
int SetBrightnessLocked(GoFlight& gf, uint32_t model, uint32_t unit, int32_t level, uint32_t sleepMs)
{
    if (const int bad = Check(gf, model, unit))
        return bad;
    auto& fns = gf.fns[model];
    if (!fns[kSlotBrightness])
        return 0;
    Call(fns[kSlotBrightness], static_cast<int>(unit), static_cast<int>(level));
    if (model == kGfWcp && unit < 16 && fns[kSlotSetColourValue]) {
        for (int k = 0; k < 6; ++k) {
            const auto& c = gf.wcpColours[unit][k];
            if (c[0] != 2)
                continue;
            int m = std::max({int(c[1]), int(c[2]), int(c[3])});
            if (m == 0)
                m = 100;
            auto scale = [&](uint8_t v) { return static_cast<int>(int64_t(v) * level * 100 / (int64_t(m) * 15)); };
            Call(fns[kSlotSetColourValue], static_cast<int>(unit), k + 1, scale(c[1]), scale(c[2]), scale(c[3]));
        }
    }
    Sleep(gf, sleepMs);
    return 0;
}

struct DisplayTarget {
    // width counts characters, excluding a decimal point.
    int slot;  // -1: this display shows nothing
    size_t width;
};

// For GF45 and GF46, any display index other than 0 goes to the second slot, and for the ATC every
// index goes to its single slot. On the MCP, displays 0..2 are 3 wide and 3..4 are 6 wide; on the
// MCPPro, displays 0, 2 and 5 are 3 wide and 1, 3 and 4 are 5 wide.
DisplayTarget DisplayOf(uint32_t model, uint32_t display)
{
    switch (model) {
    case kGf45:
        return display == 0 ? DisplayTarget{kSlotDisplay0, 4} : DisplayTarget{kSlotDisplay0 + 1, 5};
    case kGf46:
        return display == 0 ? DisplayTarget{kSlotDisplay0, 4} : DisplayTarget{kSlotDisplay0 + 1, 6};
    case kGf166:
        return display < 2 ? DisplayTarget{int(kSlotDisplay0 + display), 6} : DisplayTarget{-1, 0};
    case kGfMcp:
        if (display < 3)
            return {int(kSlotDisplay0 + display), 3};
        return display < 5 ? DisplayTarget{int(kSlotDisplay0 + display), 6} : DisplayTarget{-1, 0};
    case kGfMcpPro:
        if (display == 0 || display == 2 || display == 5)
            return {int(kSlotDisplay0 + display), 3};
        return display < 5 ? DisplayTarget{int(kSlotDisplay0 + display), 5} : DisplayTarget{-1, 0};
    case kGfAtc:
        return {kSlotDisplay0, 1};
    default:
        return {-1, 0};
    }
}

int SetDisplayLocked(GoFlight& gf, uint32_t model, uint32_t unit, uint32_t display, const char* text, uint32_t sleepMs)
{
    if (const int bad = Check(gf, model, unit))
        return bad;
    const DisplayTarget target = DisplayOf(model, display);
    // A display the model lacks, or an unbound export, still returns 0.
    if (target.slot < 0 || !gf.fns[model][target.slot])
        return 0;
    const std::string fitted = GfFitDisplayText(text, target.width);
    Call(gf.fns[model][target.slot], static_cast<int>(unit), fitted.c_str());
    Sleep(gf, sleepMs);
    return 0;
}

}  // namespace

std::string GfFitDisplayText(const char* text, size_t width)
{
    // Reads at most 16 characters, drops leading spaces and does not count a point toward the
    // width. Shorter text is padded on the left, and longer text is cut, keeping one more
    // character when the point falls inside. Width 5: "12.5" gives "  12.5", "123456" gives
    // "12345", and "1.23456" gives "1.2345". Null text gives width spaces.
    std::string t = text ? std::string(text, strnlen(text, 16)) : std::string();
    const size_t first = t.find_first_not_of(' ');
    t.erase(0, first == std::string::npos ? t.size() : first);
    const bool point = t.find('.') != std::string::npos;
    const size_t length = t.size() - (point ? 1 : 0);
    if (length < width)
        return std::string(width - length, ' ') + t;
    return t.substr(0, width + (point && t.find('.') < width + 1 ? 1 : 0));
}

int GfGetValues(GoFlight& gf, uint32_t model, uint32_t unit, GfValues& v)
{
    // Zeroed first, so error returns and fields the export does not write read as 0.
    std::memset(&v, 0, sizeof v);
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    if (const int bad = Check(gf, model, unit))
        return bad;
    if (model == kGfTq6 && unit < 3) {
        std::lock_guard<std::mutex> hold6(gf.tq6Lock);
        const GfTq6Input& c = gf.tq6[unit];
        const uint32_t now = gf.tickMs ? gf.tickMs(gf.ctx) : 0;
        // A TQ6 report cached less than 100 ms ago answers the read without calling the library.
        if (c.seen && now - c.tick < 100) {
            std::memcpy(v.levers, c.bytes, 6);
            v.buttons[0] = c.bytes[6];
            return 0;
        }
    }
    GfProc p = gf.fns[model][kSlotRead];
    if (!p)
        return 0;
    const int u = static_cast<int>(unit);
    int16_t* d = v.dials;
    uint8_t* s = v.selectors;
    uint8_t* l = v.levers;
    uint32_t* b = &v.buttons[0];
    // Views buttons as raw bytes for exports that write single bytes: MCP's two and DIO's seven.
    auto* bytes = reinterpret_cast<uint8_t*>(v.buttons);
    switch (model) {
    case kGf45:
        Call(p, u, d, d + 1);
        break;
    case kGfP8:
    case kGfT8:
    case kGfWcp:
        Call(p, u, b);
        break;
    case kGfLgt:
    case kGfAtc:
        Call(p, u, d, b);
        break;
    case kGf166:
    case kGf46:
        Call(p, u, d, d + 1, b);
        break;
    case kGfMcp:
        Call(p, u, d, d + 1, d + 2, d + 3, d + 4, bytes, bytes + 1);
        break;
    case kGfRp48:
        Call(p, u, d, d + 1, d + 2, d + 3, b);
        break;
    case kGfLgt2:
        Call(p, u, d, d + 1, d + 2, b);
        break;
    case kGfMcpPro:
        Call(p, u, d, d + 1, d + 2, d + 3, d + 4, d + 5, b);
        break;
    case kGfEfis: {
        uint8_t selector = 0;
        Call(p, u, d, d + 1, b, &selector);
        // The EFIS selector byte holds two selectors, one per nibble.
        s[0] = selector & 0x0F;
        s[1] = selector >> 4;
        break;
    }
    case kGfSecm:
        Call(p, u, s, s + 1, s + 2, s + 3, b);
        break;
    case kGfMesm:
        Call(p, u, s, s + 1, s + 2);
        break;
    case kGfTq6:
        Call(p, u, l, l + 1, l + 2, l + 3, l + 4, l + 5, b);
        break;
    case kGfDio:
        Call(p, u, bytes, bytes + 1, bytes + 2, bytes + 3, bytes + 4, bytes + 5, bytes + 6);
        break;
    default:
        break;
    }
    return 0;
}

int64_t GfGetLights(GoFlight& gf, uint32_t model, uint32_t unit)
{
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    // Returns -1 or -2 from Check, -3 when no readable light export exists, and otherwise the
    // non-negative state.
    if (const int bad = Check(gf, model, unit))
        return -bad;
    GfProc p = gf.fns[model][kSlotGetLights];
    int64_t result = -3;
    if (p && ByteLightModel(model)) {
        uint8_t value = 0;
        Call(p, static_cast<int>(unit), &value);
        result = value;
    } else if (p && model == kGfMcpPro) {
        uint32_t value = 0;
        Call(p, static_cast<int>(unit), &value);
        result = value;
    } else {
        return -3;
    }
    Sleep(gf, 1);
    return result;
}

int GfSetLights(GoFlight& gf, uint32_t model, uint32_t unit, uint32_t set, uint32_t clear)
{
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    return SetLightsLocked(gf, model, unit, set, clear, 1);
}

int GfSetLight(GoFlight& gf, uint32_t model, uint32_t unit, int32_t light, int32_t state)
{
    // With a negative state, each light is a single bit at position light.
    if (state < 0)
        return GfSetLights(gf, model, unit, Bits(1, light), 0);
    // Otherwise each light 0..15 takes two bits at 2 * light, which are cleared and then set to
    // state, with 0 treated as 1. Light 2, state 2 clears 0x30 and sets 0x20.
    const int32_t shift = light > 15 || light < 0 ? -1 : 2 * light;
    return GfSetLights(gf, model, unit, Bits(state == 0 ? 1u : uint32_t(state), shift), Bits(3, shift));
}

int GfClearLight(GoFlight& gf, uint32_t model, uint32_t unit, int32_t light, int32_t mode)
{
    if (mode < 0)
        return GfSetLights(gf, model, unit, 0, Bits(1, light));
    const int32_t shift = light > 15 || light < 0 ? -1 : 2 * light;
    return GfSetLights(gf, model, unit, 0, Bits(3, shift));
}

int GfSetBrightness(GoFlight& gf, uint32_t model, uint32_t unit, int32_t level)
{
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    return SetBrightnessLocked(gf, model, unit, level, 1);
}

// Stores the colour only; the device sees it at the next light or brightness call. Byte 0 of value
// is the mode, and any value other than 1 is stored as 2.
int GfSetColour(GoFlight& gf, uint32_t model, uint32_t unit, uint32_t indicator, uint32_t value)
{
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    if (const int bad = Check(gf, model, unit))
        return bad;
    if (model != kGfWcp || unit >= 16 || indicator >= 6)
        return 0;
    auto& c = gf.wcpColours[unit][indicator];
    c = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
         static_cast<uint8_t>(value >> 24)};
    if (c[0] != 1)
        c[0] = 2;
    return 0;
}

int GfSetDisplay(GoFlight& gf, uint32_t model, uint32_t unit, uint32_t display, const char* text)
{
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    return SetDisplayLocked(gf, model, unit, display, text, 1);
}

// One lock hold covers the whole reset. For every counted unit it clears all lights, blanks
// displays 0..5 and sets brightness 8, with no sleeps. Models lacking an export skip that step.
int GfResetAll(GoFlight& gf)
{
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    for (uint32_t model = 0; model < kGfModels; ++model)
        for (uint32_t unit = 0; unit < gf.counts[model]; ++unit) {
            SetLightsLocked(gf, model, unit, 0, 0xFFFFFFFFu, 0);
            for (uint32_t display = 0; display < 6; ++display)
                SetDisplayLocked(gf, model, unit, display, "      ", 0);
            SetBrightnessLocked(gf, model, unit, 8, 0);
        }
    return 0;
}

}  // namespace kovenet::goflight
