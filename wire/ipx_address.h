// IPX address numbers: the 10 address bytes (network, node) as the five numbers users read and write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kovenet::wire {

constexpr size_t kIpxAddressBytes = 10;  // network (4) then node (6), as a socket address holds them

using IpxAddressBytes = std::array<uint8_t, kIpxAddressBytes>;
// Network high, network low, node words: each word big-endian, the way the bytes are written out
// in hex (network 1234CDEF is 4660.52719). Both the server's log line and the client's ServerNode
// setting use these numbers, so they must come from this one place.
using IpxAddressWords = std::array<uint16_t, 5>;

IpxAddressWords IpxWordsFromBytes(const IpxAddressBytes& bytes);
IpxAddressBytes IpxBytesFromWords(const IpxAddressWords& words);
// The same for numbers held wider, as a setting reads them (above 65535 counts as 65535).
IpxAddressBytes IpxBytesFromWords(const std::array<uint32_t, 5>& words);

}  // namespace kovenet::wire
