// The serial passthrough's portable part over fake ports: settings, ring, forwarding, the block
// sent upstream and the write path with its queue.
#include "client/serial/pfc_passthrough.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "wire/block.h"
#include "wire/le.h"

namespace kovenet::client::serial {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns text into the byte vector the fake ports store.
Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Settings as a map of "Section/Key" to value.
struct FakeProfile {
    std::map<std::string, std::string> values;
    ProfileIo Io()
    {
        ProfileIo io;
        io.ctx = this;
        // A missing key and an empty value both count as not set. snprintf cuts the value to fit
        // size and terminates it.
        io.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto& self = *static_cast<FakeProfile*>(ctx);
            auto it = self.values.find(std::string(section) + "/" + key);
            if (it == self.values.end() || it->second.empty())
                return false;
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        return io;
    }
};

// Two ports the test plays: what was written, what the device sends, and how writes end.
struct FakePorts {
    // Indexed by kPortPfc and kPortGps. Both ports start open.
    bool open[kPorts] = {true, true};
    std::vector<Bytes> written[kPorts];
    std::deque<IoResult> writeResults[kPorts];  // empty: Done
    std::deque<IoResult> pollResults[kPorts];   // empty: Done
    std::string input;                          // what the PFC device has sent
    bool readFails = false;
    int closes[kPorts] = {};
    std::vector<std::string> lines;
    std::vector<Bytes> dumps;

    void Plug(Passthrough& p)
    {
        SerialOps& o = p.ops;
        o.ctx = this;
        o.isOpen = [](void* ctx, int i) { return static_cast<FakePorts*>(ctx)->open[i]; };
        // Every write attempt is recorded, including those answered Pending or Failed, so written
        // lists each call's bytes.
        o.write = [](void* ctx, int i, const uint8_t* bytes, size_t n) {
            auto& f = *static_cast<FakePorts*>(ctx);
            f.written[i].emplace_back(bytes, bytes + n);
            if (f.writeResults[i].empty())
                return IoResult::Done;
            const IoResult r = f.writeResults[i].front();
            f.writeResults[i].pop_front();
            return r;
        };
        o.poll = [](void* ctx, int i) {
            auto& f = *static_cast<FakePorts*>(ctx);
            if (f.pollResults[i].empty())
                return IoResult::Done;
            const IoResult r = f.pollResults[i].front();
            f.pollResults[i].pop_front();
            return r;
        };
        // Hands out up to room bytes from the front of input and removes them. It returns -1 when
        // readFails is set.
        o.read = [](void* ctx, uint8_t* into, size_t room) -> long {
            auto& f = *static_cast<FakePorts*>(ctx);
            if (f.readFails)
                return -1;
            const size_t n = std::min(room, f.input.size());
            std::memcpy(into, f.input.data(), n);
            f.input.erase(0, n);
            return static_cast<long>(n);
        };
        // Closing marks the port closed, so isOpen answers false until a test reopens it, and
        // counts the closes.
        o.close = [](void* ctx, int i) {
            auto& f = *static_cast<FakePorts*>(ctx);
            f.open[i] = false;
            ++f.closes[i];
        };
        o.log = [](void* ctx, const char* text) { static_cast<FakePorts*>(ctx)->lines.emplace_back(text); };
        o.dump = [](void* ctx, const uint8_t* bytes, size_t n) {
            static_cast<FakePorts*>(ctx)->dumps.emplace_back(bytes, bytes + n);
        };
    }
    // Counts log lines that match text exactly.
    size_t Lines(const std::string& text) const { return static_cast<size_t>(std::count(lines.begin(), lines.end(), text)); }
};

class Pass : public ::testing::Test {
protected:
    // Each test gets fresh ports, plugged into a fresh Passthrough.
    void SetUp() override { ports.Plug(p); }
    // The payload's single serial record: its data, after checking the header around it.
    Bytes RecordData(const Bytes& block)
    {
        EXPECT_GE(block.size(), wire::kBlockHeaderSize + wire::kRecordHeaderSize);
        // EXPECT does not stop the test, so this return keeps the pointer arithmetic below off a
        // short block.
        if (block.size() < wire::kBlockHeaderSize + wire::kRecordHeaderSize)
            return {};
        const uint8_t* payload = block.data() + wire::kBlockHeaderSize;
        const size_t payloadSize = block.size() - wire::kBlockHeaderSize;
        EXPECT_EQ(wire::LoadU32(block.data()), payloadSize);
        EXPECT_EQ(wire::LoadU16(block.data() + 8), wire::BlockSum(payload, payloadSize));
        EXPECT_EQ(wire::LoadU32(payload), 0xEDu);
        EXPECT_EQ(wire::LoadU32(payload + 4), 2u);
        EXPECT_EQ(wire::LoadU32(payload + 8), payloadSize - 16);
        EXPECT_EQ(wire::LoadU32(payload + 12), 0u);
        return Bytes(payload + 16, block.data() + block.size());
    }

