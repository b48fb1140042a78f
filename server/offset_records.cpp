// Offset records and block assembly (keeps per client what it read and what it already holds).
//
// Invariant: a record's confirmed copy is what the client is known to hold for its range; the
// sent copy is the confirmed copy with the bytes of the last assembled block laid over it, so
// confirming a block is one copy of the whole range. Every record whose pending flag an
// assembly set is in the client's pending list unless the list is marked stale.
#include "server/offset_records.h"

#include <algorithm>
#include <cstring>

#include "server/log_format.h"
#include "server/payload_writer.h"
#include "wire/block.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::server {

bool IsWeatherOffset(uint32_t offset)
{
    const uint32_t bits = (offset >> 16) & 0xFF;
    return offset < 0x1000000 && bits != 0 && bits <= 0x80;
}

namespace {

// Arena space for both copies of a size-byte record, zero-filled. May pack the arenas, which
// moves the copies of the records already held (their copy fields follow).
uint32_t AllocCopies(ClientRecords& client, uint32_t size)
{
    const size_t waste = client.confirmed.size() - client.arenaLive;
    if (waste > client.arenaLive && waste > 4096) {
        std::vector<uint8_t> confirmed, sent;
        confirmed.reserve(client.arenaLive + size);
        sent.reserve(client.arenaLive + size);
        for (OffsetRecord& r : client.records) {
            const size_t at = confirmed.size();
            confirmed.insert(confirmed.end(), client.confirmed.begin() + r.copy, client.confirmed.begin() + r.copy + r.size);
            sent.insert(sent.end(), client.sent.begin() + r.copy, client.sent.begin() + r.copy + r.size);
            r.copy = static_cast<uint32_t>(at);
        }
        client.confirmed.swap(confirmed);
        client.sent.swap(sent);
    }
    const size_t at = client.confirmed.size();
    client.confirmed.resize(at + size);
    client.sent.resize(at + size);
    client.arenaLive += size;
    return static_cast<uint32_t>(at);
}

OffsetRecord NewRecord(ClientRecords& client, uint32_t address, uint32_t offset, uint32_t size)
{
    OffsetRecord r;
    r.address = address;
    r.offset = offset;
    r.size = size;
    r.due = kDueFull;
    r.weather = IsWeatherOffset(offset);
    r.special = r.weather || size == 0;
    r.copy = AllocCopies(client, size);
    client.longest = std::max(client.longest, size);
    return r;
}

uint32_t DueNow(uint32_t now)
{
    // 0 and 1 have meanings of their own; a tick count that happens to be one of them is
    // moved just past them, which only makes the full resend come 1-2 ms later.
    return now <= kDueFull ? kDueFull + 1 : now;
}

}  // namespace

