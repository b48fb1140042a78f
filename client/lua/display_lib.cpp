// display library (create, show, clear, close; the waypoint and runway lines from the message text).
#include "client/lua/display_lib.h"

#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "client/lua/lua_numbers.h"
#include "client/lua/script_state.h"

namespace kovenet::lua {

namespace {

// Splits at control characters; empty segments are dropped and leading spaces skipped.
std::vector<std::string> Segments(const uint8_t* text, size_t size)
{
    // Treating i == size as one more control character flushes the last segment. For example, "
    // <A>1/2", then a byte 0, then "RWY09" gives "<A>1/2" and "RWY09".
    std::vector<std::string> out;
    std::string current;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || text[i] < 32) {
            const size_t first = current.find_first_not_of(' ');
            if (first != std::string::npos)
                out.push_back(current.substr(first));
            current.clear();
        } else {
            current += static_cast<char>(text[i]);
        }
    }
    return out;
}

// Reads "n/n/..." from at: up to count numbers, a missing one counting as 0.
void Numbers(const std::string& s, size_t at, long long* values, int count)
{
    for (int k = 0; k < count; ++k) {
        values[k] = 0;
        while (at < s.size() && s[at] == ' ')
            ++at;
        bool negative = false;
        if (at < s.size() && (s[at] == '-' || s[at] == '+'))
            negative = s[at++] == '-';
        long long v = 0;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
            // Saturates: the text comes from the server and may hold any digits.
            v = std::min<long long>(v * 10 + (s[at] - '0'), 2147483647);
            ++at;
        }
        values[k] = negative ? -v : v;
        // Whatever lies between the digits and the next slash is skipped; with no slash left, the
        // rest are 0. For example, "12/ -5/x" gives 12, -5, 0.
        const size_t slash = s.find('/', at);
        if (slash == std::string::npos) {
            for (int j = k + 1; j < count; ++j)
                values[j] = 0;
            return;
        }
        at = slash + 1;
    }
}

std::string WaypointText(const std::vector<std::string>& segments)
{
    // Segments are never empty, so the first character can be read; the first segment must open
    // with '<'.
    if (segments.empty() || segments[0][0] != '<')
        return {};
    const std::string& s = segments[0];
    const size_t close = s.find('>');
    // The name runs up to '>', and the numbers after it are distance, bearing and a tune value in
    // hundredths. For example, "<ABC>12/90/11370" gives "Waypoint ABC, 12 miles, 090 degrees, tune
    // 113.70".
    const std::string name = s.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    long long v[3] = {};
    if (close != std::string::npos)
        Numbers(s, close + 1, v, 3);
    char text[400];
    int n = std::snprintf(text, sizeof text, "Waypoint %s, %d miles, %03d degrees", name.c_str(), static_cast<int>(v[0]),
                          static_cast<int>(v[1]));
    // The tune part is added only when it is nonzero and the first part fitted in the buffer.
    if (v[2] != 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", tune %3.2f", static_cast<double>(v[2]) / 100.0);
    return text;
}

std::string RunwayText(const std::vector<std::string>& segments)
{
    for (const std::string& s : segments) {
        // Uses the first segment that starts with RWY in any case. For example, "rwy27L/9000/270"
        // gives "Runway 27L, 9000 feet, 270 degrees".
        if (s.size() < 3 || std::toupper(static_cast<unsigned char>(s[0])) != 'R' ||
            std::toupper(static_cast<unsigned char>(s[1])) != 'W' || std::toupper(static_cast<unsigned char>(s[2])) != 'Y')
            continue;
        const size_t slash = s.find('/', 3);
        const std::string name = s.substr(3, slash == std::string::npos ? std::string::npos : slash - 3);
        long long v[2] = {};
        if (slash != std::string::npos)
            Numbers(s, slash + 1, v, 2);
        char text[400];
        std::snprintf(text, sizeof text, "Runway %s, %d feet, %03d degrees", name.c_str(), static_cast<int>(v[0]),
                      static_cast<int>(v[1]));
        return text;
    }
    return {};
}

}  // namespace

// Code 1 gives waypoint text and code 2 runway text, each empty when no segment matches; any other
// code gives "<unknown>".
std::string DisplayCodeText(const uint8_t* text, size_t size, int code)
{
    if (code == 1)
        return WaypointText(Segments(text, size));
    if (code == 2)
        return RunwayText(Segments(text, size));
    return "<unknown>";
}

