// IPX address bytes to and from the five numbers of a node setting.
#include "wire/ipx_address.h"

namespace kovenet::wire {

IpxAddressWords IpxWordsFromBytes(const IpxAddressBytes& bytes)
{
    IpxAddressWords words{};
    // Each word takes two bytes, high first: bytes 12 34 give 0x1234, read as 4660.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return words;
}

IpxAddressBytes IpxBytesFromWords(const IpxAddressWords& words)
{
    IpxAddressBytes bytes{};
    for (size_t i = 0; i < words.size(); ++i) {
        // The reverse split writes the high byte first, then the low.
        bytes[2 * i] = static_cast<uint8_t>(words[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i]);
    }
    return bytes;
}

IpxAddressBytes IpxBytesFromWords(const std::array<uint32_t, 5>& words)
{
    IpxAddressWords narrow{};
    for (size_t i = 0; i < narrow.size(); ++i)
        narrow[i] = static_cast<uint16_t>(words[i] > 0xFFFF ? 0xFFFF : words[i]);
    return IpxBytesFromWords(narrow);
}

}  // namespace kovenet::wire
