// The IPX node the service names in its advertisements: its check, and the IPXROUTE listing it
// is mended from when the protocol stack reports one that cannot be right.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovenet::server {

constexpr size_t kIpxRouteReadLimit = 4096;  // bytes of the listing that are looked at

// Network (two words) and node (three words): the numbers of "ServerNode=", which a client's
// ServerNode setting must read back to the same address bytes (wire/ipx_address.h).
struct IpxNode {
    std::array<uint16_t, 5> words{};
};

// From the address's 4 network and 6 node bytes.
IpxNode IpxNodeFromBytes(const uint8_t network[4], const uint8_t node[6]);
// "%hu.%hu.%hu.%hu.%hu"
std::string FormatIpxNode(const IpxNode& node);
// A node on a known network whose first two node words are 0 is no adapter's address.
bool IpxNodeLooksWrong(const IpxNode& node);

struct IpxRouteEntry {
    std::string name;
    IpxNode node;
};

// The numbered lines of "IPXROUTE config" (1. to 99.), each a name followed by the network
// (8 hex digits) and the node (12 hex digits); lines that do not read so are passed over. Only
// plausible entries (a node whose first two words are not both 0) are returned, in the
// listing's order.
std::vector<IpxRouteEntry> ParseIpxRoute(std::string_view listing);

}  // namespace kovenet::server
