// The gfd library (GoFlight panels for scripts: counts, names, lights, displays, brightness, controls).
#include "client/lua/gfd_lib.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <lua.hpp>

#include "client/goflight/goflight.h"
#include "client/lua/script_state.h"

namespace kovenet::lua {

namespace {

using goflight::GfValues;
using goflight::GoFlight;
using goflight::ProgramGoFlight;

// Its address keys the script's snapshot in the registry.
char snapshotKey;

// A number argument as the layer takes it; nothing that is not a number in range becomes one.
int64_t Integer(lua_State* L, int index)
{
    // lua_tonumber gives 0 for an argument it cannot convert, so such an argument reads as 0. The
    // negated range test also catches NaN, which fails both comparisons and so returns -1.
    const double d = lua_tonumber(L, index);
    if (!(d > -4294967296.0 && d < 4294967296.0))
        return -1;
    // The cast truncates toward zero: 3.9 gives 3 and -0.5 gives 0.
    return static_cast<int64_t>(d);
}

// Models and units: anything negative or huge is simply out of range.
uint32_t Index(lua_State* L, int index)
{
    // Every negative result, including the -1 from an out-of-range or NaN argument, becomes the
    // one value 0xFFFFFFFF instead of wrapping to some other unsigned index.
    const int64_t v = Integer(L, index);
    return v < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

int32_t Signed(lua_State* L, int index)
{
    // Clamps into the 32-bit signed range before narrowing, so the cast never wraps.
    return static_cast<int32_t>(std::clamp<int64_t>(Integer(L, index), INT32_MIN, INT32_MAX));
}

int Result(lua_State* L, int64_t value)
{
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 1;
}

// The calling script's snapshot, made (cleared) on first use; null for a state of no script.
GfValues* Snapshot(lua_State* L)
{
    // A state with no script, or with a negative index, gets no snapshot. Dial, Lever, Selector,
    // Buttons and TestButton then read zeros through Current, and GetValues returns 0.
    const ScriptState* s = ScriptStateOf(L);
    if (!s || s->index < 0)
        return nullptr;
    // The key is the address of snapshotKey, so each Lua state's registry holds its own single
    // snapshot.
    lua_pushlightuserdata(L, &snapshotKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    auto* v = static_cast<GfValues*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (v)
        return v;
    // The userdata belongs to the Lua collector. Keeping it in the registry holds it for the
    // state's life, so the raw pointer returned stays valid.
    v = static_cast<GfValues*>(lua_newuserdata(L, sizeof(GfValues)));
    // Zeroed so that a script reading controls before any GetValues sees every control at 0.
    std::memset(v, 0, sizeof *v);
    lua_pushlightuserdata(L, &snapshotKey);
    // Moves the userdata under the key so the stack reads key, value for lua_rawset, which pops
    // both and leaves the stack as it was on entry.
    lua_insert(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return v;
}

GfValues Current(lua_State* L)
{
    GfValues values{};
    if (const GfValues* v = Snapshot(L))
        values = *v;
    return values;
}

int l_GetNumDevices(lua_State* L)
{
    return Result(L, goflight::GfDeviceCount(ProgramGoFlight(), Index(L, 1)));
}

int l_GetName(lua_State* L)
{
    lua_pushstring(L, goflight::GfModelName(Index(L, 1)));
    return 1;
}

int l_SetBright(lua_State* L)
{
    HostCall call(L);
    // Brightness is clamped to 0..15: 20 gives 15 and -3 gives 0.
    const int32_t level = std::clamp(Signed(L, 3), 0, 15);
    return Result(L, goflight::GfSetBrightness(ProgramGoFlight(), Index(L, 1), Index(L, 2), level));
}

int l_SetLights(lua_State* L)
{
    HostCall call(L);
    return Result(L, goflight::GfSetLights(ProgramGoFlight(), Index(L, 1), Index(L, 2),
                                           static_cast<uint32_t>(Integer(L, 3)), static_cast<uint32_t>(Integer(L, 4))));
}

int l_ReadLights(lua_State* L)
{
    HostCall call(L);
    return Result(L, goflight::GfGetLights(ProgramGoFlight(), Index(L, 1), Index(L, 2)));
}

// The colour argument: absent or negative means a plain light bit.
int32_t Colour(lua_State* L, int index)
{
    // Any number below -1 is lifted to -1, so every negative colour, like a missing or non-number
    // argument, means the plain light bit.
    return lua_isnumber(L, index) ? std::max(Signed(L, index), -1) : -1;
}

int l_SetLight(lua_State* L)
{
    HostCall call(L);
    return Result(L, goflight::GfSetLight(ProgramGoFlight(), Index(L, 1), Index(L, 2), Signed(L, 3), Colour(L, 4)));
}

int l_ClearLight(lua_State* L)
{
    HostCall call(L);
    return Result(L, goflight::GfClearLight(ProgramGoFlight(), Index(L, 1), Index(L, 2), Signed(L, 3), Colour(L, 4)));
}

int l_SetColour(lua_State* L)
{
    HostCall call(L);
    uint32_t word;
    // With six or more arguments, low byte 2 marks three parts, each clamped to 0..100, in bytes 1
    // to 3. For example, 100, 50, 0 gives 0x00326402.
    if (lua_gettop(L) >= 6) {
        auto part = [&](int i) { return static_cast<uint32_t>(std::clamp<int64_t>(Integer(L, i), 0, 100)); };
        word = 2 | part(4) << 8 | part(5) << 16 | part(6) << 24;
    } else {
        // Otherwise low byte 1 marks a single colour index, clamped to 0..7, in byte 1: index 5
        // gives 0x0501.
        word = 1 | static_cast<uint32_t>(std::clamp<int64_t>(Integer(L, 4), 0, 7)) << 8;
    }
    return Result(L, goflight::GfSetColour(ProgramGoFlight(), Index(L, 1), Index(L, 2), Index(L, 3), word));
}

int l_SetDisplay(lua_State* L)
{
    HostCall call(L);
    // lua_isstring is also true for numbers, which lua_tostring turns into text. Any other
    // argument passes null to the layer.
    const char* text = lua_isstring(L, 4) ? lua_tostring(L, 4) : nullptr;
    return Result(L, goflight::GfSetDisplay(ProgramGoFlight(), Index(L, 1), Index(L, 2), Index(L, 3), text));
}

int l_BlankAll(lua_State* L)
{
    HostCall call(L);
    return Result(L, goflight::GfResetAll(ProgramGoFlight()));
}

int l_GetValues(lua_State* L)
{
    GfValues* v = Snapshot(L);
    if (!v)
        return Result(L, 0);
    HostCall call(L);
    // The layer reads into a zeroed local that then replaces the whole snapshot, whatever result
    // the call returns.
    GfValues read{};
    const int result = goflight::GfGetValues(ProgramGoFlight(), Index(L, 1), Index(L, 2), read);
    *v = read;
    return Result(L, result);
}

int l_Dial(lua_State* L)
{
    const uint32_t i = Index(L, 1);
    // Only indices 0..7 exist. Anything else, including the 0xFFFFFFFF of a bad argument, reads 0.
    return Result(L, i < 8 ? Current(L).dials[i] : 0);
}

int l_Lever(lua_State* L)
{
    const uint32_t i = Index(L, 1);
    return Result(L, i < 8 ? Current(L).levers[i] : 0);
}

int l_Selector(lua_State* L)
{
    const uint32_t i = Index(L, 1);
    return Result(L, i < 8 ? Current(L).selectors[i] : 0);
}

int l_Buttons(lua_State* L)
{
    const GfValues v = Current(L);
    // The two 32-bit words cover buttons 0 to 63.
    lua_pushnumber(L, v.buttons[0]);
    lua_pushnumber(L, v.buttons[1]);
    return 2;
}

int l_TestButton(lua_State* L)
{
    const uint32_t b = Index(L, 1);
    // Button b is bit b%32 of word b/32: button 40 is bit 8 of the second word.
    lua_pushboolean(L, b < 64 && (Current(L).buttons[b / 32] >> (b % 32) & 1));
    return 1;
}

// Each function is registered under a capitalised and a lower-case name, and SetColour also under
// SetColor.
const luaL_Reg kGfd[] = {
    {"GetNumDevices", l_GetNumDevices}, {"getNumDevices", l_GetNumDevices},
    {"GetName", l_GetName},             {"getName", l_GetName},
    {"SetBright", l_SetBright},         {"setBright", l_SetBright},
    {"SetLights", l_SetLights},         {"setLights", l_SetLights},
    {"ReadLights", l_ReadLights},       {"readLights", l_ReadLights},
    {"SetLight", l_SetLight},           {"setLight", l_SetLight},
    {"ClearLight", l_ClearLight},       {"clearLight", l_ClearLight},
    {"SetColour", l_SetColour},         {"setColour", l_SetColour},
    {"SetColor", l_SetColour},          {"setColor", l_SetColour},
    {"SetDisplay", l_SetDisplay},       {"setDisplay", l_SetDisplay},
    {"BlankAll", l_BlankAll},           {"blankAll", l_BlankAll},
    {"GetValues", l_GetValues},         {"getValues", l_GetValues},
    {"Dial", l_Dial},                   {"dial", l_Dial},
    {"Lever", l_Lever},                 {"lever", l_Lever},
    {"Selector", l_Selector},           {"selector", l_Selector},
    {"Buttons", l_Buttons},             {"buttons", l_Buttons},
    {"TestButton", l_TestButton},       {"testButton", l_TestButton},
    {nullptr, nullptr},
};

}  // namespace

void OpenGfdLibrary(lua_State* L)
{
    // luaL_register leaves the gfd table on the stack; the pop restores the caller's stack.
    luaL_register(L, "gfd", kGfd);
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
