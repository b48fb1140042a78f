// Global messages: the 36-byte header and the value's data, both ways.
#include "client/lua/global_message.h"

#include <cstring>

#include "wire/le.h"

namespace kovenet::lua {

size_t EncodeGlobalMessage(const char* name, size_t nameLength, const SharedValue& value, uint8_t* out)
{
    // A name of exactly 32 bytes is allowed and fills the name room with no terminator. A zero
    // byte inside the name would make the receiver cut it short.
    if (nameLength > kGlobalNameRoom || std::memchr(name, 0, nameLength))
        return 0;
    size_t n = 0;
    uint8_t type = 0;
    uint8_t data[kGlobalMaxData];
    switch (value.type) {
    case SharedValue::kString:
        // The terminating zero travels inside the data, so at most 383 text bytes fit.
        if (value.text.size() + 1 > kGlobalMaxData)
            return 0;
        n = value.text.size() + 1;
        std::memcpy(data, value.text.data(), value.text.size());
        data[n - 1] = 0;
        type = kGlobalTypeString;
        break;
    case SharedValue::kNumber: {
        // The double's bit pattern is sent as two 32-bit halves, the low half first.
        uint64_t bits = 0;
        static_assert(sizeof bits == sizeof value.number, "a double is 8 bytes");
        std::memcpy(&bits, &value.number, sizeof bits);
        wire::StoreU32(data, static_cast<uint32_t>(bits));
        wire::StoreU32(data + 4, static_cast<uint32_t>(bits >> 32));
        n = 8;
        type = kGlobalTypeNumber;
        break;
    }
    case SharedValue::kBoolean:
        wire::StoreU32(data, value.boolean ? 1u : 0u);
        n = 4;
        type = kGlobalTypeBoolean;
        break;
    // Nil sends no data bytes and type byte 0, which the receiver treats as nil.
    case SharedValue::kNil:
        break;
    }
    // Zeroing the header terminates a shorter name and leaves bytes 32 and 35 at 0.
    std::memset(out, 0, kGlobalHeaderSize);
    std::memcpy(out, name, nameLength);
    // Byte 33 holds only the low 8 bits of the data length; byte 34 holds the type.
    out[33] = static_cast<uint8_t>(n & 0xFF);
    out[34] = type;
    std::memcpy(out + kGlobalHeaderSize, data, n);
    return kGlobalHeaderSize + n;
}

GlobalDecode DecodeGlobalMessage(const uint8_t* bytes, size_t size, std::string* name, SharedValue* value)
{
    if (size < kGlobalHeaderSize)
        return GlobalDecode::TooShort;
    // The size must match exactly: a number with 8 data bytes must arrive as exactly 44 bytes.
    const size_t n = bytes[33];
    if (size != kGlobalHeaderSize + n)
        return GlobalDecode::LengthMismatch;
    const uint8_t* data = bytes + kGlobalHeaderSize;
    SharedValue v;
    switch (bytes[34]) {
    case kGlobalTypeString: {
        // Text ends at the first zero, and any bytes after it are dropped.
        const void* zero = std::memchr(data, 0, n);
        const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : n;
        v.type = SharedValue::kString;
        v.text.assign(reinterpret_cast<const char*>(data), length);
        break;
    }
    case kGlobalTypeNumber: {
        if (n < 8)
            return GlobalDecode::BadNumber;
        const uint64_t bits = wire::LoadU32(data) | (static_cast<uint64_t>(wire::LoadU32(data + 4)) << 32);
        v.type = SharedValue::kNumber;
        std::memcpy(&v.number, &bits, sizeof v.number);
        break;
    }
    case kGlobalTypeBoolean:
        if (n < 4)
            return GlobalDecode::BadBoolean;
        v.type = SharedValue::kBoolean;
        v.boolean = wire::LoadU32(data) != 0;
        break;
    // Any other type byte leaves v default-constructed, the nil case of the type list.
    default:
        break;
    }
    // The name runs to its first zero within the 32-byte room; a full 32-byte name has none.
    const void* nameEnd = std::memchr(bytes, 0, kGlobalNameRoom);
    name->assign(reinterpret_cast<const char*>(bytes),
                 nameEnd ? static_cast<size_t>(static_cast<const uint8_t*>(nameEnd) - bytes) : kGlobalNameRoom);
    *value = std::move(v);
    return GlobalDecode::Accepted;
}

const char* GlobalDecodeText(GlobalDecode result)
{
    switch (result) {
    case GlobalDecode::Accepted:
        return "accepted";
    case GlobalDecode::TooShort:
        return "shorter than its 36-byte header";
    case GlobalDecode::LengthMismatch:
        return "byte count is not its length byte + 36";
    case GlobalDecode::BadNumber:
        return "number with fewer than 8 data bytes";
    case GlobalDecode::BadBoolean:
        return "boolean with fewer than 4 data bytes";
    }
    return "?";
}

}  // namespace kovenet::lua
