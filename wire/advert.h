// The two datagrams that travel beside the block protocol: the server's advertisement and the
// closer's close request. They go out on the broadcast mailslots and, because broadcast mailslots
// are missing from current networks, as the very same bytes in a UDP datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovenet::wire {

constexpr size_t kAdvertisementSize = 28;
constexpr size_t kShortAdvertisementSize = 26;  // older servers: no protocol field
constexpr size_t kCloseRequestSize = 8;
constexpr size_t kAdvertNameSize = 16;          // NUL included
constexpr size_t kMailslotReadSize = 28;        // the longest message either mailslot carries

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

// parameter 0 is the only value a client acts on; the byte exists so that the format can grow.
std::array<uint8_t, kCloseRequestSize> BuildCloseRequest(uint8_t parameter = 0);
// A close request: a length that is a multiple of 8 (not 0), "CLOSER", a zero byte and a parameter 0.
bool IsCloseRequest(const uint8_t* data, size_t length);

// What one message read from either mailslot (or its UDP port) is.
enum class MailslotMessage {
    Advertisement,  // 28 or 26 bytes
    CloseRequest,   // a multiple of 8 that matches
    Ignored,        // nothing (0 bytes), or a multiple of 8 that is no close request
    BadLength,      // any other length: worth a log line
};
MailslotMessage ClassifyMailslotMessage(const uint8_t* data, size_t length);

// Why a client refuses an advertisement, given what its settings name.
enum class AdvertCheck {
    Accepted,
    NameMismatch,   // ServerName (or the name found for ServerIPAddr) differs
    NodeMismatch,   // ServerNode differs from the advertised 10 address bytes
    NameUnknown,    // only an IP address was configured and no name was found for it
};
struct AdvertExpectation {
    std::string name;                 // configured, or looked up for the IP address
    std::array<uint8_t, 10> node{};   // IPX network and node, as the advertisement carries them
    bool nameGiven = false;
    bool nodeGiven = false;
    bool ipGiven = false;
};
// Names compare without regard to case; the node compares all 10 address bytes.
AdvertCheck CheckAdvertisement(const Advertisement& advert, const AdvertExpectation& expected);
// The word of "Server%s mismatch": "Name", "Node" or " ???"; null when accepted.
const char* AdvertMismatchWord(AdvertCheck check);

// A dotted IPv4 address of exactly four decimal parts 0-255 (no names, no shorthand forms).
bool ParseDottedQuad(std::string_view text, std::array<uint8_t, 4>* out);
inline bool IsLoopbackAddress(const std::array<uint8_t, 4>& a)
{
    return a[0] == 127;
}

}  // namespace kovenet::wire
