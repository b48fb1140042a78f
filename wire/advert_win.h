// Where the advertisement and close-request datagrams may go from this PC (Windows programs only).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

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

enum class DatagramOpen { Ok, BadAddress, NotAllowed, NoSocket };

// A UDP socket for datagrams to addressText:port, broadcasts allowed, and where they go; the
// address must be a dotted quad that DestinationAllowed takes. After NoSocket, WSAGetLastError
// says why. The caller closes *s.
inline DatagramOpen OpenDatagramTo(const std::string& addressText, uint16_t port, SOCKET* s, sockaddr_in* to)
{
    std::array<uint8_t, 4> ip{};
    if (!ParseDottedQuad(addressText, &ip))
        return DatagramOpen::BadAddress;
    if (!DestinationAllowed(ip))
        return DatagramOpen::NotAllowed;
    *s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (*s == INVALID_SOCKET)
        return DatagramOpen::NoSocket;
    BOOL broadcast = TRUE;
    setsockopt(*s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&broadcast), sizeof broadcast);
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    to->sin_port = htons(port);
    std::memcpy(&to->sin_addr, ip.data(), 4);
    return DatagramOpen::Ok;
}

}  // namespace kovenet::wire
