// Script state set-up (what a new script's Lua state holds before its main chunk runs).
#pragma once

#include <cstdint>

#include "client/lua/script_state.h"

namespace kovenet::lua {

// Opens the standard libraries, the engine's libraries, lfs; defines the global constants
// (ipcPARAM = param); sets the search paths and the preload of socket.core and mime.core; makes
// file names relative to the script's folder; makes os.exit end only the script.
void SetUpScriptState(lua_State* L, ScriptState& script, int32_t param);

// Loads state.path and calls it in protected mode. False after a load or run error, which has
// then been written as "*** LUA Error: %s" (a stop unwinding writes nothing).
bool RunMainChunk(lua_State* L, ScriptState& script);

// Calls the function a dotted name leads to (a.b.c) with nargs arguments already pushed, in
// protected mode; an error is logged as for the main chunk. False when nothing was called.
bool CallNamedFunction(lua_State* L, ScriptState& script, const char* name, int nargs);

// Writes text to the script's log through the host.
void LogScriptLine(ScriptState& script, const char* text);

}  // namespace kovenet::lua
