// Offset records: the ranges each client has read, with the copies that make delta blocks possible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/config.h"
#include "server/seams.h"
#include "server/shared_ranges.h"

namespace kovenet::server {

constexpr uint32_t kDueFull = 1;           // due: send in full at the next opportunity
constexpr uint32_t kDueResendMs = 1001;    // a re-asked range goes out in full after this
constexpr size_t kMaxDeltaEqualRun = 16;   // a longer run of unchanged bytes splits a delta span
// A client's records may hold at most this many bytes and records: a peer that asks for
// more is refused rather than allowed to exhaust the simulator's memory.
constexpr uint64_t kMaxRecordBytesPerClient = 0x100000;
constexpr size_t kMaxRecordsPerClient = 8192;
constexpr uint32_t kMaxRecordSize = 0x7F00;

struct OffsetRecord {
    uint32_t address = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t due = 0;
    uint32_t copy = 0;     // where the record's copies start in its client's two arenas
    uint32_t shared = kNoShared;  // its range in the shared table, once assembly has looked at it
    uint32_t syncGen = 0;  // the shared generation its confirmed copy equals; 0: not known
    bool pending = false;
    bool weather = false;  // the offset lies in an extended weather area
    bool special = false;  // weather, or size 0: never compared, always looked at in full
};

// The assembly state of one client slot.
//
// The records' copies live in two arenas per client, confirmed copies in one and sent copies
// at the same places in the other, so that walking the list reads memory in order and a block
// never allocates; a merge leaves the replaced record's copies behind until the arenas are
// packed.
struct ClientRecords {
    std::vector<OffsetRecord> records;  // sorted by address
    std::vector<uint8_t> confirmed;
    std::vector<uint8_t> sent;
    size_t arenaLive = 0;               // bytes of each arena that belong to current records
    uint32_t longest = 0;               // size of the longest record ever held
    // Records the last assembled block set pending, with the shared generation each sent copy
    // equals (0: none).
    struct Pending {
        uint32_t index;
        uint32_t gen;
    };
    std::vector<Pending> pendingList;
    // Records moved or sent copies changed since: ConfirmBlock walks them all and no
    // generation is known.
    bool pendingListStale = false;
    size_t start = 0;                   // index of the record the next block starts with
    uint32_t blockCounter = 0;          // ulTime of the next block
    uint16_t weatherChange = 0;
    bool stopped = false;
    uint8_t capability = 0;
    uint64_t bytes = 0;  // sum of record sizes
    uint32_t assembledFrame = 0;  // shared frame of the latest assembly

    uint8_t* Confirmed(const OffsetRecord& r) { return confirmed.data() + r.copy; }
    uint8_t* Sent(const OffsetRecord& r) { return sent.data() + r.copy; }
};

// Counts reported at close ("Memory managed: Offset records: %d alloc, %d free").
struct RecordCounts {
    uint32_t allocated = 0;
    uint32_t freed = 0;
};

// What assembly needs besides the client: settings, the simulator and somewhere to log.
struct AssemblyContext {
    const ServerConfig* config = nullptr;
    SimulatorPort* sim = nullptr;
    ServerLog* log = nullptr;  // may be null
    RecordCounts* counts = nullptr;  // may be null
    SharedRanges* shared = nullptr;  // null: every record is compared on its own
    int simVersion = 3;         // 0 FS98, 1 FS2000, 2 FS2002, 3 FS2004, -1 later
    bool blockFull = false;     // set by AssembleBlock when a block did not take all changes
    // The record AssembleBlock is looking at, for a fault report when reading it faults.
    const OffsetRecord* processing = nullptr;
};

enum class AddResult : uint8_t { Added, Merged, Covered, Refused };

// Inserts the range [address, address + size) read at IPC offset offset, or merges it into a
// record it touches (same offset-to-address relation, merged size within the chunk limit).
AddResult AddOffsetRecord(AssemblyContext& ctx, ClientRecords& client, uint32_t address, uint32_t offset,
                          uint32_t size);

// Assembles the next block for the client into out (room for wire::kServerBufferSize bytes).
// Returns the whole block length, or 0 when there is nothing to send. slot is for log lines.
size_t AssembleBlock(AssemblyContext& ctx, ClientRecords& client, int slot, uint8_t* out);

// After a send: complete confirms the block's data; incomplete abandons it so the same
// changes go again under the same sequence number.
void ConfirmBlock(ClientRecords& client, bool complete);

void DropRecords(AssemblyContext& ctx, ClientRecords& client);

// After an assembly that did not finish (a fault inside it): nothing of it is pending any more
// and the block counter stays as it was, as if the block had never been assembled.
void AbandonAssembly(ClientRecords& client);
// Makes a record whose memory faulted a record of size 0: it is never read again and goes to
// the client as "no data".
void DisableRecord(AssemblyContext& ctx, ClientRecords& client, const OffsetRecord* record);

// A client's own write: copied into both copies of its overlapping records so that it is not
// sent back to the writer.
void ApplyWriteToCopies(ClientRecords& client, uint32_t offset, const uint8_t* data, uint32_t size);

// The WeatherChange words: bits 8-13 of the simulator word at 0x4DC are taken out of it and,
// when any was set, its whole former value is ORed into every client's word. Null entries
// are slots without a client.
void CopyWeatherChange(std::array<ClientRecords*, 256>& clients, uint16_t& simWord);

// Weather areas: offsets whose bits 16-23 are 0x01..0x80, below 0x1000000.
bool IsWeatherOffset(uint32_t offset);

}  // namespace kovenet::server
