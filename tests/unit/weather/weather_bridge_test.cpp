// The weather bridge's rules over a fake offset store and a fake ASE window.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/weather/weather_bridge.h"

namespace kovenet::weather {
namespace {

// Checks WeatherBridge's detect, request, new-request and reply steps. The bridge works against a
// 64 KiB byte array addressed by offset, whose writes are recorded, and a send hook that records
// every record it is given. Sent holds one recorded record: the target window, the kind, the
// 4-character station, and the latitude and longitude doubles from bytes 4 and 12. Fixture fields
// choose what the other hooks answer. Most tests call WeatherDetect first with status 0x1E, so the
// bridge has a window to send to and to accept replies from.
struct Sent {
    uintptr_t window;
    uint32_t kind;
    std::string icao;
    double lat;
    double lon;
};

struct BridgeTest : ::testing::Test {
    std::vector<uint8_t> store = std::vector<uint8_t>(0x10000);
    std::vector<uint32_t> writes;  // offsets written
    std::vector<Sent> sent;
    std::vector<std::string> log;
    bool known = true;
    // The window that findAse reports. Reply sends from 0x1234 by default, so replies match this
    // window.
    uintptr_t aseWindow = 0x1234;
    // What send returns for a probe; the hook answers 1 for any other kind.
    intptr_t probeAnswer = 1;
    int connection = 1;
    bool aseLog = true;
    WeatherBridge b;

    void SetUp() override
    {
        WeatherSeams& s = b.seams;
        s.ctx = this;
        s.read = [](void* c, uint32_t offset, uint32_t size, void* d) {
            std::memcpy(d, &static_cast<BridgeTest*>(c)->store[offset], size);
        };
        s.statusKnown = [](void* c) { return static_cast<BridgeTest*>(c)->known; };
        s.write = [](void* c, uint32_t offset, uint32_t size, const void* src) {
            auto* t = static_cast<BridgeTest*>(c);
            std::memcpy(&t->store[offset], src, size);
            t->writes.push_back(offset);
        };
        s.findAse = [](void* c) { return static_cast<BridgeTest*>(c)->aseWindow; };
        // A record carries the station in its first 4 bytes, and the latitude and longitude as
        // 8-byte doubles at bytes 4 and 12.
        s.send = [](void* c, uintptr_t w, uint32_t kind, const uint8_t* r) -> intptr_t {
            auto* t = static_cast<BridgeTest*>(c);
            Sent x{w, kind, std::string(reinterpret_cast<const char*>(r), 4), 0, 0};
            std::memcpy(&x.lat, r + 4, 8);
            std::memcpy(&x.lon, r + 12, 8);
            t->sent.push_back(x);
            return kind == kProbeData ? t->probeAnswer : 1;
        };
        s.connection = [](void* c) { return static_cast<BridgeTest*>(c)->connection; };
        s.log = [](void* c, const char* text) { static_cast<BridgeTest*>(c)->log.push_back(text); };
        s.aseLog = [](void* c) { return static_cast<BridgeTest*>(c)->aseLog; };
    }

