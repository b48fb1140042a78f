// com library and the device layer under it.
#include "client/lua/com_lib.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <lua.hpp>

#include "client/lua/event_traps.h"
#include "client/lua/script_state.h"

namespace kovenet::lua {

namespace {

// Timings in milliseconds: how often a thread rechecks for the end of kDeviceStarting, the pause
// after the threads start, the wait that lets the writer drain before a close, and the single
// further wait once closing is set.
constexpr uint32_t kStartWaitMs = 25;
constexpr uint32_t kOpenSettleMs = 10;
constexpr uint32_t kCloseFlushMs = 250;
constexpr uint32_t kCloseStepMs = 50;

// Goes through the layer's sleepMs hook when one is set. Otherwise the calling thread sleeps
// itself, so both device threads and FinishClose wait through the same path.
void SleepFor(DeviceLayer& layer, uint32_t ms)
{
    if (layer.ops.sleepMs)
        layer.ops.sleepMs(layer.ops.ctx, ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A record with its own portOps uses them for every port call, and any other record uses the
// layer's ops. Both threads and FinishClose pick ops here, so they agree on which driver the port
// belongs to.
const DevicePortOps& OpsOf(const DeviceLayer& layer, const DeviceRecord& d)
{
    return d.portOps ? *d.portOps : layer.ops;
}

// Only under the list lock.
DeviceRecord* FindLocked(DeviceLayer& layer, uint32_t handle)
{
    // Handle 0 is what every failed open returns, so it is never looked up and never matches a
    // record.
    if (handle == 0)
        return nullptr;
    for (DeviceRecord* d = layer.head; d; d = d->next)
        if (d->handle == handle)
            return d;
    return nullptr;
}

// Walks a pointer to each next link, so the head and inner records unlink the same way. The
// record's next is cleared and the record goes to the caller. Null when no record has the handle.
DeviceRecord* UnlinkLocked(DeviceLayer& layer, uint32_t handle)
{
    for (DeviceRecord** p = &layer.head; *p; p = &(*p)->next)
        if ((*p)->handle == handle) {
            DeviceRecord* d = *p;
            *p = d->next;
            d->next = nullptr;
            return d;
        }
    return nullptr;
}

// A serial port by its name without the "\\.\" prefix, at first and again after a loss;
// *maxChunk gets the bytes per write call.
void* OpenPort(const DevicePortOps& o, const char* name, uint32_t speed, uint32_t handshake, uint32_t* maxChunk)
{
    if (!o.openSerial)
        return nullptr;
    // Four characters are put in front of the name before the driver sees it. *maxChunk starts at
    // kMaxSendChunk, so a driver that leaves it alone keeps that value.
    const std::string full = std::string("\\\\.\\") + name;
    *maxChunk = kMaxSendChunk;
    void* port = o.openSerial(o.ctx, full.c_str(), speed, handshake, maxChunk);
    *maxChunk = std::clamp<uint32_t>(*maxChunk, 1, kMaxSendChunk);
    return port;
}

// The line is dropped when no log hook is set.
void LogLine(DeviceLayer& layer, const char* text)
{
    if (layer.log)
        layer.log(layer.logCtx, text);
}

// From either device thread; logs once per loss, whichever thread saw it first.
void PortLost(DeviceLayer& layer, DeviceRecord& d, uint32_t error)
{
    // A write ended by the close's own purge is no loss.
    if (!d.reopens || d.state.load() == kDeviceClosing)
        return;
    {
        // lost is tested and set under portLock, so when the reader and writer both fail on one
        // loss only the first logs. ReopenPass clears it under the same lock.
        std::lock_guard<std::mutex> hold(d.portLock);
        if (d.lost.load())
            return;
        d.lost.store(true);
    }
    char line[200];
    // snprintf bounds the line, so a long name is cut short rather than overrunning the buffer.
    std::snprintf(line, sizeof line, "Lua com: %s lost (error %lu), opening it again every second", d.name,
                  static_cast<unsigned long>(error));
    LogLine(layer, line);
}

// A reader pass runs every kDevicePollMs: it reopens a lost port or reads. Whenever bytes wait in
// the receive ring, a COM input event carries their count, and it is raised again each pass until
// the script takes them.
void ReaderThread(DeviceLayer* layer, DeviceRecord* d)
{
    const DevicePortOps& o = OpsOf(*layer, *d);
    if (o.threadStarted)
        o.threadStarted(o.ctx, true);
    while (d->state.load() == kDeviceStarting)
        SleepFor(*layer, kStartWaitMs);
    while (d->state.load() != kDeviceClosing) {
        if (d->lost.load())
            ReopenPass(*layer, *d);
        else
            ReaderPass(*layer, *d);
        uint32_t waiting = 0;
        {
            // The count is read under the record lock because the script may be taking bytes at
            // the same time.
            std::lock_guard<std::mutex> hold(d->lock);
            waiting = d->receive.count;
        }
        if (waiting > 0 && layer->events)
            RaiseComInput(*layer->events, d->handle, waiting);
        SleepFor(*layer, kDevicePollMs);
    }
    // Cleared on the way out; FinishClose reads this to decide whether to wait and to purge a
    // stuck write.
    d->readerRunning.store(false);
}

void WriterThread(DeviceLayer* layer, DeviceRecord* d)
{
    const DevicePortOps& o = OpsOf(*layer, *d);
    if (o.threadStarted)
        o.threadStarted(o.ctx, false);
    while (d->state.load() == kDeviceStarting)
        SleepFor(*layer, kStartWaitMs);
    while (d->state.load() != kDeviceClosing) {
        // Each pass sends at most one chunk or report, so a full send ring drains over several
        // passes.
        WriterPass(*layer, *d);
        SleepFor(*layer, kDevicePollMs);
    }
    d->writerRunning.store(false);
}

// The record is already out of the list: no new caller can reach it.
void FinishClose(DeviceLayer& layer, DeviceRecord* d)
{
    const DevicePortOps& o = OpsOf(layer, *d);
    // Lets the writer send what was queued just before.
    SleepFor(layer, kCloseFlushMs);
    // Setting kDeviceClosing ends both thread loops after their current pass. The one kCloseStepMs
    // wait gives them that pass before the purge below.
    d->state.store(kDeviceClosing);
    if (d->readerRunning.load() || d->writerRunning.load())
        SleepFor(layer, kCloseStepMs);
    // A write held up by flow control returns once its output is dropped.
    if (d->writerRunning.load() && o.purge) {
        std::lock_guard<std::mutex> hold(d->portLock);  // a lost port may be closing
        if (d->port)
            o.purge(o.ctx, d->port, false, true);
    }
    // Both threads are joined before the port is touched again, so no pass can still be using the
    // port or the rings when they are closed and the record deleted.
    if (d->writer.joinable())
        d->writer.join();
    if (d->reader.joinable())
        d->reader.join();
    // port is null here when ReopenPass had closed a lost port and no reopen succeeded. Otherwise
    // pending input is dropped and the port closed.
    if (d->port) {
        if (o.purge)
            o.purge(o.ctx, d->port, true, false);
        if (o.close)
            o.close(o.ctx, d->port);
        d->port = nullptr;
    }
    delete d;
}

// Hands out handles 1 to 0x7FFFFFFF in turn, wrapping back to 1 and skipping any still in use. For
// example, after 0x7FFFFFFF the next is 1, or 2 if 1 is still open. Handles stay positive, so
// HandleArg passes them through unchanged.
uint32_t NextHandleLocked(DeviceLayer& layer)
{
    for (;;) {
        ++layer.lastHandle;
        if (layer.lastHandle == 0 || layer.lastHandle > 0x7FFFFFFFu)
            layer.lastHandle = 1;
        if (!FindLocked(layer, layer.lastHandle))
            return layer.lastHandle;
    }
}

}  // namespace

// Counts the free bytes from insert that one read can fill without wrapping. For example, insert
// 1000, take 10, count 990 gives 24; insert 5, take 900, count 129 gives 895. A full ring gives 0.
uint32_t ReceiveContiguousFree(const ReceiveRing& r)
{
    if (r.count >= kRingSize)
        return 0;
    if (r.count > 0 && r.insert < r.take)
        return r.take - r.insert;
    return kRingSize - r.insert;
}

// Used only for HID reports read into scratch; serial reads land in the ring directly.
void ReceivePut(ReceiveRing& r, const uint8_t* bytes, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        r.data[r.insert] = bytes[i];
        r.insert = (r.insert + 1) % kRingSize;
    }
    r.count += n;
}

// With no count field, an empty ring is insert == take, and one slot stays unused so a full ring
// (1023 queued) differs from empty. For example, insert 3, take 1020 gives 7.
uint32_t SendQueued(const SendRing& r)
{
    return (r.insert + kRingSize - r.take) % kRingSize;
}

uint32_t SendFree(const SendRing& r)
{
    return kRingSize - 1 - SendQueued(r);
}

// All or nothing: with 1020 queued only 3 bytes fit, so a 4-byte write queues nothing and returns
// false.
bool SendQueue(SendRing& r, const uint8_t* bytes, uint32_t n)
{
    if (n > SendFree(r))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        r.data[r.insert] = bytes[i];
        r.insert = (r.insert + 1) % kRingSize;
    }
    return true;
}

// When insert has wrapped below take, only the run up to the array's end is given. The writer
// sends the rest on a later pass, starting from index 0.
uint32_t SendContiguous(const SendRing& r)
{
    return r.insert >= r.take ? r.insert - r.take : kRingSize - r.take;
}

DeviceLayer& ProgramDevices()
{
    // A function-local static, built once on first call, which C++ makes thread-safe.
    static DeviceLayer layer;
    return layer;
}

void ReaderPass(DeviceLayer& layer, DeviceRecord& d)
{
    const DevicePortOps& o = OpsOf(layer, d);
    if (!o.read)
        return;
    uint32_t count = 0;
    uint32_t insert = 0;
    uint32_t contiguous = 0;
    {
        // The counters are copied under the lock, then the driver is called without it. Only this
        // thread moves insert, so while the script takes bytes the copied insert and contiguous
        // room stay usable; the script's takes only add room.
        std::lock_guard<std::mutex> hold(d.lock);
        count = d.receive.count;
        insert = d.receive.insert;
        contiguous = ReceiveContiguousFree(d.receive);
    }
    uint8_t scratch[kRingSize];
    uint32_t error = 0;
    if (count >= kRingSize) {
        // Full: the device is not held up; what comes now is lost.
        if (o.read(o.ctx, d.port, scratch, kDropChunk, &error) < 0) {
            d.lastReadError.store(error);
            PortLost(layer, d, error);
        }
        return;
    }
    // With an input report size r, each read is one whole report into scratch, done only when r
    // bytes are free. For example, r 64 with 1000 queued skips the pass, since 24 are free. A
    // short report stores what came.
    const uint32_t r = d.inputReportSize;
    if (r > 0) {
        if (kRingSize - count < r || r > kRingSize)
            return;
        const int32_t got = o.read(o.ctx, d.port, scratch, r, &error);
        if (got < 0) {
            d.lastReadError.store(error);
            return;
        }
        if (got == 0)
            return;
        d.lastReadError.store(0);
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(got), r);
        std::lock_guard<std::mutex> hold(d.lock);
        ReceivePut(d.receive, scratch, n);
        return;
    }
    // Serial path: bytes are read straight into the ring at the copied insert, no further than
    // contiguous. A wrap then costs one more pass rather than a copy; contiguous is above 0 here
    // because count < kRingSize.
    const int32_t got = o.read(o.ctx, d.port, d.receive.data + insert, contiguous, &error);
    if (got < 0) {
        d.lastReadError.store(error);
        PortLost(layer, d, error);
        return;
    }
    if (got == 0)
        return;
    d.lastReadError.store(0);
    // got is capped at the room asked for, so a driver that reports more cannot push count past
    // the ring.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(got), contiguous);
    std::lock_guard<std::mutex> hold(d.lock);
    // insert wraps to 0 when the read ended at the array's end; for example, insert 1000 plus 24
    // read gives 0.
    d.receive.insert = (insert + n) % kRingSize;
    d.receive.count += n;
}

