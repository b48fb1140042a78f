// Server request processing (acts on the records of the blocks each client sends).
#include "server/server_core.h"

#include <algorithm>
#include <cstring>

#include "server/log_format.h"
#include "wire/block.h"
#include "wire/le.h"
#include "wire/records.h"
#include "wire/walk.h"

namespace kovenet::server {

namespace {

// Identification names are cut to this many bytes before they are made printable and matched
// against ClientNames.
constexpr size_t kMaxNameLength = 63;
// Offsets below this lie in the simulator's global data area; reads and writes there skip Cordix
// unless Translating() holds.
constexpr uint32_t kGlobalAreaEnd = 0x2000;
// RegisterRead registers no record for a mapped address above this value, but still moves past its
// chunk.
constexpr uint32_t kUnusableAddress = 0xFFFF0000;
// A mapped address with this bit set is checked through DataAt, and its chunk shrinks until the
// memory is readable.
constexpr uint32_t kResolvedAddressBit = 0x40000000;
constexpr uint32_t kEchoFloor = 0x3FFF;  // writes above this are not echoed to their writer
// Cordix versions count as 344 for 3.44, so writes beyond the global area need Cordix 2.00 or
// later, and client buttons need 3.10 or later.
constexpr uint32_t kCordixWriteVersion = 200;
constexpr uint32_t kCordixButtonsVersion = 310;

// Compares the configured level numerically; Debug follows the separate logDebug flag instead.
// Both are false when no log is attached.
bool LogOn(const ServerCore& core, int level) { return core.log != nullptr && core.config.logLevel >= level; }
bool Debug(const ServerCore& core) { return core.log != nullptr && core.config.logDebug; }

// The subtraction is done in 32-bit unsigned arithmetic, so a wrap of NowMs past its maximum still
// yields the correct elapsed milliseconds.
unsigned long Elapsed(ServerCore& core) { return static_cast<unsigned long>(core.sim->NowMs() - core.startMs); }

// Builds one raw log entry: elapsed time, offset and size in hex, then the data as indented hex
// lines when data is given. It ends with CRLF because Raw adds nothing.
void LogRequest(ServerCore& core, const char* what, uint32_t offset, uint32_t size, const uint8_t* data)
{
    std::string text = Format("%9lu %s: Offset=%04lX, Size=%04lX", Elapsed(core), what,
                              static_cast<unsigned long>(offset), static_cast<unsigned long>(size));
    if (data != nullptr) text += HexLines(data, size, "\r\n            ");
    text += "\r\n";
    core.log->Raw(text);
}

// Built for each ProcessRq or ExpirePartial call. It receives whole blocks from the cutter and
// each record from the payload walker. The client reference stays valid because clients is a fixed
// std::array. consumed sums the lengths of whole blocks, and actions counts the reads and writes
// of the current block.
struct RqVisitor final : wire::CutterVisitor, wire::ClientPayloadVisitor {
    RqVisitor(ServerCore& c, int s) : core(c), slot(s), client(c.clients[static_cast<size_t>(s)]) {}

    ServerCore& core;
    int slot;
    ClientSlot& client;
    size_t consumed = 0;
    int actions = 0;

