// Kovelon's sound player: the [Sounds] settings, the hand-over of starts to the main thread, and the end at exit.
#pragma once

#include <windows.h>

#include "client/sound/sound_player.h"

namespace kovenet::client {

struct KovelonApp;

// The player the scripts' sound library uses; null before StartSoundPlayer.
sound::SoundPlayer* ProgramSoundPlayer();
// The main window's message 0x50E: starts the sound a script thread handed over for request wParam.
LRESULT OnSoundMessage(KovelonApp& app, WPARAM wParam);

}  // namespace kovenet::client
