/*
 * Tests OnRead by feeding it scripted socket reads through the Net fixture: first the queued byte
 * chunks, handed out as far as the room allows, then the queued error codes, then would-block on
 * every later read. Helpers build blocks from the wire header and from compact or standard
 * records. Each test then checks what landed in the offset store, what the Recorder logged or
 * posted, and ReceiveState fields such as fill and the sequence counters. Every test builds its
 * own Net, and some swap socket.read or the hooks on a ReceiveContext copy to script sources or
 * capture dumps.
 */
#include "client/net/receive_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "net_fakes.h"
#include "wire/block.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::client::net {
namespace {

using testing::Recorder;

// Payload builders for the server's records.
void AddCompact(std::vector<uint8_t>& p, uint32_t offset, std::vector<uint8_t> data, bool encoded = false)
{
    // Descriptor word: top byte 0xFC for an encoded record or 0xFE for a plain one, low 24 bits
    // the offset, written least significant byte first, then a 16-bit length the same way. Offset
    // 0x1000 plain gives 0xFE001000, bytes 00 10 00 FE; an offset above 0xFFFFFF would spill into
    // the top byte.
    const uint32_t d = (uint32_t{encoded ? 0xFCu : 0xFEu} << 24) | offset;
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(d >> (8 * i)));
    p.push_back(static_cast<uint8_t>(data.size()));
    p.push_back(static_cast<uint8_t>(data.size() >> 8));
    p.insert(p.end(), data.begin(), data.end());
}

std::vector<uint8_t> MakeBlock(const std::vector<uint8_t>& payload, uint32_t number, uint8_t slot = 0)
{
    // Header space comes first and the payload is copied in after it; MakeBlockHeader then writes
    // the header from the payload size, block number and slot byte.
    std::vector<uint8_t> b(wire::kBlockHeaderSize + payload.size());
    std::memcpy(b.data() + wire::kBlockHeaderSize, payload.data(), payload.size());
    wire::MakeBlockHeader(b.data(), static_cast<uint32_t>(payload.size()), number, slot);
    return b;
}

// One plain compact record in a block with slot 0.
std::vector<uint8_t> DataBlock(uint32_t offset, std::vector<uint8_t> data, uint32_t number)
{
    std::vector<uint8_t> p;
    AddCompact(p, offset, std::move(data));
    return MakeBlock(p, number);
}

// Fixture owning everything OnRead touches; Context() lends references to rx, the store and slots,
// so each Read() sees what earlier reads left behind.
struct Net {
    Recorder rec;
    std::unique_ptr<OffsetStore> store = CreateOffsetStore();
    SlotTable slots;
    ReceiveState rx;
    std::deque<std::vector<uint8_t>> chunks;  // what each read returns
    std::deque<int> errors;                   // after the chunks run out: errors to report, then would-block
    std::vector<uint8_t> work = std::vector<uint8_t>(kReceiveBufferSize);

    Net() { rx.state = 1; }

