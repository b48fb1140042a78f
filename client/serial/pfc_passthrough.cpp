// PFC and GPS serial passthrough (settings, ring, forwarding and the write path over SerialOps).
#include "client/serial/pfc_passthrough.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire/block.h"
#include "wire/records.h"

namespace kovenet::client::serial {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

void Log(const Passthrough& p, const char* text)
{
    if (p.ops.log)
        p.ops.log(p.ops.ctx, text);
}

void Dump(const Passthrough& p, const uint8_t* bytes, size_t length)
{
    if (p.ops.dump && length > 0)
        p.ops.dump(p.ops.ctx, bytes, length);
}

// A missing isOpen callback counts as closed, which stops every read and write path below.
bool IsOpen(const Passthrough& p, int index)
{
    return p.ops.isOpen && p.ops.isOpen(p.ops.ctx, index);
}

// Called with the lock held. The timer opens the port again within kReopenMs.
void CloseAfterError(Passthrough& p, int index)
{
    // close is optional, but PortClosed runs either way so the pending write is forgotten; a
    // platform close that calls PortClosed itself does no harm, since the clearing can repeat.
    if (p.ops.close)
        p.ops.close(p.ops.ctx, index);
    PortClosed(p, index);
    Log(p, "Closing serial port after error. Retry later ...");
}

void Enqueue(Passthrough& p, const uint8_t* bytes, size_t length)
{
    PortWriter& w = p.writers[kPortPfc];
    // The whole chunk is dropped when it would push the queue past kMaxQueuedBytes: with 60000
    // bytes queued an 8000-byte chunk goes (68000 > 65536), while a 4000-byte one fits at 64000
    // and clears overflowLogged.
    if (w.queuedBytes + length > kMaxQueuedBytes) {
        if (!w.overflowLogged)
            Log(p, "PFC data discarded due to full send queue");
        w.overflowLogged = true;
        return;
    }
    w.overflowLogged = false;
    w.queue.emplace_back(bytes, bytes + length);
    w.queuedBytes += length;
}

}  // namespace

// index picks the kPortSpecs entry, so it must be kPortGps or kPortPfc; the reset means a missing
// Port key or a null get leaves configured false.
bool ReadPortConfig(const ProfileIo& io, int index, PortConfig* config)
{
    *config = PortConfig{};
    const PortSpec& spec = kPortSpecs[static_cast<size_t>(index)];
    char value[kMaxPortName + 1] = {};
    if (!io.get || !io.get(io.ctx, spec.section, "Port", value, sizeof value))
        return false;
    config->configured = true;
    config->name = value;
    config->path = DevicePath(config->name);
    char speed[32] = {};
    // The spec's default holds unless a Speed key exists; atoi turns non-numeric text into 0, and
    // io.get needs no null test here since the Port read already returned on it.
    config->speed = static_cast<int>(spec.defaultSpeed);
    if (io.get(io.ctx, spec.section, "Speed", speed, sizeof speed))
        config->speed = std::atoi(speed);
    return true;
}

std::string DevicePath(const std::string& name)
{
    // Any name starting with a backslash is kept as a path: COM3 becomes \\.\COM3, while \\.\COM12
    // stays as given.
    if (!name.empty() && name[0] == '\\')
        return name;
    return kDevicePrefix + name;
}

std::string CommModeText(const std::string& name, int speed)
{
    std::string bare = name;
    if (bare.compare(0, 4, kDevicePrefix) == 0)
        bare.erase(0, 4);
    char text[96];
    // Speed in hundreds: 19200 gives 192, 4800 gives 48; OpenSerialPort then sets the full rate on
    // the DCB.
    std::snprintf(text, sizeof text, "%s:%u,n,8,1", bare.c_str(), static_cast<unsigned>(speed) / 100);
    return text;
}

std::string OpeningText(int index, const PortConfig& config)
{
    char text[160];
    std::snprintf(text, sizeof text, "Opening %s port %s, speed=%d", kPortSpecs[static_cast<size_t>(index)].section,
                  config.name.c_str(), config.speed);
    return text;
}

uint8_t SerialFlags(const std::array<PortConfig, kPorts>& configs)
{
    uint8_t flags = 0;
    // With both ports configured this gives 0x04 | 0x08 = 0x0C.
    for (size_t i = 0; i < configs.size(); ++i)
        if (configs[i].configured)
            flags |= kPortSpecs[i].flag;
    return flags;
}

