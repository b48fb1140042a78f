// The IPX node check and the IPXROUTE listing the server mends a wrong node from.
#include <gtest/gtest.h>

#include "server/ipx_node.h"
#include "tests/unit/wire/ipx_cases.h"

namespace kovenet::server {
namespace {

// The network prints as two big-endian 16-bit numbers: 12 34 → 4660, CD EF → 52719. The node
// prints as three: 0050 → 80, DA12 → 55826, 3456 → 13398. Node ...0002 on a nonzero network is
// judged wrong, and a zero network is never judged.
TEST(IpxNode, FormatsAndJudgesTheStacksAddress)
{
    struct Case {
        std::array<uint8_t, 4> network;
        std::array<uint8_t, 6> node;
        const char* text;
        bool wrong;
    };
    const Case cases[] = {
        {{0x12, 0x34, 0xCD, 0xEF}, {0, 0, 0, 0, 0, 2}, "4660.52719.0.0.2", true},  // known network, no adapter
        {{0x12, 0x34, 0xCD, 0xEF}, {0x00, 0x50, 0xDA, 0x12, 0x34, 0x56}, "4660.52719.80.55826.13398", false},
        {{0, 0, 0, 0}, {0, 0, 0, 0, 0, 1}, "0.0.0.0.1", false},  // no network to judge by
    };
    for (const Case& k : cases) {
        const IpxNode n = IpxNodeFromBytes(k.network.data(), k.node.data());
        EXPECT_EQ(FormatIpxNode(n), k.text);
        EXPECT_EQ(IpxNodeLooksWrong(n), k.wrong) << k.text;
    }
}

// The numbers the server logs are the ones a client's ServerNode must hold for the same bytes.
TEST(IpxNode, LogsTheNumbersAClientReadsBack)
{
    // Each shared case gives four network bytes followed by six node bytes.
    for (const wire::test::IpxCase& k : wire::test::kIpxCases)
        EXPECT_EQ(FormatIpxNode(IpxNodeFromBytes(k.bytes.data(), k.bytes.data() + 4)), k.numbers);
}

TEST(IpxRoute, TakesThePlausibleNumberedEntriesInOrder)
{
    const std::string listing =
        "NWLink IPX Routing and Source Routing Control Program v2.00\r\n"
        "\r\n"
        "  num  Name                      Network    Node           Frame\r\n"
        "  ==============================================================\r\n"
        "   1.  IpxLoopbackAdapter        1234cdef   000000000002   [802.2]\r\n"
        "   2.  Local Area Connection     1234cdef   0050da123456   [802.2]\r\n"
        "   3.  Broken line without addresses\r\n"
        "  12.  Second Card               00000000   00A0C9ABCDEF   [EthII]\r\n"
        "  0.   Not numbered from one     1234cdef   0050da999999   [802.2]\r\n"
        "  100. Too far                   1234cdef   0050da888888   [802.2]\r\n";
    // Only entries 2 and 12 remain. The loopback entry, the line without addresses, and the
    // numbers 0 and 100 are all dropped. Node 00A0C9ABCDEF prints as 160.51627.52719 after its
    // zero network.
    const std::vector<IpxRouteEntry> found = ParseIpxRoute(listing);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Local Area Connection");
    EXPECT_EQ(FormatIpxNode(found[0].node), "4660.52719.80.55826.13398");
    EXPECT_EQ(found[1].name, "Second Card");
    EXPECT_EQ(FormatIpxNode(found[1].node), "0.0.160.51627.52719");
}

TEST(IpxRoute, ReadsNoFurtherThanTheListingLimitAndSurvivesAnyBytes)
{
    // The padding puts the entry across kIpxRouteReadLimit, so it is not parsed.
    std::string listing(kIpxRouteReadLimit - 10, ' ');
    listing += "\r\n   1.  Late Card   1234cdef   0050da123456\r\n";
    EXPECT_TRUE(ParseIpxRoute(listing).empty());
    std::string noise;
    for (int i = 0; i < 3000; ++i) noise += static_cast<char>(i * 37);
    ParseIpxRoute(noise);  // must not crash
    // A number with nothing after it yields no entry.
    EXPECT_TRUE(ParseIpxRoute("   7.").empty());
}

}  // namespace
}  // namespace kovenet::server