    Passthrough p;
    FakePorts ports;
};

struct ConfigCase {
    const char* section;
    const char* port;   // nullptr: no Port key
    const char* speed;  // nullptr: no Speed key
    int index;
    bool configured;
    const char* path;
    int wantSpeed;
    const char* mode;
    const char* opening;
};

TEST(SerialConfig, PortAndSpeedKeys)
{
    // Without a Speed key, PFC uses 19200 and GPSout uses 4800. A "\\.\" prefix is added unless
    // already present, and the mode text drops it and shows the speed divided by 100, so 38400
    // shows as 384. A non-numeric speed gives 0. Without a Port key, the port is not configured
    // even if Speed is set.
    const ConfigCase cases[] = {
        {"PFC", "COM3", nullptr, kPortPfc, true, "\\\\.\\COM3", 19200, "COM3:192,n,8,1",
         "Opening PFC port COM3, speed=19200"},
        {"GPSout", "COM2", nullptr, kPortGps, true, "\\\\.\\COM2", 4800, "COM2:48,n,8,1",
         "Opening GPSout port COM2, speed=4800"},
        {"GPSout", "COM12", "9600", kPortGps, true, "\\\\.\\COM12", 9600, "COM12:96,n,8,1",
         "Opening GPSout port COM12, speed=9600"},
        {"PFC", "\\\\.\\COM4", "38400", kPortPfc, true, "\\\\.\\COM4", 38400, "COM4:384,n,8,1",
         "Opening PFC port \\\\.\\COM4, speed=38400"},
        {"PFC", "COM5", "fast", kPortPfc, true, "\\\\.\\COM5", 0, "COM5:0,n,8,1", "Opening PFC port COM5, speed=0"},
        {"PFC", nullptr, "4800", kPortPfc, false, "", 0, "", ""},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + (c.port ? c.port : "(none)"));
        FakeProfile profile;
        if (c.port)
            profile.values[std::string(c.section) + "/Port"] = c.port;
        if (c.speed)
            profile.values[std::string(c.section) + "/Speed"] = c.speed;
        PortConfig config;
        EXPECT_EQ(ReadPortConfig(profile.Io(), c.index, &config), c.configured);
        EXPECT_EQ(config.configured, c.configured);
        // Nothing else in an unconfigured config is checked.
        if (!c.configured)
            continue;
        EXPECT_EQ(config.path, c.path);
        EXPECT_EQ(config.speed, c.wantSpeed);
        EXPECT_EQ(CommModeText(config.name, config.speed), c.mode);
        EXPECT_EQ(OpeningText(c.index, config), c.opening);
    }
}

