// Where the advertisement and close-request datagrams may go from this PC (Windows programs only).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "wire/advert.h"

namespace kovenet::wire {

// Test and demo machines sit on a real network but may send only to loopback: with
// KOVENET_LOOPBACK_ONLY=1 in the environment (the test runner and the demo set it) the datagrams go
// to 127.0.0.0/8 only. Users never set it, so a LAN behaves as configured.
inline bool OnlyLoopbackHere()
{
    char value[8] = {};
    const DWORD n = GetEnvironmentVariableA("KOVENET_LOOPBACK_ONLY", value, sizeof value);
    return n > 0 && n < sizeof value && std::strcmp(value, "1") == 0;
}

inline bool DestinationAllowed(const std::array<uint8_t, 4>& ip)
{
    return IsLoopbackAddress(ip) || !OnlyLoopbackHere();
}

}  // namespace kovenet::wire
