// Structure formats (the format grammar, offsets and value layout shared by readStruct and writeStruct).
#include "client/lua/struct_format.h"

#include <cctype>
#include <cstring>

#include "client/lua/lua_numbers.h"
#include "wire/le.h"

namespace kovenet::lua {

namespace {

struct TypeName {
    const char* name;
    StructType type;
};

// Three-letter names first: they are compared on three letters, the others on two.
constexpr TypeName kTypeNames[] = {
    {"FLT", StructType::FLT}, {"DBL", StructType::DBL}, {"STR", StructType::STR}, {"DD", StructType::DD},
    {"UB", StructType::UB},   {"SB", StructType::SB},   {"UW", StructType::UW},   {"SW", StructType::SW},
    {"UD", StructType::UD},   {"SD", StructType::SD},
};

// Counts beyond this cannot fit the offset space anyway.
constexpr uint32_t kCountCap = 1000000;

// Returns -1 for any non-hexadecimal character, which is where ArgOffset stops reading.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

uint32_t StructTypeSize(StructType type)
{
    switch (type) {
    case StructType::UB:
    case StructType::SB:
        return 1;
    case StructType::UW:
    case StructType::SW:
        return 2;
    case StructType::FLT:
    case StructType::UD:
    case StructType::SD:
        return 4;
    case StructType::DBL:
    case StructType::DD:
        return 8;
    case StructType::STR:
        // A string's length comes from the format's count, so its unit size is one byte.
        return 1;
    }
    return 1;
}

bool ParseStructFormat(const char* text, size_t length, StructFormat* format)
{
    size_t i = 0;
    uint32_t count = 0;
    // The count saturates at kCountCap instead of overflowing. For example, "99999999UB" gives a
    // count of 1000000.
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        count = count * 10 + static_cast<uint32_t>(text[i] - '0');
        if (count > kCountCap)
            count = kCountCap;
        ++i;
    }
    // The table order decides the match. "dd" fails the three three-letter names and then matches
    // DD, and "3sd" gives three SD. The remaining characters are not checked.
    for (const TypeName& t : kTypeNames) {
        const size_t n = std::strlen(t.name);
        // i never exceeds length, so this difference cannot wrap.
        if (length - i < n)
            continue;
        bool same = true;
        for (size_t k = 0; k < n && same; ++k)
            same = std::toupper(static_cast<unsigned char>(text[i + k])) == t.name[k];
        if (same) {
            format->type = t.type;
            // An absent count or a count of 0 both mean one value.
            format->count = count == 0 ? 1 : count;
            return true;
        }
    }
    return false;
}

bool ArgOffset(const StructArg& arg, uint32_t need, uint32_t* offset)
{
    int64_t value = 0;
    if (arg.kind == StructArg::kNumber) {
        value = RoundToInt64(arg.number);
    } else if (arg.kind == StructArg::kString) {
        for (size_t i = 0; i < arg.length; ++i) {
            const int d = HexDigit(arg.text[i]);
            if (d < 0)
                break;
            value = value * 16 + d;
            // Saturating just past the space keeps value small, so any further digits cannot
            // overflow it.
            if (value > kOffsetSpace)
                value = kOffsetSpace + 1;  // too big whatever follows
        }
    } else {
        return false;
    }
    // Example with need 1: "FFFF" (65535) passes, since 65535 + 1 equals the space. "10000"
    // (65536) fails, since 65537 exceeds it.
    if (value < 0 || value > kOffsetSpace || value + need > kOffsetSpace)
        return false;
    *offset = static_cast<uint32_t>(value);
    return true;
}

void StoreStructValue(StructType type, double value, uint8_t* out)
{
    switch (type) {
    case StructType::UB:
    case StructType::SB:
    case StructType::STR:
        // Each value goes through int64 and is then cut to the width, so negative numbers wrap.
        // For example, -1 stored as UW gives the bytes FF FF.
        out[0] = static_cast<uint8_t>(static_cast<uint64_t>(RoundToInt64(value)));
        break;
    case StructType::UW:
    case StructType::SW:
        wire::StoreU16(out, static_cast<uint16_t>(static_cast<uint64_t>(RoundToInt64(value))));
        break;
    case StructType::UD:
    case StructType::SD:
        wire::StoreU32(out, static_cast<uint32_t>(static_cast<uint64_t>(TruncToInt64(value))));
        break;
    case StructType::DD: {
        const uint64_t v = static_cast<uint64_t>(TruncToInt64(value));
        wire::StoreU32(out, static_cast<uint32_t>(v));
        wire::StoreU32(out + 4, static_cast<uint32_t>(v >> 32));
        break;
    }
    case StructType::FLT: {
        const float f = static_cast<float>(value);
        std::memcpy(out, &f, 4);
        break;
    }
    // FLT and DBL copy the host's floating-point representation byte for byte.
    case StructType::DBL:
        std::memcpy(out, &value, 8);
        break;
    }
}

StructResult PlanReadStruct(const StructArg* args, int count, size_t maxListBytes, std::vector<StructItem>& items)
{
    items.clear();
    uint32_t at = 0;
    // The first argument must be an offset; later numeric arguments move the cursor.
    if (count < 1 || !ArgOffset(args[0], 1, &at))
        return {StructError::kBadOffset, 1};
    // The list starts at 4 bytes for its closing zero, and each item adds 16 bytes plus its data.
    size_t listBytes = 4;
    bool full = false;
    for (int i = 1; i < count; ++i) {
        const StructArg& a = args[i];
        if (a.kind == StructArg::kMissing)
            break;
        if (a.numeric) {
            if (!ArgOffset(a, 1, &at))
                return {StructError::kBadOffset, i + 1};
            continue;
        }
        StructFormat format;
        if (a.kind != StructArg::kString || !ParseStructFormat(a.text, a.length, &format))
            return {StructError::kBadFormat, i + 1};
        const bool isString = format.type == StructType::STR;
        // A string read is a single item whose size is its count, capped at kMaxStringRead.
        const uint32_t size = isString ? (format.count < kMaxStringRead ? format.count : kMaxStringRead)
                                       : StructTypeSize(format.type);
        const uint32_t values = isString ? 1 : format.count;
        for (uint32_t v = 0; v < values && !full; ++v) {
            // Values past the offset space are skipped without moving the cursor, so a later
            // offset argument can still place more values.
            if (at + size > kOffsetSpace)
                break;
            // Example with maxListBytes 64 and "4SD": the list grows to 24, 44 and then 64 bytes,
            // so three items fit and the fourth (84 bytes) sets full. Later arguments are still
            // checked for errors but add no items.
            if (listBytes + 16 + size > maxListBytes) {
                full = true;
                break;
            }
            items.push_back(StructItem{format.type, at, size});
            listBytes += 16 + size;
            at += size;
        }
    }
    return {};
}

// Example: (16, "2UW", 1, 2, 32, "UB", 5) stages four bytes at 16 and flushes them when offset 32
// arrives. The trailing UB is flushed as one byte at 32 after the loop.
StructResult RunWriteStruct(const StructArg* args, int count, uint8_t* image, StructFlush flush, void* ctx)
{
    uint32_t at = 0;
    if (count < 1 || !ArgOffset(args[0], 1, &at))
        return {StructError::kBadOffset, 1};
    uint32_t runStart = at;
    int i = 1;
    bool ended = false;
    while (i < count && !ended) {
        const StructArg& a = args[i];
        if (a.kind == StructArg::kMissing)
            break;
        // Only arguments in the place of a format are taken as offsets. Values that follow a
        // format are consumed as values even when they are numeric.
        if (a.numeric) {
            // Each new offset ends the current run, so every flush covers contiguous staged bytes.
            if (at > runStart)
                flush(ctx, runStart, image + runStart, at - runStart);
            if (!ArgOffset(a, 1, &at))
                return {StructError::kBadOffset, i + 1};
            runStart = at;
            ++i;
            continue;
        }
        StructFormat format;
        if (a.kind != StructArg::kString || !ParseStructFormat(a.text, a.length, &format))
            return {StructError::kBadFormat, i + 1};
        ++i;
        if (format.type == StructType::STR) {
            // A STR format consumes exactly one following argument as its text. A missing argument
            // has null text, so the whole field is filled with zeros.
            const StructArg& v = i < count ? args[i] : StructArg{};
            ++i;
            // A string that would pass the offset space ends the call. The bytes staged before it
            // are still flushed after the loop.
            if (at + format.count > kOffsetSpace) {
                ended = true;
                break;
            }
            const size_t have = v.text ? v.length : 0;
            const size_t copy = have < format.count ? have : format.count;
            if (copy)
                std::memcpy(image + at, v.text, copy);
            std::memset(image + at + copy, 0, format.count - copy);
            at += format.count;
            continue;
        }
        const uint32_t size = StructTypeSize(format.type);
        for (uint32_t k = 0; k < format.count; ++k) {
            // Missing values stage as 0; once both the arguments and the room have run out
            // nothing more can happen, whatever the count says.
            if (at + size > kOffsetSpace) {
                // A value that does not fit is consumed but not stored. The loop stops early only
                // once the arguments are exhausted as well.
                if (i >= count)
                    break;
                ++i;
                continue;
            }
            // A value beyond the last argument stages 0, and a non-number argument stages its
            // number field, which is 0.
            const double value = i < count ? args[i].number : 0;
            ++i;
            StoreStructValue(format.type, value, image + at);
            at += size;
        }
    }
    // The last run is flushed here. An error return above skips this, so that run is never
    // written.
    if (at > runStart)
        flush(ctx, runStart, image + runStart, at - runStart);
    return {};
}

}  // namespace kovenet::lua
