// Client log: file and rotation, header, line format with repeat suppression, dumps, error report and performance figures.
#include "client/core/client_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kovenet_version.h"

namespace kovenet::client {

namespace {

// Three opens with a 3-second pause before the second and the third, so at most 6 seconds of
// waiting.
constexpr int kOpenAttempts = 3;
constexpr uint32_t kOpenRetryMs = 3000;

// Without a clock every time is 0, so all stamps and intervals come out as 0.
uint32_t Now(const ClientLog& log)
{
    return log.platform.nowMs ? log.platform.nowMs(log.platform.ctx) : 0;
}

std::string Vformat(const char* format, va_list ap)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 0)))
#endif
    ;
std::string Vformat(const char* format, va_list ap)
{
    // Output past 2047 characters is cut off by vsnprintf.
    char text[2048];
    std::vsnprintf(text, sizeof text, format, ap);
    return text;
}

std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string Format(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string s = Vformat(format, ap);
    va_end(ap);
    return s;
}

void* OpenFile(ClientLog& log, const std::string& path, bool append, uint32_t* error)
{
    *error = 0;
    return log.platform.open ? log.platform.open(log.platform.ctx, path.c_str(), append, error) : nullptr;
}

// The old "0" copy is removed before the rename, so only one previous run is kept;
// "C:\p\Kovelon_PC.Log" is moved to "C:\p\Kovelon_PC0.Log".
void KeepPrevious(ClientLog& log, const std::string& path)
{
    const std::string previous = PreviousLogName(path);
    if (log.platform.remove)
        log.platform.remove(log.platform.ctx, previous.c_str());
    if (log.platform.rename)
        log.platform.rename(log.platform.ctx, path.c_str(), previous.c_str());
}

bool RawWrite(ClientLog& log, const std::string& bytes)
{
    return log.file && log.platform.write && log.platform.write(log.platform.ctx, log.file, bytes.data(), bytes.size());
}

std::string Stamp(const ClientLog& log, const char* text)
{
    // Milliseconds since startTime, right-aligned in nine columns.
    return Format("%9lu %s\r\n", static_cast<unsigned long>(Now(log) - log.startTime), text);
}

void WriteHeader(ClientLog& log)
{
    RawWrite(log, Format("********* Kovelon Log [version %s] Class=%s *********\r\n", kClientVersion,
                         log.className.c_str()));
    // After a fall-back, the new file's header records the failed LogPath, its error number and
    // the system text for it.
    if (log.logPathFailed) {
        char text[512] = {};
        if (log.platform.errorText)
            log.platform.errorText(log.platform.ctx, log.logPathError, text, sizeof text);
        RawWrite(log, Format("NOTE: Log re-started here because of LogPath failure (Error=%u [0x%08X]:)\r\n",
                             log.logPathError, log.logPathError));
        RawWrite(log, Format("LogPath=%s\r\n", log.logPathName.c_str()));
        RawWrite(log, "Error=" + Printable(text) + "\r\n");
    }
    // Without a localTime callback the date and time print as zeros.
    LocalTime t;
    if (log.platform.localTime)
        log.platform.localTime(log.platform.ctx, &t);
    RawWrite(log, Format("Date (dmy): %02d/%02d/%02d, Time %02d:%02d:%02d.%03d: Client name is %s\r\n", t.day, t.month,
                         t.year % 100, t.hour, t.minute, t.second, t.ms, log.computerName.c_str()));
    // The release the program came from; the header's own version is what applications know.
    RawWrite(log, "Kovenet release " KOVENET_VERSION_TEXT "\r\n");
    // Each range shows its start as four hex digits and its length in decimal; the range 0x0100 to
    // 0x0180 shows " 0100,128".
    if (log.monitorCount > 0) {
        std::string line = "Monitoring";
        for (int i = 0; i < log.monitorCount; ++i) {
            const MonitorRange& r = log.monitor[static_cast<size_t>(i)];
            line += Format("%c%04X,%d", i == 0 ? ' ' : ',', r.start, static_cast<int>(r.end - r.start));
        }
        RawWrite(log, Stamp(log, line.c_str()));
    }
}

