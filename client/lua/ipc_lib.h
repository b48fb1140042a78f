// ipc library (offset reads and writes, structures, simulator requests and engine services for scripts).
#pragma once

#include <lua.hpp>

namespace kovenet::lua {

// Registers the global table `ipc` with every spelling, and gives the state its write image.
void OpenIpcLibrary(lua_State* L);

// socket.core, with the listening socket of a TCP server object recorded in the script's state
// while it waits in accept (so that a kill can close it).
int OpenSocketCore(lua_State* L);

}  // namespace kovenet::lua
