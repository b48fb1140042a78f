// com library and the device layer under it (open serial devices, their rings and their threads).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

struct lua_State;

namespace kovenet::lua {

struct EventSystem;
struct ScriptState;

constexpr uint32_t kRingSize = 1024;
// Terminator values from here up mean "no terminator".
constexpr uint32_t kComNoTerminator = 0x8000;
// Bytes per write call when the driver reports no transmit queue, and the most ever.
constexpr uint32_t kMaxSendChunk = 512;
// Bytes read and dropped per pass while the receive ring is full.
constexpr uint32_t kDropChunk = 512;
constexpr uint32_t kDevicePollMs = 20;

// Filled by the device's reader thread, emptied by the owning script.
struct ReceiveRing {
    uint8_t data[kRingSize] = {};
    uint32_t count = 0;
    uint32_t insert = 0;
    uint32_t take = 0;
};

// Filled by the script, emptied by the writer thread; one byte always stays free.
struct SendRing {
    uint8_t data[kRingSize] = {};
    uint32_t insert = 0;
    uint32_t take = 0;
};

// Ring rules (the caller holds the record lock where both sides may be at work).
uint32_t ReceiveContiguousFree(const ReceiveRing& r);
void ReceivePut(ReceiveRing& r, const uint8_t* bytes, uint32_t n);  // n fits; wraps around
uint32_t SendQueued(const SendRing& r);
uint32_t SendFree(const SendRing& r);
// Copies all n bytes in (wrapping) when they fit; false and nothing queued otherwise.
bool SendQueue(SendRing& r, const uint8_t* bytes, uint32_t n);
// The queued bytes from the take pointer up to the end of the ring or the insert pointer.
uint32_t SendContiguous(const SendRing& r);

// What the device layer needs from the operating system. A port is an opaque pointer.
struct DevicePortOps {
    void* ctx = nullptr;
    // Opens and sets up a serial port by its full name; *maxChunk gets the bytes per write call.
    void* (*openSerial)(void* ctx, const char* fullName, uint32_t speed, uint32_t handshake,
                        uint32_t* maxChunk) = nullptr;
    // A read that returns at once with what is there: bytes read, or -1 with *error set.
    int32_t (*read)(void* ctx, void* port, uint8_t* destination, uint32_t size, uint32_t* error) = nullptr;
    // Bytes written, or -1 with *error set.
    int32_t (*write)(void* ctx, void* port, const uint8_t* source, uint32_t size, uint32_t* error) = nullptr;
    void (*purge)(void* ctx, void* port, bool input, bool output) = nullptr;
    void (*close)(void* ctx, void* port) = nullptr;
    // Called first on each device thread (the reader runs above normal priority).
    void (*threadStarted)(void* ctx, bool reader) = nullptr;
    void (*sleepMs)(void* ctx, uint32_t ms) = nullptr;
};

enum DeviceState : int { kDeviceStarting = -1, kDeviceRunning = 0, kDeviceClosing = 1 };

struct DeviceRecord {
    DeviceRecord* next = nullptr;
    uint32_t handle = 0;  // the number a script holds
    char name[128] = {};
    ScriptState* owner = nullptr;
    std::atomic<int> state{kDeviceStarting};
    std::atomic<bool> readerRunning{false};
    std::atomic<bool> writerRunning{false};
    std::thread reader;
    std::thread writer;
    void* port = nullptr;  // read and write side at once for a serial port
    const DevicePortOps* portOps = nullptr;  // this device's own operations (none: the layer's)
    SendRing send;
    uint32_t maxSendChunk = kMaxSendChunk;
    ReceiveRing receive;
    uint32_t inputReportSize = 0;
    uint32_t outputReportSize = 0;
    std::atomic<uint32_t> lastReadError{0};
    std::atomic<uint32_t> lastWriteError{0};
    std::mutex lock;  // the ring counters
    // A serial port whose device went away (a cable pulled) is opened again by its name with
    // these settings; HID records never are.
    bool reopens = false;
    uint32_t speed = 0;
    uint32_t handshake = 0;
    // While lost, port is closed by the reader thread once the writer is out of it, and then
    // stays null until the port opens again: the writer never starts a write while lost.
    std::atomic<bool> lost{false};
    bool writing = false;  // under portLock
    uint32_t reopenWait = 0;  // reader passes until the next attempt (reader thread only)
    std::mutex portLock;  // port and writing, against the close of a lost port
};

// Every open device of the program.
struct DeviceLayer {
    std::mutex lock;  // the list
    DeviceRecord* head = nullptr;
    uint32_t lastHandle = 0;
    DevicePortOps ops;
    EventSystem* events = nullptr;  // where COM input is raised (none: not raised)
    // Lines for the program's log (a port lost and opened again); called from device threads.
    void (*log)(void* ctx, const char* text) = nullptr;
    void* logCtx = nullptr;
};

DeviceLayer& ProgramDevices();

// One reader and one writer pass (the threads' bodies; tests run them directly).
void ReaderPass(DeviceLayer& layer, DeviceRecord& d);
void WriterPass(DeviceLayer& layer, DeviceRecord& d);
// The reader thread's pass while the port is lost: closes the dead port once the writer is out
// of it, then tries to open it again every kReopenPasses passes (about once a second).
void ReopenPass(DeviceLayer& layer, DeviceRecord& d);
constexpr uint32_t kReopenPasses = 1000 / kDevicePollMs;

// Takes up to max bytes from the ring; see Read for min and the terminator. The bytes taken.
uint32_t TakeReceived(DeviceRecord& d, uint8_t* destination, int32_t min, uint32_t max, uint32_t terminator);
// What TakeReceived would give now, without taking it.
uint32_t ReceivedReady(DeviceRecord& d, int32_t min, uint32_t max, uint32_t terminator);

// Opens a serial port; the handle, or 0.
uint32_t OpenSerial(DeviceLayer& layer, ScriptState* owner, const char* name, uint32_t speed, uint32_t handshake);
// Links a record made by the caller (port set) and starts its threads; its handle.
uint32_t StartDevice(DeviceLayer& layer, DeviceRecord* d);
bool DeviceOpen(DeviceLayer& layer, uint32_t handle);
// Closes the device when it is open (and, unless any, opened by a script).
void CloseDevice(DeviceLayer& layer, uint32_t handle, bool any);
void CloseDevicesOf(DeviceLayer& layer, const ScriptState* owner);
void CloseAllDevices(DeviceLayer& layer);

// The device operations behind the com functions; an unknown handle gives 0 (or nothing).
bool DeviceReady(DeviceLayer& layer, uint32_t handle, int32_t min, uint32_t max, uint32_t terminator);
uint32_t DeviceRead(DeviceLayer& layer, uint32_t handle, uint8_t* destination, int32_t min, uint32_t max,
                    uint32_t terminator);
// size is capped at 1024; *older gets the whole blocks taken before the one returned.
uint32_t DeviceReadLast(DeviceLayer& layer, uint32_t handle, uint32_t size, uint8_t* destination, uint32_t* older);
// At most 1024 bytes; length above the data's length pads with zeros. The length asked for, or 0.
uint32_t DeviceWrite(DeviceLayer& layer, uint32_t handle, const uint8_t* data, size_t dataLength, int64_t length);
uint32_t DeviceTest(DeviceLayer& layer, uint32_t handle);

void OpenComLibrary(lua_State* L);

// For the com table's functions (serial and HID): the script's device layer; a handle or count
// argument, whole numbers only, anything else 0; a handle, 0 unless positive.
DeviceLayer* DevicesOf(lua_State* L);
int64_t WholeArg(lua_State* L, int index);
uint32_t HandleArg(lua_State* L, int index);

}  // namespace kovenet::lua