    // Logs the block when kLogRxData is set, then walks its records. An overlong record is counted
    // in sumFails and drops the rest of the feed; an unknown record drops it silently.
    wire::CutterVerdict OnBlock(const uint8_t* block, size_t length) override
    {
        const wire::BlockHeader h = wire::ReadBlockHeader(block);
        const uint8_t* payload = block + wire::kBlockHeaderSize;
        const size_t payloadLen = length - wire::kBlockHeaderSize;
        if (core.log && (core.config.logLevel & kLogRxData) != 0) {
            core.log->Line("LAN Data Received", slot);
            core.log->Raw(Format("          PREQ ulSize=%lu, ulTime=%lu, uSum=%hu, fUsed=%hu",
                                 static_cast<unsigned long>(h.ulSize), static_cast<unsigned long>(h.ulTime),
                                 static_cast<unsigned short>(h.uSum), static_cast<unsigned short>(h.fUsed)) +
                          HexLines(payload, payloadLen, "\r\n          ") + "\r\n");
        }
        // The block counts as consumed even when its walk later fails.
        consumed += length;
        actions = 0;
        const wire::WalkResult r = wire::WalkClientPayload(payload, payloadLen, *this);
        if (r.status == wire::WalkStatus::Overlong) {
            ++core.sumFails;
            if (Debug(core))
                ClientRaw(core, slot,
                          Format(wire::kTextSizeOverlong, static_cast<unsigned long>(r.required),
                                 static_cast<int>(core.sumFails)));
            return wire::CutterVerdict::DiscardRest;
        }
        if (r.status == wire::WalkStatus::Unknown) return wire::CutterVerdict::DiscardRest;
        // Identification and special requests do not raise actions, so a block holding only those
        // counts as a no-action block.
        if (actions == 0) ++core.noActionBlocks;
        return wire::CutterVerdict::Continue;
    }

    void OnBlockFailure(const wire::BlockFailure& f) override
    {
        // sumFails is kept on the core, so the count runs across all clients.
        ++core.sumFails;
        if (Debug(core)) ClientRaw(core, slot, Format(wire::kTextZeroSizeOrSumfail, static_cast<int>(core.sumFails)));
        if (LogOn(core, 1)) {
            ClientLine(core, slot,
                       Format(wire::kTextSumcheckOrLengthFails, client.socketId, static_cast<int>(f.blockLength),
                              static_cast<int>(f.header.ulTime)),
                       kNoClient);
            // A second line notes that the failed block followed a partial one.
            if (f.previousWasPartial) ClientLine(core, slot, wire::kTextPreviousWasPartial, kNoClient);
        }
    }

    void OnPartialExpired(size_t discarded) override
    {
        // Only in debug mode, and within the client's log budget.
        if (Debug(core))
            ClientLine(core, slot,
                       Format("WSA_READ: %lu bytes discarded -- rest not received in 500 mSecs!",
                              static_cast<unsigned long>(discarded)),
                       slot);
    }

    void OnRead(const wire::ReadRecord& read) override
    {
        ++actions;
        // These capability bits are only ever added here, never cleared. OnIdentification keeps
        // bits 0x03 when it sets the others.
        if (read.type == wire::kTypeCompactReadEncoding) client.data.capability |= wire::kCapabilityEncoding;
        if (read.type == wire::kTypeCompactReadHeaders) client.data.capability |= wire::kCapabilityCompact;
        if (IsWeatherOffset(read.offset) && core.simVersion != SimVersion::FS98 && core.sim->WeatherWindow()) {
            // Rebuilds the record header from the parsed fields, with type, offset, size and tag
            // as little-endian words at 0, 4, 8 and 12, for Cordix's weather window.
            uint8_t record[wire::kRecordHeaderSize];
            wire::StoreU32(record, read.type);
            wire::StoreU32(record + 4, read.offset);
            wire::StoreU32(record + 8, read.size);
            wire::StoreU32(record + 12, read.tag);
            core.sim->WeatherReadNotice(record);
        }
        if (core.log && (core.config.logLevel & kLogRequests) != 0 && core.config.logReads)
            LogRequest(core, "Read", read.offset, read.size, nullptr);
        // An oversized read is refused whole: none of it is registered.
        if (read.size > kMaxRecordBytesPerClient) {
            if (LogOn(core, 1))
                ClientLine(core, slot,
                           Format("Read of %lu bytes at offset %08lX refused: more than a client may register",
                                  static_cast<unsigned long>(read.size), static_cast<unsigned long>(read.offset)),
                           slot);
            return;
        }
        // The read is registered in pieces of at most the chunk limit. For example, size 10000
        // with a limit of 4096 gives 4096, 4096 and 1808. Because this is a do-while, a zero-size
        // read still registers one zero-size chunk.
        const uint32_t chunk = core.config.ChunkLimit();
        uint32_t offset = read.offset;
        uint32_t left = read.size;
        do {
            const uint32_t n = std::min(left, chunk);
            if (!RegisterRead(core, offset, slot, n)) {
                if (LogOn(core, 1))
                    ClientLine(core, slot,
                               Format("Read at offset %08lX refused: the client's offset records are full",
                                      static_cast<unsigned long>(offset)),
                               slot);
                // Chunks registered before the refusal stay registered, and readsWaiting is left
                // unset.
                return;
            }
            offset += n;
            left -= n;
        } while (left > 0);
        // Lets the platform answer this client without waiting for the next simulator frame.
        core.clients[static_cast<size_t>(slot)].readsWaiting = true;
    }

