// Text and menu records (decoding what the server or the text-file monitor delivered into the
// arguments of a textmenu trap).
#include "client/lua/text_menu.h"

#include <algorithm>
#include <cstring>

#include "wire/le.h"

namespace kovenet::lua {

namespace {

// Menus: zero-terminated strings, ended by an empty one (or by the end of the stated length).
void SplitStrings(const char* text, size_t length, std::vector<std::string>* out)
{
    size_t pos = 0;
    while (pos < length && text[pos] != 0) {
        const void* zero = std::memchr(text + pos, 0, length - pos);
        const size_t end = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : length;
        std::string entry(text + pos, end - pos);
        entry.push_back('\0');
        out->push_back(std::move(entry));
        pos = end + 1;
    }
}

// Text-file records: lines ended by CR or LF; the characters 1-32 after a line end go with it, an
// empty line ends the count, and so does a line with no end (or a zero).
void SplitLines(const char* text, size_t length, std::vector<std::string>* out)
{
    size_t pos = 0;
    size_t remaining = length;
    while (remaining > 0) {
        size_t end = pos;
        const size_t limit = pos + remaining;
        while (end < limit && text[end] != '\r' && text[end] != '\n' && text[end] != 0)
            ++end;
        std::string line(text + pos, end - pos);
        line.push_back('\0');
        out->push_back(std::move(line));
        if (end >= limit || text[end] == 0)
            return;
        size_t next = end + 1;
        while (next < limit && static_cast<unsigned char>(text[next]) >= 1 && static_cast<unsigned char>(text[next]) <= 32)
            ++next;
        if (end == pos)
            return;
        remaining -= next - pos;
        pos = next;
    }
}

}  // namespace

uint32_t TextKindBit(uint32_t type)
{
    switch (type) {
    case 0x200:
        return 2;
    case 0x300:
        return 4;
    case 0xFFF:
        return 8;
    case kTextFileType:
        return 16;
    default:
        return 1;
    }
}

bool DecodeTextRecord(const uint8_t* bytes, size_t size, TextMenuCall* call)
{
    if (!bytes || !call || size < kTextHeaderSize)
        return false;
    *call = TextMenuCall();
    const uint32_t type = wire::LoadU32(bytes);
    call->kind = TextKindBit(type);
    call->subType = call->kind == 1 ? (type & 7) : 0;
    call->flag = (type & 0x100) != 0;
    std::memcpy(&call->number, bytes + 4, sizeof call->number);
    call->unsignedNumber = wire::LoadU32(bytes + 8);
    const size_t held = std::min<size_t>(size - kTextHeaderSize, kTextMax);
    const size_t length = std::min<size_t>(wire::LoadU32(bytes + 12), held);
    const char* text = reinterpret_cast<const char*>(bytes + kTextHeaderSize);
    switch (call->kind) {
    case 2:
    case 8:
        SplitStrings(text, length, &call->entries);
        break;
    case 16:
        SplitLines(text, length, &call->entries);
        break;
    default:
        if (length)
            call->entries.emplace_back(text, length);
        break;
    }
    return true;
}

}  // namespace kovenet::lua