AddResult AddOffsetRecord(AssemblyContext& ctx, ClientRecords& client, uint32_t a, uint32_t b, uint32_t c)
{
    if (IsWeatherOffset(a)) {
        const int area = static_cast<int>(a >> 20);
        a = (a & 0xFFF40000u) | 0x40000u;
        c = 0;
        if (ctx.simVersion != 0 && area >= 1 && area <= 6 && ctx.sim->WeatherWindow()) ctx.sim->WantWeatherArea(area);
    }
    if (c > kMaxRecordSize) return AddResult::Refused;

    std::vector<OffsetRecord>& v = client.records;
    const uint32_t relation = b - a;
    const uint64_t end = static_cast<uint64_t>(a) + c;
    // No record is longer than the longest the client ever had, so none that starts further
    // back can reach a.
    const uint32_t reach = a > client.longest ? a - client.longest : 0;
    size_t i = static_cast<size_t>(
        std::lower_bound(v.begin(), v.end(), reach, [](const OffsetRecord& r, uint32_t x) { return r.address < x; }) -
        v.begin());
    size_t insertAt = v.size();

    for (; i < v.size(); ++i) {
        OffsetRecord& r = v[i];
        const uint64_t rEnd = static_cast<uint64_t>(r.address) + r.size;
        const bool same = r.offset - r.address == relation;
        if (same && a >= r.address && end <= rEnd) {
            if (r.due == 0) r.due = DueNow(ctx.sim->NowMs());
            return AddResult::Covered;
        }
        if (end < r.address) {
            insertAt = i;
            break;
        }
        const bool touches = (a <= r.address && end >= r.address) || (a > r.address && a <= rEnd);
        if (same && touches) {
            const uint32_t lo = std::min(a, r.address);
            const uint64_t hi = std::max(end, rEnd);
            const uint64_t merged = hi - lo;
            const bool fits = merged <= ctx.config->ChunkLimit() && merged <= kMaxRecordSize;
            const bool contiguous = lo < wire::kCompactOffsetLimit || ctx.sim->Contiguous(lo, static_cast<uint32_t>(merged));
            if (fits && contiguous && client.bytes + merged - r.size <= kMaxRecordBytesPerClient) {
                // Allocating first: it may pack the arena, which moves r's copies.
                OffsetRecord m = NewRecord(client, lo, lo + relation, static_cast<uint32_t>(merged));
                const size_t at = r.address - lo;
                if (r.size > 0) {
                    std::memcpy(client.Confirmed(m) + at, client.Confirmed(r), r.size);
                    std::memcpy(client.Sent(m) + at, client.Sent(r), r.size);
                }
                m.pending = r.pending;
                if (ctx.shared != nullptr && r.shared != kNoShared) ReleaseShared(*ctx.shared, r.shared);
                client.bytes += merged - r.size;
                client.arenaLive -= r.size;
                r = m;
                if (ctx.counts) {
                    ++ctx.counts->allocated;
                    ++ctx.counts->freed;
                }
                return AddResult::Merged;
            }
            break;
        }
    }

    if (v.size() >= kMaxRecordsPerClient || client.bytes + c > kMaxRecordBytesPerClient) return AddResult::Refused;
    if (insertAt == v.size()) {
        insertAt = static_cast<size_t>(
            std::upper_bound(v.begin(), v.end(), a, [](uint32_t x, const OffsetRecord& r) { return x < r.address; }) -
            v.begin());
    }
    const OffsetRecord fresh = NewRecord(client, a, b, c);
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(insertAt), fresh);
    if (!client.pendingList.empty()) client.pendingListStale = true;
    client.bytes += c;
    if (insertAt == 0) client.start = 0;
    if (ctx.counts) ++ctx.counts->allocated;
    return AddResult::Added;
}