    void OnWrite(uint32_t offset, const uint8_t* data, uint32_t size) override
    {
        ++actions;
        // Copy jobs are started by programs on this PC only; a client's job command is not ours to run.
        if (offset >= wire::kCopyJobFirst && offset <= wire::kCopyJobLast) return;
        const uint32_t word = wire::kOffsetEventCode;
        // The end is computed in 64 bits, so an offset near 0xFFFFFFFF plus its size cannot wrap.
        const uint64_t end = uint64_t{offset} + size;
        // The write touches the word when it starts before word+2 and ends after word. For
        // example, a refused 6-byte write at 0x331E applies 2 bytes at 0x331E and, from data+4, 2
        // bytes at 0x3322.
        if (offset < word + 2 && end > word && !ShutdownWordWrite(offset, data, size)) {
            // The rest of the write goes on; only the word's bytes are left out.
            if (offset < word) ApplyWrite(offset, data, word - offset);
            if (end > word + 2) ApplyWrite(word + 2, data + (word + 2 - offset), static_cast<uint32_t>(end - (word + 2)));
            return;
        }
        ApplyWrite(offset, data, size);
    }

    std::string Writer() const
    {
        // Used both in log lines and as the recorded shutdown writer.
        return client.name.empty() ? std::string("an unidentified client") : "client \"" + client.name + "\"";
    }

    // A client's write that covers the shutdown word 0x3320 (any part of it). Codes from 0x1000
    // up are requests every client acts on (Kovelon reads the word with all its data): a client
    // may send the shutdown and close-apps codes only with AcceptClientShutdown, and never
    // another code or half a word. false: the word's bytes are not written.
    bool ShutdownWordWrite(uint32_t offset, const uint8_t* data, uint32_t size)
    {
        const uint32_t word = wire::kOffsetEventCode;
        // A write covers the word only when it holds both of its bytes. A partial write gets value
        // 0, and so is always refused below.
        const bool whole = offset <= word && uint64_t{offset} + size >= word + 2;
        const uint16_t value = whole ? wire::LoadU16(data + (word - offset)) : 0;
        const bool code = whole && (value == wire::kEventShutDown || value == wire::kEventCloseApps);
        // Whole-word values below 0x1000 pass silently.
        if (whole && value < 0x1000) return true;
        if (code && core.config.acceptClientShutdown) {
            // Set only for an accepted shutdown or close-apps code; the service reads it later.
            core.shutdownWriter = Writer();
            if (LogOn(core, 1))
                ClientLine(core, slot, Format("Shutdown request %04X from %s", static_cast<unsigned>(value), Writer().c_str()),
                           slot);
            return true;
        }
        if (LogOn(core, 1)) {
            if (code)
                ClientLine(core, slot,
                           Format("Shutdown request %04X from %s refused (AcceptClientShutdown=No)",
                                  static_cast<unsigned>(value), Writer().c_str()),
                           slot);
            else
                ClientLine(core, slot, Format("Write to the shutdown word 0x3320 from %s refused", Writer().c_str()), slot);
        }
        return false;
    }

