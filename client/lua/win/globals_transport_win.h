// Lua globals between PCs: the mailslots and the UDP port that carry them (Kovelon only).
#pragma once

#include "client/core/win/kovelon_app.h"

namespace kovenet::client {

// Gives the program's shared globals their transport (with the first script start).
void StartGlobalsTransport(KovelonApp& app);
// Takes in what other PCs sent, at the shared globals' pace (the network thread's tick).
void ReceiveLuaGlobals();
// At program exit: nothing is sent or read afterwards. Safe to call twice.
void CloseGlobalsTransport();

}  // namespace kovenet::client