namespace {

// One data record of the covered span [from, to) of r, with current bytes cur.
bool EmitSpan(AssemblyContext& ctx, ClientRecords& client, int slot, PayloadWriter& w, OffsetRecord& r,
              const uint8_t* cur, uint32_t from, uint32_t to)
{
    const uint32_t offset = r.offset + from;
    const uint32_t n = to - from;
    if (ctx.log && ctx.config->monitorCount > 0)
        DumpMonitored(*ctx.log, *ctx.config, kTextMonitoredSent, slot, offset, cur + from, n);
    CopyBytes(client.Sent(r) + from, cur + from, n);
    return w.AppendForClient(offset, cur + from, n, client.capability);
}

// Where the first difference of a and b lies at or after pos, or size when none.
uint32_t FirstDifference(const uint8_t* a, const uint8_t* b, uint32_t pos, uint32_t size)
{
    while (size - pos >= 8) {
        uint64_t x, y;
        std::memcpy(&x, a + pos, 8);
        std::memcpy(&y, b + pos, 8);
        if (x != y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return pos + static_cast<uint32_t>(__builtin_ctzll(x ^ y) >> 3);
#else
            break;
#endif
        }
        pos += 8;
    }
    while (pos < size && a[pos] == b[pos]) ++pos;
    return pos;
}

// Bit i set where byte i of a and b differ, for ranges of at most 64 bytes.
uint64_t DiffMask(const uint8_t* a, const uint8_t* b, uint32_t size)
{
    uint64_t mask = 0;
    uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    for (; i + 8 <= size; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        const uint64_t t = x ^ y;
        // The top bit of every non-zero byte, then those eight bits gathered into one byte.
        const uint64_t high = (((t & kLow7) + kLow7) | t) & ~kLow7;
        mask |= (((high >> 7) * 0x0102040810204080ull) >> 56) << i;
    }
#endif
    for (; i < size; ++i) mask |= static_cast<uint64_t>(a[i] != b[i]) << i;
    return mask;
}

// Delta mode: spans of changed bytes, split where more than 16 unchanged bytes separate them.
bool EmitDelta(AssemblyContext& ctx, ClientRecords& client, int slot, PayloadWriter& w, OffsetRecord& r,
               const uint8_t* cur)
{
    const uint8_t* conf = client.Confirmed(r);
    const uint32_t size = r.size;
    if (size <= 64) {
        // Small ranges, the common case, from a mask of the changed bytes: the branches then
        // follow the spans, not every byte.
        const uint64_t mask = DiffMask(cur, conf, size);
        if (mask == 0) return true;
        uint32_t from = static_cast<uint32_t>(__builtin_ctzll(mask));
        uint32_t last = from;
        for (;;) {
            const uint64_t after = last >= 63 ? 0 : mask >> (last + 1);
            if (after == 0) return EmitSpan(ctx, client, slot, w, r, cur, from, last + 1);
            const uint32_t gap = static_cast<uint32_t>(__builtin_ctzll(after));
            if (gap > kMaxDeltaEqualRun) {
                if (!EmitSpan(ctx, client, slot, w, r, cur, from, last + 1)) return false;
                from = last + 1 + gap;
                last = from;
            } else {
                last += 1 + gap;
            }
        }
    }
    uint32_t pos = FirstDifference(cur, conf, 0, size);
    while (pos < size) {
        const uint32_t from = pos;
        uint32_t last = pos;
        uint32_t p = pos + 1;
        uint32_t next = size;  // where the next span starts
        while (p < size) {
            if (cur[p] != conf[p]) {
                last = p++;
                continue;
            }
            const uint32_t q = FirstDifference(cur, conf, p, size);
            if (q - p > kMaxDeltaEqualRun || q == size) {
                next = q;
                break;
            }
            p = q;
        }
        if (!EmitSpan(ctx, client, slot, w, r, cur, from, last + 1)) return false;
        pos = next;
    }
    return true;
}

// A weather area: Cordix fills the record in place, bounded by what the block can still take.
bool EmitWeather(AssemblyContext& ctx, ClientRecords& client, PayloadWriter& w, OffsetRecord& r)
{
    const uint32_t area = (r.offset >> 20) & 0xF;
    const size_t used = w.PayloadLength() + wire::kRecordHeaderSize;
    const size_t room = used < wire::kServerMaxPayload ? wire::kServerMaxPayload - used : 0;
    std::vector<uint8_t> record(wire::kRecordHeaderSize + room);
    const uint32_t offset = r.offset & 0xFFFF0000u;
    wire::StoreU32(record.data(), wire::kTypeData);
    wire::StoreU32(record.data() + 4, offset);
    wire::StoreU32(record.data() + 8, static_cast<uint32_t>(room));  // the most Cordix may write
    const uint32_t size = std::min<uint32_t>(ctx.sim->FillWeatherRecord(record.data(), room), static_cast<uint32_t>(room));
    if (area >= 1 && area <= 6) client.weatherChange = static_cast<uint16_t>(client.weatherChange & ~(0x100u << (area - 1)));
    const uint8_t* data = record.data() + wire::kRecordHeaderSize;
    return w.AppendPlain(offset, data, size, (client.capability & wire::kCapabilityCompact) != 0);
}

// The simulator's current bytes of each record, read through one window of memory at a time
// so that a block of many small records costs one platform call per window, not per record.
struct DataReader {
    SimulatorPort& sim;
    DataWindow window;
    int refusals = 0;  // a platform that keeps giving no windows is not asked again

    const uint8_t* At(uint32_t address, uint32_t size)
    {
        if (const uint8_t* p = window.At(address, size)) return p;
        if (refusals < 8) {
            DataWindow w;
            if (sim.DataRegion(address, w) && w.base != nullptr && w.first <= w.end) {
                window = w;
                if (const uint8_t* p = window.At(address, size)) return p;
            } else {
                ++refusals;
            }
        }
        return sim.DataAt(address, size);
    }
};

}  // namespace