// Switches from a failed LogPath location to the default log beside the program.
bool FallBack(ClientLog& log, uint32_t error)
{
    // The failed LogPath name is saved for the header before path is switched to the default
    // beside the program.
    log.logPathFailed = true;
    log.logPathError = error;
    log.logPathName = log.path;
    log.path = log.defaultPath;
    log.atLogPath = false;
    KeepPrevious(log, log.path);
    uint32_t again = 0;
    // Only one attempt, with no retries, and the file is replaced rather than appended to.
    log.file = OpenFile(log, log.path, false, &again);
    if (!log.file)
        return false;
    WriteHeader(log);
    return true;
}

// One append, under the lock; the LogPath fall-back replays the failed bytes into the new file.
void WriteLocked(ClientLog& log, const std::string& bytes)
{
    // Above debug level 2 every write is mirrored to the debug output, even when no file is open.
    if (log.options.debug > 2 && log.platform.debugOutput)
        log.platform.debugOutput(log.platform.ctx, bytes.c_str());
    if (!log.file)
        return;
    if (!RawWrite(log, bytes)) {
        const uint32_t error = log.platform.lastError ? log.platform.lastError(log.platform.ctx) : 0;
        // A failed write at the default path is dropped; only a LogPath log falls back.
        if (!log.atLogPath)
            return;
        if (log.platform.close)
            log.platform.close(log.platform.ctx, log.file);
        log.file = nullptr;
        if (FallBack(log, error))
            RawWrite(log, bytes);
        return;
    }
    // extraDebug closes and reopens the file in append mode after each write; if the reopen fails,
    // file stays null and later writes are skipped.
    if (log.options.extraDebug) {
        if (log.platform.close)
            log.platform.close(log.platform.ctx, log.file);
        uint32_t error = 0;
        log.file = OpenFile(log, log.path, true, &error);
    } else if (log.atLogPath && log.platform.flush) {
        log.platform.flush(log.platform.ctx, log.file);
    }
}

// Each chunk of up to 16 bytes starts with lineStart. With chars, short chunks are padded to padTo
// columns so the character column stays aligned: 3 bytes with padTo 16 get 13 three-blank pads.
// Bytes outside 0x20 to 0x7E print as '.'.
std::string HexBytes(const uint8_t* bytes, size_t length, const char* lineStart, bool chars, size_t padTo)
{
    std::string out;
    for (size_t at = 0; at < length; at += 16) {
        const size_t n = std::min<size_t>(16, length - at);
        out += lineStart;
        for (size_t i = 0; i < n; ++i)
            out += Format("%02X ", bytes[at + i]);
        if (chars) {
            for (size_t i = n; i < padTo; ++i)
                out += "   ";
            out += "  ";
            for (size_t i = 0; i < n; ++i) {
                const uint8_t c = bytes[at + i];
                out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            }
        }
    }
    return out;
}

// Indexed by ClientMonitor's type, from 0 to 4.
constexpr const char* kMonitorTitles[] = {
    "Monitored LAN data sent:",       "Monitored LAN data received:",   "Expanded data:",
    "Monitored data read by app:",    "Monitored data written by app:",
};

struct SocketError {
    int index;
    const char* text;
};

