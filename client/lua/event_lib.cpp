// event library (registers the script's traps and its timer; the calls come from its event loop).
#include "client/lua/event_lib.h"

#include <cstring>

#include "client/lua/event_traps.h"
#include "client/lua/lua_numbers.h"
#include "client/lua/script_state.h"
#include "client/lua/struct_format.h"

namespace kovenet::lua {

// Null when the state has no script state or host, or when the host has no event system; ScriptOf
// turns that case into a registration error.
EventSystem* EventsOf(lua_State* L)
{
    const ScriptState* s = ScriptStateOf(L);
    return s && s->host ? s->host->events : nullptr;
}

namespace {

// An offset plus the size of its value must stay within this many bytes.
constexpr uint32_t kOffsetSpace = 0x10000;
// The largest max size event.com accepts: a larger request is cut to it, and a negative one
// becomes 0.
constexpr uint32_t kComMax = 1024;
// The terminator value meaning none was given; it lies above any byte value.
constexpr uint32_t kNoTerminator = 0x8000;

// The calling script's slot, or the registration error.
int ScriptOf(lua_State* L)
{
    // The slot must index the event system's per-script table, or there must be an event system at
    // all; otherwise luaL_error raises and does not return.
    const ScriptState* s = ScriptStateOf(L);
    if (!s || s->index < 0 || s->index >= kEventScripts || !EventsOf(L))
        luaL_error(L, "Can't create event trap!");
    return s->index;
}

// The name at index must be a string leading (through dots) to a function; returns it.
const char* CheckProcName(lua_State* L, int index)
{
    // Walks the dotted name from the globals table with raw gets, so no metamethods run; for
    // "a.b.f" it looks up a, then b inside it, then f.
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "Event proc name must be a \"string\"");
    const char* name = lua_tostring(L, index);
    const int top = lua_gettop(L);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    bool found = false;
    for (const char* part = name;;) {
        const char* dot = std::strchr(part, '.');
        const size_t n = dot ? static_cast<size_t>(dot - part) : std::strlen(part);
        // A part that is reached but is not a table ends the walk with found still false.
        if (!lua_istable(L, -1))
            break;
        lua_pushlstring(L, part, n);
        lua_rawget(L, -2);
        // Drops the table just searched, so only the looked-up value stays on top for the next
        // part.
        lua_remove(L, -2);
        if (!dot) {
            found = lua_isfunction(L, -1);
            break;
        }
        part = dot + 1;
    }
    // Restores the stack whatever depth the walk stopped at.
    lua_settop(L, top);
    if (!found)
        luaL_error(L, "Event proc not found");
    // A name longer than a trap holds would call something else later.
    if (std::strlen(name) > 63)
        luaL_error(L, "Event proc not found");
    return name;
}

// Describes the Lua argument to ArgOffset as a number, a string (noting whether it converts to a
// number), missing, or other; ArgOffset decides what is accepted and yields the offset.
uint32_t CheckOffsetArg(lua_State* L, int index)
{
    StructArg a;
    const int type = lua_type(L, index);
    if (type == LUA_TNUMBER) {
        a.kind = StructArg::kNumber;
        a.numeric = true;
        a.number = lua_tonumber(L, index);
    } else if (type == LUA_TSTRING) {
        a.kind = StructArg::kString;
        a.numeric = lua_isnumber(L, index) != 0;
        a.number = lua_tonumber(L, index);
        a.text = lua_tolstring(L, index, &a.length);
    } else {
        // None and nil both count as a missing offset.
        a.kind = type == LUA_TNONE || type == LUA_TNIL ? StructArg::kMissing : StructArg::kOther;
    }
    uint32_t offset = 0;
    if (!ArgOffset(a, 0, &offset))
        luaL_error(L, "Bad IPC offset, parameter %d", index);
    return offset;
}

// Only strings are looked at; a non-string or an unknown code gives the same error as a bad
// offset.
int CheckType(lua_State* L, int index)
{
    size_t length = 0;
    const char* text = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
    const int type = EventValueTypeOf(text, length);
    if (type < 0)
        luaL_error(L, "Bad offset, type or size");
    return type;
}

// Converts through a 64-bit integer and keeps the low 32 bits, so a negative number wraps: -1
// gives 0xFFFFFFFF.
uint32_t NumberArg(lua_State* L, int index)
{
    return static_cast<uint32_t>(TruncToInt64(lua_tonumber(L, index)));
}

// event.offset and event.intercept: offset, type, [length,] name.
int RegisterOffsetKind(lua_State* L, uint8_t kind)
{
    // The name is always the last argument, so the optional length sits at index 3 only when there
    // are four or more.
    const int top = lua_gettop(L);
    if (top < 3)
        return luaL_error(L, "Not enough parameters");
    const uint32_t offset = CheckOffsetArg(L, 1);
    const int type = CheckType(L, 2);
    uint32_t size = EventValueSize(type);
    // Only strings take an explicit length; every other type has the fixed size from
    // EventValueSize, and a string without a length has size 0, so only its offset is checked.
    if (type == kVtST && top >= 4) {
        const int64_t n = RoundToInt64(lua_tonumber(L, 3));
        // A negative or over-large length becomes kOffsetSpace + 1, which always fails the check
        // below; for example, a length of 70000 is rejected at any offset.
        size = n < 0 ? kOffsetSpace + 1 : static_cast<uint32_t>(n > kOffsetSpace ? kOffsetSpace + 1 : n);
    }
    if (offset + size > kOffsetSpace)
        return luaL_error(L, "Bad offset, type or size");
    // The name is checked after the offset, type and size, so those errors are reported first.
    const char* name = CheckProcName(L, top);
    const int script = ScriptOf(L);
    EventSystem& es = *EventsOf(L);
    EventTrap* t = nullptr;
    // Offset traps read their first value at once; intercept traps carry the type in the unit
    // field and get a value only when a write arrives.
    if (kind == kEventOffset) {
        // 0xFFFFFFFF means no mask: the whole value is compared.
        t = AddOffsetTrap(es, script, name, static_cast<uint16_t>(offset), type, size, 0xFFFFFFFFu);
    } else {
        TrapFields f;
        f.unit = static_cast<int16_t>(type);
        f.offset = static_cast<uint16_t>(offset);
        f.size = size;
        t = AddTrap(es, script, kEventIntercept, name, nullptr, f);
    }
    if (!t)
        return luaL_error(L, "Can't create event trap!");
    return 0;
}

int l_offset(lua_State* L) { return RegisterOffsetKind(L, kEventOffset); }
int l_intercept(lua_State* L) { return RegisterOffsetKind(L, kEventIntercept); }

// event.offsetmask: offset, mask, type, name.
int l_offsetmask(lua_State* L)
{
    const int top = lua_gettop(L);
    if (top < 4)
        return luaL_error(L, "Not enough parameters");
    const uint32_t offset = CheckOffsetArg(L, 1);
    // The mask is the second argument, not the third, unlike the order of event.offset.
    const uint32_t mask = NumberArg(L, 2);
    int type = CheckType(L, 3);
    if (type == kVtSB || type == kVtSW || type == kVtSD)
        --type;  // the unsigned form comes just before its signed one
    // Only unsigned byte, word and dword values can be masked; each signed type is mapped to its
    // unsigned form first.
    if (type != kVtUB && type != kVtUW && type != kVtUD)
        return luaL_error(L, "Illegal type for masking");
    const uint32_t size = EventValueSize(type);
    if (offset + size > kOffsetSpace)
        return luaL_error(L, "Bad offset, type or size");
    const char* name = CheckProcName(L, top);
    const int script = ScriptOf(L);
    if (!AddOffsetTrap(*EventsOf(L), script, name, static_cast<uint16_t>(offset), type, size, mask))
        return luaL_error(L, "Can't create event trap!");
    return 0;
}

// event.gfd: [model, [unit,]] name.
int l_gfd(lua_State* L)
{
    const int top = lua_gettop(L);
    if (top < 1)
        return luaL_error(L, "Not enough parameters");
    const char* name = CheckProcName(L, top);
    // With only the name, the model is 0, which matches any model when input is raised.
    const uint32_t params[3] = {top >= 2 ? NumberArg(L, 1) : 0, 0, 0};
    TrapFields f;
    // A unit of -1 matches any unit; it is read only when three or more arguments are given.
    f.unit = top >= 3 ? static_cast<int16_t>(RoundToInt32Clamped(lua_tonumber(L, 2))) : int16_t{-1};
    if (!AddTrap(*EventsOf(L), ScriptOf(L), kEventGfd, name, params, f))
        return luaL_error(L, "Can't create event trap!");
    return 0;
}

// event.com: handle, max size, [min size, [terminator,]] name.
int l_com(lua_State* L)
{
    const int top = lua_gettop(L);
    if (top < 3)
        return luaL_error(L, "Not enough parameters");
    const uint32_t handle = NumberArg(L, 1);
    EventSystem* es = EventsOf(L);
    // The handle must be one the platform reports open before any other argument is read.
    if (!es || !es->sources.comHandleOpen || !es->sources.comHandleOpen(es->sources.ctx, handle))
        return luaL_error(L, "Bad COM handle");
    const int32_t max = RoundToInt32Clamped(lua_tonumber(L, 2));
    // Example: a max of 5000 becomes 1024, and a max of -3 becomes 0.
    const uint32_t maxSize = max < 0 ? 0 : (static_cast<uint32_t>(max) > kComMax ? kComMax : static_cast<uint32_t>(max));
    uint32_t minSize = 0;
    uint32_t terminator = kNoTerminator;
    if (top >= 4) {
        // Kept signed: a negative min with a terminator asks for whole, terminated messages only.
        const int32_t m = RoundToInt32Clamped(lua_tonumber(L, 3));
        // Capped at the max size: max 80 with min 200 gives 80, while min -1 is stored as
        // 0xFFFFFFFF and later read back as signed.
        minSize = static_cast<uint32_t>(m > static_cast<int32_t>(maxSize) ? static_cast<int32_t>(maxSize) : m);
    }
    if (top >= 5)
        terminator = NumberArg(L, 4);
    const char* name = CheckProcName(L, top);
    // The dispatcher passes these three values, together with minSize, to the platform's com read.
    const uint32_t params[3] = {handle, maxSize, terminator};
    TrapFields f;
    f.minSize = minSize;
    if (!AddTrap(*es, ScriptOf(L), kEventCom, name, params, f))
        return luaL_error(L, "Can't create event trap!");
    return 0;
}

// event.sim: [value,] name.
int l_sim(lua_State* L)
{
    const int top = lua_gettop(L);
    // With no arguments, index 1 is empty and the name check fails.
    const char* name = CheckProcName(L, top < 1 ? 1 : top);
    // A value of 0 matches every sim event.
    const uint32_t params[3] = {top >= 2 ? NumberArg(L, 1) : 0, 0, 0};
    if (!AddTrap(*EventsOf(L), ScriptOf(L), kEventSim, name, params))
        return luaL_error(L, "Can't create event trap!");
    return 0;
}

// event.devint: intercept handle, name.
int l_devint(lua_State* L)
{
    const int top = lua_gettop(L);
    if (top < 2)
        return luaL_error(L, "Not enough parameters");
    const uint32_t handle = NumberArg(L, 1);
    EventSystem* es = EventsOf(L);
    if (!es || !es->sources.devIntOpen || !es->sources.devIntOpen(es->sources.ctx, handle))
        return luaL_error(L, "Bad DEV intercept handle");
    const char* name = CheckProcName(L, top);
    const uint32_t params[3] = {handle, 0, 0};
    if (!AddTrap(*es, ScriptOf(L), kEventDevInt, name, params))
        return luaL_error(L, "Can't create event trap!");
    // The platform is told only after the trap is linked.
    if (es->sources.devIntRegistered)
        es->sources.devIntRegistered(es->sources.ctx);
    return 0;
}

int l_terminate(lua_State* L)
{
    const char* name = CheckProcName(L, 1);
    TrapFields f;
    // The trap keeps this script's state, so RaiseTerminate can mark this script's trap alone.
    f.state = ScriptStateOf(L);
    if (!AddTrap(*EventsOf(L), ScriptOf(L), kEventTerminate, name, nullptr, f))
        return luaL_error(L, "Can't create event trap!");
    return 0;
}

// event.textmenu: [mask,] name; a mask of 0 or less means texts and menus (3).
int l_textmenu(lua_State* L)
{
    const int top = lua_gettop(L);
    const char* name = CheckProcName(L, top < 1 ? 1 : top);
    int64_t mask = top >= 2 ? TruncToInt64(lua_tonumber(L, 1)) : 3;
    if (mask <= 0)
        mask = 3;
    // Example: a mask of 0 or -5 becomes 3.
    const uint32_t params[3] = {static_cast<uint32_t>(mask), 0, 0};
    EventSystem* es = EventsOf(L);
    if (!AddTrap(*es, ScriptOf(L), kEventTextMenu, name, params))
        return luaL_error(L, "Can't create event trap!");
    // The text-file bit asks for the file to be watched, from its start again.
    if (params[0] & TextKindBit(kTextFileType)) {
        es->textFileRestart.store(true);
        es->textFileRequested.store(true);
    }
    return 0;
}

// event.timer: interval, name (the name is always the second argument).
int l_timer(lua_State* L)
{
    // The name must be at index 2; with fewer arguments, this check raises before anything else.
    const char* name = CheckProcName(L, 2);
    const int64_t interval = lua_gettop(L) >= 2 ? TruncToInt64(lua_tonumber(L, 1)) : 1000;
    const int script = ScriptOf(L);
    // The interval is clamped to 1..0x7FFFFFFF ms, so 0 or a negative number becomes 1.
    const uint32_t ms = interval < 1 ? 1 : (interval > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(interval));
    // SetScriptTimer stops the script's earlier timer first, so a script has at most one timer.
    SetScriptTimer(*EventsOf(L), script, ms, name);
    return 0;
}

int l_cancel(lua_State* L)
{
    const char* name = CheckProcName(L, 1);
    // Clears the timer if its function has this name, and removes only the first trap with this
    // name.
    CancelEvent(*EventsOf(L), ScriptOf(L), name);
    return 0;
}

// Each function is registered twice, under a lowercase name and a capitalised one.
const luaL_Reg kEvent[] = {
    {"offset", l_offset},       {"Offset", l_offset},       {"offsetmask", l_offsetmask}, {"OffsetMask", l_offsetmask},
    {"intercept", l_intercept}, {"Intercept", l_intercept}, {"gfd", l_gfd},               {"Gfd", l_gfd},
    {"com", l_com},             {"Com", l_com},             {"sim", l_sim},               {"Sim", l_sim},
    {"devint", l_devint},       {"DevInt", l_devint},       {"terminate", l_terminate},   {"Terminate", l_terminate},
    {"textmenu", l_textmenu},   {"TextMenu", l_textmenu},   {"timer", l_timer},           {"Timer", l_timer},
    {"cancel", l_cancel},       {"Cancel", l_cancel},       {nullptr, nullptr},
};

}  // namespace

void OpenEventLibrary(lua_State* L)
{
    luaL_register(L, "event", kEvent);
    // luaL_register leaves the table on the stack; the pop keeps the stack balanced.
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
