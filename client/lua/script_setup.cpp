// Script state set-up (libraries, constants, search paths, preloads, relative names, the stop check).
#include "client/lua/script_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/lua/com_lib.h"
#include "client/lua/hid_lib.h"
#include "client/lua/intercept_lib.h"
#include "client/lua/display_lib.h"
#include "client/lua/event_lib.h"
#include "client/lua/ext_lib.h"
#include "client/lua/gfd_lib.h"
#include "client/lua/ipc_lib.h"
#include "client/lua/logic_lib.h"
#include "client/lua/script_paths.h"
#include "client/lua/sound_lib.h"
#include "client/lua/wnd_lib.h"

extern "C" {
int luaopen_lfs(lua_State* L);
int luaopen_socket_core(lua_State* L);
int luaopen_mime_core(lua_State* L);
}

namespace kovenet::lua {

namespace {

// Its address is the error value that unwinds a stopped script.
char stopKey;

// Checked every kStopCheckCount instructions: cheap for tight loops, yet a stopped script runs
// for microseconds at most. Once stopped, every further instruction unwinds again, so a pcall
// in the script cannot keep it going.
constexpr int kStopCheckCount = 1000;

// Does nothing for a state that belongs to no script. Once stop is seen, the hook is re-armed to
// run every instruction, so each instruction after a catching pcall raises again. The raised value
// is the light userdata &stopKey, which IsStopUnwind recognises so that no message is logged.
void StopHook(lua_State* L, lua_Debug*)
{
    ScriptState* s = ScriptStateOf(L);
    if (!s || !s->stop.load(std::memory_order_relaxed))
        return;
    lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
    lua_pushlightuserdata(L, &stopKey);
    lua_error(L);
}

// This function's address is the mark ScriptStateOf looks for. Without a script allocator it keeps
// the lua_Alloc contract itself: a new size of 0 frees the block and returns null.
void* ForwardAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    auto* s = static_cast<ScriptState*>(ud);
    if (s->alloc)
        return s->alloc(s->allocCtx, ptr, osize, nsize);
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, nsize);
}

struct Constant {
    const char* name;
    int value;
};

// Each entry becomes a global number. Values repeat across families (RC1, GF45, CLOSE, EXT_HIDE
// and WND_BOLD are all 1), and GFWCP and GFWP6 share 18.
constexpr Constant kConstants[] = {
    {"RC1", 1},          {"RC2", 2},          {"GF166", 5},        {"GF45", 1},          {"GF46", 8},
    {"GFATC", 10},       {"GFEFIS", 13},      {"GFLGT", 4},        {"GFLGT2", 11},       {"GFMCP", 6},
    {"GFMCPPRO", 12},    {"GFP8", 2},         {"GFRP48", 7},       {"GFSECM", 14},       {"GFT8", 3},
    {"GFTQ6", 9},        {"GFMESM", 17},      {"GFTPM", 16},       {"GFFMC", 15},        {"GFWCP", 18},
    {"GFWP6", 18},       {"GFDIO", 19},       {"ANY", 0},          {"CLOSE", 1},         {"FLIGHTLOAD", 2},
    {"FLIGHTSAVE", 3},   {"AIRCRAFTCHANGE", 4}, {"EXT_NRML", 0},   {"EXT_HIDE", 1},      {"EXT_MIN", 2},
    {"EXT_MAX", 4},      {"EXT_HIGH", 8},     {"EXT_LOW", 16},     {"EXT_CLOSE", 32},    {"EXT_KILL", 64},
    {"EXT_FOCUS", 128},  {"EXT_OPEN", 256},   {"EXT_EDIT", 512},   {"EXT_EXPLORE", 1024}, {"EXT_PRINT", 2048},
    {"EXT_FIND", 4096},  {"EXT_PROPS", 8192}, {"WND_ARIAL", 1},    {"WND_TIMES", 2},     {"WND_COURIER", 3},
    {"WND_BOLD", 1},     {"WND_ITALIC", 2},   {"WND_UNDER", 4},    {"WND_STRIKE", 8},    {"WND_FIXED", 0},
    {"WND_MAX", 1},      {"WND_MIN", 2},      {"WND_RESTORE", 3},  {"WND_TOPMOST", 4},   {"DSP_TOPMOST", 1},
};

// "!" stands for the program folder without its trailing backslash, so "!\modules" gets exactly
// one separator after the substitution.
const char kModulePath[] =
    "!\\modules\\?.lua;!\\modules\\?\\init.lua;!\\modules\\lua\\?.lua;!\\modules\\lua\\?\\init.lua";