void CopyWeatherChange(std::array<ClientRecords*, 256>& clients, uint16_t& simWord)
{
    const uint16_t former = simWord;
    simWord = static_cast<uint16_t>(simWord & ~0x3F00u);
    if ((former & 0x3F00) == 0) return;
    for (ClientRecords* c : clients)
        if (c) c->weatherChange = static_cast<uint16_t>(c->weatherChange | former);
}

namespace {

// The fit test: whether a record of size bytes still goes into a block of payload bytes.
bool Fits(uint32_t guide, size_t payload, uint32_t size)
{
    const uint64_t need = static_cast<uint64_t>(payload) + size + wire::kRecordOverhead;
    return !((need > guide && size < guide - wire::kRecordOverhead) || need > wire::kServerMaxPayload);
}

}  // namespace

namespace {

// The most bytes the data records of one range can take, however its changes are spread: a
// record assembled with this much room left never had to give up its encoding for want of it.
size_t RecordBound(uint32_t size)
{
    return 2 * static_cast<size_t>(size) + wire::kRecordHeaderSize + 64;
}

// Whether a delta of r may come from, or go into, its range's cache: only where nothing but
// the range's bytes, the client's confirmed generation and capability decide the records.
bool Cacheable(const AssemblyContext& ctx, const OffsetRecord& r, bool forced)
{
    return !forced && r.due == 0 && r.syncGen != 0 && !r.weather && ctx.config->monitorCount == 0;
}

}  // namespace