size_t PfcRing::FreeRun() const
{
    // Full is tested first because a full ring has write_ equal to read_, which the next test
    // would read as a run to the end.
    if (Full())
        return 0;
    // Example: read_ 100, write_ 4000 gives the 96 bytes to the end; after a wrap, write_ 50 and
    // read_ 100 give 50.
    if (write_ >= read_)
        return kRingSize - write_;
    return read_ - write_;
}

void PfcRing::Commit(size_t n)
{
    // The clamp keeps count_ at most kRingSize; the modulo sends write_ back to 0 when a run ends
    // at the array's end.
    n = std::min(n, FreeRun());
    count_ += n;
    write_ = (write_ + n) % kRingSize;
}

size_t PfcRing::Take(uint8_t* out, size_t max)
{
    size_t taken = 0;
    // At most two runs, up to the array's end and then from 0: read_ 4000, count_ 200, max 300
    // copies 96, wraps, then copies 104.
    while (taken < max && count_ > 0) {
        const size_t run = std::min({max - taken, count_, kRingSize - read_});
        std::memcpy(out + taken, bytes_.data() + read_, run);
        taken += run;
        count_ -= run;
        read_ = (read_ + run) % kRingSize;
    }
    return taken;
}

void PollPfcInput(Passthrough& p)
{
    if (!p.ops.read)
        return;
    // The read runs under the lock too: it never waits, and the network thread may close the
    // port after a failed write at any moment.
    std::lock_guard<std::mutex> hold(p.lock);
    if (!IsOpen(p, kPortPfc))
        return;
    size_t dropped = 0;
    // Each read lands straight in the ring's free run. Without forwarding the bytes are never
    // committed, so the next read overwrites them, the ring never fills, and dropped caps the poll
    // at kMaxDroppedPerPoll (16384) bytes.
    while (!p.ring.Full()) {
        uint8_t* into = p.ring.WritePointer();
        const size_t room = p.ring.FreeRun();
        const long got = p.ops.read(p.ops.ctx, into, room);
        if (got < 0) {
            CloseAfterError(p, kPortPfc);
            return;
        }
        if (got == 0)
            return;
        const size_t n = std::min(static_cast<size_t>(got), room);
        if (p.forwarding.load() == kForwardFlowing) {
            // Only logSerial 1 logs received data; -1 logs sent data only.
            if (p.logSerial > 0) {
                Log(p, "PFC data received:");
                Dump(p, into, n);
            }
            p.ring.Commit(n);
        } else {
            dropped += n;
            if (dropped >= kMaxDroppedPerPoll)
                return;
        }
    }
    // Reached only with a full ring: one chunk of up to kDiscardChunk bytes is read and thrown
    // away so the device's input keeps draining while sending lags.
    uint8_t scratch[kDiscardChunk];
    const long got = p.ops.read(p.ops.ctx, scratch, sizeof scratch);
    if (got > 0)
        Log(p, "PFC data discarded due to full buffer");
    else if (got < 0)
        CloseAfterError(p, kPortPfc);
}

std::vector<uint8_t> SendPfcBlock(Passthrough& p, BufferPool* pool)
{
    // The count from this lock sizes the buffer; Take below is capped at it, so bytes committed in
    // between wait for the next block.
    size_t n = 0;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        n = p.ring.Count();
    }
    if (n == 0)
        return {};
    const size_t size = n + wire::kRecordHeaderSize + wire::kBlockHeaderSize;
    uint8_t* buffer = nullptr;
    std::vector<uint8_t> local;
    if (pool) {
        buffer = AllocBuffer(*pool, kPurposeSendPfcData, size);
        // With no pool buffer the ring is left as it is, so its bytes go out in a later block.
        if (!buffer)
            return {};
    } else {
        local.resize(size);
        buffer = local.data();
    }
    std::vector<uint8_t> bytes(n);
    {
        std::lock_guard<std::mutex> hold(p.lock);
        bytes.resize(p.ring.Take(bytes.data(), n));
    }
    std::vector<uint8_t> block;
    if (!bytes.empty()) {
        wire::BlockWriter w(buffer, size);
        w.AppendExtraData(wire::kExtraTypeSerial, bytes.data(), static_cast<uint32_t>(bytes.size()));
        const size_t length = w.Finish(0, 0);
        block.assign(buffer, buffer + length);
    }
    if (pool)
        FreeBuffer(*pool, buffer);
    return block;
}

