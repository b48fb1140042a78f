// Global messages and the traffic of shared globals: the bytes on the wire, what a receiver
// refuses, the 250 ms read pace, the caps on names and the send switch-off.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/global_message.h"
#include "client/lua/shared_globals.h"

namespace kovenet::lua {
namespace {

// Narrows each int to one byte, so messages can be written with char literals and hex values side
// by side in one list.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// A header for name with the given length byte and type, then data.
std::vector<uint8_t> Message(const std::string& name, int lengthByte, int type, const std::vector<uint8_t>& data)
{
    // Builds a message by hand so tests can set every header byte: the header starts as
    // kGlobalHeaderSize zero bytes and the data follows it unchanged.
    std::vector<uint8_t> m(kGlobalHeaderSize, 0);
    // A name shorter than kGlobalNameRoom leaves zero bytes after it, and a longer one is cut, so
    // the header size never changes.
    std::memcpy(m.data(), name.data(), std::min(name.size(), kGlobalNameRoom));
    // The length byte is taken as given and not worked out from data, so cases can disagree with
    // their data on purpose; the uint8_t cast turns a count of 256 into 0.
    m[33] = static_cast<uint8_t>(lengthByte);
    m[34] = static_cast<uint8_t>(type);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// Fills every field whatever the type, so fields the type doesn't use keep their defaults of
// false, 0 and empty.
SharedValue Value(SharedValue::Type type, bool b = false, double n = 0, const std::string& t = "")
{
    SharedValue v;
    v.type = type;
    v.boolean = b;
    v.number = n;
    v.text = t;
    return v;
}

TEST(GlobalMessage, EncodesTheExactBytes)
{
    struct Case {
        const char* what;
        std::string name;
        SharedValue value;
        std::vector<uint8_t> expected;
    };
    // Strings carry their closing zero and count it ("hi" has length byte 3); a number is the
    // double's 8 bytes low byte first (1.5 ends F8 3F); a boolean is 4 bytes; nil has no data; the
    // 255-character string has 256 data bytes, which leaves a length byte of 0.
    const Case cases[] = {
        {"string", "alt", Value(SharedValue::kString, false, 0, "hi"), Message("alt", 3, 4, Bytes({'h', 'i', 0}))},
        {"empty string", "e", Value(SharedValue::kString), Message("e", 1, 4, Bytes({0}))},
        {"number 1.5", "n", Value(SharedValue::kNumber, false, 1.5),
         Message("n", 8, 3, Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}))},
        {"true", "b", Value(SharedValue::kBoolean, true), Message("b", 4, 1, Bytes({1, 0, 0, 0}))},
        {"false", "b", Value(SharedValue::kBoolean, false), Message("b", 4, 1, Bytes({0, 0, 0, 0}))},
        {"nil", "gone", Value(SharedValue::kNil), Message("gone", 0, 0, {})},
        {"32-character name, no zero", std::string(32, 'N'), Value(SharedValue::kBoolean, true),
         Message(std::string(32, 'N'), 4, 1, Bytes({1, 0, 0, 0}))},
        {"255 characters: n = 256, low byte 0", "long", Value(SharedValue::kString, false, 0, std::string(255, 'x')),
         [] {
             std::vector<uint8_t> d(255, 'x');
             d.push_back(0);
             return Message("long", 0, 4, d);
         }()},
    };
    for (const Case& c : cases) {
        // kGlobalMaxMessage is the room every call gets, whatever the case needs.
        uint8_t out[kGlobalMaxMessage];
        // The return value is the count of bytes written, so the comparison covers only what was
        // encoded.
        const size_t size = EncodeGlobalMessage(c.name.data(), c.name.size(), c.value, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.expected) << c.what;
    }
}

TEST(GlobalMessage, WhatIsNeverSent)
{
    uint8_t out[kGlobalMaxMessage];
    const SharedValue one = Value(SharedValue::kNumber, false, 1);
    const std::string name33(33, 'n');
    // A name one longer than the 32 characters that fit is refused outright, with 0 bytes written.
    EXPECT_EQ(EncodeGlobalMessage(name33.data(), name33.size(), one, out), 0u);
    // The size 3 takes in the embedded zero, so this name is "a", a zero and "b", and it is
    // refused.
    EXPECT_EQ(EncodeGlobalMessage("a\0b", 3, one, out), 0u);
    // 383 characters and the zero are 384 data bytes, the most that goes out.
    EXPECT_EQ(EncodeGlobalMessage("s", 1, Value(SharedValue::kString, false, 0, std::string(383, 'x')), out),
              kGlobalHeaderSize + 384);
    // 384 characters and the zero make 385 data bytes, one over the most that goes out, so the
    // encoder refuses it.
    EXPECT_EQ(EncodeGlobalMessage("s", 1, Value(SharedValue::kString, false, 0, std::string(384, 'x')), out), 0u);
}

TEST(GlobalMessage, DecodesOrRefuses)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        GlobalDecode result;
        std::string name;
        SharedValue::Type type;
        std::string shown;  // the value as text
    };
    // A 32-character name fills the name room with no zero after it, and the data byte 7 checks
    // that any non-zero byte reads as true.
    std::vector<uint8_t> fullName = Message(std::string(32, 'Q'), 4, 1, Bytes({7, 0, 0, 0}));
    const Case cases[] = {
        {"string", Message("alt", 3, 4, Bytes({'h', 'i', 0})), GlobalDecode::Accepted, "alt", SharedValue::kString,
         "hi"},
        {"string ends at its zero", Message("s", 5, 4, Bytes({'a', 0, 'b', 'c', 0})), GlobalDecode::Accepted, "s",
         SharedValue::kString, "a"},
        {"string without its zero", Message("s", 2, 4, Bytes({'o', 'k'})), GlobalDecode::Accepted, "s",
         SharedValue::kString, "ok"},
        {"number", Message("n", 8, 3, Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F})), GlobalDecode::Accepted, "n",
         SharedValue::kNumber, "1.5"},
        {"boolean any non-zero", fullName, GlobalDecode::Accepted, std::string(32, 'Q'), SharedValue::kBoolean,
         "true"},
        {"other type is nil", Message("x", 2, 9, Bytes({1, 2})), GlobalDecode::Accepted, "x", SharedValue::kNil, ""},
        {"35 bytes", std::vector<uint8_t>(35, 0), GlobalDecode::TooShort, "", SharedValue::kNil, ""},
        {"nothing", {}, GlobalDecode::TooShort, "", SharedValue::kNil, ""},
        {"one byte too many", Message("s", 2, 4, Bytes({'a', 0, 0})), GlobalDecode::LengthMismatch, "",
         SharedValue::kNil, ""},
        {"one byte missing", Message("s", 3, 4, Bytes({'a', 0})), GlobalDecode::LengthMismatch, "", SharedValue::kNil,
         ""},
        {"256 data bytes sent as 0", Message("s", 0, 4, std::vector<uint8_t>(256, 'x')), GlobalDecode::LengthMismatch,
         "", SharedValue::kNil, ""},
        {"short number", Message("n", 4, 3, Bytes({0, 0, 0, 0})), GlobalDecode::BadNumber, "", SharedValue::kNil, ""},
        {"short boolean", Message("b", 1, 1, Bytes({1})), GlobalDecode::BadBoolean, "", SharedValue::kNil, ""},
    };
    // Each case starts from a sentinel name, so a refusal that still wrote a name would be caught.
    for (const Case& c : cases) {
        std::string name = "untouched";
        SharedValue value;
        EXPECT_EQ(DecodeGlobalMessage(c.bytes.data(), c.bytes.size(), &name, &value), c.result) << c.what;
        // On any refusal the output name must stay as it was; the value isn't checked then.
        if (c.result != GlobalDecode::Accepted) {
            EXPECT_EQ(name, "untouched") << c.what;
            continue;
        }
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_EQ(value.type, c.type) << c.what;
        // A number is shown as the first three characters of std::to_string, so 1.5 ("1.500000")
        // gives "1.5"; nil shows as empty text.
        const std::string shown = value.type == SharedValue::kString    ? value.text
                                  : value.type == SharedValue::kNumber  ? std::to_string(value.number).substr(0, 3)
                                  : value.type == SharedValue::kBoolean ? (value.boolean ? "true" : "false")
                                                                        : "";
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

// A transport whose time, inbox and outcome of sends the test sets.
struct FakeNet {
    // The clock the transport reports; tests move it to cross or stay inside the read pace.
    uint32_t now = 1000;
    struct Incoming {
        std::vector<uint8_t> bytes;
        GlobalSource from;
    };
    // Messages waiting to be received, taken from the front in arrival order.
    std::deque<Incoming> inbox;
    // Counts every receive call, including those that find the inbox empty.
    int reads = 0;
    // Each send that succeeded, as its channel and bytes; a failed send adds nothing.
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    // When set, sends on the datagram channel return false; the mailslot channel is never failed.
    bool failDatagram = false;
    std::vector<std::string> log;

    GlobalsTransport Transport()
    {
        GlobalsTransport t;
        t.ctx = this;
        t.now = [](void* c) { return static_cast<FakeNet*>(c)->now; };
        t.send = [](void* c, int channel, const uint8_t* b, size_t n) {
            auto* f = static_cast<FakeNet*>(c);
            // The failing send returns before recording, so sent shows only what went out.
            if (channel == kChannelDatagram && f->failDatagram)
                return false;
            f->sent.emplace_back(channel, std::vector<uint8_t>(b, b + n));
            return true;
        };
        t.receive = [](void* c, uint8_t* buffer, size_t room, GlobalSource* from) {
            auto* f = static_cast<FakeNet*>(c);
            ++f->reads;
            // -1 tells the caller nothing is waiting.
            if (f->inbox.empty())
                return -1;
            Incoming in = f->inbox.front();
            // The message is popped and its source set before the size check, so an oversized
            // message is used up as well.
            f->inbox.pop_front();
            *from = in.from;
            // A message longer than room isn't copied; room + 1 marks it as too long for the read.
            if (in.bytes.size() > room)
                return static_cast<int>(room) + 1;
            std::memcpy(buffer, in.bytes.data(), in.bytes.size());
            return static_cast<int>(in.bytes.size());
        };
        t.log = [](void* c, const char* line) { static_cast<FakeNet*>(c)->log.push_back(line); };
        return t;
    }

    // Queues a message from first.0.0.2:50000; the default 127 gives a loopback sender, and other
    // values let tests send from 0.x.x.x or a multicast group.
    void Arrive(const std::vector<uint8_t>& bytes, bool datagram = true, uint8_t first = 127)
    {
        Incoming in;
        in.bytes = bytes;
        in.from.datagram = datagram;
        in.from.ip = {first, 0, 0, 2};
        in.from.port = 50000;
        inbox.push_back(in);
    }

    std::string LogText() const
    {
        std::string all;
        for (const std::string& l : log)
            all += l + "\n";
        return all;
    }
};

// Reads a shared global and turns it into text: numbers are cut to whole numbers, strings use the
// length given back and not a zero, and nil gives "nil".
std::string Get(SharedGlobals& g, const std::string& name)
{
    bool b = false;
    double n = 0;
    char text[512];
    size_t length = 0;
    switch (GetGlobal(g, name.data(), name.size(), &b, &n, text, sizeof text, &length)) {
    case SharedValue::kBoolean:
        return b ? "true" : "false";
    case SharedValue::kNumber:
        return std::to_string(static_cast<long long>(n));
    case SharedValue::kString:
        return std::string(text, length);
    case SharedValue::kNil:
        break;
    }
    return "nil";
}

// Sets a number as a local script would, which also sends it on the transport's channels.
void Set(SharedGlobals& g, const std::string& name, double n)
{
    SetGlobal(g, name.data(), name.size(), Value(SharedValue::kNumber, false, n));
}

TEST(SharedGlobalsTraffic, OneValueTakenInPer250Ms)
{
    SharedGlobals g;
    FakeNet net;
    SetGlobalsTransport(g, net.Transport());
    // Two messages wait, but each read attempt takes in at most one accepted value.
    net.Arrive(Message("a", 8, 3, Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})));  // 1.0
    net.Arrive(Message("b", 4, 1, Bytes({1, 0, 0, 0})));
    // Reading a global makes a receive attempt first, so "a" comes in here at time 1000.
    EXPECT_EQ(Get(g, "a"), "1");
    EXPECT_EQ(Get(g, "b"), "nil");  // same instant: no read at all
    // At 1249 ms, 249 ms after the last attempt, the pace isn't yet met, so ReceiveGlobals doesn't
    // read.
    net.now += 249;
    ReceiveGlobals(g);
    EXPECT_EQ(Get(g, "b"), "nil");
    // At exactly 250 ms the next attempt reads and takes "b"; the two counted reads are those at
    // 1000 and 1250.
    net.now += 1;
    ReceiveGlobals(g);
    EXPECT_EQ(Get(g, "b"), "true");
    EXPECT_EQ(net.reads, 2);
    // The pace survives the tick count's wrap.
    net.now = 0xFFFFFFF0u;
    net.Arrive(Message("c", 4, 1, Bytes({1, 0, 0, 0})));
    ReceiveGlobals(g);
    EXPECT_EQ(Get(g, "c"), "true");
    // Adding 100 wraps the clock past zero, and the pace still sees only 100 ms gone, so "d"
    // waits.
    net.now += 100;
    net.Arrive(Message("d", 4, 1, Bytes({1, 0, 0, 0})));
    ReceiveGlobals(g);
    EXPECT_EQ(Get(g, "d"), "nil");
}

