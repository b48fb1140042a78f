// Payload walkers: what each side reports, and where and why a walk stops.
#include "wire/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Packs each word as four bytes with StoreU32, the layout LoadU32 reads back, so record headers
// can be written as lists of words.
Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words) {
        uint8_t p[4];
        StoreU32(p, w);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

// Joins byte vectors in order into one payload.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Records every callback as one line so a whole walk compares in one expectation.
struct ClientLog : ClientPayloadVisitor {
    std::vector<std::string> events;
    void OnRead(const ReadRecord& r) override
    {
        events.push_back("read " + std::to_string(r.type) + " " + std::to_string(r.offset) + " " +
                         std::to_string(r.size) + " " + std::to_string(r.tag) + (r.compact ? " compact" : ""));
    }
    void OnWrite(uint32_t offset, const uint8_t* data, uint32_t size) override
    {
        events.push_back("write " + std::to_string(offset) + " " + std::string(data, data + size));
    }
    void OnIdentification(const uint8_t* data, uint32_t length) override
    {
        events.push_back("id " + std::to_string(length) + " " + std::string(reinterpret_cast<const char*>(data)));
    }
    void OnSpecialRequest(uint16_t number, bool holds, const uint8_t* data, uint32_t size) override
    {
        events.push_back("special " + std::to_string(number) + (holds ? " ok " : " bad ") +
                         std::string(data, data + size));
    }
};

// Exact-size copy so any read past the payload is caught by the sanitizer.
WalkResult WalkClient(const Bytes& payload, ClientLog& log)
{
    Bytes exact(payload);
    return WalkClientPayload(exact.data(), exact.size(), log);
}

TEST(WalkClientPayload, ReportsEveryKnownRecord)
{
    // Reads lose the top two type bits: 0x40000001 reports type 1, and 0xC0003001 reports 0x3001,
    // which is 12289. Type 1 has a data area of size bytes after its 16-byte header, while the
    // compact forms 0x1001, 0x3001 and 0x7001 have none. The identification is 6 bytes and is
    // logged as PC9 because the string stops at the first NUL. For 0xABAC, the number is the low
    // half of the second word, and it holds when the high half is its complement: 0xFFF8 for 7.
    const Bytes payload = Cat({
        Words({1, 0x0238, 2, 77}), Bytes(2, 0),              // read with its data area
        Words({0x40000001, 0x0560, 0, 0}),                   // top two bits ignored
        Words({0x1001, 0x3304, 4, 0}),
        Words({0xC0003001, 0x3308, 8, 0}),
        Words({0x7001, 0x330F, 19, 0}),
        Words({2, 0x0BC0, 3}), {'a', 'b', 'c'},
        Words({0x1002, 6}), {'P', 'C', '9', 0, 0, 0},
        Words({0xABAC, 0xFFF80007, 2, 0}), {'x', 'y'},
        Words({0xABAC, 0x00000007, 1, 0}), {'z'},           // complement does not hold
    });
    ClientLog log;
    const WalkResult r = WalkClient(payload, log);
    // End with the position equal to the size means every byte was consumed.
    EXPECT_EQ(r.status, WalkStatus::End);
    EXPECT_EQ(r.position, payload.size());
    const std::vector<std::string> expected = {
        "read 1 568 2 77",
        "read 1 1376 0 0",
        "read 4097 13060 4 0 compact",
        "read 12289 13064 8 0 compact",
        "read 28673 13071 19 0 compact",
        "write 3008 abc",
        "id 6 PC9",
        "special 7 ok xy",
        "special 7 bad z",
    };
    EXPECT_EQ(log.events, expected);
}

TEST(WalkClientPayload, StopsAtOverlongAndUnknownRecords)
{
    const Bytes good = Words({0x1001, 0x3304, 4, 0});
    struct Case {
        const char* label;
        Bytes record;
        WalkStatus status;
        uint64_t required;
    };
    // required is the full length claimed by the record at the stop, header plus size, counted
    // past 32 bits. A read needs 16 + 4 = 20, a write needs 12 + 0xFFFFFFFF = 0x10000000B, and an
    // identification needs 8 + its length. An unknown type that claims more than is there counts
    // as Overlong, with 12 + 100 = 112.
    const Case cases[] = {
        // 12 + size fits, but the record is 16 + size long.
        {"read data area cut", Cat({Words({1, 0x0238, 4, 0}), Bytes(1, 0)}), WalkStatus::Overlong, 20},
        {"read header cut", Words({1, 0x0238, 4}), WalkStatus::Overlong, 16},
        {"special data cut", Cat({Words({0xABAC, 0xFFFE0001, 3, 0}), Bytes(2, 0)}), WalkStatus::Overlong, 19},
        {"special header cut", Words({0xABAC, 0xFFFE0001}), WalkStatus::Overlong, 16},
        {"compact read cut", Words({0x7001, 0x3304, 4}), WalkStatus::Overlong, 16},
        {"write size wraps 32 bits", Words({2, 0, 0xFFFFFFFF, 0}), WalkStatus::Overlong, 0x10000000Bull},
        // Header + size exactly 2^32: a 32-bit sum gives 0, which would neither stop nor advance.
        {"read size wraps to 0", Words({1, 0x0238, 0xFFFFFFF0u, 0}), WalkStatus::Overlong, 0x100000000ull},
        {"special size wraps to 0", Words({0xABAC, 0xFFFE0001, 0xFFFFFFF0u, 0}), WalkStatus::Overlong,
         0x100000000ull},
        {"write size wraps to 0", Words({2, 0, 0xFFFFFFF4u, 0}), WalkStatus::Overlong, 0x100000000ull},
        {"identification length wraps to 0", Words({0x1002, 0xFFFFFFF8u, 0, 0}), WalkStatus::Overlong,
         0x100000000ull},
        {"write header cut", Words({2, 0}), WalkStatus::Overlong, 12},
        {"identification too long", Cat({Words({0x1002, 9}), Bytes(8, 0)}), WalkStatus::Overlong, 17},
        {"identification header cut", Words({0x1002}), WalkStatus::Overlong, 8},
        {"EXTRA_DATA is not taken", Cat({Words({0xED, 2, 1, 0}), Bytes(1, 5)}), WalkStatus::Unknown, 0},
        {"unknown type", Words({4, 0x0238, 4, 0}), WalkStatus::Unknown, 0},
        {"top bits not ignored for 0xABAC", Words({0x8000ABAC, 0xFFFE0001, 0, 0}), WalkStatus::Unknown, 0},
        {"unknown type claiming too much", Words({9, 0, 100, 0}), WalkStatus::Overlong, 112},
    };
    // Each walk starts with one good 16-byte record, so the stop must land at position 16 with
    // only that record reported.
    for (const Case& c : cases) {
        // A cut record runs to the end of the payload; an unknown one has more behind it.
        Bytes payload = Cat({good, c.record});
        if (c.status == WalkStatus::Unknown) payload = Cat({payload, good});
        ClientLog log;
        const WalkResult r = WalkClient(payload, log);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.position, good.size()) << c.label;
        if (c.status == WalkStatus::Overlong) {
            EXPECT_EQ(r.required, c.required) << c.label;
        }
        EXPECT_EQ(log.events.size(), 1u) << c.label;  // nothing after the stop is reported
    }
}

