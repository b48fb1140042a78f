// Server statistics and reports: the two-second throughput lines, the closing summary, the
// client dump and the title status, as text from plain counts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "server/server_core.h"

namespace kovenet::server {

// What the socket side counted for one slot since the last statistics.
struct SlotCounts {
    bool used = false;
    int socketId = 0;
    uint32_t frames = 0;
    uint32_t bytes = 0;
    uint32_t busy = 0;
    uint32_t noBuffer = 0;
};

struct BufferCounts {
    uint32_t alloc = 0;
    uint32_t freed = 0;
    int max = 0;
};

// Whole-run throughput and the low-frame-rate watch.
struct RunStatistics {
    uint32_t lastMs = 0;
    uint64_t frames = 0;  // sent over the run
    uint64_t bytes = 0;
    uint32_t maxFps = 0;
    uint32_t maxBps = 0;
    uint32_t lastGoodMs = 0;  // last time a client had more than 5 frames a second, or none was there
};

struct StatisticsResult {
    std::vector<std::string> lines;  // log lines (the sink adds time prefixes)
    bool restart = false;            // the low-frame-rate restart is due
};

// The two-second statistics. counts are restarted (frames, bytes, busy, no buffer) once
// taken. readBuffers and writeBuffers feed the LogPerf buffer lines. autoRestartMs 0: no
// restart test; stopState as the hub keeps it.
StatisticsResult LogStatistics(RunStatistics& run, std::array<SlotCounts, kMaxClients>& counts, bool anyRecords,
                               uint32_t nowMs, int logPerf, const BufferCounts& readBuffers,
                               const BufferCounts& writeBuffers, uint32_t autoRestartMs, int stopState);

// The client dump ("DumpHotKey"): raw text with its own line ends.
std::string DumpClients(const ServerCore& core, const std::array<int, kMaxClients>& socketIds, bool stopped,
                        const std::array<bool, kMaxClients>& slotStopped);

// The closing summary after "Closing down now ...": raw text with its own line ends.
std::string CloseSummary(const ServerCore& core, const RunStatistics& run, uint32_t nowMs, uint32_t startMs,
                         const BufferCounts& readBuffers, const BufferCounts& writeBuffers,
                         const std::array<std::string, kMaxClientNumbers + 1>& numberNames);

// The title status appended to the simulator window's own title.
struct TitleInputs {
    int clients = 0;
    bool showServerNode = false;
    bool nodeKnown = false;
    std::array<uint16_t, 5> node{};
    int stopState = 0;
    bool firstStart = false;
    bool serviceRunning = false;
    std::string standing;  // " with Kovehub: not serving yet ..." until an error changes it
    bool showCounts = false;
    uint64_t bytesReceived = 0;
    uint64_t bytesSent = 0;
};
std::string TitleStatus(const TitleInputs& in);

}  // namespace kovenet::server
