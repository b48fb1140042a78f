// The passthrough's COM ports on Win32: opening with the line settings, overlapped writes, reads
// that return at once, and closing with the settings found restored.
#include "client/serial/win/serial_ports_win.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace kovenet::client::serial {

namespace {

// A read that the driver still calls pending is given this long before it is cancelled: with the
// time-outs set at opening a read never waits, so this only guards against a driver that does.
constexpr DWORD kReadGraceMs = 200;

// Declared apart so GCC-style compilers check Line's arguments against its printf format.
void Line(const SerialPorts& s, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Does nothing without logLine; vsnprintf cuts text beyond 511 characters.
void Line(const SerialPorts& s, const char* format, ...)
{
    if (!s.logLine)
        return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    s.logLine(s.logCtx, text);
}

ComPort& PortOf(void* ctx, int index)
{
    return static_cast<SerialPorts*>(ctx)->ports[static_cast<size_t>(index)];
}

bool OpsIsOpen(void* ctx, int index)
{
    return PortOf(ctx, index).handle != INVALID_HANDLE_VALUE;
}

IoResult OpsWrite(void* ctx, int index, const uint8_t* bytes, size_t length)
{
    ComPort& port = PortOf(ctx, index);
    // The port has a single write OVERLAPPED, so WritePort's pending flag must keep a second write
    // from starting; the reset makes a signal belong to this write.
    ResetEvent(port.writeOv.hEvent);
    port.writeOv.Offset = port.writeOv.OffsetHigh = 0;
    // TRUE means the write ended at once; ERROR_IO_PENDING means it runs on, and the caller keeps
    // the bytes until OpsPoll says Done.
    if (WriteFile(port.handle, bytes, static_cast<DWORD>(length), nullptr, &port.writeOv))
        return IoResult::Done;
    return GetLastError() == ERROR_IO_PENDING ? IoResult::Pending : IoResult::Failed;
}

IoResult OpsPoll(void* ctx, int index)
{
    ComPort& port = PortOf(ctx, index);
    DWORD done = 0;
    // bWait FALSE never blocks; ERROR_IO_INCOMPLETE means the write is still running.
    if (GetOverlappedResult(port.handle, &port.writeOv, &done, FALSE))
        return IoResult::Done;
    return GetLastError() == ERROR_IO_INCOMPLETE ? IoResult::Pending : IoResult::Failed;
}

long OpsRead(void* ctx, uint8_t* into, size_t room)
{
    auto& s = *static_cast<SerialPorts*>(ctx);
    // Always the PFC port: the read callback takes no index.
    ComPort& port = s.ports[kPortPfc];
    DWORD errors = 0;
    COMSTAT stat{};
    // Some drivers keep an overlapped read pending while nothing has arrived, whatever the
    // time-outs say; asking only for what the driver already holds keeps the read from waiting.
    if (ClearCommError(port.handle, &errors, &stat)) {
        if (stat.cbInQue == 0)
            return 0;
        // Asks for no more than is queued: room 4096 with 37 bytes waiting reads 37. If
        // ClearCommError fails, the full room is asked for.
        room = std::min<size_t>(room, stat.cbInQue);
    }
    DWORD got = 0;
    port.readOv.Offset = port.readOv.OffsetHigh = 0;
    ResetEvent(port.readOv.hEvent);
    if (!ReadFile(port.handle, into, static_cast<DWORD>(room), &got, &port.readOv)) {
        const DWORD error = GetLastError();
        Line(s, "ReadFile: nRead=%d, res=%d, err=%d", static_cast<int>(got), 0, static_cast<int>(error));
        // Any error but ERROR_IO_PENDING returns -1, and PollPfcInput then closes the port.
        if (error != ERROR_IO_PENDING) {
            ResetEvent(port.readOv.hEvent);
            return -1;
        }
        // The read fills the caller's buffer, so it must end before returning: after the grace
        // period it is cancelled and GetOverlappedResult with bWait TRUE waits for it; a failed or
        // cancelled read counts as 0 bytes.
        if (WaitForSingleObject(port.readOv.hEvent, kReadGraceMs) != WAIT_OBJECT_0)
            CancelIo(port.handle);
        got = 0;
        if (!GetOverlappedResult(port.handle, &port.readOv, &got, TRUE))
            got = 0;
    }
    ResetEvent(port.readOv.hEvent);
    return static_cast<long>(got);
}

void CloseLocked(SerialPorts& s, int index);

// The passthrough calls this with its lock held.
void OpsClose(void* ctx, int index)
{
    CloseLocked(*static_cast<SerialPorts*>(ctx), index);
}

void OpsLog(void* ctx, const char* text)
{
    Line(*static_cast<SerialPorts*>(ctx), "%s", text);
}

void OpsDump(void* ctx, const uint8_t* bytes, size_t length)
{
    auto& s = *static_cast<SerialPorts*>(ctx);
    if (s.logDump)
        s.logDump(s.logCtx, bytes, length);
}

// Modem-line and queue calls fail on some drivers (a pseudo-terminal has no DTR): the port still
// carries bytes, so a failure is only logged.
void ModemCall(const SerialPorts& s, BOOL ok, const char* what, int index, const PortConfig& config)
{
    if (!ok)
        Line(s, "%s failed on %s port %s, err=%lu", what, kPortSpecs[static_cast<size_t>(index)].section,
             config.name.c_str(), GetLastError());
}

void CloseLocked(SerialPorts& s, int index)
{
    ComPort& port = s.ports[static_cast<size_t>(index)];
    // Does nothing on a closed port, so a close at exit followed by the destructor's close is
    // harmless.
    if (port.handle == INVALID_HANDLE_VALUE)
        return;
    // A write still in progress must end before its buffer and OVERLAPPED may go.
    if (s.pass.writers[static_cast<size_t>(index)].pending) {
        CancelIo(port.handle);
        DWORD done = 0;
        // bWait TRUE blocks until the cancelled write is over.
        GetOverlappedResult(port.handle, &port.writeOv, &done, TRUE);
    }
    PurgeComm(port.handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    // Restores only what GetCommState and GetCommTimeouts managed to read at opening.
    if (port.dcbSaved)
        SetCommState(port.handle, &port.savedDcb);
    if (port.timeoutsSaved)
        SetCommTimeouts(port.handle, &port.savedTimeouts);
    CloseHandle(port.handle);
    port.handle = INVALID_HANDLE_VALUE;
    PortClosed(s.pass, index);
}

}  // namespace

SerialPorts::~SerialPorts()
{
    // Events are closed only after their port, since closing may wait on a pending write's
    // OVERLAPPED.
    for (int i = 0; i < kPorts; ++i) {
        CloseSerialPort(*this, i);
        ComPort& port = ports[static_cast<size_t>(i)];
        if (port.writeOv.hEvent)
            CloseHandle(port.writeOv.hEvent);
        if (port.readOv.hEvent)
            CloseHandle(port.readOv.hEvent);
    }
}

void InitSerialPorts(SerialPorts& s)
{
    SerialOps& ops = s.pass.ops;
    ops.ctx = &s;
    ops.isOpen = OpsIsOpen;
    ops.write = OpsWrite;
    ops.poll = OpsPoll;
    ops.read = OpsRead;
    ops.close = OpsClose;
    ops.log = OpsLog;
    ops.dump = OpsDump;
    // Manual-reset events, unsignalled at first and made only when missing, so a second call leaks
    // none; OpsWrite and OpsRead need them before any port opens.
    for (ComPort& port : s.ports) {
        if (!port.writeOv.hEvent)
            port.writeOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!port.readOv.hEvent)
            port.readOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
}

bool SerialPortOpen(SerialPorts& s, int index)
{
    // Locked because the network thread can close the port after a failed write.
    std::lock_guard<std::mutex> hold(s.pass.lock);
    return s.ports[static_cast<size_t>(index)].handle != INVALID_HANDLE_VALUE;
}

bool OpenSerialPort(SerialPorts& s, int index, uint32_t now)
{
    PortConfig config;
    // Settings are read again at every attempt, so a changed port or speed takes effect at the
    // next reopen.
    if (!ReadPortConfig(s.io, index, &config))
        return false;
    ComPort& port = s.ports[static_cast<size_t>(index)];
    {
        std::lock_guard<std::mutex> hold(s.pass.lock);
        s.pass.configs[static_cast<size_t>(index)] = config;
        // Stored under the lock since SerialFlags reads configs on the timer; an open port is kept
        // as it is, even with changed settings.
        if (port.handle != INVALID_HANDLE_VALUE)
            return true;
    }
    port.attempted = true;
    port.lastAttempt = now;
    std::string text = OpeningText(index, config);
    // Share mode 0 opens the port exclusively; FILE_FLAG_OVERLAPPED makes each read and write on
    // it overlapped.
    HANDLE h = CreateFileA(config.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        text += " -- FAILED!";
        // A failing port is logged once, until an opening succeeds.
        if (!port.failureLogged)
            Line(s, "%s", text.c_str());
        port.failureLogged = true;
        return false;
    }
    port.failureLogged = false;
    ModemCall(s, SetupComm(h, kDriverQueueBytes, kDriverQueueBytes), "SetupComm", index, config);
    port.savedDcb = DCB{};
    port.savedDcb.DCBlength = sizeof(DCB);
    port.dcbSaved = GetCommState(h, &port.savedDcb) != 0;
    port.timeoutsSaved = GetCommTimeouts(h, &port.savedTimeouts) != 0;

    // Starts from the driver's settings and the mode text, then sets each line field itself, so a
    // failed BuildCommDCBA changes nothing; the mode text holds speed/100, hence the full
    // BaudRate.
    DCB dcb = port.savedDcb;
    dcb.DCBlength = sizeof(DCB);
    const std::string mode = CommModeText(config.name, config.speed);
    BuildCommDCBA(mode.c_str(), &dcb);
    dcb.BaudRate = static_cast<DWORD>(config.speed);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    ModemCall(s, SetCommState(h, &dcb), "SetCommState", index, config);

    COMMTIMEOUTS timeouts{};
    // MAXDWORD between bytes with zero totals makes ReadFile return at once with what is buffered.
    // Writes time out after 5000 ms plus 5000 ms per byte: 10 bytes get 55000 ms.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 5000;
    timeouts.WriteTotalTimeoutConstant = 5000;
    ModemCall(s, SetCommTimeouts(h, &timeouts), "SetCommTimeouts", index, config);

    PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    ModemCall(s, EscapeCommFunction(h, SETDTR), "EscapeCommFunction(SETDTR)", index, config);
    ModemCall(s, EscapeCommFunction(h, SETRTS), "EscapeCommFunction(SETRTS)", index, config);
    DWORD errors = 0;
    COMSTAT stat{};
    ClearCommError(h, &errors, &stat);
    {
        std::lock_guard<std::mutex> hold(s.pass.lock);
        // Published last under the lock, so another thread sees the port open only once it is set
        // up.
        port.handle = h;
    }
    text += " -- OK!";
    Line(s, "%s", text.c_str());
    return true;
}

void CloseSerialPort(SerialPorts& s, int index)
{
    std::lock_guard<std::mutex> hold(s.pass.lock);
    CloseLocked(s, index);
}

void ReopenSerialPorts(SerialPorts& s, uint32_t now)
{
    for (int i = 0; i < kPorts; ++i) {
        ComPort& port = s.ports[static_cast<size_t>(i)];
        bool due = false;
        {
            std::lock_guard<std::mutex> hold(s.pass.lock);
            // Due when configured, closed, and never tried or last tried kReopenMs ago or more;
            // the unsigned subtraction survives the tick's wrap: lastAttempt 0xFFFFF000 and now
            // 0x00000800 differ by 0x1800 = 6144.
            due = s.pass.configs[static_cast<size_t>(i)].configured && port.handle == INVALID_HANDLE_VALUE &&
                  (!port.attempted || now - port.lastAttempt >= kReopenMs);
        }
        // Opened outside the lock, which OpenSerialPort takes itself.
        if (due)
            OpenSerialPort(s, i, now);
    }
}

}  // namespace kovenet::client::serial