const char kModuleCPath[] = "!\\modules\\lua\\?.dll;!\\modules\\lua\\loadall.dll";

std::string ScriptFolder(const ScriptState& s)
{
    // Gives the script's path up to and including its last backslash, or "" when it has none.
    return std::string(s.path, ScriptFolderLength(s.path));
}

// The program folder without its trailing backslash, for "!".
std::string ProgramDir(const ScriptState& s)
{
    // A missing host or program folder gives "", so the templates then begin with "\modules" and
    // are later joined to the script's folder.
    std::string dir = s.host && s.host->programFolder ? s.host->programFolder : "";
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    return dir;
}

void SetSearchPath(lua_State* L, const ScriptState& s, const char* field, const char* environment,
                   const char* value)
{
    // When the environment variable is set, the field keeps the value the standard library took
    // from it.
    if (std::getenv(environment))
        return;
    lua_getglobal(L, "package");
    const std::string dir = ProgramDir(s);
    // luaL_gsub leaves its result on the stack; lua_setfield pops it into package, and the final
    // pop removes package.
    luaL_gsub(L, value, "!", dir.c_str());
    lua_setfield(L, -2, field);
    lua_pop(L, 1);
}

int Panic(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    // exitScript does not return where the thread can be ended; if it does return, Lua 5.1 exits
    // the process after the panic function.
    if (s && s->host && s->host->exitScript)
        s->host->exitScript(s->host->ctx, s);
    return 0;
}

// The original function is upvalue 1; a relative string first argument is made full.
int RelativeFirstArgument(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    // Only a string first argument is rewritten; file handles or nil (as io.input and io.lines may
    // get) pass through unchanged.
    if (s && lua_type(L, 1) == LUA_TSTRING) {
        const std::string full = ScriptRelativeName(ScriptFolder(*s), lua_tostring(L, 1));
        lua_pushstring(L, full.c_str());
        lua_replace(L, 1);
    }
    const int args = lua_gettop(L);
    // The original function goes beneath all the arguments. After the call the stack holds only
    // its results, so every result is returned.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, args, LUA_MULTRET);
    return lua_gettop(L);
}

void WrapRelative(lua_State* L, const char* table, const char* name)
{
    // A null table means the globals table. This must run after the standard libraries are open,
    // or the closure would hold nil.
    if (table) {
        lua_getglobal(L, table);
    } else {
        lua_pushvalue(L, LUA_GLOBALSINDEX);
    }
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, RelativeFirstArgument, 1);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

