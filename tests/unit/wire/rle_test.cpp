// Run-length compression: encoder examples, decoder bounds, record update and round trips.
#include "wire/rle.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "wire/le.h"

namespace kovenet::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into an exact length + 2 area so an overrun is caught by the sanitizer.
Bytes Encode(const Bytes& src)
{
    Bytes out(src.size() + kRleOutputSlack);
    // A return of 0 means the encoder declined, and the result is then empty, as the Examples
    // table uses for not encoded.
    const size_t n = RleEncodeBytes(src.data(), src.size(), out.data());
    out.resize(n);
    return out;
}

Bytes Decode(const Bytes& enc, size_t capacity)
{
    Bytes out(capacity);
    out.resize(RleDecode(enc.data(), enc.size(), out.data(), out.size()));
    return out;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RleEncode, Examples)
{
    Bytes sixteenWithAa;
    for (uint8_t i = 0; i < 16; ++i) sixteenWithAa.push_back(i == 7 ? 0xAA : i);
    struct Case {
        const char* name;
        Bytes src;
        Bytes encoded;  // empty: not encoded
    };
    // A run is 0xAA, the value, then count - 1, so a run holds at most 256 bytes. Runs of three or
    // fewer stay literal because they would not be shorter. A literal 0xAA is escaped as a run of
    // itself, so it takes three bytes. Output that is not shorter than the input is refused.
    const Case cases[] = {
        {"three bytes never", {0, 0, 0}, {}},
        {"empty never", {}, {}},
        {"four zeros", {0, 0, 0, 0}, {0xAA, 0x00, 0x03}},
        {"three equal stay literals", {1, 1, 1, 2}, {}},
        {"single AA among 16 distinct", sixteenWithAa, {}},
        {"300 zeros split into two runs", Bytes(300, 0), {0xAA, 0x00, 0xFF, 0xAA, 0x00, 0x2B}},
        {"256 zeros one run", Bytes(256, 0), {0xAA, 0x00, 0xFF}},
        {"257 zeros leave a literal", Bytes(257, 0), {0xAA, 0x00, 0xFF, 0x00}},
        {"AA run", Bytes(5, 0xAA), {0xAA, 0xAA, 0x04}},
        {"run inside literals", {1, 2, 3, 3, 3, 3, 3, 4}, {1, 2, 0xAA, 3, 4, 4}},
        {"two AA cost six bytes", Cat({0xAA, 0xAA}, Bytes(10, 7)), {0xAA, 0xAA, 0x01, 0xAA, 7, 9}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.src), c.encoded) << c.name;
    }
}

TEST(RleDecode, Examples)
{
    struct Case {
        const char* name;
        Bytes encoded;
        Bytes expanded;
    };
    // A run cut short by the end of the input is dropped, and the literals before it are kept.
    const Case cases[] = {
        {"single run byte", {0xAA, 0x41, 0x00}, {0x41}},
        {"300 zeros", {0xAA, 0x00, 0xFF, 0xAA, 0x00, 0x2B}, Bytes(300, 0)},
        {"literals", {1, 2, 3}, {1, 2, 3}},
        {"escaped escape", {5, 0xAA, 0xAA, 0x01, 6}, {5, 0xAA, 0xAA, 6}},
        {"run cut after escape", {1, 0xAA}, {1}},
        {"run cut after value", {1, 0xAA, 5}, {1}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(c.encoded, 1000), c.expanded) << c.name;
    }
}