    ReceiveContext Context()
    {
        // The Seams copy points back at rec, so logs and the clock are shared across contexts; the
        // socket is filled in below, and hooks stay unset unless a test sets them on its copy.
        ReceiveContext c{rx, *store, slots, rec.Seams(), {}, {}};
        c.socket.ctx = this;
        c.socket.read = [](void* ctx, uint8_t* into, size_t room) {
            auto* self = static_cast<Net*>(ctx);
            if (!self->chunks.empty()) {
                std::vector<uint8_t>& front = self->chunks.front();
                // A chunk longer than room is handed out over several reads: consumed bytes are
                // erased, and the chunk is popped only once it is empty.
                const size_t n = std::min(room, front.size());
                std::memcpy(into, front.data(), n);
                front.erase(front.begin(), front.begin() + static_cast<long>(n));
                if (front.empty()) self->chunks.pop_front();
                return ReadResult{ReadKind::Data, n, 0};
            }
            // Errors come only after every chunk is gone, and each is reported once.
            if (!self->errors.empty()) {
                const int e = self->errors.front();
                self->errors.pop_front();
                return ReadResult{ReadKind::Error, 0, e};
            }
            // With nothing left, every read would block, which the tests rely on to end each
            // OnRead.
            return ReadResult{ReadKind::Error, 0, kRecvWouldBlock};
        };
        return c;
    }
    void Read()
    {
        ReceiveContext c = Context();
        OnRead(c, work.data());
    }
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(ReceivePath, TwoBlocksInOneSegmentAreBothApplied)
{
    Net n;
    // Both blocks arrive in one chunk; fill back at 0 shows nothing was left half-parsed, and last
    // 8 is the second block's number.
    n.chunks.push_back(Concat({DataBlock(0x1000, {1, 2}, 7), DataBlock(0x2000, {3}, 8)}));
    n.Read();
    EXPECT_EQ(n.store->Data[0x1000], 1);
    EXPECT_EQ(n.store->Data[0x1001], 2);
    EXPECT_EQ(n.store->Data[0x2000], 3);
    EXPECT_EQ(n.rx.framesReceived, 2u);
    EXPECT_EQ(n.rx.fill, 0u);
    EXPECT_EQ(n.rx.sequence.last, 8);
    // Numbers 7 then 8 follow on, and no log line may mention the sequence.
    for (const std::string& line : n.rec.logs) EXPECT_EQ(line.find("sequence"), std::string::npos) << line;
}

TEST(ReceivePath, BlockArrivingInPiecesWaitsForItsRest)
{
    Net n;
    const std::vector<uint8_t> b = DataBlock(0x1234, {9, 9, 9}, 1);
    // Split inside the header, then inside the payload, across notifications.
    n.chunks.push_back({b.begin(), b.begin() + 5});
    n.Read();
    // The five bytes stay buffered as fill until the rest arrives.
    EXPECT_EQ(n.rx.fill, 5u);
    n.chunks.push_back({b.begin() + 5, b.end() - 1});
    n.Read();
    // Still one byte short, so nothing is written to the store yet.
    EXPECT_EQ(n.store->Known[0x1234], 0);
    n.chunks.push_back({b.end() - 1, b.end()});
    n.Read();
    // 0x1236 is the third data byte, offset 0x1234 + 2.
    EXPECT_EQ(n.store->Data[0x1236], 9);
    EXPECT_EQ(n.rx.fill, 0u);
}

TEST(ReceivePath, BadSumDropsTheRestOfTheBufferButLaterBlocksWork)
{
    Net n;
    std::vector<uint8_t> bad = DataBlock(0x1000, {1}, 1);
    // Flipping the last data byte breaks the block's check.
    bad.back() ^= 0xFF;
    n.chunks.push_back(Concat({bad, DataBlock(0x1100, {2}, 2)}));
    n.Read();
    EXPECT_TRUE(n.rec.Logged(wire::kTextSumcheckError));
    EXPECT_EQ(n.store->Known[0x1000], 0);
    // The good block after it in the same buffer is dropped too, and fill returns to 0.
    EXPECT_EQ(n.store->Known[0x1100], 0);
    EXPECT_EQ(n.rx.fill, 0u);
    n.chunks.push_back(DataBlock(0x1200, {3}, 3));
    n.Read();
    EXPECT_EQ(n.store->Data[0x1200], 3);
}

TEST(ReceivePath, OverlongHeaderFlushesTheBuffer)
{
    Net n;
    std::vector<uint8_t> b(20, 0);
    b[0] = 0xFF;  // ulSize 0xFFFFFFFF: no block can be that long
    b[1] = 0xFF;
    b[2] = 0xFF;
    b[3] = 0xFF;
    n.chunks.push_back(b);
    n.Read();
    // The flush count is the 20 bytes held.
    EXPECT_TRUE(n.rec.Logged("GetRecv() bad length, flushing 20"));
    EXPECT_EQ(n.rx.fill, 0u);
}

TEST(ReceivePath, FullBufferWithUnfinishedBlockFlushes)
{
    Net n;
    // A header that claims exactly one byte more than the buffer holds.
    std::vector<uint8_t> b(kReceiveBufferSize + 100, 0);
    // With the header added this is kReceiveBufferSize + 1 bytes, so the block can never complete;
    // the chunk is 100 bytes longer than the buffer so that the buffer fills, and the log names
    // kReceiveBufferSize bytes flushed.
    const uint32_t size = static_cast<uint32_t>(kReceiveBufferSize - wire::kBlockHeaderSize + 1);
    std::memcpy(b.data(), &size, 4);
    n.chunks.push_back(b);
    n.Read();
    EXPECT_TRUE(n.rec.Logged("GetRecv() bad length, flushing " + std::to_string(kReceiveBufferSize)));
}

TEST(ReceivePath, EncodedCompactRecordExpandsIntoStore)
{
    Net n;
    // Fill with 0x11 so that untouched bytes can be told apart from written zeros.
    n.store->Data.fill(0x11);
    std::vector<uint8_t> p;
    AddCompact(p, 0x0238, {0xAA, 0x00, 0x07}, true);
    n.chunks.push_back(MakeBlock(p, 1));
    n.Read();
    // Three encoded bytes expand to eight zeros at 0x0238 to 0x023F, and 0x0240 keeps its 0x11.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(n.store->Data[0x0238 + i], 0) << i;
    EXPECT_EQ(n.store->Data[0x0240], 0x11);
}

TEST(ReceivePath, ServerCodeOnlyFromTheFirstRecord)
{
    struct Case {
        bool first;
        int posts;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        Net n;
        std::vector<uint8_t> p;
        // In the second case a record at 0x1000 goes first, so the 0x3320 record is not the
        // block's first and no server code is posted.
        if (!c.first) AddCompact(p, 0x1000, {1});
        AddCompact(p, 0x3320, {0xBC, 0xAD});
        n.chunks.push_back(MakeBlock(p, 1));
        n.Read();
        EXPECT_EQ(n.rec.Posted(kMsgServerCode), c.posts);
        if (c.posts) {
            // Bytes BC AD are read least significant first, giving 0xADBC.
            EXPECT_EQ(n.rec.posts.front().second, 0xADBCu);
        }
    }
}

TEST(ReceivePath, KeySendCounterChangePosts403)
{
    struct Case {
        uint8_t index;
        bool running;
        uint8_t counter;
        int posts;
    };
    // Only index 3 with key sending not running posts; index 4, index 0xFF or a running send post
    // nothing for the same counter write at 0x330F.
    const Case cases[] = {{0x03, false, 0x14, 1}, {0x04, false, 0x14, 0}, {0xFF, false, 0x14, 0}, {0x03, true, 0x14, 0}};
    for (const Case& c : cases) {
        Net n;
        n.rx.keySendReadIndex = c.index;
        n.rx.keySendRunning = c.running;
        n.chunks.push_back(DataBlock(0x330F, {c.counter}, 1));
        n.Read();
        EXPECT_EQ(n.rec.Posted(kMsgKeySendChanged), c.posts) << int(c.index);
    }
}

TEST(ReceivePath, AnsweredSlotPosts402AndNeededReadsAreMarked)
{
    Net n;
    RequestSlot* slot = AllocSlot(n.slots);
    ASSERT_NE(slot, nullptr);
    std::vector<uint8_t> p;
    AddCompact(p, 0x4100, {7});
    // The answer carries the request's header: size, time and slot number.
    slot->size.store(static_cast<uint32_t>(p.size()));
    slot->time.store(2);
    const std::vector<uint8_t> answer = MakeBlock(p, 2, slot->slotNumber.load());

    RequestSlot* waiting = AllocSlot(n.slots);
    ASSERT_NE(waiting, nullptr);
    // This slot waits for offset 0x4000 to be read, whatever block brings it.
    waiting->neededOffset = 0x4000;
    waiting->flags.store(kSlotNeededRead);

    // First an unrelated block that brings the needed offset: the waiting slot is satisfied.
    n.chunks.push_back(DataBlock(0x4000, {5, 6}, 1));
    n.Read();
    // Data at 0x4000 marks the slot answered, yet posts no request-answered message.
    EXPECT_EQ(waiting->flags.load(), kSlotNeededRead | kSlotAnswered);
    EXPECT_EQ(n.rec.Posted(kMsgRequestAnswered), 0);

    n.chunks.push_back(answer);
    n.Read();
    // Only the block bearing the first slot's number posts kMsgRequestAnswered.
    EXPECT_EQ(n.rec.Posted(kMsgRequestAnswered), 1);
}

TEST(ReceivePath, ConnectionResetTable)
{
    struct Case {
        bool udp;
        bool shutdown;
        uint16_t code;
        int posts;
        uint32_t expected;
    };
    // A reset on TCP posts no server code; on UDP the code is 0xADBC unless a shutdown was
    // requested, in which case the stored shutdown code is posted.
    const Case cases[] = {
        {false, false, 0, 0, 0},
        {true, false, 0, 1, 0xADBC},
        {true, true, 0xABCD, 1, 0xABCD},
        {true, true, 0xDCBA, 1, 0xDCBA},
    };
    for (const Case& c : cases) {
        Net n;
        n.rx.udp = c.udp;
        n.rx.lastReception = 5;
        n.store->shutdown.requested = c.shutdown;
        n.store->shutdown.code = c.code;
        n.errors.push_back(kErrorConnectionReset);
        n.Read();
        EXPECT_TRUE(n.rec.Logged("Error on recv() [Error=10054]"));
        EXPECT_EQ(n.rec.reconnects, 1);
        EXPECT_EQ(n.rx.lastReception, 0u);
        EXPECT_LT(n.rx.sequence.countdown, 0);
        ASSERT_EQ(n.rec.Posted(kMsgServerCode), c.posts);
        if (c.posts) {
            EXPECT_EQ(n.rec.posts[0].second, c.expected);
        }
    }
}

TEST(ReceivePath, ErrorsThatOnlyStopReceiving)
{
    Net n;
    // Would-block on TCP and invalid argument on UDP each end the read with no log line and no
    // reconnect.
    n.errors = {kRecvWouldBlock};
    n.Read();
    n.rx.udp = true;
    n.errors = {kErrorInvalidArgument};
    n.Read();
    EXPECT_TRUE(n.rec.logs.empty());
    EXPECT_EQ(n.rec.reconnects, 0);
}

TEST(ReceivePath, NoWorkBufferLeavesDataInTheSocket)
{
    Net n;
    n.chunks.push_back(DataBlock(0x1000, {1}, 1));
    ReceiveContext c = n.Context();
    // Without a work buffer OnRead does not read, so the block stays queued.
    OnRead(c, nullptr);
    EXPECT_EQ(n.chunks.size(), 1u);
}

TEST(ReceivePath, DrainingStopsAfter80ms)
{
    Net n;
    // A trickle: one header byte, then nothing forever. Each empty read sleeps 1 ms.
    n.chunks.push_back({0x05});
    for (int i = 0; i < 500; ++i) n.chunks.push_back({});
    ReceiveContext c = n.Context();
    // After the first byte, the front chunk is empty and never popped, so every later read returns
    // zero bytes; only the time limit can end OnRead, and rec.now moves only through the sleep
    // seam.
    c.socket.read = [](void* ctx, uint8_t* into, size_t room) {
        auto* self = static_cast<Net*>(ctx);
        if (!self->chunks.empty() && !self->chunks.front().empty()) {
            into[0] = self->chunks.front()[0];
            self->chunks.pop_front();
            (void)room;
            return ReadResult{ReadKind::Data, 1, 0};
        }
        return ReadResult{ReadKind::Data, 0, 0};
    };
    const uint32_t before = n.rec.now;
    OnRead(c, n.work.data());
    EXPECT_LE(n.rec.now - before, 100u);
    EXPECT_GT(n.rx.emptyReadRetries, 0u);
}


TEST(ReceivePath, UdpWrongServerIsRefusedAndBroadcastsNoted)
{
    Net n;
    n.rx.udp = true;
    n.rx.waitingRecognition = true;
    std::vector<uint8_t> p;
    AddCompact(p, 0x1000, {1});
    std::vector<uint8_t> b = MakeBlock(p, 9, 0x80);  // fUsed bit 7: a broadcast
    n.chunks.push_back(b);
    n.Read();
    EXPECT_TRUE(n.rec.Logged("Broadcast received whilst waiting acknowledgement: this is block 9"));
    EXPECT_NE(n.rx.broadcastWhileWaitingAt, 0u);
    EXPECT_EQ(n.rx.lastReception, 0u);  // a broadcast on UDP is not reception from the server
    // The broadcast's data is still written to the store.
    EXPECT_EQ(n.store->Data[0x1000], 1);

    ReceiveContext c = n.Context();
    // Every read now comes from another host, and the log line carries Error=0.
    c.socket.read = [](void*, uint8_t*, size_t) { return ReadResult{ReadKind::WrongSource, 0, 0}; };
    OnRead(c, n.work.data());
    EXPECT_TRUE(n.rec.Logged("Error: recvfrom() wrong server IP! [Error=0]"));
}


TEST(ReceivePath, DatagramsAreJudgedByTheirSourceEvenWhenCutOff)
{
    // got is the byte count, or -1 with error. Anything from another host is WrongSource with zero
    // bytes, even a zero-length or cut-off datagram; a positive count from the server is Data;
    // would-block and reset stay Errors whatever the source.
    struct Case {
        long got;
        int error;
        bool fromServer;
        ReadKind kind;
        size_t bytes;
    } cases[] = {
        {40, 0, true, ReadKind::Data, 40},
        {40, 0, false, ReadKind::WrongSource, 0},
        {0, 0, false, ReadKind::WrongSource, 0},
        {-1, kErrorMessageTooLong, true, ReadKind::Error, 0},  // the server's, cut off: kept as before
        {-1, kErrorMessageTooLong, false, ReadKind::WrongSource, 0},
        {-1, kRecvWouldBlock, false, ReadKind::Error, 0},
        {-1, kErrorConnectionReset, false, ReadKind::Error, 0},
    };
    for (const Case& k : cases) {
        const ReadResult r = ClassifyDatagram(k.got, k.error, k.fromServer);
        EXPECT_EQ(r.kind, k.kind) << k.got << " " << k.error << " " << k.fromServer;
        EXPECT_EQ(r.bytes, k.bytes) << k.got << " " << k.error << " " << k.fromServer;
    }
}

TEST(ReceivePath, AnotherHostsDatagramsNeitherEndTheReadNorFloodTheLog)
{
    Net n;
    n.rx.udp = true;
    // Each read: another host's datagram, then the server's block, in one notification.
    struct Script {
        Net* net;
        int step = 0;
        std::vector<uint8_t> block;
    } script{&n, 0, DataBlock(0x1000, {7}, 1)};
    ReceiveContext c = n.Context();
    c.socket.ctx = &script;
    c.socket.read = [](void* ctx, uint8_t* into, size_t room) {
        auto* sc = static_cast<Script*>(ctx);
        // Two wrong-source reads, then the block, then would-block: a WrongSource read must not
        // end the loop.
        switch (sc->step++) {
        case 0:
        case 1:
            return ReadResult{ReadKind::WrongSource, 0, 0};
        case 2:
            std::memcpy(into, sc->block.data(), std::min(room, sc->block.size()));
            return ReadResult{ReadKind::Data, sc->block.size(), 0};
        default:
            return ReadResult{ReadKind::Error, 0, kRecvWouldBlock};
        }
    };
    OnRead(c, n.work.data());
    EXPECT_EQ(n.store->Data[0x1000], 7);
    // Of the two wrong-source datagrams, only the first is logged; the second is counted as not
    // logged.
    EXPECT_EQ(std::count(n.rec.logs.begin(), n.rec.logs.end(), "Error: recvfrom() wrong server IP! [Error=0]"), 1);

    // A flood: bounded per read, one line per ten seconds with the count of the others.
    c.socket.read = [](void*, uint8_t*, size_t) { return ReadResult{ReadKind::WrongSource, 0, 0}; };
    // Within the same log interval, each of these five reads stops after kMaxWrongSourcePerRead
    // datagrams and logs nothing.
    for (int i = 0; i < 5; ++i) OnRead(c, n.work.data());
    n.rec.now += kWrongSourceLogMs;
    // After kWrongSourceLogMs one line is logged, naming 1 + 5 * kMaxWrongSourcePerRead skipped:
    // the second datagram from the first read plus every one from the flood.
    OnRead(c, n.work.data());
    size_t lines = 0;
    for (const std::string& l : n.rec.logs) lines += l.rfind("Error: recvfrom() wrong server IP!", 0) == 0;
    EXPECT_EQ(lines, 2u);
    EXPECT_TRUE(n.rec.Logged("Error: recvfrom() wrong server IP! (" + std::to_string(1 + 5 * kMaxWrongSourcePerRead) +
                             " more not logged) [Error=0]"));
}

TEST(ReceivePath, ExtraDataReachesTheLogPrintable)
{
    Net n;
    n.rx.blockLogging = true;
    // CR, LF and ESC all appear as spaces in the log, and the text is quoted on the line after the
    // header.
    const std::string text = "COM\r\nfake line\x1b";
    std::vector<uint8_t> p(16);
    wire::StoreU32(p.data(), wire::kTypeExtraData);
    // The second word is the one the log calls the type; the third is the text length, 15.
    wire::StoreU32(p.data() + 4, 2);
    wire::StoreU32(p.data() + 8, static_cast<uint32_t>(text.size()));
    p.insert(p.end(), text.begin(), text.end());
    n.chunks.push_back(MakeBlock(p, 1));
    n.Read();
    EXPECT_TRUE(n.rec.Logged("Received EXTRA_DATA type 2, len 15\n\"COM  fake line \""));
}

TEST(ReceivePath, SequenceGapIsCountedAndLoggedOnlyWithBlockLogging)
{
    for (const bool blockLogging : {true, false}) {
        Net n;
        n.rx.blockLogging = blockLogging;
        // Blocks 1 then 3: one missed block is counted either way, and the second block is still
        // applied.
        n.chunks.push_back(Concat({DataBlock(0x1000, {1}, 1), DataBlock(0x1001, {2}, 3)}));
        n.Read();
        EXPECT_EQ(n.rec.Logged("Block sequence error: expected 2 but received 3"), blockLogging);
        EXPECT_EQ(n.rx.sequence.missed, 1u);
        EXPECT_EQ(n.store->Data[0x1001], 2);
    }
}

TEST(ReceivePath, RejectedBlockDetailOnlyWithRequestLogging)
{
    for (const bool requestLogging : {true, false}) {
        Net n;
        n.rx.requestLogging = requestLogging;
        std::vector<uint8_t> bad = DataBlock(0x2000, {4, 5}, 1);
        bad[8] ^= 0xFF;  // the sum
        n.chunks.push_back(bad);
        n.Read();
        // The short error line appears either way; the "Size Act=" detail appears only with
        // requestLogging.
        EXPECT_TRUE(n.rec.Logged("  --> Sumcheck error!"));
        const bool detail = std::any_of(n.rec.logs.begin(), n.rec.logs.end(),
                                        [](const std::string& l) { return l.rfind("Size Act=", 0) == 0; });
        EXPECT_EQ(detail, requestLogging);
    }
}

TEST(ReceivePath, EncodedRecordLogsItsSizesAndDumpsTheExpandedBytes)
{
    Net n;
    n.rx.fullRequestLogging = true;
    struct Dump {
        int type;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Dump> dumps;
    n.store->hooks.ctx = &dumps;
    // The monitor hook captures every dump with its type, offset and bytes; only the
    // kMonitorExpanded ones are checked.
    n.store->hooks.monitor = [](void* ctx, int type, uint32_t offset, const uint8_t* bytes, uint32_t length,
                                uint32_t) {
        static_cast<std::vector<Dump>*>(ctx)->push_back({type, offset, std::vector<uint8_t>(bytes, bytes + length)});
    };
    std::vector<uint8_t> p;
    // Four encoded bytes expand to nine, eight zeros and then 5, as both the log line and the dump
    // show.
    AddCompact(p, 0x0238, {0xAA, 0x00, 0x07, 0x05}, true);
    n.chunks.push_back(MakeBlock(p, 0, 0));
    n.Read();
    EXPECT_TRUE(n.rec.Logged("DeCompressed: Orig Size = 4, Full size = 9"));
    bool expanded = false;
    for (const Dump& d : dumps)
        if (d.type == kMonitorExpanded) {
            expanded = true;
            EXPECT_EQ(d.offset, 0x0238u);
            EXPECT_EQ(d.bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 5}));
        }
    EXPECT_TRUE(expanded);
}

}  // namespace
}  // namespace kovenet::client::net

