// ext library (argument rules, key sequences and their log lines; the programs themselves are the platform's).
#include "client/lua/ext_lib.h"

#include <lua.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/lua/script_state.h"

namespace kovenet::lua {

namespace {

constexpr uint32_t kWmKeyDown = 0x100;
constexpr uint32_t kWmKeyUp = 0x101;
constexpr uint32_t kWmSysKeyDown = 0x104;
constexpr uint32_t kWmSysKeyUp = 0x105;

constexpr uint8_t kVkTab = 9, kVkShift = 16, kVkCtrl = 17, kVkAlt = 18, kVkWin = 91, kVkApps = 93;

constexpr uint32_t kBitContext = 1u << 29;
constexpr uint32_t kBitsUp = (1u << 30) | (1u << 31);

// The modifiers other than Alt, in the order they go down (they come up in reverse).
struct Modifier {
    uint32_t bit;
    uint8_t vk;
};
constexpr Modifier kModifiers[] = {
    {kKeyShift, kVkShift}, {kKeyCtrl, kVkCtrl}, {kKeyTab, kVkTab}, {kKeyWin, kVkWin}, {kKeyApps, kVkApps},
};

uint8_t Scan(uint8_t (*scanOf)(void*, uint8_t), void* ctx, uint8_t vk)
{
    return scanOf ? scanOf(ctx, vk) : 0;
}

uint32_t KeyLParam(uint8_t scan, bool context, bool up)
{
    return 1u | (static_cast<uint32_t>(scan) << 16) | (context ? kBitContext : 0) | (up ? kBitsUp : 0);
}

const char* MessageName(uint32_t message)
{
    switch (message) {
    case kWmKeyDown:
        return "WM_KEYDOWN";
    case kWmKeyUp:
        return "WM_KEYUP";
    case kWmSysKeyDown:
        return "WM_SYSKEYDOWN";
    case kWmSysKeyUp:
        return "WM_SYSKEYUP";
    default:
        return "????";
    }
}

}  // namespace

std::vector<ExtPostedKey> PostedKeySequence(uint8_t vk, uint32_t shifts, uint8_t (*scanOf)(void*, uint8_t), void* ctx)
{
    std::vector<ExtPostedKey> out;
    for (const Modifier& m : kModifiers)
        if (shifts & m.bit)
            out.push_back({kWmKeyDown, m.vk, KeyLParam(Scan(scanOf, ctx, m.vk), false, false), false});
    const bool alt = (shifts & kKeyAlt) != 0;
    if (alt)
        out.push_back({kWmSysKeyDown, kVkAlt, KeyLParam(Scan(scanOf, ctx, kVkAlt), true, false), false});
    const bool sys = (shifts & kKeyTab) != 0;
    const uint8_t scan = Scan(scanOf, ctx, vk);
    out.push_back({sys ? kWmSysKeyDown : kWmKeyDown, vk, KeyLParam(scan, alt, false), false});
    out.push_back({sys ? kWmSysKeyUp : kWmKeyUp, vk, KeyLParam(scan, alt, true), true});
    if (alt)
        out.push_back({kWmSysKeyUp, kVkAlt, KeyLParam(Scan(scanOf, ctx, kVkAlt), true, true), false});
    for (size_t i = sizeof kModifiers / sizeof kModifiers[0]; i-- > 0;)
        if (shifts & kModifiers[i].bit)
            out.push_back({kWmKeyUp, kModifiers[i].vk, KeyLParam(Scan(scanOf, ctx, kModifiers[i].vk), false, true),
                           false});
    return out;
}

std::vector<ExtInput> InputBatch(uint8_t vk, uint32_t shifts, uint8_t (*scanOf)(void*, uint8_t), void* ctx)
{
    // Page Down to Delete sit on the extended part of the keyboard; Page Up (33) is left unmarked.
    auto entry = [&](uint8_t key, bool up) {
        uint32_t flags = up ? kInputKeyUp : 0;
        if (key >= 34 && key <= 46)
            flags |= kInputExtended;
        return ExtInput{key, Scan(scanOf, ctx, key), flags};
    };
    std::vector<ExtInput> out;
    for (const Modifier& m : kModifiers)
        if (shifts & m.bit)
            out.push_back(entry(m.vk, false));
    if (shifts & kKeyAlt)
        out.push_back(entry(kVkAlt, false));
    out.push_back(entry(vk, false));
    out.push_back(entry(vk, true));
    if (shifts & kKeyAlt)
        out.push_back(entry(kVkAlt, true));
    for (size_t i = sizeof kModifiers / sizeof kModifiers[0]; i-- > 0;)
        if (shifts & kModifiers[i].bit)
            out.push_back(entry(kModifiers[i].vk, true));
    return out;
}

std::string PostedKeyLogLine(uintptr_t window, const ExtPostedKey& key)
{
    char line[200];
    std::snprintf(line, sizeof line, "PostMessage(: Wnd=%08X: %s Rept=%d, Scan=%d,%s%s%s%s Vk=%d)",
                  static_cast<unsigned>(window), MessageName(key.message), static_cast<int>(key.lParam & 0xFFFF),
                  static_cast<int>((key.lParam >> 16) & 0xFF), (key.lParam & (1u << 24)) ? " EXT" : "",
                  (key.lParam & (1u << 29)) ? " CNTX" : "", (key.lParam & (1u << 30)) ? " PREV" : "",
                  (key.lParam & (1u << 31)) ? " TRNS" : "", static_cast<int>(key.vk));
    return line;
}

std::vector<std::string> InputLogLines(const std::vector<ExtInput>& batch)
{
    std::vector<std::string> lines;
    char line[120];
    const int count = static_cast<int>(batch.size());
    std::snprintf(line, sizeof line, "SendInput for %d entries:", count);
    lines.emplace_back(line);
    for (const ExtInput& e : batch) {
        std::snprintf(line, sizeof line, "%d: VK=%d, Scan=%d, Flags=%08X (%s%s)", count, e.vk, e.scan,
                      static_cast<unsigned>(e.flags), (e.flags & kInputKeyUp) ? "KEYUP" : "KEYDOWN",
                      (e.flags & kInputExtended) ? " EXTENDED" : "");
        lines.emplace_back(line);
    }
    return lines;
}

bool ExeNameMatches(const char* exeName, const char* given)
{
    if (!exeName || !given)
        return false;
    const char* part = given;
    for (const char* p = given; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':')
            part = p + 1;
    size_t length = 0;
    while (part[length] && part[length] != '.')
        ++length;
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (exeName[i] == 0)
            return false;
        if (std::tolower(static_cast<unsigned char>(exeName[i])) != std::tolower(static_cast<unsigned char>(part[i])))
            return false;
    }
    return true;
}

