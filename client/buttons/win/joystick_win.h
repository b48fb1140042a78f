// The joystick seam's Windows side: joyGetPosEx, and the EPIC request buffer below 4 GB.
#pragma once

#include <string>

#include "client/buttons/button_scan.h"

namespace kovenet::client::buttons {

// joyGetPosEx through the portable record.
uint32_t WinJoyGetPosEx(void* ctx, uint32_t id, JoyInfo* info);

// The EPIC buffer: its address must fit the card's 32-bit field. Sets seams.epicBuffer and
// epicAddress, or leaves them null and returns false with *why explaining (64-bit builds where no
// memory below 4 GB could be had).
bool AllocEpicBuffer(JoySeams& seams, std::string* why);
void FreeEpicBuffer(JoySeams& seams);

}  // namespace kovenet::client::buttons
