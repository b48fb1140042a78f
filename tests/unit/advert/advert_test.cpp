// Advertisement and close-request bytes, how a client sorts what its mailslots deliver, and when
// it refuses an advertisement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/advert.h"

namespace kovenet::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// AdvertBytes builds a full advertisement with address bytes 0xA0 to 0xA9, then keeps only the
// first length bytes. A shorter length, such as 26 or kShortAdvertisementSize, therefore gives a
// prefix of the same bytes without the protocol field.
Bytes AdvertBytes(const std::string& name, uint16_t protocol, size_t length = kAdvertisementSize)
{
    Advertisement a;
    for (size_t i = 0; i < a.address.size(); ++i)
        a.address[i] = static_cast<uint8_t>(0xA0 + i);
    a.name = name;
    a.protocol = protocol;
    const auto full = BuildAdvertisement(a);
    // The result is a prefix of what BuildAdvertisement returns, so length must not exceed the
    // built size.
    return Bytes(full.begin(), full.begin() + static_cast<long>(length));
}

// Bytes 0 to 9 hold the address, bytes 10 to 25 a 16-byte name field zero-filled after the name,
// and bytes 26 and 27 the protocol, which for kAdvertProtocolUdp are 3 and 0.
TEST(Advertisement, LayoutIsAddressNameAndProtocol)
{
    const Bytes b = AdvertBytes("MAIN", kAdvertProtocolUdp);
    ASSERT_EQ(b.size(), 28u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(b[i], 0xA0 + i) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[10])), "MAIN");
    for (size_t i = 14; i < 26; ++i)
        EXPECT_EQ(b[i], 0) << "name field must be zero-filled at " << i;
    EXPECT_EQ(b[26], 3);
    EXPECT_EQ(b[27], 0);
}

// 26 letters go into the 16-byte field, but only 15 are kept, so byte 25, the field's last byte,
// stays NUL and parsing gives the first 15 letters.
TEST(Advertisement, LongNameIsCutSoTheFieldStaysTerminated)
{
    const Bytes b = AdvertBytes("ABCDEFGHIJKLMNOPQRSTUVWXYZ", kAdvertProtocolTcp);
    EXPECT_EQ(b[25], 0);
    Advertisement a;
    ASSERT_TRUE(ParseAdvertisement(b.data(), b.size(), &a));
    EXPECT_EQ(a.name, "ABCDEFGHIJKLMNO");
}

// A short advertisement still parses, but it reports no protocol: hasProtocol is false and
// protocol is kAdvertProtocolNone, although the advertisement it was cut from carried UDP.
TEST(Advertisement, ShortFormHasNoProtocol)
{
    const Bytes b = AdvertBytes("MAIN", kAdvertProtocolUdp, kShortAdvertisementSize);
    Advertisement a;
    ASSERT_TRUE(ParseAdvertisement(b.data(), b.size(), &a));
    EXPECT_FALSE(a.hasProtocol);
    EXPECT_EQ(a.protocol, kAdvertProtocolNone);
    EXPECT_EQ(a.name, "MAIN");
}

// These 28 bytes are made by hand rather than by BuildAdvertisement, so the name field can be
// filled completely with no terminator.
TEST(Advertisement, UnterminatedNameStopsAtItsField)
{
    Bytes b(28, 0);
    std::memset(&b[10], 'x', 16);  // 16 letters, no NUL: the protocol bytes must not join the name
    b[26] = 'y';
    Advertisement a;
    ASSERT_TRUE(ParseAdvertisement(b.data(), b.size(), &a));
    EXPECT_EQ(a.name, std::string(16, 'x'));
}

// One row of the classification table: the raw bytes, the MailslotMessage expected for them, and a
// label printed when the check fails.
struct Classified {
    Bytes bytes;
    MailslotMessage kind;
    const char* what;
};

