// Base data, polling and pending writes (the block the main window's tick sends on the client's own account).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/core/buffers.h"
#include "client/core/offset_store.h"
#include "client/net/net_seams.h"
#include "wire/records.h"

namespace kovenet::client::net {

constexpr uint16_t kClientVersionWord = 0x7159;
// The tick builds nothing while the queue holds this many bytes or more.
constexpr int64_t kBaseDataQueueLimit = 4095;
constexpr uint32_t kOffsetTextMenuInterest = 0x333D;
// A pending-write run is split so that each block stays within what the server assembles at once
// (its receive area is 0x7F00 bytes); the rest goes on a later tick.
constexpr uint32_t kMaxPendingRun = 0x7E00;

// Reads that follow the identification record, in order (0x3340 only with input devices).
constexpr std::array<wire::BaseRead, 16> kBaseDataReads = {{
    {0x3364, 2}, {0x0264, 2}, {0x032E, 2}, {0x0EC6, 2}, {0xD000, 20}, {0xC824, 4}, {0xCC04, 1020}, {0x0FF0, 272},
    {0x0371, 1}, {0x0598, 24}, {0x3F02, 2}, {0x3BD2, 2}, {0x32FC, 2}, {0x333C, 2}, {0x0560, 16}, {0xB000, 2048},
}};

// State that lives across ticks (main thread only, except textMenuInterest, set by scripts later).
struct BaseDataState {
    uint16_t pollCursor = 0;
    bool inputDevices = false;   // set by the button layer when such devices exist
    uint8_t serialFlags = 0;     // the serial passthrough's capability bits
    int textMenuInterest = 0;    // > 0 wanted, < 0 to be withdrawn, 0 nothing to say
    uint32_t lastNameSend = 0;
};

// The connection as the tick sees it; the caller copies the shared values in and the results out.
struct BaseDataLink {
    int connection = 0;
    bool waiting = false;              // waiting for server recognition (UDP)
    int64_t queueBytes = 0;
    uint32_t lastDataSendTime = 0;     // when a block asking for data last went out whole
    uint32_t pollInterval = 2000;
    bool logBaseData = false;          // log level bit 0
    // Results.
    bool baseDataRequested = false;    // set when the base-data block was built
    uint32_t connectionTime = 0;       // set with it
    bool asksForData = false;          // the block returned asks the server for data
};

enum class BaseDataAction : uint8_t { None, BaseData, Write, Poll };

struct BaseDataResult {
    BaseDataAction action = BaseDataAction::None;
    std::vector<uint8_t> block;  // to queue; empty when nothing (or when the buffer was refused)
};

// Builds the identification block (with a computer name of any length the record can carry).
std::vector<uint8_t> BuildBaseDataBlock(const std::string& computerName, uint8_t serialFlags, bool inputDevices);

// The next poll read after the cursor: false when no known byte lies between the cursor and
// 0xFFFF (the cursor then returns to 0).
bool NextPollRun(const OffsetStore& store, uint16_t& cursor, uint32_t* offset, uint32_t* size);

// The first run of pending bytes (0x04E0-0x0537 first, then 0x4000 up); false when none.
bool FindPendingRun(const OffsetStore& store, uint32_t* offset, uint32_t* size);

// One tick's step. pool may be null (tests): blocks are then built without the allocator.
// Changes link.connection (3 -> 1 or 2), store.writeFlags, store.PendingMask and the state.
BaseDataResult BaseDataStep(OffsetStore& store, BaseDataState& state, BaseDataLink& link, const std::string& computerName,
                            uint32_t now, const NetSeams& seams, BufferPool* pool);

}  // namespace kovenet::client::net
