// KeySends: joystick buttons on the server PC turned into numbers in Cordix's ring for clients.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "server/config.h"

namespace kovenet::server {

constexpr int kJoysticks = 16;
constexpr uint32_t kKeySendCounterOffset = 0x330F;  // counter byte; the ring's 16 entries follow
constexpr int kKeySendRingSize = 16;

using ButtonWords = std::array<uint32_t, kJoysticks>;

// The KeySend numbers (1..255) the change from before to now fires, in entry order: an entry
// fires when its button changed and its mode matches (0 press: now down; 1 release: now up;
// 2 or 3: either).
std::vector<int> KeySendsToFire(const ServerConfig& config, const ButtonWords& before, const ButtonWords& now);

// Puts number into the ring: at entry (counter AND 15), then raises the counter. ring points
// at the counter byte, followed by the 16 entries. Returns the entry written.
int PutKeySend(uint8_t* ring, uint8_t number);

}  // namespace kovenet::server