// Per the table, 28 and 26 bytes are advertisements. "CLOSER" followed by two zero bytes is a
// close request, even when padded to 16 bytes. Eight bytes with another word or a nonzero
// parameter, 24 zero bytes, and an empty message are Ignored. Lengths 27, 7 and 1 are BadLength.
TEST(MailslotMessages, EachLengthIsSortedAsAClientTreatsIt)
{
    const auto close0 = BuildCloseRequest(0);
    const auto close1 = BuildCloseRequest(1);
    Bytes close16(close0.begin(), close0.end());
    // The eight 0x55 bytes after the close request do not stop 16 bytes from counting as a close
    // request.
    close16.resize(16, 0x55);
    Bytes wrongWord = {'C', 'L', 'O', 'S', 'E', 'X', 0, 0};
    Bytes noZero = {'C', 'L', 'O', 'S', 'E', 'R', 1, 0};
    const std::vector<Classified> table = {
        {AdvertBytes("MAIN", 1), MailslotMessage::Advertisement, "28 bytes"},
        {AdvertBytes("MAIN", 1, 26), MailslotMessage::Advertisement, "26 bytes"},
        {Bytes(close0.begin(), close0.end()), MailslotMessage::CloseRequest, "close request"},
        {close16, MailslotMessage::CloseRequest, "close request in 16 bytes"},
        {Bytes(close1.begin(), close1.end()), MailslotMessage::Ignored, "close request with parameter 1"},
        {wrongWord, MailslotMessage::Ignored, "8 bytes, other word"},
        {noZero, MailslotMessage::Ignored, "8 bytes, no zero after the word"},
        {Bytes(24, 0), MailslotMessage::Ignored, "24 zero bytes"},
        {Bytes(), MailslotMessage::Ignored, "empty message"},
        {Bytes(27, 0), MailslotMessage::BadLength, "27 bytes"},
        {Bytes(7, 'C'), MailslotMessage::BadLength, "7 bytes"},
        {Bytes(1, 0), MailslotMessage::BadLength, "1 byte"},
    };
    for (const auto& c : table)
        EXPECT_EQ(ClassifyMailslotMessage(c.bytes.data(), c.bytes.size()), c.kind) << c.what;
}

// With no argument, BuildCloseRequest writes "CLOSER" and two zero bytes. IsCloseRequest accepts
// those 8 bytes and returns false for a null pointer even when the length is 8.
TEST(MailslotMessages, CloseRequestBytes)
{
    const auto b = BuildCloseRequest();
    const uint8_t expected[8] = {'C', 'L', 'O', 'S', 'E', 'R', 0, 0};
    EXPECT_EQ(std::memcmp(b.data(), expected, 8), 0);
    EXPECT_TRUE(IsCloseRequest(b.data(), 8));
    EXPECT_FALSE(IsCloseRequest(nullptr, 8));
}

struct CheckCase {
    const char* advertName;
    bool sameNode;
    AdvertExpectation expected;
    AdvertCheck result;
    const char* what;
};

