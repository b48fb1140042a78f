// Run-length compression of data records.
#include "wire/rle.h"

#include <algorithm>
#include <cstring>

#include "wire/le.h"

namespace kovenet::wire {

size_t RleEncodeBytes(const uint8_t* src, size_t length, uint8_t* out)
{
    // Data under 4 bytes is never encoded; 0 tells the caller to send it plain.
    if (length < kRleMinLength) return 0;
    size_t i = 0;
    size_t j = 0;
    // Each item adds at most 3 bytes and we stop once i reaches length, so i <= length + 2.
    while (j < length && i < length) {
        const uint8_t c = src[j];
        size_t k = 0;
        while (j + k + 1 < length && k < 255 && src[j + k + 1] == c) ++k;
        // Runs of 4 or more, and every escape byte even alone, become 3-byte items, so a lone 0xAA
        // grows to 3 bytes. For example, 41 41 41 41 42 encodes as AA 41 03 42, 4 bytes for 5.
        if (c == kRleEscape || k > 2) {
            out[i] = kRleEscape;
            out[i + 1] = c;
            out[i + 2] = static_cast<uint8_t>(k);
            i += 3;
            j += k + 1;
        } else {
            out[i++] = c;
            ++j;
        }
    }
    // Output that is not strictly shorter than the input is reported as 0.
    return i < length ? i : 0;
}

bool RleEncode(uint8_t* record, const uint8_t* source, uint8_t* out)
{
    const uint32_t length = LoadU32(record + 8);
    const size_t encoded = RleEncodeBytes(source, length, out);
    if (encoded == 0) return false;
    StoreU32(record, kEncodedDataType);
    StoreU32(record + 8, static_cast<uint32_t>(encoded));
    return true;
}

size_t RleDecode(const uint8_t* encoded, size_t encodedLen, uint8_t* dest, size_t destCapacity)
{
    size_t in = 0;
    size_t outLen = 0;
    while (in < encodedLen) {
        const uint8_t b = encoded[in];
        if (b != kRleEscape) {
            if (outLen == destCapacity) break;
            dest[outLen++] = b;
            ++in;
            continue;
        }
        if (encodedLen - in < 3) break;
        const uint8_t value = encoded[in + 1];
        // The count byte plus one gives the run length: AA 41 03 expands to four 0x41. A run that
        // would overflow dest is written up to capacity, and then decoding stops.
        const size_t count = static_cast<size_t>(encoded[in + 2]) + 1;
        const size_t room = destCapacity - outLen;
        const size_t n = std::min(count, room);
        if (n > 0) std::memset(dest + outLen, value, n);
        outLen += n;
        if (n < count) break;
        in += 3;
    }
    return outLen;
}

}  // namespace kovenet::wire
