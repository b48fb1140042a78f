// ServerNode as the client reads it: the numbers the server logs give back the server's address bytes.
#include <gtest/gtest.h>

#include "client/core/client_settings.h"
#include "tests/unit/wire/ipx_cases.h"
#include "wire/ipx_address.h"

namespace kovenet::client {
namespace {

TEST(ServerNode, NumbersFromTheServersLogNameItsAddressBytes)
{
    for (const wire::test::IpxCase& k : wire::test::kIpxCases) {
        std::array<uint32_t, 5> node{};
        ParseServerNode(k.numbers, node);
        EXPECT_EQ(wire::IpxBytesFromWords(node), k.bytes) << k.numbers;
    }
    // Three numbers are the node alone, on network 0.
    std::array<uint32_t, 5> node{};
    ParseServerNode("160.51627.52719", node);
    EXPECT_EQ(wire::IpxBytesFromWords(node), wire::test::kIpxCases[1].bytes);
}

}  // namespace
}  // namespace kovenet::client