size_t AssembleBlock(AssemblyContext& ctx, ClientRecords& client, int slot, uint8_t* out)
{
    ctx.blockFull = false;
    std::vector<OffsetRecord>& v = client.records;
    if (!ctx.sim->HasDataArea() || v.empty() || client.stopped) return 0;
    if (client.start >= v.size()) {
        if (ctx.log) ctx.log->Line(Format("Socket[%d] bad Block = %d", slot, static_cast<int>(client.start)), kNoClient);
        client.start = 0;
    }
    SharedRanges* const shared = ctx.shared;
    if (shared != nullptr) {
        // A client assembling twice in one frame means the platform has not said the frame
        // ended: the simulator may have moved on since, so this is a new one.
        if (client.assembledFrame == shared->frame) NextFrame(*shared);
        client.assembledFrame = shared->frame;
    }

    const uint32_t guide = ctx.config->maximumBlock;
    const uint32_t now = ctx.sim->NowMs();
    PayloadWriter w(out, wire::kServerBufferSize);
    DataReader reader{*ctx.sim, {}, 0};
    const size_t n = v.size();
    size_t nextStart = 0;

    size_t idx = client.start;
    size_t k = 0;  // records visited
    while (k < n) {
        // Most records of a long list are unchanged: pass over them with nothing but the fit
        // test and a look at their range, whose bytes the first client this frame compared
        // for all. Anything else (due, weather, no data at hand, a change, a range not yet
        // compared where no window holds it) gets the whole treatment below.
        const size_t payload = w.PayloadLength();
        const size_t runEnd = std::min(n, idx + (n - k));
        // Sizes up to fastRoom pass the fit test for this payload; larger ones are judged below.
        const size_t limit = std::min(wire::kServerMaxPayload, size_t{guide});
        size_t fastRoom = limit > wire::kRecordOverhead + payload ? limit - wire::kRecordOverhead - payload : 0;
        const OffsetRecord* const first = v.data();
        const OffsetRecord* p = first + idx;
        if (shared != nullptr) {
            const DataWindow window = reader.window;
            const uint32_t span = window.end - window.first;
            SharedRange* const ranges = shared->ranges.data();
            const uint8_t* const snapshots = shared->snapshots.data();
            const uint32_t frame = shared->frame;
            const OffsetRecord* const stop = first + runEnd;
            const bool caching = ctx.config->monitorCount == 0;
            const uint8_t capability = client.capability;
            for (; p != stop; ++p) {
                const uint32_t size = p->size;
                if ((p->due | p->special) != 0 || p->shared == kNoShared || size > fastRoom) break;
                SharedRange& s = ranges[p->shared];
                if (s.checkedFrame != frame) {
                    ctx.processing = p;
                    const uint32_t at = p->address - window.first;
                    if (at >= span || size > span - at) break;
                    if (!SameBytes(window.base + at, snapshots + s.copy, size)) break;
                    s.checkedFrame = frame;
                }
                if (p->syncGen == s.gen) continue;
                // Changed, and another client in the same state already took these records
                // this frame: the same records go to this one. Anything else goes the long way.
                if (!caching || p->pending || p->syncGen == 0 || size <= 4 || s.cacheFrame != frame ||
                    s.cacheFromGen != p->syncGen || s.cacheCapability != capability || w.Room() < RecordBound(size))
                    break;
                w.AppendRecords(shared->emitted.data() + s.cacheAt, s.cacheLength);
                fastRoom = fastRoom > s.cacheLength ? fastRoom - s.cacheLength : 0;
                OffsetRecord& r = v[static_cast<size_t>(p - first)];
                CopyBytes(client.Sent(r), snapshots + s.copy, size);
                r.pending = true;
                client.pendingList.push_back({static_cast<uint32_t>(p - first), s.gen});
            }
        }
        k += static_cast<size_t>(p - first) - idx;
        idx = static_cast<size_t>(p - first);
        if (idx == n) idx = 0;
        if (k == n) break;

        OffsetRecord& r = v[idx];
        ctx.processing = &r;
        if (!Fits(guide, w.PayloadLength(), r.size)) {
            ctx.blockFull = true;
            nextStart = idx;
            break;
        }

        bool forced = false;
        if (r.weather) {
            const uint32_t area = (r.offset >> 20) & 0xF;
            const uint32_t wc = client.weatherChange;
            if ((wc & 0x3F00) != 0 && ctx.sim->WeatherWindow() && (((wc | 0x4000u) >> (7 + area)) & 1) != 0)
                r.due = kDueFull;
            forced = (area == 7 && wc != 0) || (area >= 1 && (wc & (0x100u << (area - 1))) != 0);
        }

        const uint8_t* cur = r.size > 0 ? reader.At(r.address, r.size) : nullptr;
        SharedRange* s = nullptr;
        if (shared != nullptr && cur != nullptr && !r.special) {
            if (r.shared == kNoShared) r.shared = AcquireShared(*shared, r.address, r.offset, r.size);
            s = &shared->ranges[r.shared];
            if (s->checkedFrame != shared->frame) RefreshShared(*shared, *s, cur);
            // The frame's bytes: every client this frame gets the same ones.
            cur = shared->Snapshot(*s);
        }
        const bool dueNow = r.due == kDueFull || (r.due != 0 && now - r.due >= kDueResendMs);
        bool skip = false;
        if (!forced && !dueNow) {
            if (cur == nullptr || (s != nullptr && r.syncGen == s->gen)) {
                skip = true;
            } else if (SameBytes(cur, client.Confirmed(r), r.size)) {
                skip = true;
                if (s != nullptr) r.syncGen = s->gen;
            }
        }
        if (!skip) {
            bool ok = true;
            if (r.weather && ctx.simVersion != 0 && ctx.sim->WeatherWindow()) {
                ok = EmitWeather(ctx, client, w, r);
            } else if (cur == nullptr) {
                static const uint8_t kNone = 0;
                ok = w.AppendForClient(r.offset, &kNone, 0, client.capability);
            } else {
                const bool cacheable = s != nullptr && Cacheable(ctx, r, forced) && r.size > 4;
                const bool roomy = w.Room() >= RecordBound(r.size);
                if (cacheable && roomy && s->cacheFrame == shared->frame && s->cacheFromGen == r.syncGen &&
                    s->cacheCapability == client.capability) {
                    // Another client in the same state took these records this frame.
                    ok = w.AppendRecords(shared->emitted.data() + s->cacheAt, s->cacheLength);
                    if (ok) CopyBytes(client.Sent(r), cur, r.size);
                } else {
                    const size_t before = w.Length();
                    CopyBytes(client.Sent(r), client.Confirmed(r), r.size);
                    if (!forced && r.due == 0 && r.size > 4) ok = EmitDelta(ctx, client, slot, w, r, cur);
                    else ok = EmitSpan(ctx, client, slot, w, r, cur, 0, r.size);
                    if (ok && cacheable && roomy && s->cacheFrame != shared->frame) {
                        s->cacheFrame = shared->frame;
                        s->cacheFromGen = r.syncGen;
                        s->cacheCapability = client.capability;
                        s->cacheAt = static_cast<uint32_t>(shared->emitted.size());
                        s->cacheLength = static_cast<uint32_t>(w.Length() - before);
                        shared->emitted.insert(shared->emitted.end(), w.Data() + before, w.Data() + w.Length());
                    }
                }
                if (!r.pending) {
                    r.pending = true;
                    client.pendingList.push_back({static_cast<uint32_t>(idx), ok && s != nullptr ? s->gen : 0});
                } else {
                    client.pendingListStale = true;  // its entry's generation no longer holds
                }
            }
            if (!ok) {  // cannot happen within the fit test; stop rather than send a broken block
                ctx.blockFull = true;
                nextStart = idx;
                break;
            }
            r.due = 0;
        }
        ++k;
        idx = idx + 1 == n ? 0 : idx + 1;
    }
    client.start = nextStart;

    if (w.PayloadLength() == 0) return 0;
    const size_t len = w.Finish(client.blockCounter);
    ++client.blockCounter;
    return len;
}

