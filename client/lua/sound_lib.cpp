// sound library (wave playback for scripts, through the program's sound player).
#include "client/lua/sound_lib.h"

#include <cstring>
#include <string>

#include <lua.hpp>

#include "client/lua/lua_numbers.h"
#include "client/lua/script_state.h"
#include "client/sound/sound_names.h"
#include "client/sound/sound_player.h"

namespace kovenet::lua {

namespace {

// Null when the state has no ScriptState or no host. In that case each function below skips the
// player and returns its empty result.
sound::SoundPlayer* PlayerOf(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    return s && s->host ? s->host->sound : nullptr;
}

// A nil or absent argument gives the default. Any other non-number raises a Lua error from
// luaL_checknumber, and numbers are rounded and clamped to the int32 range.
int IntArg(lua_State* L, int index, int absent)
{
    if (lua_isnoneornil(L, index))
        return absent;
    return RoundToInt32Clamped(luaL_checknumber(L, index));
}

int Play(lua_State* L, bool loop)
{
    // lua_tostring also turns a number into its text. Any other argument gives null, and the call
    // then returns reference 0.
    const char* name = lua_tostring(L, 1);
    const int device = IntArg(L, 2, 0);
    const int volume = IntArg(L, 3, 100);
    const int direction = IntArg(L, 4, 0);
    sound::SoundPlayer* p = PlayerOf(L);
    ScriptState* s = ScriptStateOf(L);
    int reference = 0;
    if (p && name) {
        // Calls into the player from play, stop and adjust run inside HostCall; query and device
        // do not.
        HostCall guard(s);
        // The folder set by sound.path is used, or an empty path when there is no ScriptState.
        reference = sound::PlaySound(*p, s ? s->soundPath : "", name, device, volume, direction, loop);
    }
    lua_pushnumber(L, reference);
    return 1;
}

int SoundPlay(lua_State* L)
{
    return Play(L, false);
}

int SoundPlayLoop(lua_State* L)
{
    return Play(L, true);
}

int SoundStop(lua_State* L)
{
    const int reference = IntArg(L, 1, 0);
    if (sound::SoundPlayer* p = PlayerOf(L)) {
        HostCall guard(ScriptStateOf(L));
        sound::StopSound(*p, reference);
    }
    return 0;
}

int SoundQuery(lua_State* L)
{
    const int reference = IntArg(L, 1, 0);
    sound::SoundPlayer* p = PlayerOf(L);
    lua_pushboolean(L, p && sound::QuerySound(*p, reference));
    return 1;
}

int SoundAdjust(lua_State* L)
{
    const int reference = IntArg(L, 1, 0);
    const int volume = IntArg(L, 2, 100);
    const int direction = IntArg(L, 3, 0);
    if (sound::SoundPlayer* p = PlayerOf(L)) {
        HostCall guard(ScriptStateOf(L));
        sound::AdjustSound(*p, reference, volume, direction);
    }
    return 0;
}

int SoundDevice(lua_State* L)
{
    const int n = IntArg(L, 1, 0);
    sound::SoundPlayer* p = PlayerOf(L);
    const std::string name = p ? sound::SoundDeviceName(*p, n) : std::string();
    lua_pushstring(L, name.c_str());
    return 1;
}

// The expanded folder is copied with its terminator into the state's fixed buffer. A result that
// does not fit raises an error and keeps the previous folder.
int SoundPath(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    const char* folder = luaL_checkstring(L, 1);
    if (s) {
        const std::string full = sound::ScriptSoundFolder(folder);
        if (full.size() < sizeof s->soundPath) {
            std::memcpy(s->soundPath, full.c_str(), full.size() + 1);
        } else {
            return luaL_error(L, "sound folder name too long");
        }
    }
    return 0;
}

// Each function is registered under both a lower-case and a capitalised name.
const luaL_Reg kSound[] = {
    {"device", SoundDevice}, {"Device", SoundDevice},     {"path", SoundPath},   {"Path", SoundPath},
    {"play", SoundPlay},     {"Play", SoundPlay},         {"playloop", SoundPlayLoop}, {"PlayLoop", SoundPlayLoop},
    {"stop", SoundStop},     {"Stop", SoundStop},         {"query", SoundQuery}, {"Query", SoundQuery},
    {"adjust", SoundAdjust}, {"Adjust", SoundAdjust},     {nullptr, nullptr},
};

}  // namespace

void OpenSoundLibrary(lua_State* L)
{
    luaL_register(L, "sound", kSound);
    // luaL_register leaves the library table on the stack; popping it keeps the stack balanced.
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
