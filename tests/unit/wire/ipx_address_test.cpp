// IPX address bytes and their five numbers, both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/unit/wire/ipx_cases.h"
#include "wire/ipx_address.h"

namespace kovenet::wire {
namespace {

// Formats the five 16-bit words as dotted decimal, the form the shared case table stores.
std::string Numbers(const IpxAddressWords& w)
{
    char text[40];
    std::snprintf(text, sizeof text, "%hu.%hu.%hu.%hu.%hu", w[0], w[1], w[2], w[3], w[4]);
    return text;
}

TEST(IpxAddress, WordsAreBigEndianNetworkHighFirstAndRoundTrip)
{
    // Each case is checked both ways: the words must print as the table's text, and turning the
    // words back into bytes must restore the original bytes exactly.
    for (const test::IpxCase& k : test::kIpxCases) {
        const IpxAddressWords words = IpxWordsFromBytes(k.bytes);
        EXPECT_EQ(Numbers(words), k.numbers);
        EXPECT_EQ(IpxBytesFromWords(words), k.bytes) << k.numbers;
    }
}

}  // namespace
}  // namespace kovenet::wire