namespace {

// The writer's pass on a port it is known to be inside; the error of a failed write, or 0.
uint32_t WriteQueued(const DevicePortOps& o, DeviceRecord& d, void* port)
{
    uint8_t block[kRingSize];
    uint32_t n = 0;
    uint32_t taken = 0;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        const uint32_t queued = SendQueued(d.send);
        if (queued == 0)
            return 0;
        const uint32_t w = d.outputReportSize;
        // With an output report size w, each write is exactly w bytes: up to w queued bytes, then
        // zeros. For example, w 8 with 5 queued sends 5 bytes and 3 zeros, and takes 5.
        if (w > 0) {
            if (w > kRingSize)
                return 0;
            taken = std::min(queued, w);
            n = w;
            std::memset(block, 0, w);
        } else {
            // Without a report size, the write is the contiguous run, capped by maxSendChunk. For
            // example, 700 contiguous with maxSendChunk 512 sends 512 and leaves 188 for the next
            // pass.
            taken = n = std::min(SendContiguous(d.send), std::max<uint32_t>(1, d.maxSendChunk));
        }
        // The bytes are copied while the lock is held, so the driver write below runs without it
        // and the script can keep queueing.
        for (uint32_t i = 0; i < taken; ++i)
            block[i] = d.send.data[(d.send.take + i) % kRingSize];
    }
    uint32_t error = 0;
    const int32_t wrote = o.write(o.ctx, port, block, n, &error);
    // A failure or short write purges the port's output. lastWriteError gets the driver's error,
    // or 0 for a short write.
    if (wrote < 0 || static_cast<uint32_t>(wrote) < n) {
        if (o.purge)
            o.purge(o.ctx, port, false, true);
        d.lastWriteError.store(wrote < 0 ? error : 0);
    }
    std::lock_guard<std::mutex> hold(d.lock);
    // take moves by what was taken whatever the result, so the unsent tail of a short write is
    // dropped too, not retried.
    d.send.take = (d.send.take + taken) % kRingSize;
    // A failed write's bytes are gone; a short one (time-out, flow control) is no loss of the port.
    return wrote < 0 ? std::max<uint32_t>(error, 1) : 0;
}

}  // namespace