// Indexed by number - 10000 (below 10102) or number - 10899 (above 11000).
constexpr SocketError kSocketErrors[] = {
    {4, "Interrupted system call"},
    {9, "Bad file number"},
    {13, "Permission denied"},
    {14, "Bad address"},
    {22, "Invalid argument"},
    {24, "Too many open files"},
    {35, "Operation would block"},
    {36, "Operation now in progress"},
    {37, "Operation already in progress"},
    {38, "Socket operation on non-socket"},
    {39, "Destination address required"},
    {40, "Message too long"},
    {41, "Protocol wrong type for socket"},
    {42, "Bad protocol option"},
    {43, "Protocol not supported"},
    {44, "Socket type not supported"},
    {45, "Operation not supported on socket"},
    {46, "Protocol family not supported"},
    {47, "Address family not supported by protocol family"},
    {48, "Address already in use"},
    {49, "Can't assign requested address"},
    {50, "Network is down"},
    {51, "Network is unreachable"},
    {52, "Net dropped connection or reset"},
    {53, "Software caused connection abort"},
    {54, "Connection reset by peer"},
    {55, "No buffer space available"},
    {56, "Socket is already connected"},
    {57, "Socket is not connected"},
    {58, "Can't send after socket shutdown"},
    {59, "Too many references, can't splice"},
    {60, "Connection timed out"},
    {61, "Connection refused"},
    {62, "Too many levels of symbolic links"},
    {63, "File name too long"},
    {64, "Host is down"},
    {65, "No route to host"},
    {66, "Directory not empty"},
    {67, "Too many processes"},
    {68, "Too many users"},
    {69, "Disc quota exceeded"},
    {70, "Stale NFS file handle"},
    {71, "Too many levels of remote in path"},
    {91, "Network subsystem is unusable"},
    {92, "Winsock DLL cannot support this application"},
    {93, "Winsock not initialised"},
    {101, "Disconnect"},
    {102, "Host not found"},
    {103, "Non-authoritative host not found"},
    {104, "Non-recoverable error"},
    {105, "Valid name, no data record of requested type"},
};

// Closes an open connected interval into connectedMs; with connectedSince at 0 nothing is added.
void AddConnected(PerfCounters& p, uint32_t now)
{
    if (p.connectedSince != 0) {
        p.connectedMs += now - p.connectedSince;
        p.connectedSince = 0;
    }
}

}  // namespace

// "C:\app\kv.exe" becomes "C:\app\kv.log". A dot that lies before the last slash, as in
// "C:\a.b\kv", is not an extension, so ".log" is appended: "C:\a.b\kv.log".
std::string ClientLogPath(const std::string& programPath, const std::string& logPath, const std::string& computer)
{
    if (!logPath.empty())
        return WithBackslash(logPath) + "Kovelon_" + computer + ".Log";
    const size_t slash = programPath.find_last_of("\\/");
    const size_t dot = programPath.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return programPath + ".log";
    return programPath.substr(0, dot) + ".log";
}

// The same rule as the default log path: "a.Log" gives "a0.Log", and "C:\a.b\log" gives
// "C:\a.b\log0".
std::string PreviousLogName(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + "0";
    return path.substr(0, dot) + "0" + path.substr(dot);
}

bool OpenClientLog(ClientLog& log)
{
    std::lock_guard<std::recursive_mutex> hold(log.lock);
    // An already open log is left alone, so a second call does not rotate or rewrite the header.
    if (log.file)
        return true;
    if (log.path.empty())
        log.path = log.defaultPath;
    // Any path that differs from the default, compared as text, is treated as a LogPath location.
    log.atLogPath = log.path != log.defaultPath;
    KeepPrevious(log, log.path);
    uint32_t error = 0;
    for (int attempt = 0; attempt < kOpenAttempts && !log.file; ++attempt) {
        if (attempt > 0 && log.platform.sleepMs)
            log.platform.sleepMs(log.platform.ctx, kOpenRetryMs);
        log.file = OpenFile(log, log.path, false, &error);
    }
    // Failure at the default path gives up; failure at a LogPath location falls back to the
    // default.
    if (!log.file) {
        if (!log.atLogPath)
            return false;
        return FallBack(log, error);
    }
    WriteHeader(log);
    return true;
}

void CloseClientLog(ClientLog& log)
{
    std::lock_guard<std::recursive_mutex> hold(log.lock);
    if (!log.file)
        return;
    if (log.platform.flush)
        log.platform.flush(log.platform.ctx, log.file);
    if (log.platform.close)
        log.platform.close(log.platform.ctx, log.file);
    log.file = nullptr;
}

