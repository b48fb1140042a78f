// Little-endian helpers: byte order and full-range values.
#include "wire/le.h"

#include <gtest/gtest.h>

#include <array>

namespace kovenet::wire {
namespace {

TEST(LittleEndian, StoresLowByteFirstAndLoadsBack)
{
    std::array<uint8_t, 4> b{};
    StoreU32(b.data(), 0x12345678u);
    // The lowest byte is stored first. LoadU24 and LoadU16 read only the first three and two
    // bytes, giving 0x345678 and 0x5678 from the same four bytes.
    EXPECT_EQ(b, (std::array<uint8_t, 4>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(LoadU32(b.data()), 0x12345678u);
    EXPECT_EQ(LoadU24(b.data()), 0x345678u);
    EXPECT_EQ(LoadU16(b.data()), 0x5678u);

    StoreU16(b.data(), 0xFFFE);
    EXPECT_EQ(b[0], 0xFE);
    EXPECT_EQ(b[1], 0xFF);
    StoreU24(b.data(), 0xABCDEF);
    // StoreU24 writes three bytes, so its high byte 0xAB lands at index 2.
    EXPECT_EQ(b[2], 0xAB);
}

TEST(LittleEndian, HighBitValuesSurvive)
{
    // The extremes and the top-bit values must load back unchanged from four stored bytes.
    const uint32_t values[] = {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu};
    for (uint32_t v : values) {
        std::array<uint8_t, 4> b{};
        StoreU32(b.data(), v);
        EXPECT_EQ(LoadU32(b.data()), v);
    }
}

}  // namespace
}  // namespace kovenet::wire
