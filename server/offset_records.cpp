// Offset records and block assembly (keeps per client what it read and what it already holds).
//
// Invariant: a record's confirmed copy is what the client is known to hold for its range; the
// sent copy is the confirmed copy with the bytes of the last assembled block laid over it, so
// confirming a block is one copy of the whole range.
#include "server/offset_records.h"

#include <algorithm>
#include <cstring>

#include "server/log_format.h"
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

OffsetRecord NewRecord(uint32_t address, uint32_t offset, uint32_t size)
{
    OffsetRecord r;
    r.address = address;
    r.offset = offset;
    r.size = size;
    r.due = kDueFull;
    if (size > 0) r.copies = std::make_unique<uint8_t[]>(2 * static_cast<size_t>(size));
    return r;
}

// Whole-word compare: most ranges are a few words long, where a library call costs more
// than the comparison itself.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n)
{
    while (n >= 8) {
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
        a += 8;
        b += 8;
        n -= 8;
    }
    while (n > 0) {
        if (*a++ != *b++) return false;
        --n;
    }
    return true;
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
    // No record is longer than kMaxRecordSize, so none that starts further back can reach a.
    const uint32_t reach = a > kMaxRecordSize ? a - kMaxRecordSize : 0;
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
                OffsetRecord m = NewRecord(lo, lo + relation, static_cast<uint32_t>(merged));
                const size_t at = r.address - lo;
                if (r.size > 0) {
                    std::memcpy(m.Confirmed() + at, r.Confirmed(), r.size);
                    std::memcpy(m.Sent() + at, r.Sent(), r.size);
                }
                m.pending = r.pending;
                client.bytes += merged - r.size;
                r = std::move(m);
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
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(insertAt), NewRecord(a, b, c));
    client.bytes += c;
    if (insertAt == 0) client.start = 0;
    if (ctx.counts) ++ctx.counts->allocated;
    return AddResult::Added;
}

namespace {

// One data record of the covered span [from, to) of r, with current bytes cur.
bool EmitSpan(AssemblyContext& ctx, ClientRecords& client, int slot, wire::BlockWriter& w, OffsetRecord& r,
              const uint8_t* cur, uint32_t from, uint32_t to)
{
    const uint32_t offset = r.offset + from;
    const uint32_t n = to - from;
    if (ctx.log && ctx.config->monitorCount > 0)
        DumpMonitored(*ctx.log, *ctx.config, kTextMonitoredSent, slot, offset, cur + from, n);
    std::memcpy(r.Sent() + from, cur + from, n);
    return w.AppendDataRecordForClient(offset, cur + from, n, client.capability) == wire::AppendStatus::Ok;
}

// Delta mode: spans of changed bytes, split where more than 16 unchanged bytes separate them.
bool EmitDelta(AssemblyContext& ctx, ClientRecords& client, int slot, wire::BlockWriter& w, OffsetRecord& r,
               const uint8_t* cur)
{
    const uint8_t* conf = r.Confirmed();
    const uint32_t size = r.size;
    uint32_t pos = 0;
    for (;;) {
        while (pos < size && cur[pos] == conf[pos]) ++pos;
        if (pos == size) return true;
        const uint32_t from = pos;
        uint32_t last = pos;
        uint32_t p = pos + 1;
        while (p < size) {
            if (cur[p] != conf[p]) {
                last = p++;
                continue;
            }
            uint32_t q = p;
            while (q < size && cur[q] == conf[q]) ++q;
            if (q - p > kMaxDeltaEqualRun || q == size) break;
            p = q;
        }
        if (!EmitSpan(ctx, client, slot, w, r, cur, from, last + 1)) return false;
        pos = last + 1;
    }
}

// A weather area: Cordix fills the record in place, bounded by what the block can still take.
bool EmitWeather(AssemblyContext& ctx, ClientRecords& client, wire::BlockWriter& w, OffsetRecord& r)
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
    const bool compact = (client.capability & wire::kCapabilityCompact) != 0;
    return (compact ? w.AppendCompactDataRecord(offset, data, size) : w.AppendDataRecord(offset, data, size)) ==
           wire::AppendStatus::Ok;
}

}  // namespace