TEST(SharedGlobalsTraffic, RefusedMessagesAreNeverStoredAndLoggedSparingly)
{
    SharedGlobals g;
    FakeNet net;
    SetGlobalsTransport(g, net.Transport());
    Set(g, "kept", 5);
    // The refused messages come first; one attempt reads on through them until the good "later" is
    // taken.
    net.Arrive(Message("kept", 2, 4, Bytes({'x', 0, 0})));      // one byte too many
    net.Arrive(Message("kept", 8, 3, Bytes({1, 2, 3, 4})));     // four short
    // The value is well formed, but the sender's address alone gets it refused.
    net.Arrive(Message("kept", 8, 3, std::vector<uint8_t>(8, 0)), true, 0);     // from 0.x.x.x
    net.Arrive(Message("kept", 8, 3, std::vector<uint8_t>(8, 0)), true, 239);   // from a multicast group
    // At 600 bytes this is longer than a read takes, so the fake gives back room + 1.
    net.Arrive(std::vector<uint8_t>(600, 0));                    // longer than a read takes
    net.Arrive(Message("later", 1, 4, Bytes({0})));              // good: ends the attempt
    // "kept" keeps its local 5, since no refused message is stored.
    EXPECT_EQ(Get(g, "kept"), "5");
    EXPECT_EQ(Get(g, "later"), "");
    // Only the first of the five refusals gets a line; the other four are counted.
    ASSERT_EQ(net.log.size(), 1u) << net.LogText();
    EXPECT_EQ(net.log[0], "Lua globals: message from 127.0.0.2:50000 refused: byte count is not its length byte + 36");
    // Ten seconds on, the next refusal is logged with the count of those not logged.
    net.now += kGlobalsRefusedLogMs;
    // false makes this arrive by mailslot, which the line names in place of an address.
    net.Arrive(std::vector<uint8_t>(20, 0), false);
    ReceiveGlobals(g);
    ASSERT_EQ(net.log.size(), 2u) << net.LogText();
    EXPECT_EQ(net.log[1], "Lua globals: message from the mailslot refused: shorter than its 36-byte header "
                          "(4 more refused since the last line)");
    // A flood of junk costs at most a fixed number of reads per attempt.
    for (int i = 0; i < 100; ++i)
        net.Arrive(std::vector<uint8_t>(3, 0));
    net.now += kGlobalsReadIntervalMs;
    const int before = net.reads;
    ReceiveGlobals(g);
    // Each of the 100 three-byte messages is refused, yet this attempt stops after
    // kGlobalsReadsPerAttempt reads and leaves the rest waiting.
    EXPECT_EQ(net.reads - before, kGlobalsReadsPerAttempt);
}

