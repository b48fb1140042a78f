// Transfer stream header: size, name, abort, and what a peer's oversized name gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/filecopy/filecopy_stream.h"
#include "wire/filecopy/filecopy_types.h"

namespace kovenet::wire {
namespace {

TEST(FileCopyStream, EncodedHeaderParsesByteByByte)
{
    // The header is a four-byte little-endian size, then the name, then a NUL. So 0x01020304 puts
    // 0x04 at index 0 and 0x01 at index 3.
    std::vector<uint8_t> bytes = FileCopyEncodeStreamHeader(0x01020304, "\\\\PC2\\d\\f.txt");
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[3], 0x01);
    EXPECT_EQ(bytes.back(), 0);
    // A data byte after the NUL checks that parsing stops at the terminator and leaves the data
    // alone.
    bytes.push_back('X');  // first data byte
    // bytes.size() - 2 excludes the appended 'X' and the NUL, so the loop tries every prefix that
    // lacks the terminator, including the empty one.
    FileCopyStreamHeader header;
    // Every prefix short of the NUL asks for more; the full header is ready.
    for (size_t n = 0; n < bytes.size() - 2; ++n)
        EXPECT_EQ(FileCopyParseStreamHeader(bytes.data(), n, &header), FileCopyHeaderResult::kNeedMore) << n;
    ASSERT_EQ(FileCopyParseStreamHeader(bytes.data(), bytes.size(), &header), FileCopyHeaderResult::kReady);
    EXPECT_EQ(header.size, 0x01020304u);
    EXPECT_EQ(header.name, "\\\\PC2\\d\\f.txt");
    // headerLength counts the four size bytes, the name and its NUL, but not the 'X'. The caller
    // uses it to find where the file data starts.
    EXPECT_EQ(header.headerLength, bytes.size() - 1);
}

// A zero size means abort, decided once the four size bytes are present and before any name. Fewer
// than four bytes always ask for more. An empty name with a non-zero size parses as ready, and
// FileCopyCheckName is what refuses "".
TEST(FileCopyStream, Cases)
{
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        FileCopyHeaderResult result;
    } cases[] = {
        {"size zero aborts before any name", {0, 0, 0, 0}, FileCopyHeaderResult::kAbort},
        {"three bytes", {5, 0, 0}, FileCopyHeaderResult::kNeedMore},
        {"empty name", {5, 0, 0, 0, 0}, FileCopyHeaderResult::kReady},
    };
    for (const auto& c : cases) {
        FileCopyStreamHeader header;
        EXPECT_EQ(FileCopyParseStreamHeader(c.bytes.data(), c.bytes.size(), &header), c.result) << c.what;
    }
}

TEST(FileCopyStream, NameLengthLimit)
{
    FileCopyStreamHeader header;
    // A name of exactly kFileCopyMaxName characters is still within the limit.
    std::vector<uint8_t> longest = FileCopyEncodeStreamHeader(1, std::string(kFileCopyMaxName, 'n'));
    ASSERT_EQ(FileCopyParseStreamHeader(longest.data(), longest.size(), &header), FileCopyHeaderResult::kReady);
    EXPECT_EQ(header.name.size(), kFileCopyMaxName);

    std::vector<uint8_t> tooLong = FileCopyEncodeStreamHeader(1, std::string(kFileCopyMaxName + 1, 'n'));
    EXPECT_EQ(FileCopyParseStreamHeader(tooLong.data(), tooLong.size(), &header),
              FileCopyHeaderResult::kNameTooLong);
    // Decided without waiting for the rest of an endless name.
    EXPECT_EQ(FileCopyParseStreamHeader(tooLong.data(), 4 + kFileCopyMaxName + 1, &header),
              FileCopyHeaderResult::kNameTooLong);
    EXPECT_EQ(FileCopyParseStreamHeader(tooLong.data(), 4 + kFileCopyMaxName, &header),
              FileCopyHeaderResult::kNeedMore);
}

}  // namespace
}  // namespace kovenet::wire
