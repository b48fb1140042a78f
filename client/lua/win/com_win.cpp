// The device layer's serial ports on Windows.
#include "client/lua/win/com_win.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "client/lua/event_traps.h"

namespace kovenet::lua {

namespace {

// Set by InitComDevices; until then Log drops every line it is given.
void (*comLog)(const char* text) = nullptr;

void Log(const char* text)
{
    if (comLog)
        comLog(text);
}

// The device layer's port pointer is the Win32 handle itself, so conversion is only a cast, and a
// null port means the open failed.
HANDLE PortOf(void* port)
{
    return static_cast<HANDLE>(port);
}

// Build first (the driver's defaults for what we do not set), then every field explicitly.
void ApplySettings(HANDLE h, const char* name, uint32_t speed, uint32_t handshake)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    char text[64];
    // The mode string takes the speed in hundreds, capped at 192: 9600 gives "COM1: 96,n,8,1" and
    // 115200 gives "192". BaudRate is set to the exact speed right after, so the string only fills
    // the fields set below from the driver's defaults.
    const unsigned short shortSpeed = static_cast<unsigned short>(speed > 19200 ? 192 : speed / 100);
    std::snprintf(text, sizeof text, "COM1: %hu,n,8,1", shortSpeed);
    BuildCommDCBA(text, &dcb);
    dcb.BaudRate = speed;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // Handshake bit 1 turns on CTS and DSR output flow control, and bit 2 turns on XON/XOFF in
    // both directions; 3 turns on both, 0 neither.
    dcb.fOutxCtsFlow = (handshake & 1) ? TRUE : FALSE;
    dcb.fOutxDsrFlow = (handshake & 1) ? TRUE : FALSE;
    dcb.fOutX = (handshake & 2) ? TRUE : FALSE;
    dcb.fInX = (handshake & 2) ? TRUE : FALSE;
    dcb.fParity = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.XonLim = 896;
    dcb.XoffLim = 512;
    // The standard XON (DC1) and XOFF (DC3) characters, used only when bit 2 asked for software
    // flow control.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    if (!SetCommState(h, &dcb)) {
        // Modem lines and speeds a virtual port does not have: the port still carries bytes.
        char line[200];
        std::snprintf(line, sizeof line, "Lua com: port settings for %s not all applied (error %lu)", name,
                      static_cast<unsigned long>(GetLastError()));
        Log(line);
    }
}

void* OpenSerial(void*, const char* fullName, uint32_t speed, uint32_t handshake, uint32_t* maxChunk)
{
    // Share mode 0 opens the port exclusively, and with no overlapped flag every read and write
    // below is synchronous.
    HANDLE h = CreateFileA(fullName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    // Asks the driver for input and output queues of kRingSize bytes; the result is not checked,
    // so a driver may keep its own sizes.
    SetupComm(h, kRingSize, kRingSize);
    COMMTIMEOUTS timeouts{};
    // An interval timeout of MAXDWORD with both read totals left at zero makes ReadFile return at
    // once with whatever bytes are waiting, possibly none.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    SetCommTimeouts(h, &timeouts);
    ApplySettings(h, fullName, speed, handshake);
    COMMPROP props{};
    *maxChunk = kMaxSendChunk;
    if (GetCommProperties(h, &props) && props.dwCurrentTxQueue > 0)
        *maxChunk = std::clamp<uint32_t>(props.dwCurrentTxQueue / 2, 1, kMaxSendChunk);
    return h;
}

// Returns the number of bytes read, which is 0 when nothing is waiting, or -1 with the system
// error in *error.
int32_t Read(void*, void* port, uint8_t* destination, uint32_t size, uint32_t* error)
{
    // A device that went away (a USB adapter pulled out, the far end of a pseudo-terminal ended)
    // can leave ReadFile succeeding with nothing for ever; the status call is what fails then.
    DWORD errors = 0;
    if (!ClearCommError(PortOf(port), &errors, nullptr)) {
        *error = GetLastError();
        return -1;
    }
    DWORD got = 0;
    if (!ReadFile(PortOf(port), destination, size, &got, nullptr)) {
        *error = GetLastError();
        return -1;
    }
    return static_cast<int32_t>(got);
}

int32_t Write(void*, void* port, const uint8_t* source, uint32_t size, uint32_t* error)
{
    DWORD wrote = 0;
    if (!WriteFile(PortOf(port), source, size, &wrote, nullptr)) {
        *error = GetLastError();
        return -1;
    }
    return static_cast<int32_t>(wrote);
}

// Each chosen direction aborts its pending operations and empties its buffer; with both false,
// PurgeComm gets no flags.
void Purge(void*, void* port, bool input, bool output)
{
    DWORD flags = 0;
    if (input)
        flags |= PURGE_RXABORT | PURGE_RXCLEAR;
    if (output)
        flags |= PURGE_TXABORT | PURGE_TXCLEAR;
    PurgeComm(PortOf(port), flags);
}

void Close(void*, void* port)
{
    CloseHandle(PortOf(port));
}

// Only the reader thread is raised above normal priority; writer threads keep the default.
void ThreadStarted(void*, bool reader)
{
    if (reader)
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

void SleepMs(void*, uint32_t ms)
{
    Sleep(ms);
}

}  // namespace

DevicePortOps ComWinOps()
{
    DevicePortOps ops;
    ops.openSerial = OpenSerial;
    ops.read = Read;
    ops.write = Write;
    ops.purge = Purge;
    ops.close = Close;
    ops.threadStarted = ThreadStarted;
    ops.sleepMs = SleepMs;
    return ops;
}

// The lambdas capture nothing, so they convert to plain function pointers and reach the single
// layer through ProgramDevices() on every call.
void InitComDevices(void (*log)(const char* text))
{
    comLog = log;
    DeviceLayer& layer = ProgramDevices();
    layer.ops = ComWinOps();
    layer.log = [](void*, const char* text) { Log(text); };
    layer.events = &ProgramEvents();
    EventSources& src = ProgramEvents().sources;
    src.comHandleOpen = [](void*, uint32_t handle) { return DeviceOpen(ProgramDevices(), handle); };
    src.comRead = [](void*, uint32_t handle, uint32_t maxSize, uint32_t minSize, uint32_t terminator,
                     uint8_t* destination) {
        // The event system passes maxSize before minSize, but the device layer takes minSize
        // first, as a signed value.
        return DeviceRead(ProgramDevices(), handle, destination, static_cast<int32_t>(minSize), maxSize, terminator);
    };
    src.comReady = [](void*, uint32_t handle, uint32_t maxSize, uint32_t minSize, uint32_t terminator) {
        return DeviceReady(ProgramDevices(), handle, static_cast<int32_t>(minSize), maxSize, terminator);
    };
}

}  // namespace kovenet::lua