namespace {

void ConfirmRecord(ClientRecords& client, OffsetRecord& r, bool complete, uint32_t sentGen)
{
    if (!r.pending) return;
    if (complete) {
        if (r.size > 0) CopyBytes(client.Confirmed(r), client.Sent(r), r.size);
        r.syncGen = sentGen;
    }
    r.pending = false;
}

}  // namespace

void ConfirmBlock(ClientRecords& client, bool complete)
{
    if (!complete) --client.blockCounter;
    if (client.pendingListStale) {
        for (OffsetRecord& r : client.records) ConfirmRecord(client, r, complete, 0);
    } else {
        for (const ClientRecords::Pending& p : client.pendingList)
            if (p.index < client.records.size()) ConfirmRecord(client, client.records[p.index], complete, p.gen);
    }
    client.pendingList.clear();
    client.pendingListStale = false;
}

void AbandonAssembly(ClientRecords& client)
{
    const uint32_t counter = client.blockCounter;
    ConfirmBlock(client, false);
    client.blockCounter = counter;
}

void DisableRecord(AssemblyContext& ctx, ClientRecords& client, const OffsetRecord* record)
{
    std::vector<OffsetRecord>& v = client.records;
    if (v.empty() || record < v.data() || record >= v.data() + v.size()) return;
    OffsetRecord& r = v[static_cast<size_t>(record - v.data())];
    if (ctx.shared != nullptr && r.shared != kNoShared) ReleaseShared(*ctx.shared, r.shared);
    r.shared = kNoShared;
    r.syncGen = 0;
    client.bytes -= r.size;
    client.arenaLive -= r.size;
    r.size = 0;
    r.special = true;
}

void DropRecords(AssemblyContext& ctx, ClientRecords& client)
{
    if (ctx.counts) ctx.counts->freed += static_cast<uint32_t>(client.records.size());
    if (ctx.shared != nullptr)
        for (const OffsetRecord& r : client.records)
            if (r.shared != kNoShared) ReleaseShared(*ctx.shared, r.shared);
    client.records.clear();
    client.records.shrink_to_fit();
    client.confirmed.clear();
    client.confirmed.shrink_to_fit();
    client.sent.clear();
    client.sent.shrink_to_fit();
    client.arenaLive = 0;
    client.longest = 0;
    client.pendingList.clear();
    client.pendingListStale = false;
    client.start = 0;
    client.bytes = 0;
}

void ApplyWriteToCopies(ClientRecords& client, uint32_t offset, const uint8_t* data, uint32_t size)
{
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    for (OffsetRecord& r : client.records) {
        const uint64_t lo = std::max<uint64_t>(offset, r.offset);
        const uint64_t hi = std::min<uint64_t>(end, static_cast<uint64_t>(r.offset) + r.size);
        if (lo >= hi) continue;
        const size_t at = static_cast<size_t>(lo - r.offset);
        const size_t n = static_cast<size_t>(hi - lo);
        std::memcpy(client.Confirmed(r) + at, data + (lo - offset), n);
        std::memcpy(client.Sent(r) + at, data + (lo - offset), n);
        r.syncGen = 0;
    }
}

}  // namespace kovenet::server
