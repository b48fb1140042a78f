// Discovery drain (what one read of the advertisement and closer ways in makes of their messages); portable, the mailslot and UDP reads are a seam.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/core/client_settings.h"

namespace kovenet::client {

struct AdvertisementQuery {
    std::string configuredName;          // ServerName (or the name looked up for ServerIPAddr)
    std::array<uint8_t, 10> configuredNode{};
    unsigned configuredFlags = 0;        // kServerNameGiven | kServerNodeGiven | kServerIpGiven
};

struct AdvertisementFound {
    std::string serverName;
    std::array<uint8_t, 10> address{};   // IPX network and node
    bool protocolGiven = false;          // the advertisement named 1..3
    int protocol = kProtocolTcp;         // kProtocolTcp, kProtocolSpx or kProtocolUdp
    // Set when the advertisement came as a UDP datagram: its source address. The connection goes
    // there rather than to whatever the name resolves to (names need not resolve on every LAN).
    bool ipGiven = false;
    std::array<uint8_t, 4> ipAddress{};
};

namespace net {

// Larger than any message either mailslot carries, so an odd one is read whole and dropped.
constexpr size_t kDiscoveryReadRoom = 512;
// A backlog builds while the client is connected and reads nothing; one read drains this many.
constexpr int kDiscoveryMaxMessages = 64;

struct DiscoveryReader {
    void* ctx = nullptr;
    // One mailslot message into buffer (room bytes): its length, or -1 when none is waiting.
    int (*readMailslot)(void* ctx, uint8_t* buffer, size_t room) = nullptr;
    // One datagram: its length, room + 1 when it was cut off, -1 when none is waiting; from gets
    // its source address.
    int (*readUdp)(void* ctx, uint8_t* buffer, size_t room, std::array<uint8_t, 4>* from) = nullptr;
};

// What the drain found that the platform acts on or logs.
struct DiscoveryEvents {
    void* ctx = nullptr;
    void (*closeRequest)(void* ctx) = nullptr;
    void (*badLength)(void* ctx, int length) = nullptr;
    void (*mismatch)(void* ctx, const char* why) = nullptr;  // "Server%s mismatch", filled
};

// One message; true when it is an acceptable advertisement (found is then filled). Advertisements
// count only where they are wanted and a query says what to accept.
bool TakeDiscoveryMessage(const uint8_t* bytes, int length, bool advertsWanted, const AdvertisementQuery* query,
                          const DiscoveryEvents& events, AdvertisementFound* found);

// Drains one way in: at most kDiscoveryMaxMessages from each kind of read. The newest acceptable
// advertisement wins: after a long connection the queue holds old ones, and the server may have
// moved since.
bool DrainDiscovery(const DiscoveryReader& reader, const DiscoveryEvents& events, bool advertsWanted,
                    const AdvertisementQuery* query, AdvertisementFound* found);

}  // namespace net
}  // namespace kovenet::client