void WriterPass(DeviceLayer& layer, DeviceRecord& d)
{
    const DevicePortOps& o = OpsOf(layer, d);
    if (!o.write)
        return;
    void* port = nullptr;
    {
        std::lock_guard<std::mutex> hold(d.portLock);
        // While lost, what is queued waits in the ring for the port to come back.
        if (d.lost.load())
            return;
        // writing marks the port in use under portLock, so ReopenPass will not close it between
        // here and the clear below.
        d.writing = true;
        port = d.port;
    }
    const uint32_t failed = WriteQueued(o, d, port);
    {
        std::lock_guard<std::mutex> hold(d.portLock);
        d.writing = false;
    }
    // failed is nonzero only for a driver error; PortLost gets the error that WriteQueued stored.
    if (failed)
        PortLost(layer, d, d.lastWriteError.load());
}

void ReopenPass(DeviceLayer& layer, DeviceRecord& d)
{
    if (!d.lost.load())
        return;
    const DevicePortOps& o = OpsOf(layer, d);
    void* dead = nullptr;
    {
        std::lock_guard<std::mutex> hold(d.portLock);
        // A port still set means the loss was just seen and the dead handle is not closed yet.
        if (d.port) {
            if (d.writing) {
                // Never closed under a write; one held up by flow control returns once dropped.
                if (o.purge)
                    o.purge(o.ctx, d.port, false, true);
                return;
            }
            // Taken out under portLock and closed outside it. The writer sees lost and starts no
            // write on it.
            dead = d.port;
            d.port = nullptr;
        }
    }
    if (dead) {
        if (o.close)
            o.close(o.ctx, dead);
        // The first open attempt comes a full kReopenPasses after the close: 50 passes of 20 ms,
        // about one second.
        d.reopenWait = kReopenPasses;
        return;
    }
    if (d.reopenWait > 0) {
        --d.reopenWait;
        return;
    }
    // Reset before the attempt, so a failed open is tried again 50 passes later.
    d.reopenWait = kReopenPasses;
    uint32_t maxChunk = kMaxSendChunk;
    void* port = OpenPort(o, d.name, d.speed, d.handshake, &maxChunk);
    if (!port)
        return;
    // Both directions are purged, so bytes left from before the loss do not follow the reopen.
    if (o.purge)
        o.purge(o.ctx, port, true, true);
    {
        std::lock_guard<std::mutex> hold(d.lock);
        // maxSendChunk is set under the record lock because WriteQueued reads it there.
        d.maxSendChunk = maxChunk;
    }
    {
        // port and lost change together under portLock. From the next pass on, the writer uses the
        // new port and the reader reads again.
        std::lock_guard<std::mutex> hold(d.portLock);
        d.port = port;
        d.lost.store(false);
    }
    char line[200];
    std::snprintf(line, sizeof line, "Lua com: %s open again", d.name);
    LogLine(layer, line);
}

