// The two datagrams that travel beside the block protocol: the server's advertisement and the
// closer's close request. They go out on the broadcast mailslots and, because broadcast mailslots
// are missing from current networks, as the very same bytes in a UDP datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kovenet::wire {

constexpr size_t kAdvertisementSize = 28;
constexpr size_t kShortAdvertisementSize = 26;  // older servers: no protocol field
constexpr size_t kCloseRequestSize = 8;
constexpr size_t kAdvertNameSize = 16;          // NUL included

// Preferred protocol field of an advertisement.
constexpr uint16_t kAdvertProtocolNone = 0;
constexpr uint16_t kAdvertProtocolTcp = 1;
constexpr uint16_t kAdvertProtocolSpx = 2;
constexpr uint16_t kAdvertProtocolUdp = 3;

constexpr const char kAdvertMailslot[] = "MS_Kovehub";
constexpr const char kCloserMailslot[] = "MS_Kovequit";

// UDP stand-ins for the two broadcast mailslots (same bytes, same meaning).
constexpr uint16_t kAdvertUdpPort = 8003;   // advertisements (a close request is accepted here too)
constexpr uint16_t kCloserUdpPort = 8004;   // close requests

struct Advertisement {
    std::array<uint8_t, 10> address{};  // IPX network (4) and node (6)
    std::string name;                   // at most 15 characters
    uint16_t protocol = kAdvertProtocolNone;
    bool hasProtocol = false;           // false for the 26-byte form
};

// The 28-byte form; a longer name is cut to 15 characters.
std::array<uint8_t, kAdvertisementSize> BuildAdvertisement(const Advertisement& advert);
// Accepts exactly 28 or 26 bytes; the name ends at the first NUL within its 16 bytes.
bool ParseAdvertisement(const uint8_t* data, size_t length, Advertisement* out);

std::array<uint8_t, kCloseRequestSize> BuildCloseRequest();
// A close request: a length that is a multiple of 8 (not 0), "CLOSER", a zero byte and a parameter 0.
bool IsCloseRequest(const uint8_t* data, size_t length);

}  // namespace kovenet::wire
