// The gfd library (GoFlight panels for scripts: counts, names, lights, displays, brightness, controls).
#pragma once

struct lua_State;

namespace kovenet::lua {

// Registers the global table gfd, working on the program's GoFlight layer.
void OpenGfdLibrary(lua_State* L);

}  // namespace kovenet::lua
