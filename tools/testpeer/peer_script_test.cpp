// The peer's script language: what each line becomes, and the lines it must refuse.
#include <gtest/gtest.h>

#include "tools/testpeer/peer_script.h"

namespace kovenet::testpeer {
namespace {

// Parses one line that must be accepted; a refusal fails the test with the line and its reason,
// and the command is returned either way.
ScriptCommand Parse(const std::string& line)
{
    ScriptCommand c;
    std::string error;
    EXPECT_TRUE(ParseScriptLine(line, c, error)) << line << ": " << error;
    return c;
}

TEST(PeerScript, LinesBecomeCommands)
{
    ScriptCommand c = Parse("listen udp 18010 127.0.0.2");
    EXPECT_EQ(c.verb, Verb::Listen);
    EXPECT_EQ(c.transport, Transport::Udp);
    EXPECT_EQ(c.number, 18010u);
    EXPECT_EQ(c.address, "127.0.0.2");

    // The verb is matched in any case and the trailing '#' comment is dropped; with no address
    // word the default stays.
    c = Parse("  LISTEN tcp 8002   # comment");
    EXPECT_EQ(c.transport, Transport::Tcp);
    EXPECT_EQ(c.address, "127.0.0.1");

    c = Parse("expect read 0x0238 4 2500");
    EXPECT_EQ(c.verb, Verb::ExpectRead);
    EXPECT_EQ(c.number, 0x238u);
    EXPECT_EQ(c.number2, 4u);
    EXPECT_EQ(c.timeoutMs, 2500u);

    // 5000 is the offset in hex and the fourth word is taken as bytes; with no fifth word the
    // timeout keeps its default.
    c = Parse("expect write 5000 1122");
    EXPECT_EQ(c.verb, Verb::ExpectWrite);
    EXPECT_TRUE(c.hasBytes);
    EXPECT_EQ(c.bytes, (std::vector<uint8_t>{0x11, 0x22}));
    EXPECT_EQ(c.timeoutMs, kDefaultTimeoutMs);

    c = Parse("expect write 5000 any 300");
    EXPECT_FALSE(c.hasBytes);
    EXPECT_EQ(c.timeoutMs, 300u);

    // Both items take the one leading form, and their offsets are hex without 0x.
    c = Parse("send data compactenc 0238:00000000 3320:CDAB");
    EXPECT_EQ(c.verb, Verb::SendData);
    ASSERT_EQ(c.items.size(), 2u);
    EXPECT_EQ(c.items[0].form, DataForm::CompactEncoded);
    EXPECT_EQ(c.items[1].offset, 0x3320u);
    EXPECT_EQ(c.items[1].bytes, (std::vector<uint8_t>{0xCD, 0xAB}));

    c = Parse("send data 0238:01");
    EXPECT_EQ(c.items[0].form, DataForm::Standard);

    c = Parse("send event ADBC 8");
    EXPECT_EQ(c.verb, Verb::SendEvent);
    EXPECT_EQ(c.number, 0xADBCu);
    EXPECT_EQ(c.number2, 8u);
    EXPECT_EQ(Parse("send event DCBA").number2, 16u);

    // FFFE plus two bytes ends exactly at 0x10000, the end of the image, so the line is accepted.
    c = Parse("set image FFFE 0102");
    EXPECT_EQ(c.verb, Verb::SetImage);
    EXPECT_EQ(c.number, 0xFFFEu);

    c = Parse("set reading off");
    EXPECT_EQ(c.verb, Verb::SetReading);
    EXPECT_FALSE(c.on);
    EXPECT_EQ(Parse("set broadcast ON").on, true);
    EXPECT_EQ(Parse("set sequence 41").number, 41u);
    EXPECT_EQ(Parse("sleep 250").number, 250u);
    EXPECT_EQ(Parse("reset").verb, Verb::Reset);
    EXPECT_EQ(Parse("   # nothing").verb, Verb::None);
    EXPECT_EQ(Parse("").verb, Verb::None);
}

TEST(PeerScript, BadLinesAreRefusedWithAReason)
{
    // Each of these lines must be refused with a non-empty reason. Between them they reach the
    // loopback and port checks, the byte-string and item syntax, the 16-bit event fields, the
    // image bound, word counts and the 32-bit limits of both number parsers.
    const char* bad[] = {
        "listen tcp 8002 10.0.0.5",          // never off loopback
        "listen udp 8002 192.168.1.255",
        "listen tcp 8002 127.0.0",           // not four parts
        "listen tcp 8002 127.0.0.256",
        "listen tcp 8002 127.0.0.1.5",
        "listen tcp 0",
        "listen tcp 70000",
        "listen sctp 8002",
        "send data 0238:123",                // odd hex digits
        "send data 0238:zz",
        "send data 0238",                    // no colon
        "send data compact",                 // no item
        "send data compact 1000000:01",      // compact header holds 24 bits of offset
        "send event 10000",                  // code is 16-bit
        "send event ABCD 70000",
        "send raw",
        "set image FFFF 0102",               // runs past the 64 KB image
        "set auto maybe",
        "set sequence -1",
        "expect read 0238",                  // size missing
        "expect read 0238 4 soon",
        "expect nothing",
        "accept 10 20",
        "sleep",
        "frobnicate",
        "expect read 123456789 4",           // more than 32 bits of hex
        "expect blocks 99999999999",         // more than 32 bits of decimal
    };
    for (const char* line : bad) {
        ScriptCommand c;
        std::string error;
        EXPECT_FALSE(ParseScriptLine(line, c, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
    // A data string longer than any block can carry.
    ScriptCommand c;
    std::string error;
    // 2 * (kMaxScriptBytes + 1) hex digits decode to one byte more than the limit.
    EXPECT_FALSE(ParseScriptLine("send raw " + std::string(2 * (kMaxScriptBytes + 1), 'A'), c, error));
}

TEST(PeerScript, WholeScriptKeepsLineNumbersAndStopsAtTheFirstError)
{
    std::vector<ScriptCommand> script;
    std::string error;
    ASSERT_TRUE(ParseScript("# peer\r\nlisten tcp 18001\r\n\r\naccept\r\nexpect ident 5000\r\n", script, error)) << error;
    ASSERT_EQ(script.size(), 3u);
    EXPECT_EQ(script[0].line, 2);
    EXPECT_EQ(script[2].verb, Verb::ExpectIdent);
    EXPECT_EQ(script[2].line, 5);
    EXPECT_EQ(script[2].timeoutMs, 5000u);

    EXPECT_FALSE(ParseScript("listen tcp 18001\nsend data 0238:1\nclose\n", script, error));
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
}

}  // namespace
}  // namespace kovenet::testpeer
