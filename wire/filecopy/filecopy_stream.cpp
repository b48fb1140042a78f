// Remote file copy transfer stream header (parsed from untrusted peers).
#include "wire/filecopy/filecopy_stream.h"

#include <algorithm>
#include <cstring>

#include "wire/filecopy/filecopy_types.h"
#include "wire/le.h"

namespace kovenet::wire {

FileCopyHeaderResult FileCopyParseStreamHeader(const uint8_t* data, size_t length,
                                               FileCopyStreamHeader* out)
{
    // All four size bytes must be in before anything is decided, so a shorter buffer only asks for
    // more.
    if (length < 4)
        return FileCopyHeaderResult::kNeedMore;
    uint32_t size = LoadU32(data);
    // A zero size aborts at once, before any name byte is looked at.
    if (size == 0)
        return FileCopyHeaderResult::kAbort;
    // The search covers at most kFileCopyMaxName + 1 bytes past the size, so 262 name bytes
    // without a NUL reject the name instead of waiting forever.
    size_t window = std::min(length - 4, kFileCopyMaxName + 1);
    const uint8_t* name = data + 4;
    const void* nul = window ? std::memchr(name, 0, window) : nullptr;
    if (nul == nullptr)
        return window > kFileCopyMaxName ? FileCopyHeaderResult::kNameTooLong : FileCopyHeaderResult::kNeedMore;
    size_t nameLength = static_cast<size_t>(static_cast<const uint8_t*>(nul) - name);
    out->size = size;
    out->name.assign(reinterpret_cast<const char*>(name), nameLength);
    // For the size bytes plus "ab" and its NUL, headerLength is 4 + 2 + 1 = 7, the offset where
    // file data begins.
    out->headerLength = 4 + nameLength + 1;
    return FileCopyHeaderResult::kReady;
}

std::vector<uint8_t> FileCopyEncodeStreamHeader(uint32_t size, std::string_view name)
{
    // The vector starts zeroed, so the byte after the name is already its NUL.
    std::vector<uint8_t> bytes(4 + name.size() + 1, 0);
    StoreU32(bytes.data(), size);
    std::copy(name.begin(), name.end(), bytes.begin() + 4);
    return bytes;
}

}  // namespace kovenet::wire