const char* ShellVerb(uint32_t flags)
{
    if (flags & kExtOpen)
        return "open";
    if (flags & kExtEdit)
        return "edit";
    if (flags & kExtExplore)
        return "explore";
    if (flags & kExtPrint)
        return "print";
    if (flags & kExtFind)
        return "find";
    if (flags & kExtProps)
        return "properties";
    return "open";
}

std::string ExtProgramPath(const char* path, const char* programFolder)
{
    if (std::strchr(path, ':'))
        return path;
    return std::string(programFolder ? programFolder : "") + path;
}

std::string ExtProgramFolder(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int ExtShowCommand(uint32_t flags)
{
    // SW_SHOWMAXIMIZED 3, SW_SHOWMINIMIZED 2, SW_HIDE 0, SW_SHOWNORMAL 1.
    if (flags & kExtMax)
        return 3;
    if (flags & kExtMin)
        return 2;
    if (flags & kExtHide)
        return 0;
    return 1;
}

bool ExtStateFlagsValid(uint32_t flags)
{
    return (flags & ~(kExtHide | kExtMin | kExtMax | 8u | kExtFocus)) == 0;
}

int32_t ExtPercent(int32_t origin, int32_t extent, double percent)
{
    const double v = origin + extent * percent / 100.0;
    if (!(v > -2147483648.0 && v < 2147483647.0))
        return v > 0 ? 2147483647 : -2147483647 - 1;
    return static_cast<int32_t>(v);
}

namespace {

const ExtOps* Ops(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    return s && s->host ? s->host->ext : nullptr;
}

// A number argument as a candidate handle (0 when it cannot be one).
uint32_t NumberHandle(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TNUMBER)
        return 0;
    const lua_Number n = lua_tonumber(L, index);
    if (!(n >= 1 && n <= 4294967295.0) || std::floor(n) != n)
        return 0;
    return static_cast<uint32_t>(n);
}

// The handle at index when it is one in the list, else 0.
uint32_t ListedHandle(lua_State* L, const ExtOps& ops, int index)
{
    const uint32_t h = NumberHandle(L, index);
    return h != 0 && ops.isHandle && ops.isHandle(ops.ctx, h) ? h : 0;
}

// The main window of the listed program the argument names; 0 when there is none.
uintptr_t ListedWindow(lua_State* L, const ExtOps& ops, int index)
{
    const uint32_t h = ListedHandle(L, ops, index);
    return h != 0 && ops.findWindow ? ops.findWindow(ops.ctx, h, nullptr) : 0;
}

// No ext function raises an error, so a wrong type counts as absent.
lua_Number OptNumber(lua_State* L, int index, lua_Number otherwise)
{
    return lua_isnumber(L, index) ? lua_tonumber(L, index) : otherwise;
}

uint32_t FlagValue(lua_Number n)
{
    if (!(n >= -2147483648.0 && n <= 4294967295.0))
        return 0;
    return n < 0 ? static_cast<uint32_t>(static_cast<int32_t>(n)) : static_cast<uint32_t>(n);
}

int PushStart(lua_State* L, uint32_t handle, int32_t error)
{
    lua_pushnumber(L, handle);
    lua_pushnumber(L, error);
    return 2;
}

int Start(lua_State* L, ExtStart kind)
{
    const ExtOps* ops = Ops(L);
    if (lua_type(L, 1) != LUA_TSTRING)
        return PushStart(L, 0, kExtNoPath);
    const char* path = lua_tostring(L, 1);
    const char* params = nullptr;
    int first = 2;
    if (lua_type(L, 2) == LUA_TSTRING) {
        const lua_Number n = lua_tonumber(L, 2);
        if (!(n >= 1 && n <= 64)) {
            params = lua_tostring(L, 2);
            first = 3;
        }
    }
    uint32_t flags = 0;
    for (int i = first; i < first + 4; ++i)
        if (lua_isnumber(L, i))
            flags |= FlagValue(lua_tonumber(L, i));
    if (!ops || !ops->start)
        return PushStart(L, 0, kExtNoRoom);
    uint32_t handle = 0;
    const int32_t error = ops->start(ops->ctx, kind, path, params, flags, &handle);
    return PushStart(L, error == 0 ? handle : 0, error);
}

int l_run(lua_State* L) { return Start(L, ExtStart::Run); }
int l_runif(lua_State* L) { return Start(L, ExtStart::RunIf); }
int l_shell(lua_State* L) { return Start(L, ExtStart::Shell); }

int l_isrunning(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    bool running = false;
    if (ops && ops->isRunning) {
        if (lua_type(L, 1) == LUA_TNUMBER) {
            const uint32_t h = ListedHandle(L, *ops, 1);
            running = h != 0 && ops->isRunning(ops->ctx, h, nullptr);
        } else if (lua_type(L, 1) == LUA_TSTRING) {
            running = ops->isRunning(ops->ctx, 0, lua_tostring(L, 1));
        }
    }
    lua_pushboolean(L, running);
    return 1;
}

int l_gethandle(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    uint32_t h = 0;
    if (ops && ops->getHandle && lua_isstring(L, 1))
        h = ops->getHandle(ops->ctx, lua_tostring(L, 1));
    lua_pushnumber(L, h);
    return 1;
}

int l_close(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    if (!ops || !ops->close)
        return 0;
    const uint32_t h = ListedHandle(L, *ops, 1);
    if (h != 0)
        ops->close(ops->ctx, h, FlagValue(OptNumber(L, 2, 0)));
    return 0;
}

int l_kill(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    if (!ops || !ops->kill)
        return 0;
    const uint32_t h = ListedHandle(L, *ops, 1);
    if (h != 0)
        ops->kill(ops->ctx, h);
    return 0;
}

// A handle when the argument is a number in the list, otherwise a name.
uintptr_t TargetWindow(lua_State* L, const ExtOps& ops, int index)
{
    if (!ops.findWindow)
        return 0;
    const uint32_t h = ListedHandle(L, ops, index);
    if (h != 0)
        return ops.findWindow(ops.ctx, h, nullptr);
    if (!lua_isstring(L, index))
        return 0;
    return ops.findWindow(ops.ctx, 0, lua_tostring(L, index));
}

int Place(lua_State* L, bool move, bool size)
{
    const ExtOps* ops = Ops(L);
    bool ok = false;
    if (ops && ops->monitor && ops->place) {
        const int argsBefore = move && size ? 5 : 3;
        const lua_Number m = OptNumber(L, argsBefore + 1, 0);
        ExtRect r{};
        const uintptr_t w = TargetWindow(L, *ops, 1);
        if (m >= 0 && m < 64 && ops->monitor(ops->ctx, static_cast<int>(m), &r) && w != 0) {
            const int32_t width = r.right - r.left;
            const int32_t height = r.bottom - r.top;
            int32_t x = 0, y = 0, cx = 0, cy = 0;
            if (move) {
                x = ExtPercent(r.left, width, lua_tonumber(L, 2));
                y = ExtPercent(r.top, height, lua_tonumber(L, 3));
            }
            if (size) {
                const int at = move ? 4 : 2;
                cx = ExtPercent(0, width, lua_tonumber(L, at));
                cy = ExtPercent(0, height, lua_tonumber(L, at + 1));
            }
            ok = ops->place(ops->ctx, w, move, size, x, y, cx, cy);
        }
    }
    lua_pushboolean(L, ok);
    return 1;
}

int l_move(lua_State* L) { return Place(L, true, false); }
int l_size(lua_State* L) { return Place(L, false, true); }
int l_position(lua_State* L) { return Place(L, true, true); }

int l_state(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    bool ok = false;
    const uint32_t flags = FlagValue(lua_tonumber(L, 2));
    if (ops && ops->show && ExtStateFlagsValid(flags)) {
        const uintptr_t w = TargetWindow(L, *ops, 1);
        if (w != 0) {
            ops->show(ops->ctx, w, flags);
            ok = true;
        }
    }
    lua_pushboolean(L, ok);
    return 1;
}

int l_focus(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    if (!ops || !ops->focus)
        return 0;
    if (lua_isnoneornil(L, 1)) {
        ops->focus(ops->ctx, 0);
        return 0;
    }
    if (const uintptr_t w = ListedWindow(L, *ops, 1))
        ops->focus(ops->ctx, w);
    return 0;
}

int l_postmessage(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    bool ok = false;
    if (ops && ops->findWindow && ops->postMessage) {
        if (const uintptr_t w = ListedWindow(L, *ops, 1)) {
            ops->postMessage(ops->ctx, w, FlagValue(lua_tonumber(L, 2)), FlagValue(lua_tonumber(L, 3)),
                             FlagValue(lua_tonumber(L, 4)));
            ok = true;
        }
    }
    lua_pushboolean(L, ok);
    return 1;
}

void Log(const ExtOps& ops, const std::string& line)
{
    if (ops.log)
        ops.log(ops.ctx, line.c_str());
}

bool KeyLogging(const ExtOps& ops)
{
    return ops.keyLogging && ops.keyLogging(ops.ctx);
}

void Sleep(const ExtOps& ops, uint32_t ms)
{
    if (ops.sleepMs)
        ops.sleepMs(ops.ctx, ms);
}

// One key (after its string has been expanded): the virtual key and the shifts to use.
struct KeyStroke {
    uint8_t vk;
    uint32_t shifts;
};

// The key at index with the shifts at index + 1; a string gives one stroke per character, the
// Shift bit set or cleared by the layout.
std::vector<KeyStroke> KeyStrokes(lua_State* L, const ExtOps& ops, int index)
{
    std::vector<KeyStroke> out;
    const uint32_t shifts = FlagValue(OptNumber(L, index + 1, 0));
    if (lua_type(L, index) == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        for (size_t i = 0; i < length; ++i) {
            uint8_t vk = 0;
            bool shift = false;
            if (ops.charKey && ops.charKey(ops.ctx, static_cast<unsigned char>(text[i]), &vk, &shift))
                out.push_back({vk, shift ? (shifts | kKeyShift) : (shifts & ~kKeyShift)});
        }
    } else if (lua_type(L, index) == LUA_TNUMBER) {
        out.push_back({static_cast<uint8_t>(FlagValue(lua_tonumber(L, index)) & 0xFF), shifts});
    }
    return out;
}

int l_postkeys(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    const int top = lua_gettop(L);
    if (!ops || top < 2 || !ops->findWindow || !ops->postMessage) {
        lua_pushboolean(L, false);
        return 1;
    }
    const uintptr_t w = ListedWindow(L, *ops, 1);
    if (w == 0) {
        lua_pushboolean(L, false);
        return 1;
    }
    const bool logging = KeyLogging(*ops);
    bool first = true;
    for (int i = 2; i <= top; i += 2) {
        for (const KeyStroke& k : KeyStrokes(L, *ops, i)) {
            if (!first && ops->windowAlive && !ops->windowAlive(ops->ctx, w))
                continue;
            first = false;
            for (const ExtPostedKey& m : PostedKeySequence(k.vk, k.shifts, ops->scanOf, ops->ctx)) {
                if (m.pauseBefore)
                    Sleep(*ops, 2);
                ops->postMessage(ops->ctx, w, m.message, m.vk, m.lParam);
                if (logging)
                    Log(*ops, PostedKeyLogLine(w, m));
            }
        }
    }
    lua_pushboolean(L, true);
    return 1;
}

int l_sendkeys(lua_State* L)
{
    const ExtOps* ops = Ops(L);
    const int top = lua_gettop(L);
    if (!ops || top < 2 || !ops->findWindow || !ops->sendInput) {
        lua_pushboolean(L, false);
        return 1;
    }
    const uintptr_t w = ListedWindow(L, *ops, 1);
    if (w == 0) {
        lua_pushboolean(L, false);
        return 1;
    }
    if (ops->focus)
        ops->focus(ops->ctx, w);
    Sleep(*ops, 2);
    const bool logging = KeyLogging(*ops);
    bool first = true;
    for (int i = 2; i <= top; i += 2) {
        for (const KeyStroke& k : KeyStrokes(L, *ops, i)) {
            if (!first)
                Sleep(*ops, 20);
            first = false;
            const std::vector<ExtInput> batch = InputBatch(k.vk, k.shifts, ops->scanOf, ops->ctx);
            if (logging)
                for (const std::string& line : InputLogLines(batch))
                    Log(*ops, line);
            const uint32_t sent = ops->sendInput(ops->ctx, batch.data(), static_cast<uint32_t>(batch.size()));
            if (sent < batch.size()) {
                char line[80];
                std::snprintf(line, sizeof line, "EXT: SendInput() failed, sent %d events!", static_cast<int>(sent));
                Log(*ops, line);
            }
        }
    }
    Sleep(*ops, 20);
    if (ops->focus)
        ops->focus(ops->ctx, 0);
    lua_pushboolean(L, true);
    return 1;
}

const luaL_Reg kExt[] = {
    {"run", l_run},
    {"runif", l_runif},
    {"shell", l_shell},
    {"isrunning", l_isrunning},
    {"gethandle", l_gethandle},
    {"GetHandle", l_gethandle},
    {"close", l_close},
    {"terminate", l_close},
    {"kill", l_kill},
    {"move", l_move},
    {"size", l_size},
    {"position", l_position},
    {"state", l_state},
    {"focus", l_focus},
    {"sendkeys", l_sendkeys},
    {"SendKeys", l_sendkeys},
    {"postkeys", l_postkeys},
    {"PostKeys", l_postkeys},
    {"postmessage", l_postmessage},
    {"PostMessage", l_postmessage},
    {nullptr, nullptr},
};

}  // namespace

void OpenExtLibrary(lua_State* L)
{
    luaL_register(L, "ext", kExt);
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
