// sound library (wave playback for scripts, through the program's sound player).
#pragma once

struct lua_State;

namespace kovenet::lua {

// Registers the global table `sound`; its functions reach the player through the script's host.
void OpenSoundLibrary(lua_State* L);

}  // namespace kovenet::lua