TEST(SerialConfig, LongPortNameIsCutAndFlagsFollowConfiguredPorts)
{
    FakeProfile profile;
    // An 80-character name is cut to kMaxPortName.
    profile.values["PFC/Port"] = std::string(80, 'x');
    std::array<PortConfig, kPorts> configs;
    ASSERT_TRUE(ReadPortConfig(profile.Io(), kPortPfc, &configs[kPortPfc]));
    EXPECT_EQ(configs[kPortPfc].name.size(), kMaxPortName);
    EXPECT_FALSE(ReadPortConfig(profile.Io(), kPortGps, &configs[kPortGps]));
    // The PFC port alone gives 0x08. Adding the GPS port gives 0x0C, which is 0x08 | 0x04.
    EXPECT_EQ(SerialFlags(configs), 0x08);
    configs[kPortGps].configured = true;
    EXPECT_EQ(SerialFlags(configs), 0x0C);
}

// The wiring example of the settings guide: the first ini block after the passthrough's heading,
// read as Kovelon reads its file.
TEST(SerialConfig, TheGuidesWiringExampleOpensBothPorts)
{
    // The guide is read from the source tree. Reading starts at the passthrough heading and takes
    // the first ini block after it. [Section] lines set the section, and key=value lines are
    // stored as "section/key" until the closing fence.
    std::ifstream file(std::string(KOVENET_SOURCE_DIR) + "/docs/settings.md");
    ASSERT_TRUE(file.good());
    std::string line;
    bool inSection = false, inBlock = false;
    std::string section;
    FakeProfile profile;
    while (std::getline(file, line)) {
        // Starts-with test, so the heading may carry more text after the brackets.
        if (line.rfind("### [PFC] and [GPSout]", 0) == 0)
            inSection = true;
        else if (inSection && !inBlock && line == "```ini")
            inBlock = true;
        else if (inBlock && line == "```")
            break;
        else if (inBlock && line.size() > 2 && line.front() == '[' && line.back() == ']')
            section = line.substr(1, line.size() - 2);
        else if (inBlock && line.find('=') != std::string::npos)
            profile.values[section + "/" + line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    // Fails if the heading or its ini block has gone from the guide.
    ASSERT_TRUE(inBlock) << "no ini block under the passthrough's heading";
    std::array<PortConfig, kPorts> configs;
    ASSERT_TRUE(ReadPortConfig(profile.Io(), kPortPfc, &configs[kPortPfc]));
    ASSERT_TRUE(ReadPortConfig(profile.Io(), kPortGps, &configs[kPortGps]));
    EXPECT_EQ(configs[kPortPfc].path, "\\\\.\\COM3");
    EXPECT_EQ(configs[kPortPfc].speed, 19200);
    EXPECT_EQ(configs[kPortGps].path, "\\\\.\\COM4");
    EXPECT_EQ(configs[kPortGps].speed, 4800);
    EXPECT_EQ(SerialFlags(configs), 0x0C);
}

// Each step writes `put` bytes (as many as fit the free run) or takes `take` bytes.
struct RingStep {
    size_t put;
    size_t take;
    size_t count, freeRun;
};

// The steps assume kRingSize is 4096, since 4000 plus a free run of 96 fill it. The ring fills
// completely, with no slot kept free, so Full is true exactly when Count reaches kRingSize. The
// free run always stops at the ring's end or at the read position, whichever comes first.
TEST(PfcRingRules, WrapFullAndOrder)
{
    const RingStep steps[] = {
        {4000, 0, 4000, 96},   // one run up to the end
        {0, 1000, 3000, 96},   // taking frees the front, but the free run ends at the ring's end
        {96, 0, 3096, 1000},   // write position wraps to 0: the free run reaches the read position
        {1000, 0, 4096, 0},    // full: no slot is kept free
        {10, 0, 4096, 0},      // nothing more fits
        {0, 4096, 0, 3096},    // empty again; write sits at 1000, the run reaches the end
        {3096, 0, 3096, 1000}, // wraps
    };
    PfcRing ring;
    uint32_t next = 0;       // the value of the next byte written
    uint32_t expected = 0;   // the value of the next byte taken
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const RingStep& s = steps[i];
        SCOPED_TRACE(i);
        if (s.put) {
            // Only as many bytes as the free run allows are filled. Commit gets the full put
            // count, to check that it cuts the count itself.
            const size_t n = std::min(s.put, ring.FreeRun());
            for (size_t k = 0; k < n; ++k)
                ring.WritePointer()[k] = static_cast<uint8_t>(next++ * 7);
            ring.Commit(s.put);  // more than fits is cut to the free run
        }
        if (s.take) {
            std::vector<uint8_t> out(s.take);
            ASSERT_EQ(ring.Take(out.data(), s.take), s.take);
            for (uint8_t b : out)
                ASSERT_EQ(b, static_cast<uint8_t>(expected++ * 7));
        }
        EXPECT_EQ(ring.Count(), s.count);
        EXPECT_EQ(ring.FreeRun(), s.freeRun);
        EXPECT_EQ(ring.Full(), s.count == kRingSize);
    }
}

// While idle, or while requested but before PFC-code data arrives, device bytes are still read and
// thrown away. PFC-code data while idle does not start forwarding. Once it arrives while
// requested, forwarding starts flowing and the same poll keeps the bytes.
TEST_F(Pass, DeviceBytesAreDroppedUntilTheServerHasSpokenOnThePfcCode)
{
    struct Step {
        int forwarding;
        uint32_t serverCode;  // 0: none
        const char* device;
        size_t ringAfter;
        int forwardingAfter;
    };
    const Step steps[] = {
        {kForwardIdle, 0, "early", 0, kForwardIdle},
        {kForwardIdle, kServerCodePfc, "still early", 0, kForwardIdle},  // not connected: stays idle
        {kForwardRequested, 0, "asked", 0, kForwardRequested},
        {kForwardRequested, kServerCodeGps, "gps only", 0, kForwardRequested},
        {kForwardRequested, kServerCodePfc, "kept", 4, kForwardFlowing},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.device);
        SetForwarding(p, s.forwarding);
        if (s.serverCode)
            ServerPfcData(p, s.serverCode, reinterpret_cast<const uint8_t*>("x"), 1);
        ports.input = s.device;
        PollPfcInput(p);
        EXPECT_EQ(ports.input, "");
        EXPECT_EQ(p.ring.Count(), s.ringAfter);
        EXPECT_EQ(p.forwarding.load(), s.forwardingAfter);
    }
    // An unknown code moves nothing.
    ServerPfcData(p, 3, reinterpret_cast<const uint8_t*>("z"), 1);
    // The three writes are the "x" records sent with the two known codes. Code 3 adds none.
    EXPECT_EQ(ports.written[kPortGps].size() + ports.written[kPortPfc].size(), 3u);
    EXPECT_EQ(RecordData(SendPfcBlock(p, nullptr)), B("kept"));
    // The first send drained the ring, so the second has nothing to send and returns an empty
    // block.
    EXPECT_TRUE(SendPfcBlock(p, nullptr).empty());
}