namespace kovenet::client::net {
namespace {

TEST(ReceivePath, BlockLoggingDumpsEveryBlockBeforeItsCheck)
{
    Net n;
    n.rx.blockLogging = true;
    // Good block 1, then a block 2 with a broken sum, in one read.
    std::vector<uint8_t> bad = DataBlock(0x2000, {4, 5}, 2);
    bad[8] ^= 0xFF;  // the sum
    const std::vector<uint8_t> good = DataBlock(0x1000, {1}, 1);
    n.chunks.push_back(Concat({good, bad}));
    struct Dump {
        size_t length;
        int mode;
    };
    std::vector<Dump> dumps;
    ReceiveContext c = n.Context();
    c.hooks.ctx = &dumps;
    c.hooks.dumpBlock = [](void* ctx, const uint8_t*, size_t length, int mode) {
        static_cast<std::vector<Dump>*>(ctx)->push_back({length, mode});
    };
    OnRead(c, n.work.data());
    // Both blocks are dumped, the bad one too, because the dump comes before the check; the
    // lengths are whole blocks including headers.
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0].length, good.size());
    EXPECT_EQ(dumps[1].length, bad.size());
    EXPECT_EQ(dumps[0].mode, 1);
    int said = 0;
    for (const std::string& l : n.rec.logs) said += l == "LAN data received:";
    EXPECT_EQ(said, 2);
    // ulSize prints as the block length less 11, ulTime as the block number 1, uSum as bytes 8 and
    // 9 taken least significant first, and fUsed as the slot byte.
    EXPECT_TRUE(n.rec.Logged("          PREQ ulSize=" + std::to_string(good.size() - 11) + ", ulTime=1, uSum=" +
                             std::to_string(good[8] | good[9] << 8) + ", fUsed=0\r\n"));
    EXPECT_TRUE(n.rec.Logged("  --> Sumcheck error!"));
    // The failed second block does not undo the first block's write.
    EXPECT_EQ(n.store->Data[0x1000], 1);
}

}  // namespace
}  // namespace kovenet::client::net