bool Readable(const std::string& path)
{
    // Existence is probed by opening for reading, so a file that exists but cannot be opened
    // counts as not found.
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// Finds the file for module in the templates of path; relative templates are taken from the
// script's folder. Empty when none is readable, with the names tried in tried.
std::string FindModuleFile(const char* path, const std::string& module, const std::string& folder, std::string& tried)
{
    const std::string templates = path;
    size_t start = 0;
    // Since start becomes end + 1, the loop ends after the last template; empty templates such as
    // those between ";;" are skipped.
    while (start <= templates.size()) {
        size_t end = templates.find(';', start);
        if (end == std::string::npos)
            end = templates.size();
        std::string candidate = templates.substr(start, end - start);
        start = end + 1;
        if (candidate.empty())
            continue;
        // The search resumes after the inserted text, so a '?' inside the module name is not
        // replaced again.
        for (size_t q = candidate.find('?'); q != std::string::npos; q = candidate.find('?', q + module.size()))
            candidate.replace(q, 1, module);
        // With an empty program folder, "\modules\?.lua" and module "a\b" become "<script
        // folder>modules\a\b.lua"; templates holding a drive colon stay as they are.
        candidate = ScriptRelativeName(folder, candidate);
        if (Readable(candidate))
            return candidate;
        tried += "\n\tno file '" + candidate + "'";
    }
    return {};
}

// The Lua-file searcher of require. Lua errors are raised only once no C++ object is alive.
int LuaFileLoader(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    ScriptState* s = ScriptStateOf(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    const char* path = lua_tostring(L, -1);
    if (!path)
        return luaL_error(L, LUA_QL("package.path") " must be a string");
    // Dots become directory separators: "a.b" becomes "a\b".
    const char* module = luaL_gsub(L, name, ".", LUA_DIRSEP);
    int loaded = -1;
    {
        // The braces end tried and file before luaL_error can unwind past them.
        std::string tried;
        const std::string file = FindModuleFile(path, module, s ? ScriptFolder(*s) : std::string(), tried);
        if (file.empty()) {
            // As with the standard searcher, the names tried are returned as a string, which
            // require adds to its "not found" message.
            lua_pushstring(L, tried.c_str());
            return 1;
        }
        // The file name stays beneath the loaded chunk or the load error, which is where the
        // message below reads it at -2 and -1.
        lua_pushstring(L, file.c_str());
        loaded = luaL_loadfile(L, file.c_str());
    }
    if (loaded != 0)
        return luaL_error(L, "error loading module " LUA_QS " from file " LUA_QS ":\n\t%s", lua_tostring(L, 1),
                          lua_tostring(L, -2), lua_tostring(L, -1));
    return 1;
}

void SetPreload(lua_State* L, const char* name, lua_CFunction open)
{
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, open);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
}

// The preload searcher (upvalue 1), which on its first run enters the built-in LuaSocket cores.
int PreloadSearcher(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    // The flag lives in the script's state, so the two entries are added once per script, on the
    // first require.
    if (s && !s->preloadDone) {
        s->preloadDone = true;
        SetPreload(L, "socket.core", OpenSocketCore);
        SetPreload(L, "mime.core", luaopen_mime_core);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    // The standard preload searcher is then called with the module name.
    lua_call(L, 1, 1);
    return 1;
}

void ReplaceSearchers(lua_State* L)
{
    // Slot 1, the preload searcher, is wrapped; slot 2, the Lua-file searcher, is replaced; the
    // later slots are left as they are.
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaders");
    lua_rawgeti(L, -1, 1);
    lua_pushcclosure(L, PreloadSearcher, 1);
    lua_rawseti(L, -2, 1);
    lua_pushcfunction(L, LuaFileLoader);
    lua_rawseti(L, -2, 2);
    lua_pop(L, 2);
}

// The chunk reader: a stopped script's parse ends at once.
struct ChunkReader {
    FILE* file;
    ScriptState* script;
    char buffer[LUAL_BUFFERSIZE];
};

const char* ReadChunk(lua_State*, void* ud, size_t* size)
{
    auto* r = static_cast<ChunkReader*>(ud);
    // A stop is checked between reads; ending the input early makes the load fail, and LogError
    // stays silent because stop is set.
    if (r->script->stop.load() || std::feof(r->file)) {
        *size = 0;
        return nullptr;
    }
    *size = std::fread(r->buffer, 1, sizeof r->buffer, r->file);
    // A read of zero bytes, as at a read error, also ends the input.
    return *size > 0 ? r->buffer : nullptr;
}

void LogError(lua_State* L, ScriptState& s)
{
    // Both the stop value and any error while stop is set are silent, since a library reacting to
    // the stop may raise an ordinary error. The error value is popped either way.
    if (!IsStopUnwind(L, -1) && !s.stop.load()) {
        const char* message = lua_tostring(L, -1);
        const std::string line = std::string("*** LUA Error: ") + (message ? message : "(error object is not a string)");
        LogScriptLine(s, line.c_str());
    }
    lua_pop(L, 1);
}

}  // namespace

ScriptState* ScriptStateOf(lua_State* L)
{
    void* ud = nullptr;
    const lua_Alloc f = lua_getallocf(L, &ud);
    // Null for any state not made by NewScriptLuaState; coroutines share their main state's
    // allocator, so they find the same script.
    return f == ForwardAlloc ? static_cast<ScriptState*>(ud) : nullptr;
}

lua_State* NewScriptLuaState(ScriptState& state)
{
    lua_State* L = lua_newstate(ForwardAlloc, &state);
    if (!L)
        return nullptr;
    lua_atpanic(L, Panic);
    // The stop check is armed before any code runs.
    lua_sethook(L, StopHook, LUA_MASKCOUNT, kStopCheckCount);
    state.L = L;
    return L;
}

void RequestStop(ScriptState& state)
{
    // The flag is stored before the hook is changed, so the hook run it causes already sees the
    // flag.
    state.stop.store(true);
    if (lua_State* L = state.L)
        lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
}

int UnwindStopped(lua_State* L)
{
    lua_pushlightuserdata(L, &stopKey);
    return lua_error(L);
}

int ExitScript(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    if (s && s->host && s->host->exitScript)
        s->host->exitScript(s->host->ctx, s);
    // Where the thread cannot be ended (tests), unwind as a stop does.
    if (s)
        s->stop.store(true);
    return UnwindStopped(L);
}

bool IsStopUnwind(lua_State* L, int index)
{
    // lua_touserdata returns a pointer for full userdata too, so the light-userdata test is also
    // needed.
    return lua_touserdata(L, index) == &stopKey && lua_islightuserdata(L, index);
}

size_t ScriptFolderLength(const char* path)
{
    // Indices, not strrchr: g++ 12 at -O3 takes the pointer difference for a dangling pointer.
    size_t length = 0;
    // Only backslashes count here: "C:\a/b.lua" gives 3.
    for (size_t i = 0; path[i] != 0; ++i)
        if (path[i] == '\\')
            length = i + 1;
    return length;
}

void LogScriptLine(ScriptState& script, const char* text)
{
    if (script.host && script.host->scriptLog)
        script.host->scriptLog(script.host->ctx, &script, text);
}

void SetUpScriptState(lua_State* L, ScriptState& script, int32_t param)
{
    // The engine libraries come after the standard ones. The settop clears whatever the library
    // openers left on the stack.
    luaL_openlibs(L);
    OpenIpcLibrary(L);
    OpenLogicLibrary(L);
    OpenEventLibrary(L);
    OpenExtLibrary(L);
    OpenComLibrary(L);
    OpenHidFunctions(L);
    OpenInterceptFunctions(L);
    OpenDisplayLibrary(L);
    OpenSoundLibrary(L);
    OpenGfdLibrary(L);
    OpenWndLibrary(L);
    lua_pushcfunction(L, luaopen_lfs);
    lua_call(L, 0, 0);
    lua_settop(L, 0);

    lua_pushnumber(L, param);
    lua_setglobal(L, "ipcPARAM");
    for (const Constant& c : kConstants) {
        lua_pushnumber(L, c.value);
        lua_setglobal(L, c.name);
    }

    // The searchers read package.path when they run, so they see the value set here.
    SetSearchPath(L, script, "path", "LUA_PATH", kModulePath);
    SetSearchPath(L, script, "cpath", "LUA_CPATH", kModuleCPath);
    ReplaceSearchers(L);

    // These replace the standard functions, so they must follow luaL_openlibs.
    WrapRelative(L, "io", "open");
    WrapRelative(L, "io", "lines");
    WrapRelative(L, "io", "input");
    WrapRelative(L, "io", "output");
    WrapRelative(L, nullptr, "loadfile");
    WrapRelative(L, nullptr, "dofile");

    // The standard os.exit is replaced by ExitScript, so a script's exit goes through the script's
    // exit routine instead.
    lua_getglobal(L, "os");
    lua_pushcfunction(L, ExitScript);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
    lua_settop(L, 0);
}

bool RunMainChunk(lua_State* L, ScriptState& script)
{
    ChunkReader reader{};
    reader.script = &script;
    reader.file = std::fopen(script.path, "rb");
    int rc = 0;
    if (!reader.file) {
        // An error value is pushed so that LogError has something to pop, as after a failed load.
        lua_pushfstring(L, "cannot open %s", script.path);
        rc = LUA_ERRFILE;
    } else {
        // The "@" prefix makes Lua show the file name in messages.
        const std::string chunkName = std::string("@") + script.path;
        rc = lua_load(L, ReadChunk, &reader, chunkName.c_str());
        std::fclose(reader.file);
    }
    if (rc == 0)
        rc = lua_pcall(L, 0, 0, 0);
    if (rc != 0) {
        LogError(L, script);
        return false;
    }
    return true;
}

bool CallNamedFunction(lua_State* L, ScriptState& script, const char* name, int nargs)
{
    // base is the slot below the arguments; every failure path sets the stack back to it, dropping
    // both the arguments and the lookup values.
    const int base = lua_gettop(L) - nargs;
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    const char* part = name;
    for (;;) {
        const char* dot = std::strchr(part, '.');
        const size_t n = dot ? static_cast<size_t>(dot - part) : std::strlen(part);
        // A non-table met along the way (say, "a.b" where a is a number) ends with no call; rawget
        // means __index metamethods are not consulted.
        if (!lua_istable(L, -1)) {
            lua_settop(L, base);
            return false;
        }
        lua_pushlstring(L, part, n);
        lua_rawget(L, -2);
        lua_remove(L, -2);
        if (!dot)
            break;
        part = dot + 1;
    }
    if (!lua_isfunction(L, -1)) {
        lua_settop(L, base);
        return false;
    }
    // The function is moved beneath the nargs arguments. The result is true even when the call
    // raised an error, which has been logged.
    lua_insert(L, base + 1);
    if (lua_pcall(L, nargs, 0, 0) != 0)
        LogError(L, script);
    return true;
}

}  // namespace kovenet::lua
