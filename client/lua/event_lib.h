// event library (the Lua side of event traps and the script's timer).
#pragma once

#include <lua.hpp>

namespace kovenet::lua {

// Registers the global table `event`; its functions reach the program's traps through the
// script's host (host.events).
void OpenEventLibrary(lua_State* L);

struct EventSystem;
// The program's traps as the script's host gives them (null: no events).
EventSystem* EventsOf(lua_State* L);

}  // namespace kovenet::lua