// Every case advertises address node, and expect() sets the expected node to node or to otherNode.
// The table shows several rules. Names are compared without regard to case and as whole words.
// With nothing configured, anything is accepted. A configured node must match even when the name
// matches. An IP with no name found gives NameUnknown. An expected dotted name is compared by its
// first label, but a dotted advertised name is compared whole.
TEST(AdvertisementCheck, RefusesWhatTheSettingsContradict)
{
    std::array<uint8_t, 10> node{};
    for (size_t i = 0; i < node.size(); ++i)
        node[i] = static_cast<uint8_t>(0xA0 + i);
    std::array<uint8_t, 10> otherNode = node;
    // otherNode differs from node only in the low bit of the last byte, so the NodeMismatch rows
    // show that even that byte is compared.
    otherNode[9] ^= 1;
    auto expect = [&](std::string name, bool nameGiven, bool nodeGiven, bool ipGiven, bool ourNode) {
        AdvertExpectation e;
        e.name = std::move(name);
        e.node = ourNode ? node : otherNode;
        e.nameGiven = nameGiven;
        e.nodeGiven = nodeGiven;
        e.ipGiven = ipGiven;
        return e;
    };
    const std::vector<CheckCase> table = {
        {"OTHER", true, expect("MAIN", true, false, false, true), AdvertCheck::NameMismatch, "name OTHER, MAIN set"},
        {"main", true, expect("MAIN", true, false, false, true), AdvertCheck::Accepted, "case differs only"},
        {"MAIN2", true, expect("MAIN", true, false, false, true), AdvertCheck::NameMismatch, "longer name"},
        {"OTHER", true, expect("", false, false, false, true), AdvertCheck::Accepted, "nothing configured"},
        {"OTHER", true, expect("", false, true, false, false), AdvertCheck::NodeMismatch, "node differs"},
        {"OTHER", true, expect("", false, true, false, true), AdvertCheck::Accepted, "node matches"},
        {"OTHER", true, expect("MAIN", false, false, true, true), AdvertCheck::NameMismatch,
         "IP configured: its host name is compared"},
        {"Main", true, expect("MAIN", false, false, true, true), AdvertCheck::Accepted, "IP configured, name matches"},
        {"MAIN", true, expect("", false, false, true, true), AdvertCheck::NameUnknown, "IP with no name found"},
        {"MAINPC", true, expect("mainpc.home.lan", false, false, true, true), AdvertCheck::Accepted,
         "IP configured, its DNS name's first label is the computer name"},
        {"MAINPC", true, expect("MainPC.example", true, false, false, true), AdvertCheck::Accepted,
         "ServerName given as a DNS name"},
        {"OTHERPC", true, expect("mainpc.home.lan", false, false, true, true), AdvertCheck::NameMismatch,
         "DNS name of another PC"},
        {"MAINPC.HOME", true, expect("mainpc", true, false, false, true), AdvertCheck::NameMismatch,
         "a dotted advertised name is compared whole"},
        {"MAIN", true, expect("MAIN", true, true, false, false), AdvertCheck::NodeMismatch,
         "name matches, node does not"},
    };
    for (const auto& c : table) {
        Advertisement a;
        a.name = c.advertName;
        a.address = node;
        EXPECT_EQ(CheckAdvertisement(a, c.expected), c.result) << c.what;
    }
}

// Each refusal has a four-character word for its log line; NameUnknown's word has a leading space,
// and Accepted gets nullptr.
TEST(AdvertisementCheck, MismatchWordsFillTheLogLine)
{
    EXPECT_STREQ(AdvertMismatchWord(AdvertCheck::NameMismatch), "Name");
    EXPECT_STREQ(AdvertMismatchWord(AdvertCheck::NodeMismatch), "Node");
    EXPECT_STREQ(AdvertMismatchWord(AdvertCheck::NameUnknown), " ???");
    EXPECT_EQ(AdvertMismatchWord(AdvertCheck::Accepted), nullptr);
}

// Only exactly four decimal parts from 0 to 255, with nothing before or after, are accepted. A
// value of 256, three or five parts, an empty part, a leading zero as in 0127, surrounding spaces,
// a host name, or an empty string all fail.
TEST(DottedQuad, OnlyFourDecimalParts)
{
    struct Case {
        const char* text;
        bool ok;
        std::array<uint8_t, 4> value;
    };
    const std::vector<Case> table = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"127.0.0.256", false, {}},
        {"127.0.1", false, {}},
        {"127.0.0.1.", false, {}},
        {"127..0.1", false, {}},
        {" 127.0.0.1", false, {}},
        {"127.0.0.1 ", false, {}},
        {"0127.0.0.1", false, {}},
        {"localhost", false, {}},
        {"", false, {}},
    };
    for (const auto& c : table) {
        // got starts as 9s, so a successful parse that left any byte unwritten shows up in the
        // comparison below.
        std::array<uint8_t, 4> got{9, 9, 9, 9};
        EXPECT_EQ(ParseDottedQuad(c.text, &got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.value) << c.text;
        }
    }
    EXPECT_TRUE(IsLoopbackAddress({127, 1, 2, 3}));
    EXPECT_FALSE(IsLoopbackAddress({255, 255, 255, 255}));
}

}  // namespace
}  // namespace kovenet::wire
