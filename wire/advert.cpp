#include "wire/advert.h"

#include <algorithm>
#include <cstring>

#include "wire/le.h"

namespace kovenet::wire {

std::array<uint8_t, kAdvertisementSize> BuildAdvertisement(const Advertisement& advert)
{
    std::array<uint8_t, kAdvertisementSize> bytes{};
    std::memcpy(bytes.data(), advert.address.data(), advert.address.size());
    const size_t n = std::min(advert.name.size(), kAdvertNameSize - 1);
    std::memcpy(bytes.data() + 10, advert.name.data(), n);
    StoreU16(bytes.data() + 26, advert.protocol);
    return bytes;
}

bool ParseAdvertisement(const uint8_t* data, size_t length, Advertisement* out)
{
    if (data == nullptr || (length != kAdvertisementSize && length != kShortAdvertisementSize))
        return false;
    Advertisement a;
    std::memcpy(a.address.data(), data, a.address.size());
    const char* name = reinterpret_cast<const char*>(data + 10);
    a.name.assign(name, strnlen(name, kAdvertNameSize));
    a.hasProtocol = length == kAdvertisementSize;
    a.protocol = a.hasProtocol ? LoadU16(data + 26) : kAdvertProtocolNone;
    *out = a;
    return true;
}

std::array<uint8_t, kCloseRequestSize> BuildCloseRequest()
{
    return {'C', 'L', 'O', 'S', 'E', 'R', 0, 0};
}

bool IsCloseRequest(const uint8_t* data, size_t length)
{
    if (data == nullptr || length == 0 || length % kCloseRequestSize != 0)
        return false;
    return std::memcmp(data, "CLOSER", 6) == 0 && data[6] == 0 && data[7] == 0;
}

}  // namespace kovenet::wire