namespace {

// destination null: only counts what would be taken.
uint32_t ScanReceived(DeviceRecord& d, uint8_t* destination, int32_t min, uint32_t max, uint32_t terminator)
{
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        count = d.receive.count;
    }
    // With min > 0, nothing is given until at least min bytes wait; for example, min 4 with 3
    // waiting gives 0.
    if (count == 0 || (min > 0 && count < static_cast<uint32_t>(min)))
        return 0;
    // Terminator values of 256 and up, kComNoTerminator among them, mean no terminator.
    const bool useTerminator = terminator < 256;
    bool found = false;
    uint32_t pos = d.receive.take;
    uint32_t n = 0;
    // Copies up to max bytes from take, stopping after the terminator, which is included.
    while (n < max && n < count) {
        const uint8_t b = d.receive.data[pos];
        if (destination)
            destination[n] = b;
        ++n;
        pos = (pos + 1) % kRingSize;
        if (useTerminator && b == terminator) {
            found = true;
            break;
        }
    }
    // A negative min with a terminator gives all or nothing: 0 unless the terminator came or max
    // bytes were gathered. For example, with terminator 13 and max 10, "abc" gives 0 and "ab\r"
    // gives 3.
    if (useTerminator && min < 0 && !found && n < max)
        return 0;
    if (!destination)
        return n;
    // Only a real take moves take and count; the counting call leaves the ring as it was.
    std::lock_guard<std::mutex> hold(d.lock);
    d.receive.take = pos;
    d.receive.count -= n;
    return n;
}

}  // namespace