TEST_F(Pass, UpstreamBlockCarriesTheRingInOrderAcrossTheWrap)
{
    SetForwarding(p, kForwardFlowing);
    std::string first(4000, 'a');
    ports.input = first;
    PollPfcInput(p);
    // An 11-byte block header and a 16-byte record header surround the 4000 bytes. The send also
    // empties the ring, leaving the read and write positions at 4000.
    ASSERT_EQ(SendPfcBlock(p, nullptr).size(), 11u + 16 + 4000);
    std::string second;
    for (int i = 0; i < 300; ++i)
        second += static_cast<char>('0' + i % 10);
    ports.input = second;
    PollPfcInput(p);  // 96 bytes to the end, then 204 from the start
    // The 300 bytes come back as one record in their original order, although they are stored in
    // two pieces.
    EXPECT_EQ(RecordData(SendPfcBlock(p, nullptr)), B(second));
}

TEST_F(Pass, FullRingDiscardsFurtherInputWithALine)
{
    SetForwarding(p, kForwardFlowing);
    // 700 more bytes than fit. The ring takes 4096, then one kDiscardChunk of the rest is thrown
    // away with a single line, and the remainder waits.
    ports.input = std::string(kRingSize + 700, 'q');
    PollPfcInput(p);
    EXPECT_TRUE(p.ring.Full());
    EXPECT_EQ(ports.input.size(), 700u - kDiscardChunk);
    EXPECT_EQ(ports.Lines("PFC data discarded due to full buffer"), 1u);
    // Nothing waiting: no line.
    ports.input.clear();
    PollPfcInput(p);
    EXPECT_EQ(ports.Lines("PFC data discarded due to full buffer"), 1u);
}

