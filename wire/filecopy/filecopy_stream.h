// Remote file copy transfer stream: the size and name that open every transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovenet::wire {

enum class FileCopyHeaderResult {
    kNeedMore,     // keep receiving
    kAbort,        // size 0: the sender ends the transfer, nothing is created
    kReady,        // size and name are complete
    kNameTooLong,  // no NUL within the longest name the receiver uses
};

struct FileCopyStreamHeader {
    uint32_t size = 0;
    std::string name;
    size_t headerLength = 0;  // bytes of size + name + NUL; file data follows
};

// Looks at the bytes received so far. Never reads past length; decides within
// 4 + kFileCopyMaxName + 1 bytes, so a peer cannot make the receiver buffer more.
FileCopyHeaderResult FileCopyParseStreamHeader(const uint8_t* data, size_t length,
                                               FileCopyStreamHeader* out);

// What a sender puts before the file data.
std::vector<uint8_t> FileCopyEncodeStreamHeader(uint32_t size, std::string_view name);

}  // namespace kovenet::wire
