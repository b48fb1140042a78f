// Server-side stream cutter: holds one client's received bytes and hands out each whole block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/block.h"

namespace kovenet::wire {

// A partial block older than this (ms since its first bytes arrived) is dropped.
constexpr uint32_t kPartialBlockTimeoutMs = 500;

enum class CutterVerdict : uint8_t {
    Continue,     // go on with the next held block
    DiscardRest,  // the records could not be processed: drop every byte after this block
};

enum class BlockFault : uint8_t {
    ZeroSize,     // ulSize == 0
    SumMismatch,  // uSum differs from the payload's sum
    Oversize,     // ulSize + 11 exceeds what the receive area can ever hold
};

struct BlockFailure {
    BlockFault fault = BlockFault::SumMismatch;
    BlockHeader header;            // ulTime feeds "(time=%d)"
    uint64_t blockLength = 0;      // ulSize + 11 as claimed
    size_t discarded = 0;          // this block and everything after it in the read
    uint32_t sumFails = 0;         // this cutter's count, including this failure
    bool previousWasPartial = false;
};

// The cutter only reports; the caller logs and keeps any server-wide totals.
struct CutterVisitor {
    virtual ~CutterVisitor() = default;
    // block points into the cutter's holding area and is valid only during the call.
    virtual CutterVerdict OnBlock(const uint8_t* block, size_t length) = 0;
    virtual void OnBlockFailure(const BlockFailure& failure) { (void)failure; }
    virtual void OnPartialExpired(size_t discarded) { (void)discarded; }
};

struct FeedResult {
    size_t blocks = 0;     // blocks handed to OnBlock
    size_t discarded = 0;  // bytes dropped by failures, DiscardRest or expiry
    size_t leftover = 0;   // bytes still held afterwards ("Block data wasted at end")
};

struct BlockCutter {
    bool ignoreSumcheck = false;

    // Bytes of one read from the client, in arrival order; nowMs is the caller's tick count.
    FeedResult Feed(const uint8_t* data, size_t length, uint32_t nowMs, CutterVisitor& visitor);
    // Drops a held partial block that has waited too long; returns the bytes dropped.
    size_t ExpirePartial(uint32_t nowMs, CutterVisitor& visitor);
    void Reset();

    size_t Held() const { return heldLen_; }
    uint32_t SumFails() const { return sumFails_; }

private:
    std::array<uint8_t, kServerReceiveArea> held_{};
    size_t heldLen_ = 0;
    uint32_t firstByteMs_ = 0;  // arrival of the first held byte
    uint32_t sumFails_ = 0;
    bool previousPartial_ = false;  // the last block cut had arrived over more than one read
};

}  // namespace kovenet::wire