std::string FormatLogLine(uint32_t time, const char* text, int newline, int debug, bool countsChanged, int mainNest,
                          int lanNest, int connection, int handles)
{
    // With debug on, the counters are appended, and a blank line comes first when newline is
    // nonzero or the nest counts changed. At debug 0 only a negative newline adds the blank line.
    if (debug != 0) {
        const char* lead = newline != 0 || countsChanged ? "\r\n" : "";
        return Format("%s%9lu %s <M%d:L%d:C%d:H%d>\r\n", lead, static_cast<unsigned long>(time), text, mainNest,
                      lanNest, connection, handles);
    }
    return Format("%s%9lu %s\r\n", newline < 0 ? "\r\n" : "", static_cast<unsigned long>(time), text);
}

void ClientLogLine(ClientLog& log, const char* text, int newline, bool always)
{
    std::lock_guard<std::recursive_mutex> hold(log.lock);
    // Only the first 127 characters are compared with the previous line. last is updated even when
    // nothing is written afterwards, and by always lines too.
    if (!always && std::strncmp(text, log.last, kRepeatCompare) == 0)
        return;
    std::strncpy(log.last, text, kRepeatCompare);
    log.last[kRepeatCompare] = '\0';
    // With debug on, the line is still formatted without a file, so the debug output can get it in
    // WriteLocked.
    if (!log.file && log.options.debug == 0)
        return;
    int mainNest = 0, lanNest = 0, connection = 0, handles = 0;
    if (log.options.debug != 0 && log.platform.counts)
        log.platform.counts(log.platform.ctx, &mainNest, &lanNest, &connection, &handles);
    // Only the two nest counts decide the blank line; connection and handle changes do not.
    const bool changed = mainNest != log.lastMainNest || lanNest != log.lastLanNest;
    log.lastMainNest = mainNest;
    log.lastLanNest = lanNest;
    WriteLocked(log, FormatLogLine(Now(log) - log.startTime, text, newline, log.options.debug, changed, mainNest,
                                   lanNest, connection, handles));
}

void ClientLogf(ClientLog& log, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const std::string text = Vformat(format, ap);
    va_end(ap);
    ClientLogLine(log, text.c_str(), 0, false);
}

void ClientLogWrite(ClientLog& log, const char* bytes, size_t length)
{
    std::lock_guard<std::recursive_mutex> hold(log.lock);
    // Raw bytes, with no time stamp and no repeat check.
    WriteLocked(log, std::string(bytes, length));
}

std::string FormatRequestLogLine(uint32_t time, long elapsed, bool isWrite, uint8_t slotFlags, uint32_t offset,
                                 uint32_t size, const uint8_t* data)
{
    // Example: time 1234, elapsed 5, a read with slotFlags 0, offset 0x10 and size 4 give "
    // 1234    5 ReadLocal: Offset=0010, Size=0004".
    const std::string age = elapsed < 0 ? std::string("    ") : Format("%4lu", static_cast<unsigned long>(elapsed));
    const char* label = isWrite ? "Write" : slotFlags == 0 ? "ReadLocal" : "ReadOk";
    std::string out = Format("%9lu %s %s: Offset=%04lX, Size=%04lX", static_cast<unsigned long>(time), age.c_str(),
                             label, static_cast<unsigned long>(offset), static_cast<unsigned long>(size));
    if (data)
        out += HexBytes(data, size, "\r\n            ", false, 0);
    return out + "\r\n";
}

void ClientRequestLog(ClientLog& log, uint32_t offset, uint32_t size, const uint8_t* data, uint32_t slotTime,
                      bool isRead, uint8_t slotFlags)
{
    std::lock_guard<std::recursive_mutex> hold(log.lock);
    if (!log.file)
        return;
    // Lines with data need level bit 1; readsWrites > 0 keeps only reads and < 0 only writes.
    // Lines without data are always written.
    if (data) {
        if (!(log.options.level & 1))
            return;
        if ((log.options.readsWrites > 0 && !isRead) || (log.options.readsWrites < 0 && isRead))
            return;
    }
    const uint32_t now = Now(log) - log.startTime;
    // A slotTime of 0 means the request's age is unknown, which prints four blanks.
    const long elapsed = slotTime != 0 ? static_cast<long>(now - slotTime) : -1;
    WriteLocked(log, FormatRequestLogLine(now, elapsed, !isRead, slotFlags, offset, size, data));
}

