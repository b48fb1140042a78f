// Flight and plan files inside Kovelon (the main window's entry for the four file hot keys).
#pragma once

namespace kovenet::client {

struct KovelonApp;

// WM_HOTKEY: runs the action of a file hot key and returns true (the key is consumed even when
// nothing is sent); false for any other identifier, which goes on to the other hot key users.
bool FlightFilesHotKey(KovelonApp& app, int id);

}  // namespace kovenet::client