void CopyWeatherChange(std::array<ClientRecords*, 256>& clients, uint16_t& simWord)
{
    const uint16_t former = simWord;
    simWord = static_cast<uint16_t>(simWord & ~0x3F00u);
    if ((former & 0x3F00) == 0) return;
    for (ClientRecords* c : clients)
        if (c) c->weatherChange = static_cast<uint16_t>(c->weatherChange | former);
}

size_t AssembleBlock(AssemblyContext& ctx, ClientRecords& client, int slot, uint8_t* out)
{
    ctx.blockFull = false;
    std::vector<OffsetRecord>& v = client.records;
    if (!ctx.sim->HasDataArea() || v.empty() || client.stopped) return 0;
    if (client.start >= v.size()) {
        if (ctx.log) ctx.log->Line(Format("Socket[%d] bad Block = %d", slot, static_cast<int>(client.start)), kNoClient);
        client.start = 0;
    }

    const uint32_t guide = ctx.config->maximumBlock;
    const uint32_t now = ctx.sim->NowMs();
    wire::BlockWriter w(out, wire::kServerBufferSize);
    const size_t n = v.size();
    size_t nextStart = 0;

    size_t idx = client.start;
    for (size_t k = 0; k < n; ++k, idx = idx + 1 == n ? 0 : idx + 1) {
        OffsetRecord& r = v[idx];
        const uint64_t need = static_cast<uint64_t>(w.PayloadLength()) + r.size + wire::kRecordOverhead;
        if ((need > guide && r.size < guide - wire::kRecordOverhead) || need > wire::kServerMaxPayload) {
            ctx.blockFull = true;
            nextStart = idx;
            break;
        }

        bool forced = false;
        if (IsWeatherOffset(r.offset)) {
            const uint32_t area = (r.offset >> 20) & 0xF;
            const uint32_t wc = client.weatherChange;
            if ((wc & 0x3F00) != 0 && ctx.sim->WeatherWindow() && (((wc | 0x4000u) >> (7 + area)) & 1) != 0)
                r.due = kDueFull;
            forced = (area == 7 && wc != 0) || (area >= 1 && (wc & (0x100u << (area - 1))) != 0);
        }

        const uint8_t* cur = r.size > 0 ? ctx.sim->DataAt(r.address, r.size) : nullptr;
        const bool dueNow = r.due == kDueFull || (r.due != 0 && now - r.due >= kDueResendMs);
        if (!forced && !dueNow && (cur == nullptr || SameBytes(cur, r.Confirmed(), r.size))) continue;

        bool ok = true;
        if (IsWeatherOffset(r.offset) && ctx.simVersion != 0 && ctx.sim->WeatherWindow()) {
            ok = EmitWeather(ctx, client, w, r);
        } else if (cur == nullptr) {
            static const uint8_t kNone = 0;
            ok = w.AppendDataRecordForClient(r.offset, &kNone, 0, client.capability) == wire::AppendStatus::Ok;
        } else {
            std::memcpy(r.Sent(), r.Confirmed(), r.size);
            if (!forced && r.due == 0 && r.size > 4) ok = EmitDelta(ctx, client, slot, w, r, cur);
            else ok = EmitSpan(ctx, client, slot, w, r, cur, 0, r.size);
            r.pending = true;
        }
        if (!ok) {  // cannot happen within the fit test; stop rather than send a broken block
            ctx.blockFull = true;
            nextStart = idx;
            break;
        }
        r.due = 0;
    }
    client.start = nextStart;

    if (w.PayloadLength() == 0) return 0;
    const size_t len = w.Finish(client.blockCounter, 0);
    ++client.blockCounter;
    return len;
}

void ConfirmBlock(ClientRecords& client, bool complete)
{
    if (!complete) --client.blockCounter;
    for (OffsetRecord& r : client.records) {
        if (!r.pending) continue;
        if (complete && r.size > 0) std::memcpy(r.Confirmed(), r.Sent(), r.size);
        r.pending = false;
    }
}

void DropRecords(AssemblyContext& ctx, ClientRecords& client)
{
    if (ctx.counts) ctx.counts->freed += static_cast<uint32_t>(client.records.size());
    client.records.clear();
    client.records.shrink_to_fit();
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
        std::memcpy(r.Confirmed() + at, data + (lo - offset), n);
        std::memcpy(r.Sent() + at, data + (lo - offset), n);
    }
}

}  // namespace kovenet::server