std::string FormatMonitorBytes(uint32_t offset, const uint8_t* bytes, size_t length)
{
    std::string out = Format("              Offset %05X:", offset);
    for (size_t at = 0; at < length; at += 16) {
        const size_t n = std::min<size_t>(16, length - at);
        if (at != 0)
            out += "\r\n              ";
        out += HexBytes(bytes + at, n, "", true, 16);
    }
    return out + "\r\n";
}

void ClientMonitor(ClientLog& log, int type, uint32_t offset, const uint8_t* bytes, uint32_t length, bool first,
                   uint32_t appId)
{
    // The type range matches the five titles in kMonitorTitles.
    if (type < 0 || type > 4 || !bytes)
        return;
    std::lock_guard<std::recursive_mutex> hold(log.lock);
    if (!log.file || log.monitorCount == 0)
        return;
    if (type == 3 && log.monitorNoRead)
        return;
    // The end is taken in 64 bits so offset + length cannot wrap. Offset 0x10 with length 0x20
    // against the range [0x18, 0x100) gives from 0x18, to 0x30, so 0x18 bytes starting 8 bytes
    // into the buffer.
    const uint64_t end = uint64_t{offset} + length;
    for (int i = 0; i < log.monitorCount; ++i) {
        const MonitorRange& r = log.monitor[static_cast<size_t>(i)];
        const uint64_t from = std::max<uint64_t>(offset, r.start);
        const uint64_t to = std::min<uint64_t>(end, r.end);
        if (from >= to)
            continue;
        const uint8_t* p = bytes + (from - offset);
        const size_t n = static_cast<size_t>(to - from);
        // Received data inside the shadow space is dumped only when it differs from what was last
        // dumped. The shadow starts zero-filled, so a first value of all zeros is not shown. A
        // failed allocation ends the whole call.
        if (type == 1 && to <= kMonitorShadowSize) {
            if (!log.shadow) {
                log.shadow.reset(new (std::nothrow) uint8_t[kMonitorShadowSize]());
                if (!log.shadow)
                    return;
            }
            if (std::memcmp(&log.shadow[from], p, n) == 0)
                continue;
            std::memcpy(&log.shadow[from], p, n);
        }
        std::string title = kMonitorTitles[type];
        if (appId != 0)
            title = Format("%s [App id=%u]", title.c_str(), appId);
        // The lock is recursive, so ClientLogLine can take it again while this function holds it.
        ClientLogLine(log, title.c_str(), first ? 1 : 0, true);
        WriteLocked(log, FormatMonitorBytes(static_cast<uint32_t>(from), p, n));
    }
}

std::string FormatBlockBytes(const uint8_t* bytes, size_t length)
{
    std::string out;
    for (size_t at = 0; at < length; at += 16) {
        const size_t n = std::min<size_t>(16, length - at);
        out += HexBytes(bytes + at, n, "          ", true, 16);
        out += "\r\n";
    }
    return out;
}

// By default only the first 16 bytes are dumped. Example: length 300 with limit 200 counts as
// whole because limit > 100, so 200 bytes are dumped. There is no file check here; WriteLocked
// skips the write when no file is open.
void ClientBlockDump(ClientLog& log, const uint8_t* block, int mode, size_t length, long limit)
{
    if (!block)
        return;
    const bool whole = (mode == 0 && (log.options.level & 8)) || log.options.rxDump < 0 || limit > 100 ||
                       (limit >= 0 && mode > 1);
    size_t n = std::min<size_t>(length, 16);
    if (whole)
        n = limit >= 0 ? std::min(length, static_cast<size_t>(limit)) : length;
    std::lock_guard<std::recursive_mutex> hold(log.lock);
    WriteLocked(log, FormatBlockBytes(block, n));
}

