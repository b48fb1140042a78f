// Server statistics and reports (throughput lines, closing summary, client dump, title status).
#include "server/statistics.h"

#include "server/log_format.h"
#include "wire/records.h"

namespace kovenet::server {

namespace {

constexpr uint32_t kGoodFrameRate = 5;

std::string BusySuffix(uint32_t busy, uint32_t noBuffer)
{
    if (busy == 0 && noBuffer == 0) return std::string();
    return Format(" (Busy %d, No buffer %d)", static_cast<int>(busy), static_cast<int>(noBuffer));
}

std::string BufferLine(const char* what, const BufferCounts& b)
{
    return Format("%s %d alloc, %d free, max in session: %d\r\n", what, static_cast<int>(b.alloc),
                  static_cast<int>(b.freed), b.max);
}

}  // namespace

StatisticsResult LogStatistics(RunStatistics& run, std::array<SlotCounts, kMaxClients>& counts, bool anyRecords,
                               uint32_t nowMs, int logPerf, const BufferCounts& readBuffers,
                               const BufferCounts& writeBuffers, uint32_t autoRestartMs, int stopState)
{
    StatisticsResult r;
    // The elapsed time is rounded to whole seconds: 1499 ms gives (1499 + 500) / 1000 = 1, while
    // 499 ms gives 0. On 0 the call returns before touching lastMs or the counts, so they keep
    // adding up until the next call. The unsigned difference also survives a wrap of the
    // millisecond clock.
    const uint32_t seconds = (nowMs - run.lastMs + 500) / 1000;
    if (seconds == 0) return r;
    run.lastMs = nowMs;

    int clients = 0;
    // Once any slot is used, good turns false at the first client and true again if any client
    // exceeds the rate. So a period is good with no clients or with at least one client above
    // kGoodFrameRate.
    bool good = true;  // no client counts as fine
    uint32_t totalFps = 0, totalBps = 0, totalBusy = 0, totalNoBuffer = 0;
    uint64_t frames = 0, bytes = 0;
    for (SlotCounts& c : counts) {
        if (!c.used) continue;
        ++clients;
        // Rates use integer division: 11 frames over 2 seconds give 5, which is not above
        // kGoodFrameRate (exactly 5 fails the test).
        const uint32_t fps = c.frames / seconds;
        const uint32_t bps = c.bytes / seconds;
        if (clients == 1) good = false;
        if (fps > kGoodFrameRate) good = true;
        if (anyRecords && logPerf != 0)
            r.lines.push_back(Format("SKT % 4d, Fps % 3d, bps % 5d%s", c.socketId, static_cast<int>(fps),
                                     static_cast<int>(bps), BusySuffix(c.busy, c.noBuffer).c_str()));
        totalFps += fps;
        totalBps += bps;
        totalBusy += c.busy;
        totalNoBuffer += c.noBuffer;
        frames += c.frames;
        bytes += c.bytes;
        // Only used slots are reset; an unused slot's counts are left as they are.
        c.frames = c.bytes = c.busy = c.noBuffer = 0;
    }
    if (good) run.lastGoodMs = nowMs;
    // The restart test needs autoRestartMs set and stopState at most 0. For example, autoRestartMs
    // 60000, lastGoodMs 10000 and nowMs 70000 make it due.
    if (autoRestartMs != 0 && stopState <= 0 && nowMs - run.lastGoodMs >= autoRestartMs) {
        r.restart = true;
        run.lastGoodMs = nowMs;  // the restart gets its own full period before the next
    }
    // Without records, the period's totals are neither logged nor added to run, though the slot
    // counts were already reset above.
    if (!anyRecords) return r;
    if (logPerf != 0) {
        r.lines.push_back(BufferLine("Read buffer usage: ", readBuffers));
        r.lines.push_back(BufferLine("Write buffer usage:", writeBuffers));
        // With a single client, its own line already gives the totals.
        if (clients > 1)
            r.lines.push_back(Format("TOTALS     Fps % 3d, bps % 5d%s", static_cast<int>(totalFps),
                                     static_cast<int>(totalBps), BusySuffix(totalBusy, totalNoBuffer).c_str()));
    }
    run.frames += frames;
    run.bytes += bytes;
    // The maxima are of rates summed over all clients in one period, not of any single client.
    if (totalFps > run.maxFps) run.maxFps = totalFps;
    if (totalBps > run.maxBps) run.maxBps = totalBps;
    return r;
}

std::string DumpClients(const ServerCore& core, const std::array<int, kMaxClients>& socketIds, bool stopped,
                        const std::array<bool, kMaxClients>& slotStopped)
{
    std::string out;
    if (stopped) out += "N.B. Currently stopped!\r\n";
    for (int i = 0; i < kMaxClients; ++i) {
        const ClientSlot& c = core.clients[static_cast<size_t>(i)];
        // Slots without offset records are left out of the dump entirely.
        if (!c.used || c.data.records.empty()) continue;
        const int skt = socketIds[static_cast<size_t>(i)];
        // The ternary binds after ||, so either stop flag gives the stopped line.
        out += slotStopped[static_cast<size_t>(i)] || c.data.stopped ? "Socket stopped at present\r\n" : "Socket operating\r\n";
        out += Format("SKT % 5d: WeatherChange=%04X, Block=%d\r\n", skt, static_cast<unsigned>(c.data.weatherChange),
                      static_cast<int>(c.data.blockCounter));
        for (size_t k = 0; k < c.data.records.size(); ++k) {
            const OffsetRecord& r = c.data.records[k];
            // The record at index c.data.start is marked with '*'; the others get a space.
            out += Format("SKT % 5d, BLK %c%d: Off=%08X (Ext=%08X), Size=%d, Time=%d\r\n", skt,
                          k == c.data.start ? '*' : ' ', static_cast<int>(k), static_cast<unsigned>(r.address),
                          static_cast<unsigned>(r.offset), static_cast<int>(r.size), static_cast<int>(r.due));
        }
    }
    return out;
}

std::string CloseSummary(const ServerCore& core, const RunStatistics& run, uint32_t nowMs, uint32_t startMs,
                         const BufferCounts& readBuffers, const BufferCounts& writeBuffers,
                         const std::array<std::string, kMaxClientNumbers + 1>& numberNames)
{
    std::string out = Format("Memory managed:  Offset records: %d alloc, %d free\r\n",
                             static_cast<int>(core.recordCounts.allocated), static_cast<int>(core.recordCounts.freed));
    out += BufferLine("Read buffer usage: ", readBuffers);
    out += BufferLine("Write buffer usage:", writeBuffers);
    // The sumcheck total is written only when there was at least one failure.
    if (core.sumFails > 0) out += Format(wire::kTextTotalSumcheckErrors, static_cast<int>(core.sumFails));
    out += Format("Throughput maximum achieved:  %d frames/sec, %d bytes/sec\r\n", static_cast<int>(run.maxFps),
                  static_cast<int>(run.maxBps));
    // Under one second of session, the average line is skipped, so it never divides by zero.
    const uint32_t seconds = (nowMs - startMs) / 1000;
    if (seconds > 0)
        out += Format("Throughput average achieved for complete session:  %d frames/sec, %d bytes/sec\r\n",
                      static_cast<int>(run.frames / seconds), static_cast<int>(run.bytes / seconds));
    for (int n = 1; n <= kMaxClientNumbers; ++n) {
        const NumberStats& st = core.numbers[static_cast<size_t>(n)];
        // Index 0 of numbers is never reported. A number is skipped only if it never connected:
        // connectedMs is 0 and it is not connected now.
        if (st.connectedMs == 0 && !st.connected) continue;
        const uint32_t s = (nowMs - st.connectedMs) / 1000;
        // A number connected for under a second is divided by 1, so its whole count is shown as
        // the rate.
        const uint64_t div = s == 0 ? 1 : s;
        out += Format("Average receive rate from \"%s\":  %d frames/sec, %d bytes/sec\r\n",
                      numberNames[static_cast<size_t>(n)].c_str(), static_cast<int>(st.frames / div),
                      static_cast<int>(st.bytes / div));
    }
    return out;
}

std::string TitleStatus(const TitleInputs& in)
{
    std::string s;
    // The branches are tried in order: connected clients first, then the node, then getting ready.
    // stopState 2 or firstStart shows getting ready ahead of any other nonzero stopState.
    if (in.clients > 0) {
        s = Format(" with Kovehub: %d connected", in.clients);
    } else if (in.showServerNode && in.nodeKnown) {
        s = Format(" with Kovehub on Node %hu.%hu.%hu.%hu.%hu: waiting for clients", in.node[0], in.node[1], in.node[2],
                   in.node[3], in.node[4]);
    } else if (in.stopState == 2 || in.firstStart) {
        s = " with Kovehub: getting ready ...";
    } else if (in.stopState != 0) {
        s = " with Kovehub: stopped!";
    } else if (in.serviceRunning) {
        s = " with Kovehub: waiting for clients";
    } else {
        s = in.standing;
    }
    // The byte counts are appended to whichever status was chosen above, including the standing
    // text.
    if (in.showCounts)
        s += Format(" - R=%lu,W=%lu", static_cast<unsigned long>(in.bytesReceived), static_cast<unsigned long>(in.bytesSent));
    return s;
}

}  // namespace kovenet::server