int32_t DisplayHeight(int32_t fullHeight, int32_t lines)
{
    if (lines >= kDisplayFields)
        return fullHeight;
    // Fewer lines take a share of the full height. For example, a full height of 360 with 4 lines
    // gives 360 * 6 / 18 = 120.
    return fullHeight * (lines + 2) / 18;
}

namespace {

const DisplayOps* Ops(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    return s && s->host ? s->host->display : nullptr;
}

uintptr_t WindowArg(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TNUMBER)
        return 0;
    const lua_Number n = lua_tonumber(L, index);
    // Only numbers from 1 to 2^53 count as windows, truncated; anything else gives 0, which every
    // function treats as no window.
    if (!(n >= 1 && n <= 9007199254740992.0))
        return 0;
    return static_cast<uintptr_t>(n);
}

int32_t IntArg(lua_State* L, int index, int32_t otherwise)
{
    return lua_isnumber(L, index) ? RoundToInt32Clamped(lua_tonumber(L, index)) : otherwise;
}

int l_create(lua_State* L)
{
    const DisplayOps* ops = Ops(L);
    uintptr_t w = 0;
    if (ops && ops->create) {
        const char* title = lua_isstring(L, 1) ? lua_tostring(L, 1) : nullptr;
        int32_t lines = IntArg(L, 2, 1);
        // lines is clamped to 1..kDisplayFields, with 1 when the argument is missing.
        lines = lines < 1 ? 1 : lines > kDisplayFields ? kDisplayFields : lines;
        const int32_t x = IntArg(L, 3, 0);
        const int32_t y = IntArg(L, 4, 0);
        HostCall call(ScriptStateOf(L));
        w = ops->create(ops->ctx, title, lines, x, y);
        // Kept on top only when a window was made and the fifth argument is exactly 1.
        if (w != 0 && IntArg(L, 5, 0) == 1 && ops->topmost)
            ops->topmost(ops->ctx, w);
    }
    lua_pushnumber(L, static_cast<lua_Number>(w));
    return 1;
}

int l_show(lua_State* L)
{
    const DisplayOps* ops = Ops(L);
    const uintptr_t w = WindowArg(L, 1);
    const int32_t field = IntArg(L, 2, 0);
    if (!ops || !ops->command || w == 0 || field < 1 || field > kDisplayFields)
        return 0;
    std::string text;
    // The number check comes first because lua_isstring is also true for numbers. A numeric third
    // argument is a code, and its text is built from the host's state at kDisplayTextOffset.
    if (lua_type(L, 3) == LUA_TNUMBER) {
        const int32_t code = IntArg(L, 3, 0);
        if (code == 1 || code == 2) {
            ScriptState* s = ScriptStateOf(L);
            uint8_t message[kDisplayTextSize] = {};
            if (s && s->host && s->host->readState)
                s->host->readState(s->host->ctx, kDisplayTextOffset, kDisplayTextSize, message);
            text = DisplayCodeText(message, sizeof message, code);
            if (s && s->host && s->host->debugOutput)
                s->host->debugOutput(s->host->ctx, (text + "\r").c_str());
        } else {
            text = "<unknown>";
        }
    } else if (lua_isstring(L, 3)) {
        // Any other third argument leaves the text empty, which blanks the field.
        text = lua_tostring(L, 3);
    }
    HostCall call(ScriptStateOf(L));
    ops->command(ops->ctx, w, field, text.c_str());
    return 0;
}

int l_clear(lua_State* L)
{
    const DisplayOps* ops = Ops(L);
    const uintptr_t w = WindowArg(L, 1);
    if (!ops || !ops->command || w == 0)
        return 0;
    HostCall call(ScriptStateOf(L));
    // Clearing sends empty text to every field in turn.
    for (int32_t field = 1; field <= kDisplayFields; ++field)
        ops->command(ops->ctx, w, field, "");
    return 0;
}

int l_close(lua_State* L)
{
    const DisplayOps* ops = Ops(L);
    const uintptr_t w = WindowArg(L, 1);
    if (!ops || !ops->command || w == 0)
        return 0;
    HostCall call(ScriptStateOf(L));
    // Field -1 with empty text is the command that closes the window.
    ops->command(ops->ctx, w, -1, "");
    return 0;
}

const luaL_Reg kDisplay[] = {
    {"create", l_create}, {"Create", l_create}, {"show", l_show},   {"Show", l_show},
    {"clear", l_clear},   {"Clear", l_clear},   {"close", l_close}, {"Close", l_close},
    {nullptr, nullptr},
};

}  // namespace

void OpenDisplayLibrary(lua_State* L)
{
    luaL_register(L, "display", kDisplay);
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
