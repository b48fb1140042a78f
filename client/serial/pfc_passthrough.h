// PFC and GPS serial passthrough (keeps the two ports' settings, the PFC receive ring, the
// pending-write queues and the forwarding state; the ports themselves sit behind SerialOps).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/buffers.h"
#include "client/core/client_settings.h"

namespace kovenet::client::serial {

constexpr int kPortGps = 0;
constexpr int kPortPfc = 1;
constexpr int kPorts = 2;

constexpr size_t kRingSize = 4096;
constexpr size_t kDiscardChunk = 512;
constexpr uint32_t kReopenMs = 5000;
constexpr size_t kMaxPortName = 57;
constexpr uint32_t kDriverQueueBytes = 1024;
// Server data for the PFC port waits here while the line is busy. A server can send faster than
// the line drains; beyond this the newest data is dropped (with one line per overflow).
constexpr size_t kMaxQueuedBytes = 64 * 1024;
// Bytes the PFC port may hand us in one poll while nobody forwards them: a device (or a
// pseudo-terminal) that talks without pause must not hold the main thread.
constexpr size_t kMaxDroppedPerPoll = 4 * kRingSize;

// Extra types of the server's serial records (the port codes).
constexpr uint32_t kServerCodeGps = 1;
constexpr uint32_t kServerCodePfc = 2;

// Forwarding state of the PFC stream.
constexpr int kForwardIdle = 0;         // not connected
constexpr int kForwardRequested = 1;    // base data asked for
constexpr int kForwardFlowing = -1;     // the server has sent PFC data: our bytes go up

struct PortSpec {
    const char* section;
    uint32_t defaultSpeed;
    uint8_t flag;  // bit in the identification record's capability byte
};
constexpr std::array<PortSpec, kPorts> kPortSpecs = {{{"GPSout", 4800, 0x04}, {"PFC", 19200, 0x08}}};

struct PortConfig {
    bool configured = false;
    std::string name;  // as written in the settings (at most kMaxPortName characters)
    std::string path;  // what CreateFile opens
    int speed = 0;
};

// The port's section: false (config.configured false) when it has no Port key.
bool ReadPortConfig(const ProfileIo& io, int index, PortConfig* config);
// A bare name gets the \\.\ prefix (COM10 and above open only that way); a path is kept.
std::string DevicePath(const std::string& name);
// The mode text the port's line settings start from: "COM3:192,n,8,1" for COM3 at 19200.
std::string CommModeText(const std::string& name, int speed);
// "Opening PFC port COM3, speed=19200"
std::string OpeningText(int index, const PortConfig& config);
// Capability bits for every configured port.
uint8_t SerialFlags(const std::array<PortConfig, kPorts>& configs);

// Bytes from the PFC device waiting to go to the server. Full at kRingSize: no slot is kept
// free, the count tells full from empty.
class PfcRing {
public:
    size_t Count() const { return count_; }
    bool Full() const { return count_ == kRingSize; }
    // Free bytes from the write position to the first of the ring's end and the read position.
    size_t FreeRun() const;
    uint8_t* WritePointer() { return bytes_.data() + write_; }
    // Takes n bytes just written at WritePointer (n <= FreeRun).
    void Commit(size_t n);
    // Copies out up to max bytes in order, wrapping; returns how many.
    size_t Take(uint8_t* out, size_t max);
    void Clear() { count_ = write_ = read_ = 0; }

private:
    std::array<uint8_t, kRingSize> bytes_{};
    size_t count_ = 0;
    size_t write_ = 0;
    size_t read_ = 0;
};

enum class IoResult : uint8_t { Done, Pending, Failed };

// The platform's side of the two ports.
struct SerialOps {
    void* ctx = nullptr;
    bool (*isOpen)(void* ctx, int index) = nullptr;
    // Starts writing; the bytes stay where they are until the write is no longer pending.
    IoResult (*write)(void* ctx, int index, const uint8_t* bytes, size_t length) = nullptr;
    // Whether the pending write has ended, without waiting.
    IoResult (*poll)(void* ctx, int index) = nullptr;
    // What the PFC port holds now, at most room bytes: the count, or -1 when the port failed.
    long (*read)(void* ctx, uint8_t* into, size_t room) = nullptr;
    // Closes the port; any write in progress is over when it returns.
    void (*close)(void* ctx, int index) = nullptr;
    void (*log)(void* ctx, const char* text) = nullptr;
    void (*dump)(void* ctx, const uint8_t* bytes, size_t length) = nullptr;
};

struct PortWriter {
    bool pending = false;
    // What the port is writing: always our own copy, since the line may take its time.
    std::vector<uint8_t> inFlight;
    bool inFlightQueued = false;
    std::deque<std::vector<uint8_t>> queue;  // PFC port only
    size_t queuedBytes = 0;
    bool overflowLogged = false;
};

struct Passthrough {
    SerialOps ops;
    int logSerial = 0;  // 1: both ways, -1: sent data only (Log=PFC / Log=PFCTX)
    // Guards the ring, the writers and every write to a port: the main thread reads and sends,
    // the network thread writes.
    std::mutex lock;
    PfcRing ring;
    std::atomic<int> forwarding{kForwardIdle};
    std::array<PortWriter, kPorts> writers;
    std::array<PortConfig, kPorts> configs;
};

// The main thread's tick: the PFC port's input into the ring (or dropped, see forwarding).
void PollPfcInput(Passthrough& p);
// The block carrying what the ring holds (one serial record), emptying the ring; empty when the
// ring is empty or no buffer could be had. pool may be null.
std::vector<uint8_t> SendPfcBlock(Passthrough& p, BufferPool* pool);
// A serial record from the server.
void ServerPfcData(Passthrough& p, uint32_t code, const uint8_t* bytes, size_t length);
// Writes bytes to a port, or queues them behind a write in progress (PFC only); with no bytes,
// pushes the next queued buffer.
void WritePort(Passthrough& p, const uint8_t* bytes, size_t length, int index);
bool PfcWritesQueued(Passthrough& p);
// The port was closed: a write in progress is forgotten (queued data stays for the next open).
void PortClosed(Passthrough& p, int index);
// Connection changes: kForwardRequested at every base-data request, kForwardIdle when the
// connection is gone.
void SetForwarding(Passthrough& p, int state);

}  // namespace kovenet::client::serial
