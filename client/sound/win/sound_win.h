// The sound player's Windows services: DirectSound output, conversion by the audio compression manager.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "client/sound/sound_player.h"

namespace kovenet::sound {

// DirectSound behind the player's output seam. Devices are opened on first use with the normal
// cooperative level for `window` (the desktop when null). Free with DestroyDirectSoundOutput.
AudioOutput CreateDirectSoundOutput(HWND window);
void DestroyDirectSoundOutput(AudioOutput& output);

// The descriptions of the system's DirectSound devices, in enumeration order.
std::vector<std::string> DirectSoundDeviceNames();

// Any wave format to 16-bit PCM of the same channels and rate (16-bit PCM is copied as it is).
// "" on success, else the reason.
std::string ConvertToPcm16(const WaveData& in, WaveData& out);

// Reads a whole file; false when it cannot be read or is larger than limit.
bool ReadWholeFile(const char* path, size_t limit, std::vector<uint8_t>& bytes);

}  // namespace kovenet::sound