uint32_t TakeReceived(DeviceRecord& d, uint8_t* destination, int32_t min, uint32_t max, uint32_t terminator)
{
    // A null destination takes nothing and returns 0; counting is left to ReceivedReady.
    return destination ? ScanReceived(d, destination, min, max, terminator) : 0;
}

uint32_t ReceivedReady(DeviceRecord& d, int32_t min, uint32_t max, uint32_t terminator)
{
    return ScanReceived(d, nullptr, min, max, terminator);
}

uint32_t StartDevice(DeviceLayer& layer, DeviceRecord* d)
{
    const DevicePortOps& o = OpsOf(layer, *d);
    // Bytes that came before the threads start are dropped in both directions.
    if (o.purge && d->port)
        o.purge(o.ctx, d->port, true, true);
    // Running is set before the threads start, so their start wait ends at once.
    d->state.store(kDeviceRunning);
    uint32_t handle = 0;
    {
        std::lock_guard<std::mutex> hold(layer.lock);
        handle = NextHandleLocked(layer);
        d->handle = handle;
        d->next = layer.head;
        layer.head = d;
        // The running flags are set before the threads exist, so a close that follows at once
        // still waits for them and joins them.
        d->readerRunning.store(true);
        d->writerRunning.store(true);
        // Started under the list lock, so a close from another script cannot come between.
        d->reader = std::thread(ReaderThread, &layer, d);
        d->writer = std::thread(WriterThread, &layer, d);
    }
    // Gives the new threads a moment before the handle goes back to the script.
    SleepFor(layer, kOpenSettleMs);
    return handle;
}