    void ApplyWrite(uint32_t offset, const uint8_t* data, uint32_t size)
    {
        // Marks the shared ranges stale first, so that a write consumed by weather or buttons also
        // counts as a change.
        NextFrame(core.shared);  // what the next client is sent must include the write
        if (IsWeatherOffset(offset) && core.simVersion != SimVersion::FS98 && core.sim->WeatherWindow()) {
            // The walker hands out the data of a write; its 12-byte header lies just before.
            if (core.sim->WeatherWrite(data - wire::kWriteHeaderSize)) return;
        }
        // Writes at the buttons offset never reach the simulator. Their size is passed as whole
        // 4-byte words, so 10 bytes give 2 words and the last 2 bytes are not passed. Clients
        // without a number, or an older Cordix, lose the write.
        if (offset == wire::kOffsetButtons && size > 3) {
            if (client.clientNumber > 0 && core.sim->CordixVersion() >= kCordixButtonsVersion)
                core.sim->ClientButtons(client.clientNumber, data, size / 4);
            return;
        }
        if (!WriteToSimulator(core, data, offset, size, slot)) return;
        // The writer's own copies are updated only after the simulator accepted the write, and
        // only above the echo floor.
        if (offset > kEchoFloor) ApplyWriteToCopies(client.data, offset, data, size);
        // The write is logged only after it succeeded.
        if (core.log && (core.config.logLevel & kLogRequests) != 0 && core.config.logWrites)
            LogRequest(core, "Write", offset, size, data);
    }

    void OnIdentification(const uint8_t* data, uint32_t length) override
    {
        const wire::Identification id = wire::ParseIdentification(data, length);
        // The name is cut to 63 bytes before Printable.
        const std::string name = Printable(id.name, std::min(id.nameLength, kMaxNameLength));
        // A later identification with the same name, compared case-insensitively, is ignored
        // silently. A different name is logged only the first time.
        if (client.identified) {
            // A client names itself once per connection; Kovelon may repeat its own name.
            if (!EqualsNoCase(name, client.name) && !client.laterIdentificationLogged && LogOn(core, 1)) {
                client.laterIdentificationLogged = true;
                ClientLine(core, slot,
                           Format("Identification as \"%s\" ignored: this connection is \"%s\"", name.c_str(),
                                  client.name.c_str()),
                           slot);
            }
            return;
        }
        client.identified = true;
        client.identifiedMs = core.sim->NowMs();
        if (id.hasCapability)
            client.data.capability = static_cast<uint8_t>((client.data.capability & 0x03) | (id.capability & 0xFC));
        if (LogOn(core, kLogErrorsPlus)) {
            const std::string v = id.hasVersion ? wire::FormatClientVersion(id.version) : std::string();
            // Characters 0, 2, 3 and 4 of the version text fill the message, so that text needs at
            // least five characters.
            const std::string suffix =
                id.hasVersion ? Format(wire::kTextRunningVersion, v[0], v[2], v[3], v[4]) : std::string();
            ClientLine(core, slot, Format(wire::kTextConnectedToComputer, name.c_str(), suffix.c_str()), slot);
            const uint8_t caps = client.data.capability & 0xFC;
            if (caps != 0)
                ClientLine(core, slot,
                           Format(wire::kTextClientCapabilities, caps, (caps & wire::kCapabilityGpsOut) ? 'Y' : 'N'), slot);
        }
        // The number is assigned whatever the log level.
        AssignClientNumber(core, name, slot, id.hasVersion, id.version);
    }

