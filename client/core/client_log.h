// Client log (keeps the log file, its header, line format and repeat suppression, the dumps, the error report and the performance figures).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/client_settings.h"
#include "client/core/core_log.h"
#include "client/core/log_options.h"

namespace kovenet::client {

constexpr const char kClientVersion[] = "7.159";
constexpr size_t kRepeatCompare = 127;
constexpr uint32_t kMonitorShadowSize = 0x100000;  // the mirrored offset space

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
};

// What the log needs of the platform. Every pointer may be null (that part is then skipped).
struct LogPlatform {
    void* ctx = nullptr;
    // Opens for writing with a share mode that lets others read; append keeps what is there,
    // else the file is replaced. Null on failure, with the system error in *error.
    void* (*open)(void* ctx, const char* path, bool append, uint32_t* error) = nullptr;
    bool (*write)(void* ctx, void* file, const char* bytes, size_t length) = nullptr;
    void (*flush)(void* ctx, void* file) = nullptr;
    void (*close)(void* ctx, void* file) = nullptr;
    void (*remove)(void* ctx, const char* path) = nullptr;
    void (*rename)(void* ctx, const char* from, const char* to) = nullptr;
    void (*debugOutput)(void* ctx, const char* text) = nullptr;
    void (*sleepMs)(void* ctx, uint32_t ms) = nullptr;
    uint32_t (*nowMs)(void* ctx) = nullptr;
    void (*localTime)(void* ctx, LocalTime* out) = nullptr;
    void (*errorText)(void* ctx, uint32_t error, char* text, size_t size) = nullptr;
    // Nesting counts of the main and network window procedures, connection state, handle count.
    void (*counts)(void* ctx, int* mainNest, int* lanNest, int* connection, int* handles) = nullptr;
    // The system error of the write that just failed.
    uint32_t (*lastError)(void* ctx) = nullptr;
};

// Per-second and whole-session figures of the connection (the network side fills the counters).
struct PerfCounters {
    uint32_t lastStep = 0;
    uint32_t connectedSince = 0;
    uint32_t connectedMs = 0;
    uint32_t rxFrames = 0, rxBytes = 0, txFrames = 0, txBytes = 0;  // this interval
    uint32_t rxFpsMax = 0, rxBpsMax = 0, txFpsMax = 0, txBpsMax = 0;
    uint64_t rxFramesTotal = 0, rxBytesTotal = 0, txFramesTotal = 0, txBytesTotal = 0;
    uint32_t recvWaits = 0, sendWaits = 0;
    uint32_t missed = 0, duplicated = 0, late = 0;
    uint32_t maxReceiveBuffer = 0, maxSendDepth = 0, sendFramesLost = 0;
    int lastRxFps = 0;
};

struct ClientLog {
    LogPlatform platform;
    LogOptions options;
    std::string path;         // the log in use
    std::string defaultPath;  // beside the program
    bool atLogPath = false;   // path is a LogPath location
    bool logPathFailed = false;
    uint32_t logPathError = 0;
    std::string logPathName;  // the LogPath log that failed
    std::string className;
    std::string computerName;
    uint32_t startTime = 0;
    std::array<MonitorRange, kMaxMonitorRanges> monitor{};
    int monitorCount = 0;
    bool monitorNoRead = false;
    std::unique_ptr<uint8_t[]> shadow;  // last value dumped of each monitored byte received
    PerfCounters perf;
    // Buffer counters for the closing line: max used, allocated, freed, refused.
    std::array<int, 4> buffers{};
    // The applications' activity lines of the performance summary (null: none).
    void (*activity)(void* ctx, uint32_t connectedSeconds) = nullptr;
    void* activityCtx = nullptr;

    void* file = nullptr;
    std::recursive_mutex lock;
    char last[kRepeatCompare + 1] = {};
    int lastMainNest = 0;
    int lastLanNest = 0;

    bool IsOpen() const { return file != nullptr; }
};

// The log path: beside the program, or LogPath + "Kovelon_" + computer + ".Log".
std::string ClientLogPath(const std::string& programPath, const std::string& logPath, const std::string& computer);
// The previous run's name: "0" inserted before the extension.
std::string PreviousLogName(const std::string& path);

// Keeps the previous log, creates the new one (three tries, then the default path) and writes the
// header. False when no log could be created: the client then runs without one.
bool OpenClientLog(ClientLog& log);
// Writes the final line and closes (safe to call twice).
void CloseClientLog(ClientLog& log);

// newline > 0: an empty line first (< 0: also at debug level 0). always: no repeat suppression.
void ClientLogLine(ClientLog& log, const char* text, int newline, bool always);
void ClientLogf(ClientLog& log, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void ClientLogWrite(ClientLog& log, const char* bytes, size_t length);

// The line as it goes to the file (without the repeat check).
std::string FormatLogLine(uint32_t time, const char* text, int newline, int debug, bool countsChanged, int mainNest,
                          int lanNest, int connection, int handles);

// Request log line: elapsed < 0 writes four blanks instead of the request's age.
std::string FormatRequestLogLine(uint32_t time, long elapsed, bool isWrite, uint8_t slotFlags, uint32_t offset,
                                 uint32_t size, const uint8_t* data);
void ClientRequestLog(ClientLog& log, uint32_t offset, uint32_t size, const uint8_t* data, uint32_t slotTime,
                      bool isRead, uint8_t slotFlags);

// Monitor dump body: "              Offset %05X:" then 16 bytes a line with their characters.
std::string FormatMonitorBytes(uint32_t offset, const uint8_t* bytes, size_t length);
// Clips [offset, offset + length) to the monitor ranges and dumps what is left.
void ClientMonitor(ClientLog& log, int type, uint32_t offset, const uint8_t* bytes, uint32_t length, bool first,
                   uint32_t appId);
// Block dump: 16 bytes a line, lines opened by 10 blanks.
std::string FormatBlockBytes(const uint8_t* bytes, size_t length);
void ClientBlockDump(ClientLog& log, const uint8_t* block, int mode, size_t length, long limit);

// The standard Winsock description, or null.
const char* SocketErrorText(int number);
// The error report's text: format filled with text and number, and with kind > 0 the socket
// error's description on a new line.
std::string FormatErrorReport(const char* format, const char* text, int number, int kind);
// Control characters become blanks.
std::string Printable(const std::string& text);

// Receive performance step; returns the frame rate when a new one was worked out, else -1.
int ReceivePerfStep(ClientLog& log, uint32_t now, bool final, bool connected);
void PerformanceSummary(ClientLog& log, bool interim, uint32_t now);

// Plugs the log into the request engine's log seam and level.
void BindCoreLog(ClientLog& log, CoreLog& core);
void ApplyCoreLogConfig(const ClientLog& log, const ClientSettings& s, CoreLog& core);

}  // namespace kovenet::client