TEST(SharedGlobalsTraffic, OwnDatagramsComingBackAreDroppedQuietly)
{
    SharedGlobals g;
    FakeNet net;
    SetGlobalsTransport(g, net.Transport());
    Set(g, "x", 2);
    FakeNet::Incoming echo;
    echo.bytes = Message("x", 8, 3, std::vector<uint8_t>(8, 0));
    echo.from.datagram = true;
    echo.from.ip = {127, 0, 0, 1};
    echo.from.port = 1234;
    // own marks the message as this PC's own datagram heard back, which is dropped with no refusal
    // line.
    echo.from.own = true;
    net.inbox.push_back(echo);
    // The local 2 stands and the log stays empty, so the echo was neither stored nor logged.
    EXPECT_EQ(Get(g, "x"), "2");
    EXPECT_TRUE(net.log.empty()) << net.LogText();
}

TEST(SharedGlobalsTraffic, SendsWhatFitsOnEveryChannelAndSwitchesOffAFailedOne)
{
    SharedGlobals g;
    FakeNet net;
    SetGlobalsTransport(g, net.Transport());
    Set(g, "a", 1);
    // One local set sends twice, by mailslot first and then by datagram, with the same encoded
    // bytes.
    ASSERT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(net.sent[0].first, kChannelMailslot);
    EXPECT_EQ(net.sent[1].first, kChannelDatagram);
    EXPECT_EQ(net.sent[1].second, Message("a", 8, 3, Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})));
    // A 33-character name is stored here and not sent.
    net.sent.clear();
    const std::string name33(33, 'n');
    // The encoder refuses a 33-character name, yet SetGlobal still keeps the value locally.
    Set(g, name33, 7);
    EXPECT_TRUE(net.sent.empty());
    EXPECT_EQ(Get(g, name33), "7");
    // The first failure switches that channel off for good, with one line; the other goes on.
    net.failDatagram = true;
    // "b" goes out by mailslot only, and the datagram failure switches that channel off.
    Set(g, "b", 1);
    net.failDatagram = false;
    // With failDatagram cleared again, "c" and "d" still go by mailslot only, which makes three
    // sends in all.
    Set(g, "c", 1);
    Set(g, "d", 1);
    ASSERT_EQ(net.sent.size(), 3u);
    for (const auto& s : net.sent)
        EXPECT_EQ(s.first, kChannelMailslot);
    EXPECT_EQ(net.LogText(), "Lua globals: sending by UDP failed: switched off for this run\n");
    // A failed send doesn't undo the local set.
    EXPECT_EQ(Get(g, "b"), "1");
}