TEST(RleDecode, NeverWritesPastCapacity)
{
    struct Case {
        Bytes encoded;
        size_t capacity;
        size_t written;
    };
    const Case cases[] = {
        {{0xAA, 0x00, 0xFF}, 10, 10},
        {{1, 2, 3, 4}, 2, 2},
        {{1, 0xAA, 9, 3, 7}, 3, 3},
        {{0xAA, 9, 0xFF, 1}, 256, 256},
        {{0xAA, 9, 0xFF}, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes area(c.capacity + 8, 0xEE);
        const size_t n = RleDecode(c.encoded.data(), c.encoded.size(), area.data(), c.capacity);
        EXPECT_EQ(n, c.written);
        for (size_t i = c.capacity; i < area.size(); ++i) EXPECT_EQ(area[i], 0xEE) << "byte " << i;
    }
    EXPECT_EQ(RleDecode(nullptr, 0, nullptr, 0), 0u);
}

// On success, the 16-byte record becomes type 3 and takes the encoded size (3 for 40 zeros,
// written AA 00 27), while its offset stays put. On refusal, all 16 bytes stay as they were.
TEST(RleEncode, RecordTakesEncodedSizeAndType3OnlyOnSuccess)
{
    const Bytes compressible(40, 0);
    const Bytes incompressible = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Bytes* data : {&compressible, &incompressible}) {
        uint8_t record[16] = {};
        StoreU32(record, 1);
        StoreU32(record + 4, 0x0238);
        StoreU32(record + 8, static_cast<uint32_t>(data->size()));
        uint8_t before[16];
        std::copy(record, record + 16, before);
        Bytes out(data->size() + kRleOutputSlack);
        const bool encoded = RleEncode(record, data->data(), out.data());
        EXPECT_EQ(encoded, data == &compressible);
        if (encoded) {
            EXPECT_EQ(LoadU32(record), 3u);
            EXPECT_EQ(LoadU32(record + 4), 0x0238u);
            EXPECT_EQ(LoadU32(record + 8), 3u);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0xAA, 0x00, 0x27}));
        } else {
            EXPECT_TRUE(std::equal(record, record + 16, before));
        }
    }
}

// Buffers built from runs of random lengths and values, with 0xAA favoured, cover literals,
// escapes, runs at the 3/4 boundary and runs longer than 256.
Bytes RandomRuns(std::mt19937& rng, size_t length)
{
    Bytes b;
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> runKind(0, 9);
    while (b.size() < length) {
        const int kind = runKind(rng);
        size_t run = 1;
        // Kinds 7 and 8 make runs of 2 to 5, crossing the point where runs start to pay. Kind 9
        // overrides that with 200 to 600 bytes, crossing the 256-byte run limit. Kind 0 makes a
        // single 0xAA.
        if (kind >= 7) run = static_cast<size_t>(std::uniform_int_distribution<int>(2, 5)(rng));
        if (kind == 9) run = static_cast<size_t>(std::uniform_int_distribution<int>(200, 600)(rng));
        const uint8_t v = kind == 0 ? 0xAA : static_cast<uint8_t>(byte(rng));
        for (size_t i = 0; i < run && b.size() < length; ++i) b.push_back(v);
    }
    return b;
}

TEST(RleRoundTrip, DecodeRestoresEveryEncodedBuffer)
{
    // A fixed seed keeps the 2000 buffers the same from run to run, so a failing iteration number
    // can be reproduced.
    std::mt19937 rng(12345);
    size_t encodedCount = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        const size_t len = static_cast<size_t>(std::uniform_int_distribution<int>(0, 1500)(rng));
        const Bytes src = RandomRuns(rng, len);
        const Bytes enc = Encode(src);
        if (enc.empty()) continue;
        ++encodedCount;
        // Any buffer the encoder accepts must come out strictly shorter, expand back in full, and
        // give an exact prefix when the decode area is halved.
        ASSERT_LT(enc.size(), src.size());
        ASSERT_EQ(Decode(enc, src.size()), src) << "iteration " << iter;
        // Decoding into a smaller area yields the same prefix.
        const size_t cut = src.size() / 2;
        ASSERT_EQ(Decode(enc, cut), Bytes(src.begin(), src.begin() + static_cast<long>(cut)));
    }
    EXPECT_GT(encodedCount, 500u);  // the generator must exercise the encoded path
}

}  // namespace
}  // namespace kovenet::wire