const char* SocketErrorText(int number)
{
    int index = -1;
    // 10004 maps to index 4 ("Interrupted system call"), and 11001 to 102 ("Host not found").
    // Numbers from 10102 to 11000 give null.
    if (number > 11000)
        index = number - 10899;
    else if (number >= 10000 && number < 10102)
        index = number - 10000;
    if (index < 0 || index > 105)
        return nullptr;
    for (const SocketError& e : kSocketErrors)
        if (e.index == index)
            return e.text;
    return nullptr;
}

std::string FormatErrorReport(const char* format, const char* text, int number, int kind)
{
    // The format is ours, never outside input; it takes the text and then the number.
    char body[1024];
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    // Output past 1023 characters is cut off; a null text is passed as an empty string.
    std::snprintf(body, sizeof body, format, text ? text : "", number);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    std::string out = body;
    // The description is added only for kind > 0 and a number with an entry in the table.
    if (kind > 0 && number >= 10000)
        if (const char* description = SocketErrorText(number))
            out += std::string("\r\n") + description;
    return out;
}

std::string Printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return out;
}

int ReceivePerfStep(ClientLog& log, uint32_t now, bool final, bool connected)
{
    PerfCounters& p = log.perf;
    // Disconnecting or a final step closes the connected interval and reports no rate.
    if (!connected || final) {
        AddConnected(p, now);
        return -1;
    }
    if (p.connectedSince == 0)
        p.connectedSince = now;
    // The first connected call only sets the baseline for the one-second steps.
    if (p.lastStep == 0) {
        p.lastStep = now;
        return -1;
    }
    const uint32_t elapsed = now - p.lastStep;
    // Under one second, no step is taken and the interval counters keep adding up.
    if (elapsed < 1000)
        return -1;
    // Done in 64 bits so large counts times 1000 cannot overflow; 250 frames over 1250 ms gives
    // 200 frames per second.
    const uint32_t fps = static_cast<uint32_t>(uint64_t{p.rxFrames} * 1000 / elapsed);
    const uint32_t bps = static_cast<uint32_t>(uint64_t{p.rxBytes} * 1000 / elapsed);
    const uint32_t txFps = static_cast<uint32_t>(uint64_t{p.txFrames} * 1000 / elapsed);
    const uint32_t txBps = static_cast<uint32_t>(uint64_t{p.txBytes} * 1000 / elapsed);
    p.rxFpsMax = std::max(p.rxFpsMax, fps);
    p.rxBpsMax = std::max(p.rxBpsMax, bps);
    p.txFpsMax = std::max(p.txFpsMax, txFps);
    p.txBpsMax = std::max(p.txBpsMax, txBps);
    p.rxFramesTotal += p.rxFrames;
    p.rxBytesTotal += p.rxBytes;
    p.txFramesTotal += p.txFrames;
    p.txBytesTotal += p.txBytes;
    if (log.options.perf != 0) {
        std::string suffix;
        if (p.recvWaits || p.sendWaits || p.missed || p.duplicated || p.late)
            suffix = Format(" (RecvWaits %ums, SendWaits %ums, RecvMissed %u, RecvTwice %u, RecvLate %u)", p.recvWaits,
                            p.sendWaits, p.missed, p.duplicated, p.late);
        const std::string line = Format("RECV: Fps % 3d, bps % 5d%s", static_cast<int>(fps), static_cast<int>(bps),
                                        suffix.c_str());
        ClientLogLine(log, line.c_str(), 0, true);
        // A zero frame rate also goes to the debug output.
        if (fps == 0 && log.platform.debugOutput)
            log.platform.debugOutput(log.platform.ctx, line.c_str());
    }
    // The wait times reset with each interval, while missed, duplicated and late counts stay for
    // the whole session.
    p.rxFrames = p.rxBytes = p.txFrames = p.txBytes = 0;
    p.recvWaits = p.sendWaits = 0;
    p.lastStep = now;
    p.lastRxFps = static_cast<int>(fps);
    return p.lastRxFps;
}