    void OnSpecialRequest(uint16_t number, bool complementHolds, const uint8_t* data, uint32_t size) override
    {
        (void)data;
        // A request whose complement does not hold is dropped without any log line.
        if (!complementHolds) return;
        if (LogOn(core, 1))
            ClientRaw(core, slot,
                      Format("%9lu Special Request: Number=%04lX, Size=%04lX\r\n", Elapsed(core),
                             static_cast<unsigned long>(number), static_cast<unsigned long>(size)));
        // A number without its Action entry starts nothing: it takes no place in the queue.
        const std::vector<uint16_t>& listed = core.config.actionNumbers;
        // binary_search needs actionNumbers sorted, as ActionNumbers returns them. When
        // actionsListed is false, every number is offered to the queue.
        if (core.config.actionsListed && !std::binary_search(listed.begin(), listed.end(), number)) return;
        const ActionOffer offer = OfferAction(core.actions, number, slot, core.sim->NowMs());
        // Only a newly queued action triggers RunAction; every other outcome is just logged with
        // its text.
        if (offer == ActionOffer::Queued) {
            // The platform starts the queue's programs one by one, from a single message.
            core.sim->RunAction(number);
        } else if (LogOn(core, 1)) {
            ClientLine(core, slot,
                       Format("Special Request: Number=%04lX %s", static_cast<unsigned long>(number),
                              ActionOfferText(offer)),
                       slot);
        }
    }
};

}  // namespace

// The context holds pointers into this core, so it is valid only while the core lives. processing
// is not set here.
AssemblyContext ServerCore::Assembly()
{
    AssemblyContext ctx;
    ctx.config = &config;
    ctx.sim = sim;
    ctx.log = log;
    ctx.counts = &recordCounts;
    ctx.shared = &shared;
    ctx.simVersion = static_cast<int>(simVersion);
    return ctx;
}

bool ServerCore::Translating() const
{
    // FS98 never translates, whatever the setting.
    return config.translateFS2000 && simVersion != SimVersion::FS98;
}

// Takes the lowest unused slot and resets it entirely. The new cutter copies ignoreSumcheck now,
// so a later change to the setting does not reach slots already in use.
int OccupySlot(ServerCore& core)
{
    for (int i = 0; i < kMaxClients; ++i) {
        ClientSlot& c = core.clients[static_cast<size_t>(i)];
        if (c.used) continue;
        c = ClientSlot();
        c.used = true;
        c.activity = true;
        c.cutter = std::make_unique<wire::BlockCutter>();
        c.cutter->ignoreSumcheck = core.config.ignoreSumcheck;
        return i;
    }
    return -1;
}

void ReleaseSlot(ServerCore& core, int slot)
{
    // Out-of-range slots are ignored. An unused slot is still reset.
    if (slot < 0 || slot >= kMaxClients) return;
    ClientSlot& c = core.clients[static_cast<size_t>(slot)];
    // Order matters: the held-back line count is logged, the client's queued actions are dropped,
    // and its records are released through the shared counts. Only then is the slot reset, which
    // also destroys the cutter and its held bytes.
    if (c.logThrottle.suppressed > 0 && core.log != nullptr)
        core.log->Line(Format(kTextLinesSuppressed, static_cast<unsigned long>(c.logThrottle.suppressed)), slot);
    DropClientActions(core.actions, slot);
    AssemblyContext ctx = core.Assembly();
    DropRecords(ctx, c.data);
    c = ClientSlot();
}

size_t ProcessRq(ServerCore& core, const uint8_t* data, size_t length, int slot)
{
    // Returns 0 for an invalid or unused slot, without touching the cutter.
    if (slot < 0 || slot >= kMaxClients || !core.clients[static_cast<size_t>(slot)].used) return 0;
    ClientSlot& c = core.clients[static_cast<size_t>(slot)];
    if (core.log && (core.config.logLevel & kLogRxData) != 0)
        core.log->Line(Format("**** Received socket %d block, len=%d", c.socketId, static_cast<int>(length)), kNoClient);
    c.activity = true;
    RqVisitor v(core, slot);
    const wire::FeedResult r = c.cutter->Feed(data, length, core.sim->NowMs(), v);
    // Wasted bytes are reported only when the feed cut at least one block and bytes were left
    // over.
    if (core.log && (core.config.logLevel & kLogRxData) != 0 && r.leftover > 0 && r.blocks > 0)
        core.log->Line(Format(wire::kTextBlockDataWasted, static_cast<int>(r.leftover)), kNoClient);
    // Called after every feed on FS2000 and later, whatever the blocks held.
    if (core.simVersion != SimVersion::FS98) core.sim->ExchangeWeatherWords();
    return v.consumed;
}

size_t ExpirePartial(ServerCore& core, int slot)
{
    if (slot < 0 || slot >= kMaxClients || !core.clients[static_cast<size_t>(slot)].used) return 0;
    RqVisitor v(core, slot);
    // Returns the byte count the cutter discarded, reporting it through OnPartialExpired.
    return core.clients[static_cast<size_t>(slot)].cutter->ExpirePartial(core.sim->NowMs(), v);
}

bool RegisterRead(ServerCore& core, uint32_t offset, int slot, uint32_t size)
{
    ClientRecords& cr = core.clients[static_cast<size_t>(slot)].data;
    AssemblyContext ctx = core.Assembly();
    const bool translate = core.Translating();
    // Weather offsets, and global offsets when not translating, are registered unmapped, with the
    // address equal to the offset.
    if (IsWeatherOffset(offset) || (offset < kGlobalAreaEnd && !translate))
        return AddOffsetRecord(ctx, cr, offset, offset, size) != AddResult::Refused;

    // Past the test above, the second condition always holds, so mapping depends only on Cordix
    // being present.
    const bool mapping = core.sim->CordixPresent() && (offset >= kGlobalAreaEnd || translate);
    // A zero-size read registers one zero-size record, at the mapped address when the map call
    // succeeds.
    if (size == 0) {
        uint32_t address = offset;
        uint32_t count = 0;
        if (mapping && !core.sim->MapOffset(offset, address, count)) address = offset;
        return AddOffsetRecord(ctx, cr, address, offset, 0) != AddResult::Refused;
    }
    // MapOffset takes the wanted count and returns the contiguous count, and the chunk is the
    // smaller of that and what is left. A failed map registers all that is left at the offset
    // itself. A zero chunk ends the loop with true, leaving the rest unregistered.
    while (size > 0) {
        uint32_t address = offset;
        uint32_t chunk = size;
        if (mapping) {
            uint32_t count = size;
            if (core.sim->MapOffset(offset, address, count)) chunk = std::min(count, size);
            else address = offset;
        }
        if (chunk == 0) break;
        if (address <= kUnusableAddress) {
            // The chunk shrinks one byte at a time until DataAt accepts it. For example, 100
            // wanted with 60 readable registers 60, and the next pass maps offset+60. With nothing
            // readable, the loop ends with true.
            if ((address & kResolvedAddressBit) != 0) {
                while (chunk > 0 && core.sim->DataAt(address, chunk) == nullptr) --chunk;
                if (chunk == 0) break;
            }
            if (AddOffsetRecord(ctx, cr, address, offset, chunk) == AddResult::Refused) return false;
        }
        offset += chunk;
        size -= chunk;
    }
    return true;
}

bool WriteToSimulator(ServerCore& core, const uint8_t* data, uint32_t offset, uint32_t size, int slot)
{
    (void)slot;
    // The monitored dump below happens only for writes that pass this check, and it comes before
    // the simulator write.
    if (!core.sim->HasDataArea() || data == nullptr) return false;
    if (core.log && core.config.monitorCount > 0)
        DumpMonitored(*core.log, core.config, kTextMonitoredWritten, kNoClient, offset, data, size);
    // Offsets of 0x2000 and up, with no Cordix of version 2.00 or later, are not written and give
    // false.
    if (offset < kGlobalAreaEnd && !core.Translating()) return core.sim->WriteGlobal(offset, data, size);
    if (core.sim->CordixPresent() && core.sim->CordixVersion() >= kCordixWriteVersion)
        return core.sim->WriteOffset(offset, data, size);
    return false;
}

namespace {

bool NumberInUse(const ServerCore& core, int number, int exceptSlot)
{
    for (int i = 0; i < kMaxClients; ++i) {
        const ClientSlot& c = core.clients[static_cast<size_t>(i)];
        // Only other used slots count, so a connection does not block a number it already holds.
        if (i != exceptSlot && c.used && c.clientNumber == number) return true;
    }
    return false;
}

}  // namespace

void AssignClientNumber(ServerCore& core, const std::string& name, int slot, bool hasVersion, uint16_t version)
{
    ClientSlot& c = core.clients[static_cast<size_t>(slot)];
    c.name = name;
    c.hasVersion = hasVersion;
    c.version = version;
    // The number is reset on every call, so a failed search leaves the client with 0.
    c.clientNumber = 0;
    if (!core.clientNamesLoaded) LoadClientNames(core);
    // Without a settings store, or with an empty name, the client gets no number.
    if (core.settings != nullptr && !name.empty()) {
        int firstEmpty = 0;
        for (int n = 1; n <= kMaxClientNumbers; ++n) {
            const std::string& held = core.clientNames[static_cast<size_t>(n)];
            // A name already held takes its number at once. Otherwise the first number that is
            // empty, or held by a name that is not yet kept and that no other connection uses,
            // becomes the candidate. When all 32 numbers are taken, the client stays at 0.
            if (!held.empty() && EqualsNoCase(held, name)) {
                c.clientNumber = n;
                break;
            }
            // A name not kept yet holds its number only while a connection uses it; it stays
            // here (for the closing summary) until the number is given to another.
            if (firstEmpty == 0 && (held.empty() || (!core.nameKept[static_cast<size_t>(n)] && !NumberInUse(core, n, slot))))
                firstEmpty = n;
        }
        if (c.clientNumber == 0 && firstEmpty != 0) {
            // Held here until the client has stayed a while (KeepClientNames).
            core.clientNames[static_cast<size_t>(firstEmpty)] = name;
            // With KeepClientNamesAfter 0 the name is kept and written at once. Otherwise
            // KeepClientNames writes it later.
            core.nameKept[static_cast<size_t>(firstEmpty)] = core.config.keepClientNamesAfter == 0;
            if (core.config.keepClientNamesAfter == 0)
                core.settings->Set("ClientNames", std::to_string(firstEmpty).c_str(), name);
            c.clientNumber = firstEmpty;
        }
    }
    // The statistics for the number start afresh with each connection that takes it.
    if (c.clientNumber > 0) {
        NumberStats& st = core.numbers[static_cast<size_t>(c.clientNumber)];
        st.connected = true;
        st.connectedMs = core.sim->NowMs();
        st.frames = 0;
        st.bytes = 0;
    }
    // A client without a version counts as 0, so it lowers the minimum to 0. For example, clients
    // at 0x0300 then 0x0250 leave 0x0250.
    const uint16_t v = hasVersion ? version : 0;
    if (!core.lowestVersionSet || v < core.lowestVersion) {
        core.lowestVersion = v;
        core.lowestVersionSet = true;
    }
    // The lowest version is reported on every identification, even when it is unchanged.
    core.sim->ReportLowestClientVersion(core.lowestVersion);
}

void LoadClientNames(ServerCore& core)
{
    // Marked loaded first, so a missing settings store is not asked again.
    core.clientNamesLoaded = true;
    if (core.settings == nullptr) return;
    std::string value;
    for (int n = 1; n <= kMaxClientNumbers; ++n) {
        value.clear();
        const bool present = core.settings->Get("ClientNames", std::to_string(n).c_str(), value);
        core.clientNames[static_cast<size_t>(n)] = present ? Printable(value.data(), value.size()) : std::string();
        // Only present, non-empty entries count as kept; an empty number can be reused.
        core.nameKept[static_cast<size_t>(n)] = present && !value.empty();
    }
}

void KeepClientNames(ServerCore& core, uint32_t nowMs)
{
    if (core.settings == nullptr) return;
    for (const ClientSlot& c : core.clients) {
        if (!c.used || c.clientNumber <= 0 || core.nameKept[static_cast<size_t>(c.clientNumber)]) continue;
        // The setting is in seconds: 60 becomes 60000 ms. The unsigned subtraction survives a wrap
        // of the clock.
        if (nowMs - c.identifiedMs < static_cast<uint32_t>(core.config.keepClientNamesAfter) * 1000u) continue;
        core.settings->Set("ClientNames", std::to_string(c.clientNumber).c_str(),
                           core.clientNames[static_cast<size_t>(c.clientNumber)]);
        // Each name is written once; nameKept stops it being rewritten.
        core.nameKept[static_cast<size_t>(c.clientNumber)] = true;
    }
}

namespace {

// Whether slot's budget takes one more line now; a count held back before is logged first.
bool WithinBudget(ServerCore& core, int slot)
{
    // Without a log, or for slot -1, no line is logged at all.
    if (core.log == nullptr || slot < 0 || slot >= kMaxClients) return false;
    uint32_t suppressed = 0;
    if (!core.clients[static_cast<size_t>(slot)].logThrottle.Allow(core.sim->NowMs(), suppressed, kClientLogLines,
                                                                   kClientLogWindowMs))
        return false;
    // The count of lines held back is logged before the line that reopened the budget.
    if (suppressed > 0) core.log->Line(Format(kTextLinesSuppressed, static_cast<unsigned long>(suppressed)), slot);
    return true;
}

}  // namespace

void ClientLine(ServerCore& core, int slot, const std::string& text, int suffixSlot)
{
    if (WithinBudget(core, slot)) core.log->Line(text, suffixSlot);
}

void ClientRaw(ServerCore& core, int slot, const std::string& text)
{
    if (WithinBudget(core, slot)) core.log->Raw(text);
}

void ReportSuppressedLines(ServerCore& core, uint32_t nowMs)
{
    if (core.log == nullptr) return;
    for (int i = 0; i < kMaxClients; ++i) {
        ClientSlot& c = core.clients[static_cast<size_t>(i)];
        LogThrottle& t = c.logThrottle;
        // Only used slots whose budget window has ended report. Their throttle is reset whole,
        // which starts a new window.
        if (!c.used || t.suppressed == 0 || nowMs - t.windowStart < kClientLogWindowMs) continue;
        core.log->Line(Format(kTextLinesSuppressed, static_cast<unsigned long>(t.suppressed)), i);
        t = LogThrottle();
    }
}

void CopyWeatherChange(ServerCore& core, uint16_t& simWord)
{
    // Every slot takes the bits, used or not, as the table's words are kept per slot.
    std::array<ClientRecords*, kMaxClients> all{};
    // Each slot's records, in table order.
    for (size_t i = 0; i < all.size(); ++i) all[i] = &core.clients[i].data;
    CopyWeatherChange(all, simWord);
}

// Does the same shared-range step that each client write does.
void BeginFrame(ServerCore& core) { NextFrame(core.shared); }

size_t AssembleClientBlock(ServerCore& core, int slot, uint8_t* out)
{
    // The context is stored in the core for fault reports, and its processing pointer is cleared
    // once assembly ends. The caller passes a slot in 0..255.
    core.assembly = core.Assembly();
    // Cleared before assembling, since this block answers the reads registered so far.
    core.clients[static_cast<size_t>(slot)].readsWaiting = false;
    const size_t len = AssembleBlock(core.assembly, core.clients[static_cast<size_t>(slot)].data, slot, out);
    core.blockFull = core.assembly.blockFull;
    core.assembly.processing = nullptr;
    return len;
}

}  // namespace kovenet::server
