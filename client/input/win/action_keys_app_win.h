// Action keys inside Kovelon (the start-up, message loop and window destruction's entry points into
// the journal playback and the action request thread).
#pragma once

#include <cstdint>

namespace kovenet::client {

struct KovelonApp;

// WM_CANCELJOURNAL seen by the main message loop.
void JournalCancelled(KovelonApp& app);
// The main timer: a playback the system never serves is ended (when no action thread runs).
void ActionKeysTick(KovelonApp& app);
// Window destruction and shutdown: the action request thread ends (safe to call twice).
void StopActionKeys(KovelonApp& app);

}  // namespace kovenet::client