uint32_t OpenSerial(DeviceLayer& layer, ScriptState* owner, const char* name, uint32_t speed, uint32_t handshake)
{
    if (!name || !layer.ops.openSerial)
        return 0;
    // A given "\\.\" prefix is the one added below.
    if (name[0] == '\\' && std::strlen(name) > 4)
        name += 4;
    // The name must fit with its terminator: at most 127 characters.
    if (std::strlen(name) >= sizeof DeviceRecord::name)
        return 0;
    uint32_t maxChunk = kMaxSendChunk;
    void* port = OpenPort(layer.ops, name, speed, handshake, &maxChunk);
    if (!port)
        return 0;
    DeviceRecord* d = new (std::nothrow) DeviceRecord();
    // On allocation failure the port just opened is closed before 0 is returned.
    if (!d) {
        if (layer.ops.close)
            layer.ops.close(layer.ops.ctx, port);
        return 0;
    }
    d->owner = owner;
    std::snprintf(d->name, sizeof d->name, "%s", name);
    d->port = port;
    d->maxSendChunk = maxChunk;
    // Only serial records made here reopen after a loss, with these same name, speed and
    // handshake.
    d->reopens = true;
    d->speed = speed;
    d->handshake = handshake;
    return StartDevice(layer, d);
}

bool DeviceOpen(DeviceLayer& layer, uint32_t handle)
{
    std::lock_guard<std::mutex> hold(layer.lock);
    return FindLocked(layer, handle) != nullptr;
}

void CloseDevice(DeviceLayer& layer, uint32_t handle, bool any)
{
    DeviceRecord* d = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer.lock);
        DeviceRecord* found = FindLocked(layer, handle);
        // Without any, records with a null owner stay open; com.close passes false.
        if (!found || (!any && !found->owner))
            return;
        // Unlinked under the list lock so no new call can find the record. FinishClose runs
        // outside the lock because it sleeps and joins.
        d = UnlinkLocked(layer, handle);
    }
    if (d)
        FinishClose(layer, d);
}

void CloseDevicesOf(DeviceLayer& layer, const ScriptState* owner)
{
    // Each pass finds one matching handle under the lock and closes it outside. The list is
    // scanned again because it may change while the lock is free.
    for (;;) {
        uint32_t handle = 0;
        {
            std::lock_guard<std::mutex> hold(layer.lock);
            for (DeviceRecord* d = layer.head; d; d = d->next)
                if (d->owner == owner) {
                    handle = d->handle;
                    break;
                }
        }
        if (!handle)
            return;
        CloseDevice(layer, handle, true);
    }
}

void CloseAllDevices(DeviceLayer& layer)
{
    // Always closes the current head until the list is empty.
    for (;;) {
        uint32_t handle = 0;
        {
            std::lock_guard<std::mutex> hold(layer.lock);
            if (layer.head)
                handle = layer.head->handle;
        }
        if (!handle)
            return;
        CloseDevice(layer, handle, true);
    }
}

bool DeviceReady(DeviceLayer& layer, uint32_t handle, int32_t min, uint32_t max, uint32_t terminator)
{
    std::lock_guard<std::mutex> hold(layer.lock);
    DeviceRecord* d = FindLocked(layer, handle);
    // True when DeviceRead with the same arguments would give bytes now; max is capped at the ring
    // size here as it is there.
    return d && ReceivedReady(*d, min, std::min(max, kRingSize), terminator) > 0;
}

uint32_t DeviceRead(DeviceLayer& layer, uint32_t handle, uint8_t* destination, int32_t min, uint32_t max,
                    uint32_t terminator)
{
    std::lock_guard<std::mutex> hold(layer.lock);
    DeviceRecord* d = FindLocked(layer, handle);
    if (!d)
        return 0;
    return TakeReceived(*d, destination, min, std::min(max, kRingSize), terminator);
}