TEST(WalkClientPayload, TrailingBytesShorterThanATypeEndTheWalk)
{
    ClientLog log;
    // Three trailing bytes are too few for a type word, so they end the walk as End at 16 rather
    // than Overlong; an empty payload ends the same way.
    const Bytes payload = Cat({Words({0x1001, 1, 1, 0}), Bytes(3, 0xFF)});
    const WalkResult r = WalkClient(payload, log);
    EXPECT_EQ(r.status, WalkStatus::End);
    EXPECT_EQ(r.position, 16u);
    EXPECT_EQ(WalkClient({}, log).status, WalkStatus::End);
}

// Records only the data and extra-data callbacks, one line each, with the compact and encoded
// flags spelled out.
struct ServerLog : ServerPayloadVisitor {
    std::vector<std::string> events;
    void OnData(const DataRecord& r) override
    {
        events.push_back(std::string(r.compact ? "compact " : "") + (r.encoded ? "encoded " : "data ") +
                         std::to_string(r.offset) + " " + std::string(r.data, r.data + r.size));
    }
    void OnExtraData(uint32_t extraType, const uint8_t* data, uint32_t length) override
    {
        events.push_back("extra " + std::to_string(extraType) + " " + std::string(data, data + length));
    }
};

TEST(WalkServerPayload, ReportsDataAndExtraRecordsAndSkipsTheRest)
{
    // Type 1 is plain data and type 3 is encoded, each with a 16-byte header. A compact record is
    // three offset bytes, a type byte (0xFE data, 0xFC encoded) and a two-byte size:
    // 0x38,0x02,0x00 gives offset 568, and 0x00,0x00,0x01 gives 65536. Type 0x101 is handled as
    // type 1, so its offset 0x0300 shows as 768.
    Bytes payload = Cat({
        Words({1, 0x0238, 2, 0}), {'h', 'i'},
        Words({3, 0x0560, 3, 0}), {0xAA, 'z', 4},
        {0x38, 0x02, 0x00, 0xFE, 0x01, 0x00, 'c'},
        {0x00, 0x00, 0x01, 0xFC, 0x02, 0x00, 'e', 'f'},
        Words({2, 0x0BC0, 2}), {'s', 'k'},                   // write: skipped
        Words({0xABAC, 0xFFFE0001, 1, 0}), {'q'},            // special: skipped
        Words({0xED, 1, 3, 0}), {'g', 'p', 's'},
        Words({0x101, 0x0300, 1, 0}), {'w'},                 // stray high bits in the type
        Words({1, 0x0400, 0, 0}),                            // no readable data
    });
    ServerLog log;
    // The server walk takes a writable buffer, since it stores each masked type back into it.
    const WalkResult r = WalkServerPayload(payload.data(), payload.size(), log);
    EXPECT_EQ(r.status, WalkStatus::End);
    EXPECT_EQ(r.position, payload.size());
    const std::vector<std::string> expected = {
        "data 568 hi",
        std::string("encoded 1376 ") + "\xAA" + "z\x04",
        "compact data 568 c",
        "compact encoded 65536 ef",
        "extra 1 gps",
        "data 768 w",
        "data 1024 ",
    };
    EXPECT_EQ(log.events, expected);
}