void PerformanceSummary(ClientLog& log, bool interim, uint32_t now)
{
    std::lock_guard<std::recursive_mutex> hold(log.lock);
    if (!log.file)
        return;
    PerfCounters& p = log.perf;
    const char* soFar = interim ? " so far" : "";
    ClientLogLine(log,
                  interim ? "********* Interim performance summary *********"
                          : "****** End of session performance summary ******",
                  -1, true);
    // The final step adds any open connected time before the figures are written.
    ReceivePerfStep(log, now, true, false);
    // Rounded to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
    const uint32_t seconds = (p.connectedMs + 500) / 1000;
    ClientLogf(log, "Total time connected%s = %u seconds", soFar, seconds);
    ClientLogf(log, "Reception maximum%s:  %u frames/sec, %u bytes/sec", soFar, p.rxFpsMax, p.rxBpsMax);
    if (seconds != 0)
        ClientLogf(log, "Reception average whilst connected%s:  %u frames/sec, %u bytes/sec", soFar,
                   static_cast<unsigned>(p.rxFramesTotal / seconds), static_cast<unsigned>(p.rxBytesTotal / seconds));
    if (p.missed || p.duplicated || p.late)
        ClientLogf(log, "Missed blocks: %u, Duplicated blocks: %u, Late blocks: %u)", p.missed, p.duplicated, p.late);
    ClientLogf(log, "Transmission maximum%s:  %u frames/sec, %u bytes/sec", soFar, p.txFpsMax, p.txBpsMax);
    if (seconds != 0)
        ClientLogf(log, "Transmission average whilst connected%s:  %u frames/sec, %u bytes/sec", soFar,
                   static_cast<unsigned>(p.txFramesTotal / seconds), static_cast<unsigned>(p.txBytesTotal / seconds));
    ClientLogf(log, "Max receive buffer = %u, Max send depth = %u, Send frames lost = %u", p.maxReceiveBuffer,
               p.maxSendDepth, p.sendFramesLost);
    if (log.activity)
        log.activity(log.activityCtx, seconds);
    // An interim summary ends with a 47-star line and a flush, and the file stays open.
    if (interim) {
        ClientLogLine(log, std::string(47, '*').c_str(), 0, true);
        if (log.platform.flush)
            log.platform.flush(log.platform.ctx, log.file);
        return;
    }
    ClientLogf(log, "********* Log file closed (Buffers: MaxUsed %d, Alloc %d Freed %d Refused %d) *********",
               log.buffers[0], log.buffers[1], log.buffers[2], log.buffers[3]);
    CloseClientLog(log);
}

void BindCoreLog(ClientLog& log, CoreLog& core)
{
    core.seam.ctx = &log;
    // The core's flag bits map onto ClientLogLine: kLogNewline to a blank line first, and
    // kLogAlways to no repeat suppression.
    core.seam.line = [](void* ctx, const char* text, unsigned flags) {
        ClientLogLine(*static_cast<ClientLog*>(ctx), text, (flags & kLogNewline) ? 1 : 0, (flags & kLogAlways) != 0);
    };
    core.seam.dump = [](void* ctx, const uint8_t* bytes, size_t length) {
        auto& target = *static_cast<ClientLog*>(ctx);
        // The lambda takes the lock itself because WriteLocked is written to run under it.
        std::lock_guard<std::recursive_mutex> hold(target.lock);
        WriteLocked(target, FormatBlockBytes(bytes, length));
    };
}

void ApplyCoreLogConfig(const ClientLog& log, const ClientSettings& s, CoreLog& core)
{
    // Level, debug and textMenu come from the log's options, while the two application flags come
    // from the settings.
    core.config.level = log.options.level;
    core.config.debug = log.options.debug;
    core.config.textMenu = log.options.textMenu;
    core.config.logApp = s.logApp;
    core.config.logDeny = s.logDeny;
}

}  // namespace kovenet::client