uint32_t DeviceReadLast(DeviceLayer& layer, uint32_t handle, uint32_t size, uint8_t* destination, uint32_t* older)
{
    *older = 0;
    size = std::min(size, kRingSize);
    if (size == 0)
        return 0;
    std::lock_guard<std::mutex> hold(layer.lock);
    DeviceRecord* d = FindLocked(layer, handle);
    if (!d)
        return 0;
    // chunk is the largest multiple of size that fits the ring; for example, size 100 gives 1000,
    // so each take holds whole blocks.
    const uint32_t chunk = kRingSize - kRingSize % size;
    uint8_t take[kRingSize];
    uint32_t blocks = 0;
    for (;;) {
        uint32_t waiting = 0;
        {
            std::lock_guard<std::mutex> ring(d->lock);
            waiting = d->receive.count;
        }
        if (waiting < size)
            break;
        const uint32_t n = TakeReceived(*d, take, 0, chunk, kComNoTerminator);
        const uint32_t whole = n / size;
        if (whole == 0)
            break;
        // Only the newest whole block is kept. For example, size 10 with 30 waiting takes 30,
        // copies bytes 20 to 29, and older becomes 2.
        std::memcpy(destination, take + (whole - 1) * size, size);
        blocks += whole;
    }
    if (blocks == 0)
        return 0;
    *older = blocks - 1;
    return size;
}

uint32_t DeviceWrite(DeviceLayer& layer, uint32_t handle, const uint8_t* data, size_t dataLength, int64_t length)
{
    if (length <= 0)
        return 0;
    // The count asked for is capped at one ring's worth, 1024 bytes.
    const uint32_t asked = static_cast<uint32_t>(std::min<int64_t>(length, kRingSize));
    uint8_t bytes[kRingSize] = {};
    // bytes starts zeroed, so a length beyond the data pads with zeros; for example, "AB" with
    // length 4 queues A, B, 0, 0.
    std::memcpy(bytes, data, std::min<size_t>({dataLength, asked, kRingSize}));
    std::lock_guard<std::mutex> hold(layer.lock);
    DeviceRecord* d = FindLocked(layer, handle);
    if (!d)
        return 0;
    // With an output report size, one report's bytes are queued whatever the length, while the
    // return value is still the length asked for.
    const uint32_t n = d->outputReportSize > 0 ? std::min(d->outputReportSize, kRingSize) : asked;
    std::lock_guard<std::mutex> ring(d->lock);
    // A send ring without room for all n bytes queues nothing and gives 0.
    if (!SendQueue(d->send, bytes, n))
        return 0;
    return asked;
}

uint32_t DeviceTest(DeviceLayer& layer, uint32_t handle)
{
    std::lock_guard<std::mutex> hold(layer.lock);
    DeviceRecord* d = FindLocked(layer, handle);
    if (!d)
        return 0;
    std::lock_guard<std::mutex> ring(d->lock);
    // The number of received bytes waiting, taken under the record lock.
    return d->receive.count;
}

DeviceLayer* DevicesOf(lua_State* L)
{
    const ScriptState* s = ScriptStateOf(L);
    return s && s->host ? s->host->devices : nullptr;
}

int64_t WholeArg(lua_State* L, int index)
{
    // A non-number gives 0 through lua_tonumber, and NaN and values out of range fail the test and
    // give 0. Others round half up: 2.5 gives 3, -2.5 gives -2.
    const double v = lua_tonumber(L, index);
    if (!(v >= -2147483648.0 && v <= 4294967295.0))
        return 0;
    return static_cast<int64_t>(std::floor(v + 0.5));
}

uint32_t HandleArg(lua_State* L, int index)
{
    const int64_t v = WholeArg(L, index);
    return v > 0 ? static_cast<uint32_t>(v) : 0;
}

