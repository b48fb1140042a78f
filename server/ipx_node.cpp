// The IPX node check and the IPXROUTE listing parser.
#include "server/ipx_node.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "server/log_format.h"
#include "wire/ipx_address.h"

namespace kovenet::server {

namespace {

// Returns true only when the token has exactly `digits` characters and every one of them is a hex
// digit, so a nine-digit token fails an 8-digit test.
bool IsHex(std::string_view token, size_t digits)
{
    if (token.size() != digits) return false;
    for (char c : token)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Turns two hex characters into one byte, with the first as the high nibble: "aB" gives 10 << 4 |
// 11 = 0xAB. Both characters must be hex digits, which callers check with IsHex first.
uint8_t HexByte(std::string_view two)
{
    auto v = [](char c) {
        // Letters are lowercased before the subtraction, so 'A' and 'a' both give 10.
        return static_cast<uint8_t>(c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
    };
    return static_cast<uint8_t>(v(two[0]) << 4 | v(two[1]));
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// One listing line after its "n." mark: name, network, node.
bool ParseEntry(std::string_view rest, IpxRouteEntry& entry)
{
    // Scans the tokens from left to right. The first 8-digit hex token that is directly followed
    // by a 12-digit hex token is taken as the network and node, and all text before it is the
    // name. For example, "Ethernet 0000000A 00A0C9123456" gives the name "Ethernet".
    size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && std::isspace(static_cast<unsigned char>(rest[pos]))) ++pos;
        size_t end = pos;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        const std::string_view token = rest.substr(pos, end - pos);
        // An 8-digit token with no node after it does not end the scan, so the loop goes on to
        // later tokens.
        if (IsHex(token, 8)) {
            size_t next = end;
            while (next < rest.size() && std::isspace(static_cast<unsigned char>(rest[next]))) ++next;
            size_t nextEnd = next;
            while (nextEnd < rest.size() && !std::isspace(static_cast<unsigned char>(rest[nextEnd]))) ++nextEnd;
            const std::string_view nodeText = rest.substr(next, nextEnd - next);
            if (IsHex(nodeText, 12)) {
                uint8_t network[4], node[6];
                for (size_t i = 0; i < 4; ++i) network[i] = HexByte(token.substr(2 * i, 2));
                for (size_t i = 0; i < 6; ++i) node[i] = HexByte(nodeText.substr(2 * i, 2));
                // The name is everything before the network token, trimmed, with its control
                // characters made into spaces.
                const std::string_view name = Trim(rest.substr(0, pos));
                entry.name = Printable(name.data(), name.size());
                entry.node = IpxNodeFromBytes(network, node);
                return true;
            }
        }
        pos = end;
    }
    // Returns false when no network-then-node pair is found; the entry is then left as it was.
    return false;
}

}  // namespace

// Lays the 4 network bytes and then the 6 node bytes into one 10-byte address, which
// wire::IpxWordsFromBytes turns into the five words.
IpxNode IpxNodeFromBytes(const uint8_t network[4], const uint8_t node[6])
{
    wire::IpxAddressBytes bytes{};
    std::copy(network, network + 4, bytes.begin());
    std::copy(node, node + 6, bytes.begin() + 4);
    IpxNode n;
    n.words = wire::IpxWordsFromBytes(bytes);
    return n;
}

std::string FormatIpxNode(const IpxNode& n)
{
    return Format("%hu.%hu.%hu.%hu.%hu", n.words[0], n.words[1], n.words[2], n.words[3], n.words[4]);
}

bool IpxNodeLooksWrong(const IpxNode& n)
{
    // A network with a non-zero word, together with node words 2 and 3 both zero, marks the node
    // as wrong. For example, 0.1.0.0.5 is wrong, while 0.0.0.0.5 is not.
    return (n.words[0] != 0 || n.words[1] != 0) && n.words[2] == 0 && n.words[3] == 0;
}

std::vector<IpxRouteEntry> ParseIpxRoute(std::string_view listing)
{
    // A line cut short by the read limit is parsed as it stands.
    listing = listing.substr(0, std::min(listing.size(), kIpxRouteReadLimit));
    std::vector<IpxRouteEntry> out;
    size_t lineStart = 0;
    while (lineStart < listing.size()) {
        size_t lineEnd = listing.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = listing.size();
        std::string_view line = listing.substr(lineStart, lineEnd - lineStart);
        // A trailing '\r' stays on the line, but ParseEntry treats it as whitespace.
        lineStart = lineEnd + 1;
        // "  n.  name ..." with n from 1 to 99.
        size_t p = 0;
        while (p < line.size() && line[p] == ' ') ++p;
        // Only spaces, not tabs, may come before the number.
        size_t digits = 0;
        while (p + digits < line.size() && std::isdigit(static_cast<unsigned char>(line[p + digits]))) ++digits;
        // The number must have one or two digits and be followed directly by '.', so lines such as
        // "100." or "3 ." are passed over.
        if (digits == 0 || digits > 2 || p + digits >= line.size() || line[p + digits] != '.') continue;
        if (line.substr(p, digits) == "0" || line.substr(p, digits) == "00") continue;
        IpxRouteEntry entry;
        // A node whose first two words are 0 is no adapter's address, whatever the network.
        if (ParseEntry(line.substr(p + digits + 1), entry) && (entry.node.words[2] != 0 || entry.node.words[3] != 0))
            out.push_back(entry);
    }
    return out;
}

}  // namespace kovenet::server
