// Server-side stream cutter: blocks cut from a client's byte stream by their size field.
//
// Every block is assembled in one fixed holding area of kServerReceiveArea bytes. A block that
// fits is always complete before the area fills, so topping up and cutting in turns consumes
// any read, however long. A header whose ulSize + 11 exceeds the area could never complete:
// it is treated like a failed sum (counted, reported as Oversize) and it and every byte after
// it in the read are dropped, since the stream has lost its framing at that point anyway.
#include "wire/cutter.h"

#include <algorithm>
#include <cstring>

namespace kovenet::wire {

void BlockCutter::Reset()
{
    heldLen_ = 0;
    previousPartial_ = false;
}

size_t BlockCutter::ExpirePartial(uint32_t nowMs, CutterVisitor& visitor)
{
    if (heldLen_ == 0) return 0;
    if (static_cast<uint32_t>(nowMs - firstByteMs_) <= kPartialBlockTimeoutMs) return 0;
    const size_t dropped = heldLen_;
    heldLen_ = 0;
    previousPartial_ = true;
    visitor.OnPartialExpired(dropped);
    return dropped;
}

FeedResult BlockCutter::Feed(const uint8_t* data, size_t length, uint32_t nowMs, CutterVisitor& visitor)
{
    FeedResult result;
    result.discarded += ExpirePartial(nowMs, visitor);

    // Only the first block cut in this read can have begun in an earlier one.
    const bool headFromEarlierRead = heldLen_ > 0;
    size_t pos = 0;
    bool stopped = false;

    while (!stopped) {
        const size_t take = std::min(length - pos, held_.size() - heldLen_);
        if (take > 0) {
            std::memcpy(held_.data() + heldLen_, data + pos, take);
            heldLen_ += take;
            pos += take;
        }

        size_t start = 0;
        while (heldLen_ - start >= kBlockHeaderSize) {
            const BlockHeader h = ReadBlockHeader(held_.data() + start);
            const uint64_t total = static_cast<uint64_t>(h.ulSize) + kBlockHeaderSize;
            const bool oversize = total > held_.size();
            if (!oversize && heldLen_ - start < total) break;

            const bool arrivedInParts = headFromEarlierRead && result.blocks == 0 && start == 0;
            const uint8_t* block = held_.data() + start;
            BlockFault fault = BlockFault::Oversize;
            bool failed = oversize;
            if (!failed && !ignoreSumcheck) {
                if (h.ulSize == 0) {
                    fault = BlockFault::ZeroSize;
                    failed = true;
                } else if (BlockSum(block + kBlockHeaderSize, h.ulSize) != h.uSum) {
                    fault = BlockFault::SumMismatch;
                    failed = true;
                }
            }

            if (failed) {
                BlockFailure f;
                f.fault = fault;
                f.header = h;
                f.blockLength = total;
                f.discarded = (heldLen_ - start) + (length - pos);
                f.sumFails = ++sumFails_;
                f.previousWasPartial = previousPartial_;
                previousPartial_ = arrivedInParts;
                result.discarded += f.discarded;
                heldLen_ = start;
                visitor.OnBlockFailure(f);
                stopped = true;
                break;
            }

            previousPartial_ = arrivedInParts;
            ++result.blocks;
            const CutterVerdict verdict = visitor.OnBlock(block, static_cast<size_t>(total));
            start += static_cast<size_t>(total);
            if (verdict == CutterVerdict::DiscardRest) {
                result.discarded += (heldLen_ - start) + (length - pos);
                heldLen_ = start;
                stopped = true;
                break;
            }
        }

        // Keep the unfinished tail at the front of the area.
        const size_t rest = heldLen_ - start;
        if (rest > 0 && start > 0) std::memmove(held_.data(), held_.data() + start, rest);
        heldLen_ = rest;
        if (pos == length) break;
    }

    if (heldLen_ > 0 && (result.blocks > 0 || !headFromEarlierRead)) firstByteMs_ = nowMs;
    result.leftover = heldLen_;
    return result;
}

}  // namespace kovenet::wire