TEST_F(Pass, ReceivedDataIsLoggedOnlyWithBothWaysLogging)
{
    SetForwarding(p, kForwardFlowing);
    // -1 and 1 stand for logging off and on. Only a positive value logs the received-data line and
    // the hex dump.
    for (int log : {-1, 1}) {
        ports.lines.clear();
        ports.dumps.clear();
        p.logSerial = log;
        ports.input = "ab";
        PollPfcInput(p);
        EXPECT_EQ(ports.Lines("PFC data received:"), log > 0 ? 1u : 0u);
        EXPECT_EQ(ports.dumps.size(), log > 0 ? 1u : 0u);
    }
}

TEST_F(Pass, FailedReadClosesThePortForALaterReopen)
{
    // A failed read closes the PFC port once and logs the retry line.
    ports.readFails = true;
    PollPfcInput(p);
    EXPECT_EQ(ports.closes[kPortPfc], 1);
    EXPECT_EQ(ports.Lines("Closing serial port after error. Retry later ..."), 1u);
    // The port now reads as closed, so the poll does not read, and the close count stays at 1.
    PollPfcInput(p);  // closed: not read again
    EXPECT_EQ(ports.closes[kPortPfc], 1);
}

TEST_F(Pass, TwoRecordsMeetingAPendingWriteAreWrittenInOrderWhenTheLineIsFree)
{
    p.logSerial = 1;
    // The first write answers Pending. Polls answer Pending twice, then Done, so the line stays
    // busy through the next two calls, and "two" and "three" wait in the queue.
    ports.writeResults[kPortPfc] = {IoResult::Pending};
    ports.pollResults[kPortPfc] = {IoResult::Pending, IoResult::Pending, IoResult::Done};
    WritePort(p, B("one").data(), 3, kPortPfc);
    WritePort(p, B("two").data(), 3, kPortPfc);
    WritePort(p, B("three").data(), 5, kPortPfc);
    ASSERT_EQ(ports.written[kPortPfc].size(), 1u);
    EXPECT_TRUE(PfcWritesQueued(p));
    // The network tick pushes: the first write has ended, "two" goes, then "three".
    WritePort(p, nullptr, 0, kPortPfc);
    WritePort(p, nullptr, 0, kPortPfc);
    EXPECT_FALSE(PfcWritesQueued(p));
    const std::vector<Bytes> want = {B("one"), B("two"), B("three")};
    EXPECT_EQ(ports.written[kPortPfc], want);
    // The first record is logged as pending. Queued records are logged as buffered when they
    // finally go, and a direct write is logged as plain sent.
    const std::vector<std::string> lines = {"PFC data send (pending):", "Buffered PFC data sent:",
                                            "Buffered PFC data sent:"};
    EXPECT_EQ(ports.lines, lines);
    // A new record behind an empty queue is written at once as the caller's.
    WritePort(p, B("four").data(), 4, kPortPfc);
    EXPECT_EQ(ports.lines.back(), "PFC data sent:");
}