namespace {

int l_open(lua_State* L)
{
    const char* name = lua_tostring(L, 1);
    const int64_t speed = WholeArg(L, 2);
    const int64_t handshake = WholeArg(L, 3);
    DeviceLayer* layer = DevicesOf(L);
    uint32_t handle = 0;
    if (layer && name) {
        ScriptState* s = ScriptStateOf(L);
        HostCall call(s);
        handle = OpenSerial(*layer, s, name, static_cast<uint32_t>(speed), static_cast<uint32_t>(handshake));
    }
    // 0 when there is no device layer, no name, or the open failed.
    lua_pushnumber(L, handle);
    return 1;
}

int l_close(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    if (DeviceLayer* layer = DevicesOf(L)) {
        HostCall call(ScriptStateOf(L));
        // any is false, so only script-owned devices close from here.
        CloseDevice(*layer, handle, false);
    }
    return 0;
}

int l_read(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    const int64_t maxArg = WholeArg(L, 2);
    // max ends up in 0..1024; non-positive or missing counts give 0.
    const uint32_t max = maxArg <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(maxArg, kRingSize));
    int64_t min = lua_gettop(L) >= 3 ? WholeArg(L, 3) : 0;
    // min is capped at max; for example, min 10 with max 4 gives 4, while a negative min stays
    // negative.
    min = std::min<int64_t>(min, max);
    uint32_t terminator = kComNoTerminator;
    if (lua_gettop(L) >= 4) {
        const int64_t t = WholeArg(L, 4);
        // A negative terminator means none.
        terminator = t < 0 ? kComNoTerminator : static_cast<uint32_t>(t);
    }
    uint8_t data[kRingSize];
    uint32_t n = 0;
    if (DeviceLayer* layer = DevicesOf(L)) {
        HostCall call(ScriptStateOf(L));
        n = DeviceRead(*layer, handle, data, static_cast<int32_t>(min), max, terminator);
    }
    // Returns the bytes and their count; nothing read gives an empty string and 0.
    lua_pushlstring(L, reinterpret_cast<const char*>(data), n);
    lua_pushnumber(L, n);
    return 2;
}

int l_readlast(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    const int64_t sizeArg = WholeArg(L, 2);
    const uint32_t size = sizeArg <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(sizeArg, kRingSize));
    uint8_t data[kRingSize];
    uint32_t n = 0;
    uint32_t older = 0;
    if (DeviceLayer* layer = DevicesOf(L)) {
        HostCall call(ScriptStateOf(L));
        n = DeviceReadLast(*layer, handle, size, data, &older);
    }
    lua_pushlstring(L, reinterpret_cast<const char*>(data), n);
    lua_pushnumber(L, n);
    // The third result is how many whole blocks were skipped before the one returned.
    lua_pushnumber(L, older);
    return 3;
}

int l_write(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    size_t dataLength = 0;
    const char* data = lua_tolstring(L, 2, &dataLength);
    if (!data)
        dataLength = 0;
    // The length is the third argument when it is present and not nil; otherwise it is the data's
    // own length.
    const int64_t length = lua_gettop(L) >= 3 && !lua_isnil(L, 3) ? WholeArg(L, 3) : static_cast<int64_t>(dataLength);
    uint32_t queued = 0;
    if (DeviceLayer* layer = DevicesOf(L)) {
        HostCall call(ScriptStateOf(L));
        // Without data an empty string stands in, so a positive length queues only zeros.
        queued = DeviceWrite(*layer, handle, reinterpret_cast<const uint8_t*>(data ? data : ""), dataLength, length);
    }
    lua_pushnumber(L, queued);
    return 1;
}

int l_test(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    uint32_t n = 0;
    if (DeviceLayer* layer = DevicesOf(L)) {
        HostCall call(ScriptStateOf(L));
        n = DeviceTest(*layer, handle);
    }
    lua_pushnumber(L, n);
    return 1;
}

// Each function is reachable under both a capitalized and a lower-case name.
const luaL_Reg kCom[] = {
    {"Open", l_open},   {"open", l_open},   {"Close", l_close},       {"close", l_close},
    {"Read", l_read},   {"read", l_read},   {"ReadLast", l_readlast}, {"readlast", l_readlast},
    {"Write", l_write}, {"write", l_write}, {"Test", l_test},         {"test", l_test},
    {nullptr, nullptr},
};

}  // namespace

void OpenComLibrary(lua_State* L)
{
    // luaL_register leaves the com table on the stack, so it is popped to keep the stack balanced.
    luaL_register(L, "com", kCom);
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