void ServerPfcData(Passthrough& p, uint32_t code, const uint8_t* bytes, size_t length)
{
    if (code == kServerCodeGps) {
        WritePort(p, bytes, length, kPortGps);
    } else if (code == kServerCodePfc) {
        // Only Requested becomes Flowing: Idle, set when the connection is gone, stays Idle. Once
        // Flowing, PollPfcInput commits PFC input for sending.
        int expected = kForwardRequested;
        p.forwarding.compare_exchange_strong(expected, kForwardFlowing);
        WritePort(p, bytes, length, kPortPfc);
    }
}

void WritePort(Passthrough& p, const uint8_t* bytes, size_t length, int index)
{
    if (index < 0 || index >= kPorts)
        return;
    std::lock_guard<std::mutex> hold(p.lock);
    // On a closed port the bytes are dropped, PFC bytes too; they are queued only when a failure
    // closes the port during this call.
    if (!IsOpen(p, index))
        return;
    PortWriter& w = p.writers[static_cast<size_t>(index)];
    const bool pfc = index == kPortPfc;
    const bool logSent = pfc && p.logSerial != 0;
    // A call with no bytes counts as written, so a queue push never enqueues an empty chunk.
    bool callerWritten = length == 0;
    if (w.pending) {
        // No poll callback means the write counts as finished. A failure closes the port and
        // PortClosed clears pending, so the IsOpen test below skips a new write.
        const IoResult r = p.ops.poll ? p.ops.poll(p.ops.ctx, index) : IoResult::Done;
        if (r == IoResult::Failed) {
            CloseAfterError(p, index);
        } else if (r == IoResult::Done) {
            w.pending = false;
            w.inFlight.clear();
        }
    }
    if (!w.pending && IsOpen(p, index)) {
        bool queued = false;
        // A non-empty PFC queue goes first, its oldest chunk alone, and the caller's bytes are
        // queued behind it to keep their order; the GPS port never queues.
        if (!pfc || w.queue.empty()) {
            if (length > 0)
                w.inFlight.assign(bytes, bytes + length);
            callerWritten = true;
        } else {
            w.inFlight = std::move(w.queue.front());
            w.queue.pop_front();
            w.queuedBytes -= w.inFlight.size();
            queued = true;
        }
        w.inFlightQueued = queued;
        // Pending keeps inFlight alive because the platform write still reads it until poll
        // reports Done; Done frees the copy at once.
        if (!w.inFlight.empty()) {
            const IoResult r = p.ops.write(p.ops.ctx, index, w.inFlight.data(), w.inFlight.size());
            if (r == IoResult::Done) {
                if (logSent) {
                    Log(p, queued ? "Buffered PFC data sent:" : "PFC data sent:");
                    Dump(p, w.inFlight.data(), w.inFlight.size());
                }
                w.inFlight.clear();
            } else if (r == IoResult::Pending) {
                w.pending = true;
                if (logSent) {
                    Log(p, queued ? "Buffered PFC data send (pending):" : "PFC data send (pending):");
                    Dump(p, w.inFlight.data(), w.inFlight.size());
                }
            } else {
                // What failed is lost with the line; the caller's bytes, if not those, wait.
                CloseAfterError(p, index);
            }
        }
    }
    // PFC bytes not started here (line busy, queue ahead, or port closed by a failure in this
    // call) are queued; GPS bytes in the same case are dropped.
    if (pfc && !callerWritten)
        Enqueue(p, bytes, length);
}

bool PfcWritesQueued(Passthrough& p)
{
    // True while anything waits, so the network tick calls WritePort with no bytes to poll the
    // pending write and push the next chunk.
    std::lock_guard<std::mutex> hold(p.lock);
    const PortWriter& w = p.writers[kPortPfc];
    return !w.queue.empty() || w.pending;
}

void PortClosed(Passthrough& p, int index)
{
    // Takes no lock: its callers, CloseAfterError and the platform close, already hold p.lock.
    PortWriter& w = p.writers[static_cast<size_t>(index)];
    w.pending = false;
    w.inFlight.clear();
    w.inFlightQueued = false;
}

void SetForwarding(Passthrough& p, int state)
{
    // A plain atomic store: a new base-data request turns Flowing back into Requested, so PFC
    // input is dropped again until the server's next PFC record.
    p.forwarding = state;
}

}  // namespace kovenet::client::serial