TEST_F(Pass, GpsDataMeetingAPendingWriteIsDroppedAndNeverLogged)
{
    p.logSerial = 1;
    // The first GPS write stays pending, and the next poll is still pending, so "$GPGGA" is
    // dropped without queueing. By the third record the poll answers Done, and "$GPGSA" is
    // written. GPS data is never logged, even with logSerial on.
    ports.writeResults[kPortGps] = {IoResult::Pending};
    ports.pollResults[kPortGps] = {IoResult::Pending};
    ServerPfcData(p, kServerCodeGps, B("$GPRMC").data(), 6);
    ServerPfcData(p, kServerCodeGps, B("$GPGGA").data(), 6);
    ServerPfcData(p, kServerCodeGps, B("$GPGSA").data(), 6);
    const std::vector<Bytes> want = {B("$GPRMC"), B("$GPGSA")};
    EXPECT_EQ(ports.written[kPortGps], want);
    EXPECT_TRUE(ports.lines.empty());
    EXPECT_FALSE(PfcWritesQueued(p));
}

TEST_F(Pass, WriteErrorClosesThePortAndLaterDataWaitsForTheReopen)
{
    ports.writeResults[kPortPfc] = {IoResult::Failed};
    // A failed write closes the port and logs once. The lost record is not queued.
    WritePort(p, B("lost").data(), 4, kPortPfc);
    EXPECT_EQ(ports.closes[kPortPfc], 1);
    EXPECT_EQ(ports.Lines("Closing serial port after error. Retry later ..."), 1u);
    WritePort(p, B("gone").data(), 4, kPortPfc);  // closed: dropped
    EXPECT_FALSE(PfcWritesQueued(p));
    // A pending write that ends in failure closes the port too; the caller's data stays queued.
    ports.open[kPortPfc] = true;
    ports.writeResults[kPortPfc] = {IoResult::Pending};
    ports.pollResults[kPortPfc] = {IoResult::Failed};
    WritePort(p, B("a").data(), 1, kPortPfc);
    WritePort(p, B("b").data(), 1, kPortPfc);
    EXPECT_EQ(ports.closes[kPortPfc], 2);
    EXPECT_TRUE(PfcWritesQueued(p));
    ports.open[kPortPfc] = true;
    WritePort(p, nullptr, 0, kPortPfc);
    EXPECT_EQ(ports.written[kPortPfc].back(), B("b"));
}

TEST_F(Pass, QueueHasALimitAndSaysSoOncePerOverflow)
{
    ports.writeResults[kPortPfc] = {IoResult::Pending};
    ports.pollResults[kPortPfc] = std::deque<IoResult>(100, IoResult::Pending);
    // Each chunk is a quarter of the limit. The first is in flight and not counted, the next four
    // fill the queue exactly, and the fifth and sixth are dropped under a single log line.
    const Bytes chunk(kMaxQueuedBytes / 4, 0x55);
    WritePort(p, chunk.data(), chunk.size(), kPortPfc);  // in flight
    for (int i = 0; i < 6; ++i)
        WritePort(p, chunk.data(), chunk.size(), kPortPfc);
    // The queued total lands exactly on the limit, never above it.
    EXPECT_EQ(p.writers[kPortPfc].queuedBytes, kMaxQueuedBytes);
    EXPECT_EQ(ports.Lines("PFC data discarded due to full send queue"), 1u);
}

TEST_F(Pass, ClosedPortTakesNothingAndIsNotRead)
{
    // With the PFC port closed, the device input is not read and a write is neither sent nor
    // queued.
    ports.open[kPortPfc] = false;
    SetForwarding(p, kForwardFlowing);
    ports.input = "abc";
    PollPfcInput(p);
    EXPECT_EQ(ports.input, "abc");
    WritePort(p, B("x").data(), 1, kPortPfc);
    EXPECT_TRUE(ports.written[kPortPfc].empty());
    EXPECT_FALSE(PfcWritesQueued(p));
}

}  // namespace
}  // namespace kovenet::client::serial