    uint8_t& Status() { return store[kStatusOffset]; }
    void Station(const char* icao) { std::memcpy(&store[kIcaoOffset], icao, 4); }
    void Position(double lat, double lon)
    {
        std::memcpy(&store[kLatitudeOffset], &lat, 8);
        std::memcpy(&store[kLongitudeOffset], &lon, 8);
    }
    size_t Requests() const
    {
        size_t n = 0;
        for (const Sent& s : sent)
            n += s.kind == kRequestData;
        return n;
    }
    intptr_t Reply(const std::string& text, uintptr_t from = 0x1234, bool terminate = true)
    {
        // The reply text follows kRecordSize header bytes filled with 0xEE. The terminating zero
        // can be left off to test the bounded copy.
        std::vector<uint8_t> data(kRecordSize, 0xEE);
        data.insert(data.end(), text.begin(), text.end());
        if (terminate)
            data.push_back(0);
        return WeatherReply(b, from, data.data(), data.size());
    }
};

TEST_F(BridgeTest, DetectionLogsAndProbes)
{
    // With status 0x1E and a window found, detection logs one line and sends one probe. A probe
    // answered with 1 leaves the status unwritten.
    Status() = 0x1E;
    WeatherDetect(b);
    EXPECT_EQ(log, (std::vector<std::string>{"ASE with WX requester detected"}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, kProbeData);
    EXPECT_EQ(Status(), 0x1E);
    EXPECT_TRUE(writes.empty());
    WeatherDetect(b);  // nothing new: no line
    EXPECT_EQ(log.size(), 1u);
    probeAnswer = 0;  // ASE says no: only the requester bits stay
    WeatherDetect(b);
    // 0x1E falls to 0x02, and that single status write is recorded.
    EXPECT_EQ(Status(), 0x02);
    EXPECT_EQ(writes, (std::vector<uint32_t>{kStatusOffset}));
    Status() = 0x1E;
    aseWindow = 0;
    // Losing the window logs once and also cuts the status to 0x02.
    WeatherDetect(b);
    EXPECT_EQ(log.back(), "Lost contact with ASE WX requester");
    EXPECT_EQ(Status(), 0x02);
    // Without requester bits the detection does nothing at all.
    Status() = 0x1C;
    aseWindow = 0x99;
    const size_t lines = log.size();
    WeatherDetect(b);
    EXPECT_EQ(log.size(), lines);
    // With status 0x1C the new window 0x99 is not taken up, so ase stays 0 after the lost contact.
    EXPECT_EQ(b.ase, 0u);
}

TEST_F(BridgeTest, NothingBeforeTheStatusHasArrived)
{
    // Until statusKnown answers true, neither step sends or logs anything, even with status 0x1E
    // and a station set.
    known = false;
    Status() = 0x1E;
    Station("EGLL");
    WeatherDetect(b);
    WeatherRequestTick(b);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(BridgeTest, RequestRules)
{
    struct Case {
        uint8_t status;
        const char* icao;
        bool request;
    };
    const Case cases[] = {
        {0x1E, "EGLL", true},  {0x0F, "EGLL", false}, {0x12, "EGLL", false},  // no enabled bits
        {0x32, "EGLL", false}, {0x3D, "EGLL", true},  {0x31 | 0x04, "EGLL", true},
        {0x1E, "????", false}, {0x1E, "<?\?>", false}, {0x1E, "GLOB", false},
        {0x1E, "\0\0\0\0", false}, {0x1E, "KJFK", true},
    };
    Status() = 0x1E;
    // Detection runs first, so the bridge has the ASE window to send to.
    WeatherDetect(b);
    for (const Case& c : cases) {
        sent.clear();
        Status() = c.status;
        Station(c.icao);
        WeatherRequestTick(b);
        // Requests() counts only request records and leaves out the probe sent by detection.
        EXPECT_EQ(Requests(), c.request ? 1u : 0u) << std::hex << int(c.status) << " " << c.icao;
        if (c.request) {
            EXPECT_EQ(sent[0].icao, c.icao);
        }
    }
    EXPECT_EQ(log.back(), "Weather requested from ASE for KJFK");
}

TEST_F(BridgeTest, PositionRequestsGoOutAsZeros)
{
    Status() = 0x1E;
    WeatherDetect(b);
    // A blank station asks by position. The record goes out with '0000' and the latitude and
    // longitude, and the log shows them to four decimals, so -0.46138 appears as -0.4614.
    Station("    ");
    Position(51.4775, -0.46138);
    WeatherRequestTick(b);
    ASSERT_EQ(Requests(), 1u);
    EXPECT_EQ(sent.back().icao, "0000");
    EXPECT_EQ(sent.back().lat, 51.4775);
    EXPECT_EQ(sent.back().lon, -0.46138);
    EXPECT_EQ(log.back(), "Weather requested from ASE for Lat 51.4775, Lon -0.4614");
    // No line is logged while aseLog answers false.
    aseLog = false;
    const size_t lines = log.size();
    WeatherRequestTick(b);
    EXPECT_EQ(log.size(), lines);
}

TEST_F(BridgeTest, NewRequestBitSendsOnlyWhatChanged)
{
    Status() = 0x1E;
    Station("EGLL");
    WeatherDetect(b);
    WeatherRequestTick(b);
    ASSERT_EQ(Requests(), 1u);
    // The same station with the bit: the bit is cleared, nothing sent again.
    Status() = 0x5E;
    WeatherNewRequestTick(b);
    // 0x5E is 0x1E plus 0x40. The tick clears the 0x40 and writes the status back.
    EXPECT_EQ(Status(), 0x1E);
    EXPECT_EQ(writes.back(), kStatusOffset);
    EXPECT_EQ(Requests(), 1u);
    // A new station: sent at once.
    Station("LFPG");
    Status() = 0x5E;
    WeatherNewRequestTick(b);
    EXPECT_EQ(Requests(), 2u);
    EXPECT_EQ(sent.back().icao, "LFPG");
    // Without the bit nothing happens.
    Station("EDDF");
    WeatherNewRequestTick(b);
    EXPECT_EQ(Requests(), 2u);
    // A position request whose position moved.
    Station("    ");
    Position(1, 2);
    Status() = 0x5E;
    WeatherNewRequestTick(b);
    EXPECT_EQ(Requests(), 3u);
    // A position request is sent again only when the position differs from the last one sent: 1, 2
    // a second time sends nothing, while 1, 2.5 sends.
    Status() = 0x5E;
    WeatherNewRequestTick(b);
    EXPECT_EQ(Requests(), 3u);
    Position(1, 2.5);
    Status() = 0x5E;
    WeatherNewRequestTick(b);
    EXPECT_EQ(Requests(), 4u);
}

TEST_F(BridgeTest, Replies)
{
    struct Case {
        uint8_t before;
        const char* text;
        uint8_t after;
        const char* line;  // "" for none
    };
    // Worked rows: 'DWC ON' turns 0x0E into 0x3E, and 'DWC OFF' turns 0x3E into 0x1E. Each mode
    // logs only when the status changes. An error keeps just the low two bits, so 0xFE becomes
    // 0x02 and 0x1F becomes 0x03. Weather text adds 0x80 (0x1E becomes 0x9E) and is copied to the
    // text field.
    const Case cases[] = {
        {0x0E, "DWC ON", 0x3E, "Mode received from ASE: \"DWC ON\""},
        {0x3E, "DWC ON", 0x3E, ""},
        {0x3E, "DWC OFF", 0x1E, "Mode received from ASE: \"DWC OFF\""},
        {0x1E, "DWC OFF", 0x1E, ""},
        {0xFE, "Station Not Found", 0x02, "Error received from ASE: \"Station Not Found\""},
        {0x1F, "Not ready", 0x03, "Error received from ASE: \"Not ready\""},
        {0x1E, "Latitude/Longitude value invalid", 0x02, "Error received from ASE: \"Latitude/Longitude value invalid\""},
        {0x1E, "EGLL 161220Z 24012KT", 0x9E, "Weather received from ASE: \"EGLL 161220Z 24012KT\""},
    };
    Status() = 0x1E;
    WeatherDetect(b);
    for (const Case& c : cases) {
        log.clear();
        writes.clear();
        Status() = c.before;
        // Each reply from the ASE window returns 1.
        EXPECT_EQ(Reply(c.text), 1) << c.text;
        EXPECT_EQ(Status(), c.after) << c.text;
        EXPECT_EQ(log.empty() ? "" : log[0], c.line) << c.text;
        if (c.before != c.after) {
            EXPECT_EQ(writes.back(), kStatusOffset) << c.text;
        }
    }
    // At the end the text field holds the last weather text received.
    EXPECT_STREQ(reinterpret_cast<const char*>(&store[kTextOffset]), "EGLL 161220Z 24012KT");
}

TEST_F(BridgeTest, RepliesAreBoundedAndNeedTheSender)
{
    Status() = 0x1E;
    WeatherDetect(b);
    // From another window, or shorter than the header: refused or ignored.
    EXPECT_EQ(Reply("METAR", 0x999), 0);
    EXPECT_EQ(Status(), 0x1E);
    const uint8_t shortData[19] = {};
    // 19 bytes, less than the header: the reply returns 1, but the status is left untouched.
    EXPECT_EQ(WeatherReply(b, 0x1234, shortData, sizeof shortData), 1);
    EXPECT_EQ(Status(), 0x1E);
    // A text without a terminating zero and longer than the field: the first 1023 bytes.
    std::memset(&store[kTextOffset], 0x55, 1100);
    const std::string longText(1500, 'W');
    EXPECT_EQ(Reply(longText, 0x1234, false), 1);
    // The copy stops after 1023 bytes, and the byte after them keeps its 0x55 fill.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&store[kTextOffset]), 1023), std::string(1023, 'W'));
    EXPECT_EQ(store[kTextOffset + 1023], 0x55) << "written past the weather text field";
    // A shorter text afterwards ends with a zero.
    Reply("SHORT", 0x1234, false);
    EXPECT_STREQ(reinterpret_cast<const char*>(&store[kTextOffset]), "SHORT");
    // Text after a zero inside the data is not part of the reply.
    std::string withZero("DWC ON");
    withZero += '\0';
    withZero += "junk";
    Status() = 0x0E;
    Reply(withZero);
    // Only 'DWC ON' before the zero is read, so the status changes from 0x0E to 0x3E.
    EXPECT_EQ(Status(), 0x3E);
}

TEST_F(BridgeTest, TicksDoNotNest)
{
    Status() = 0x1E;
    Station("EGLL");
    WeatherDetect(b);
    // While busy is set from outside, both ticks return without sending. Once it is cleared, a
    // tick sends and leaves busy false again.
    b.busy = true;
    WeatherRequestTick(b);
    WeatherNewRequestTick(b);
    EXPECT_EQ(Requests(), 0u);
    b.busy = false;
    WeatherRequestTick(b);
    EXPECT_EQ(Requests(), 1u);
    EXPECT_FALSE(b.busy);
}

}  // namespace
}  // namespace kovenet::weather