TEST(WalkServerPayload, WritesTheMaskedTypeBack)
{
    // Each listed type keeps only its low two bits when stored back (0x0E becomes 2, 0x00FFFF03
    // becomes 3), except 0xED and 0xABAC, which stay whole.
    struct Case {
        uint32_t type;
        uint32_t stored;
    };
    const Case cases[] = {{0x101, 1}, {0x00FFFF03u, 3}, {0x0E, 2}, {0xED, 0xED}, {0xABAC, 0xABAC},
                          {1, 1}};
    for (const Case& c : cases) {
        Bytes payload = Cat({Words({c.type, 0, 0, 0})});
        ServerLog log;
        WalkServerPayload(payload.data(), payload.size(), log);
        EXPECT_EQ(LoadU32(payload.data()), c.stored) << std::hex << c.type;
    }
}

TEST(WalkServerPayload, StopsAtOverlongAndUnknownRecords)
{
    const Bytes good = {0x00, 0x01, 0x00, 0xFE, 0x00, 0x00};  // compact, size 0
    struct Case {
        const char* label;
        Bytes record;
        WalkStatus status;
    };
    // Each size case falls one byte short. A data, extra or special record needs 16 + size, a
    // write needs 12 + size (13 of 14 here), and a compact record needs 6 + size (8 of 9).
    const Case cases[] = {
        {"data size beyond", Cat({Words({1, 0, 5, 0}), Bytes(4, 0)}), WalkStatus::Overlong},
        {"data size wraps 32 bits", Words({1, 0, 0xFFFFFFF0u, 0}), WalkStatus::Overlong},
        {"extra size wraps 32 bits", Words({0xED, 1, 0xFFFFFFF0u, 0}), WalkStatus::Overlong},
        {"write size wraps 32 bits", Words({2, 0, 0xFFFFFFF4u}), WalkStatus::Overlong},
        {"special size wraps 32 bits", Words({0xABAC, 0, 0xFFFFFFF0u, 0}), WalkStatus::Overlong},
        {"data header cut", Words({1, 0, 0}), WalkStatus::Overlong},
        {"compact size beyond", {0, 0, 0, 0xFE, 3, 0, 1, 2}, WalkStatus::Overlong},
        {"compact header cut", {0, 0, 0, 0xFC, 3}, WalkStatus::Overlong},
        {"extra size beyond", Words({0xED, 1, 1, 0}), WalkStatus::Overlong},
        {"write size beyond", Cat({Words({2, 0, 2}), Bytes(1, 0)}), WalkStatus::Overlong},
        {"special size beyond", Words({0xABAC, 0, 1, 0}), WalkStatus::Overlong},
        {"type 0", Words({0, 0, 0, 0}), WalkStatus::Unknown},
        {"type 4", Words({4, 0, 0, 0}), WalkStatus::Unknown},
        {"compact type byte unknown", {0, 0, 0, 0x12, 0, 0}, WalkStatus::Unknown},
    };
    for (const Case& c : cases) {
        // The record sits between two good ones, so an Unknown stop must leave the trailing good
        // record unreported.
        Bytes payload = Cat({good, c.record, good});
        // Overlong records run to the end of the payload; nothing may follow them.
        if (c.status == WalkStatus::Overlong) payload.resize(good.size() + c.record.size());
        ServerLog log;
        const WalkResult r = WalkServerPayload(payload.data(), payload.size(), log);
        EXPECT_EQ(r.status, c.status) << c.label;
        // Every stop is at the start of the bad record, 6 bytes in, after the leading compact
        // record.
        EXPECT_EQ(r.position, good.size()) << c.label;
        EXPECT_EQ(log.events.size(), 1u) << c.label;
    }
}

}  // namespace
}  // namespace kovenet::wire