namespace kovenet::client::net {
namespace {

// Four 32-bit words written by StoreU32, type, offset, data length and tag, followed by the data.
std::vector<uint8_t> StandardRecord(uint32_t type, uint32_t offset, uint32_t tag, std::vector<uint8_t> data)
{
    std::vector<uint8_t> r(16);
    wire::StoreU32(r.data(), type);
    wire::StoreU32(r.data() + 4, offset);
    wire::StoreU32(r.data() + 8, static_cast<uint32_t>(data.size()));
    wire::StoreU32(r.data() + 12, tag);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

TEST(ReceivePath, AnswerTagsTakeTheirSixtyFourBitEntries)
{
    struct Case {
        uint32_t tag;
        bool compact;
        std::vector<uint32_t> taken;
    };
    // Tags 5 and 0x7FFF are passed to destinationAnswered; 0 and 0x8000 are not, and compact
    // records carry no tag at all.
    const Case cases[] = {
        {5, false, {5}},
        {0x7FFF, false, {0x7FFF}},
        {0, false, {}},       // the server's usual tag names no entry
        {0x8000, false, {}},  // beyond the table
        {5, true, {}},        // compact headers carry no tag
    };
    for (const Case& k : cases) {
        Net n;
        std::vector<uint8_t> payload;
        if (k.compact)
            AddCompact(payload, 0x0238, {1, 2});
        else
            payload = StandardRecord(1, 0x0238, k.tag, {1, 2});
        n.chunks.push_back(MakeBlock(payload, 1));
        std::vector<uint32_t> taken;
        ReceiveContext c = n.Context();
        c.hooks.ctx = &taken;
        c.hooks.destinationAnswered = [](void* ctx, uint32_t tag) { static_cast<std::vector<uint32_t>*>(ctx)->push_back(tag); };
        OnRead(c, n.work.data());
        EXPECT_EQ(taken, k.taken) << k.tag;
        // The write to the store happens whatever the tag.
        EXPECT_EQ(n.store->Data[0x0239], 2) << k.tag;
    }
}

}  // namespace
}  // namespace kovenet::client::net
