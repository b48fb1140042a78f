/*
 * Builds the blocks the client's tick sends for itself: the identification block that requests
 * base data, writes of pending bytes or of the text-menu interest byte, and poll reads.
 * BaseDataStep chooses at most one per call. It sends identification while the connection is above
 * 2. Otherwise, once a send is due, it sends a pending or interest write, or else a poll read. The
 * poll cursor in BaseDataState makes successive polls walk the known offsets in turn. Every block
 * is built through BuildCounted, so the pool can refuse it.
 */
#include "client/net/base_data.h"

#include <cstring>

#include "wire/block.h"

namespace kovenet::client::net {

namespace {

// This is one past the largest offset a uint16_t cursor can hold.
constexpr uint32_t kPollLimit = 0x10000;

// Reads after the base list; 0x3340 (input devices) goes before them when wanted.
constexpr std::array<wire::BaseRead, 5> kTailReads = {{
    {0x3304, 10}, {0x3D00, 512}, {0x5B00, 128}, {0x5400, 6}, {0x320C, 228},
}};

// A block built in a buffer of the client's allocator, so that a refusal is reported and counted
// as for every other block; the queue then takes a copy.
struct Built {
    std::vector<uint8_t> bytes;
    bool refused = false;
};

template <typename Fill>
Built BuildCounted(BufferPool* pool, int purpose, size_t capacity, Fill fill)
{
    Built out;
    std::vector<uint8_t> local;
    uint8_t* buffer = nullptr;
    if (pool) {
        buffer = AllocBuffer(*pool, purpose, capacity);
        if (!buffer) {
            out.refused = true;
            return out;
        }
    } else {
        local.resize(capacity);
        buffer = local.data();
    }
    const size_t length = fill(buffer, capacity);
    out.bytes.assign(buffer, buffer + length);
    if (pool) FreeBuffer(*pool, buffer);
    return out;
}

}  // namespace

std::vector<uint8_t> BuildBaseDataBlock(const std::string& computerName, uint8_t serialFlags, bool inputDevices)
{
    std::vector<wire::BaseRead> reads;
    reads.push_back({0x81FF, 257});
    reads.push_back({0x3320, 2});
    reads.insert(reads.end(), kBaseDataReads.begin(), kBaseDataReads.end());
    if (inputDevices) reads.push_back({0x3340, 36});
    reads.insert(reads.end(), kTailReads.begin(), kTailReads.end());
    reads.push_back({wire::kOffsetStatus, wire::kStatusSize});

    // The buffer is sized from the header, the name and 16 bytes for each read plus a margin, then
    // cut to the length the builder reports.
    std::vector<uint8_t> block(wire::kBlockHeaderSize + 16 + computerName.size() + 16 * reads.size() + 16);
    const size_t length = wire::BuildIdentificationBlock(block.data(), block.size(), computerName, serialFlags,
                                                         kClientVersionWord, reads.data(), reads.size());
    block.resize(length);
    return block;
}

// For example, with bytes 0x100..0x10F and 0x200 known, cursor 0 yields 0x100 size 16 and leaves
// the cursor at 0x110. The next call yields 0x200 size 1, and the one after returns false and
// resets the cursor to 0.
bool NextPollRun(const OffsetStore& store, uint16_t& cursor, uint32_t* offset, uint32_t* size)
{
    uint32_t p = cursor;
    while (p < kPollLimit && store.Known[p] == 0) ++p;
    if (p >= kPollLimit) {
        cursor = 0;
        return false;
    }
    uint32_t end = p;
    while (end < kPollLimit && store.Known[end] != 0) ++end;
    *offset = p;
    *size = end - p;
    cursor = static_cast<uint16_t>(end);  // 0x10000 wraps to 0
    return true;
}

// The whole first range is searched before the second. A run stops at kMaxPendingRun bytes, and
// its remaining bytes stay flagged for a later call.
bool FindPendingRun(const OffsetStore& store, uint32_t* offset, uint32_t* size)
{
    struct Range {
        uint32_t first, end;
    };
    static constexpr Range kRanges[] = {{0x04E0, 0x0538}, {0x4000, kStoreSize}};
    for (const Range& r : kRanges) {
        uint32_t p = r.first;
        while (p < r.end && store.PendingMask[p] == 0) ++p;
        if (p >= r.end) continue;
        uint32_t end = p;
        while (end < r.end && store.PendingMask[end] != 0 && end - p < kMaxPendingRun) ++end;
        *offset = p;
        *size = end - p;
        return true;
    }
    return false;
}

BaseDataResult BaseDataStep(OffsetStore& store, BaseDataState& state, BaseDataLink& link, const std::string& computerName,
                            uint32_t now, const NetSeams& seams, BufferPool* pool)
{
    BaseDataResult result;
    // asksForData is cleared on every call, so it is true only for the block returned now.
    link.asksForData = false;
    if (link.queueBytes >= kBaseDataQueueLimit) return result;

    if (link.connection > 2) {
        if (link.logBaseData) seams.Log("Sending computer name and requesting base data ...");
        // The send time is recorded before the build, so a refused attempt still counts.
        state.lastNameSend = now;
        const std::vector<uint8_t> block = BuildBaseDataBlock(computerName, state.serialFlags, state.inputDevices);
        Built built = BuildCounted(pool, kPurposeSendComputerName, block.size(), [&](uint8_t* b, size_t) {
            std::memcpy(b, block.data(), block.size());
            return block.size();
        });
        // A refused buffer leaves the state above 2: the next tick tries again.
        if (built.refused) return result;
        store.writeFlags = {};
        link.connection = link.waiting ? 2 : 1;
        // A now of 0 is stored as 1, so this field is never 0 once set.
        link.connectionTime = now ? now : 1;
        link.asksForData = true;
        link.baseDataRequested = true;
        result.action = BaseDataAction::BaseData;
        result.block = std::move(built.bytes);
        return result;
    }
    // Connections of 0 or below do nothing here.
    if (link.connection != 1 && link.connection != 2) return result;

    const int interest = state.textMenuInterest;
    const bool focusZero = store.Data[kOffsetTextMenuInterest] == 0;
    // The unsigned difference survives the clock wrapping. For example, with an interval of 2000,
    // a last send at 1000 and now at 2500, only an interest change makes the step due.
    const bool due = now - link.lastDataSendTime >= link.pollInterval || interest < 0 || (interest > 0 && focusZero);
    if (!due) return result;

    uint32_t writeOffset = 0, writeSize = 0;
    bool write = false;
    bool focusWrite = false;
    if (store.pendingWrites && !link.waiting) {
        if (link.logBaseData) seams.Log("Sending pending writes ...");
        write = FindPendingRun(store, &writeOffset, &writeSize);
        if (!write) store.pendingWrites = false;
    }
    if (!write && !link.waiting && (interest < 0 || (interest > 0 && focusZero))) {
        write = true;
        focusWrite = true;
        writeOffset = kOffsetTextMenuInterest;
        writeSize = 1;
    }

    if (write) {
        const uint8_t focusByte = interest > 0 ? 1 : 0;
        // After a pending run, the interest byte is appended whenever interest is non-zero, and
        // the capacity allows for both writes.
        const bool appendFocus = interest != 0 && !focusWrite;
        const size_t capacity = wire::kBlockHeaderSize + wire::kWriteHeaderSize + writeSize + wire::kWriteHeaderSize + 1;
        Built built = BuildCounted(pool, kPurposeSendKeyData, capacity, [&](uint8_t* b, size_t cap) {
            wire::BlockWriter w(b, cap);
            if (focusWrite)
                w.AppendWrite(writeOffset, &focusByte, 1);
            else
                w.AppendWrite(writeOffset, &store.PendingData[writeOffset], writeSize);
            if (appendFocus) w.AppendWrite(kOffsetTextMenuInterest, &focusByte, 1);
            return w.Finish(0, 0);
        });
        if (built.refused) {
            store.pendingWrites = false;
            return result;
        }
        // A withdrawal is sent once. A positive interest repeats on each due tick while the stored
        // byte at 0x333D is still 0.
        if (interest < 0) state.textMenuInterest = 0;
        if (!focusWrite) std::memset(&store.PendingMask[writeOffset], 0, writeSize);
        result.action = BaseDataAction::Write;
        result.block = std::move(built.bytes);
        return result;
    }

    uint32_t runOffset = 0, runSize = 0;
    const bool run = NextPollRun(store, state.pollCursor, &runOffset, &runSize);
    // Every poll reads the status area, and adds the next known run when there is one.
    Built built = BuildCounted(pool, kPurposeReadKeySends, wire::kBlockHeaderSize + 32, [&](uint8_t* b, size_t cap) {
        wire::BlockWriter w(b, cap);
        w.AppendCompactRead(wire::kTypeCompactReadHeaders, wire::kOffsetStatus, wire::kStatusSize);
        if (run) w.AppendCompactRead(wire::kTypeCompactReadHeaders, runOffset, runSize);
        return w.Finish(0, 0);
    });
    if (built.refused) return result;
    link.asksForData = true;
    result.action = BaseDataAction::Poll;
    result.block = std::move(built.bytes);
    return result;
}

}  // namespace kovenet::client::net