TEST(SharedGlobalsTraffic, CapsOnNamesKeepRoomForThisPC)
{
    SharedGlobals g;
    FakeNet net;
    SetGlobalsTransport(g, net.Transport());
    // Peers fill their share.
    for (size_t i = 0; i < kMaxPeerGlobalNames + 1; ++i) {
        net.Arrive(Message("p" + std::to_string(i), 4, 1, Bytes({1, 0, 0, 0})));
        net.now += kGlobalsReadIntervalMs;
        ReceiveGlobals(g);
    }
    EXPECT_EQ(g.values.size(), kMaxPeerGlobalNames);
    // The name past the cap, "p1024", isn't stored, and the log line names it and its sender.
    EXPECT_EQ(Get(g, "p" + std::to_string(kMaxPeerGlobalNames)), "nil");
    EXPECT_NE(net.LogText().find("the most names other PCs may set (1024): \"p1024\" from 127.0.0.2:50000 not stored"),
              std::string::npos)
        << net.LogText();
    // A peer may still change a name it holds, and a local set of a peer's name makes room.
    net.Arrive(Message("p0", 4, 1, Bytes({0, 0, 0, 0})));
    net.now += kGlobalsReadIntervalMs;
    // Reading makes the receive attempt, and a peer may change "p0" though the peer share is full.
    EXPECT_EQ(Get(g, "p0"), "false");
    // A local set of a peer's name makes it a local name, so the peer count drops by one.
    Set(g, "p1", 3);
    EXPECT_EQ(g.peerNames, kMaxPeerGlobalNames - 1);
    // Local scripts fill the rest; then new names are refused (once logged), known ones still change.
    for (size_t i = 0; g.values.size() < kMaxGlobalNames; ++i)
        Set(g, "l" + std::to_string(i), 1);
    Set(g, "one too many", 1);
    // A second refused name changes nothing and isn't logged, as the search below checks.
    Set(g, "and another", 1);
    EXPECT_EQ(Get(g, "one too many"), "nil");
    // A name already in the full table can still change.
    Set(g, "l0", 9);
    EXPECT_EQ(Get(g, "l0"), "9");
    const std::string log = net.LogText();
    EXPECT_NE(log.find("Lua globals: the table is full (4096 names): \"one too many\" not stored"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("and another"), std::string::npos) << log;
    // Removing a name makes room again.
    SetGlobal(g, "l0", 2, Value(SharedValue::kNil));
    Set(g, "one too many", 1);
    EXPECT_EQ(Get(g, "one too many"), "1");
}

}  // namespace
}  // namespace kovenet::lua
