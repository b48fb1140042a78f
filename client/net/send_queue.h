// The client's one send queue (256-entry ring) and the decisions of the thread that drains it.
// The thread itself and the socket live in the Windows layer; they call SendQueueScan.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/core/client_settings.h"
#include "client/net/net_seams.h"

namespace kovenet::client::net {

constexpr int kSendQueueHardLimit = 250;  // keeps the 256-entry ring from wrapping
constexpr int kMaxSendRetries = 40;
constexpr int kMaxWouldBlockSleeps = 501;
constexpr int kErrorWouldBlock = 10035;
constexpr int kErrorNotConnected = 10057;

// The settings' own values (read, checked and written back with the other settings).
using client::OnMaxSendQ;

struct SendSettings {
    int maxSendQ = 100;  // 0..200, as the settings hold it
    OnMaxSendQ onMax = OnMaxSendQ::Log;
    bool logRequests = false;  // request or block logging
    bool debug = false;
};

// A value one thread writes and another reads without the queue lock (the connection state, the
// flags of the link): atomic, yet copyable and assignable like the plain value it stands for.
template <typename T>
struct Shared {
    std::atomic<T> v;
    Shared(T x = T{}) : v(x) {}  // NOLINT: converts like the plain value
    Shared(const Shared& o) : v(o.v.load()) {}
    Shared& operator=(const Shared& o)
    {
        v.store(o.v.load());
        return *this;
    }
    Shared& operator=(T x)
    {
        v.store(x);
        return *this;
    }
    operator T() const { return v.load(); }  // NOLINT
    T Exchange(T x) { return v.exchange(x); }
};

struct SendQueue {
    std::array<std::vector<uint8_t>, 256> blocks;
    // put and take are read by other threads (is the queue empty?) without the lock.
    std::atomic<uint8_t> put{0};
    std::atomic<uint8_t> take{0};
    std::atomic<int> depth{0};
    std::atomic<int64_t> bytesQueued{0};
    int highDepth = 0;
    int depthAtWarning = 0;
    uint32_t lost = 0;
    uint32_t sent = 0;
    uint32_t retries = 0;
    uint64_t bytesSent = 0;
    int headRetries = 0;
    std::mutex lock;

    bool Empty() const { return put == take; }
};

// The queue owns the block from here on.
void SendRequestBlock(SendQueue& q, const SendSettings& settings, const NetSeams& seams, std::vector<uint8_t> block);
void SendQueuePop(SendQueue& q);
void SendQueueFlush(SendQueue& q);

// The socket send: returns the bytes taken (>= 0) or -1 with *error set.
struct SendSocket {
    void* ctx = nullptr;
    int (*send)(void* ctx, const uint8_t* data, size_t length, int* error) = nullptr;
    // Renews read/write/close notifications after a send; returns 0 or an error code.
    int (*reselect)(void* ctx) = nullptr;
};

// Connection state the send thread reads and changes; shared with the network thread.
struct SendLink {
    Shared<bool> udp = false;
    Shared<bool> closing = false;
    Shared<int> state = 0;  // 0: not connected
    Shared<bool> okToSend = false;
    Shared<bool> reconnectRequested = false;
    Shared<bool> waitingRecognition = false;
    Shared<bool> receiving = false;
    Shared<bool> dataRequest = false;       // a block asking for data is queued
    Shared<uint32_t> dataRequestSentAt = 0; // when such a block last went out whole
    Shared<uint32_t> responsePendingSince = 0;  // 0: none
};

// One scan of the queue: what the thread does after each sleep of NewSendScanTime - 1 ms.
void SendQueueScan(SendQueue& q, SendLink& link, const SendSettings& settings, const NetSeams& seams,
                   const SendSocket& socket);

// The thread's sleep between scans.
inline uint32_t SendScanSleep(uint32_t newSendScanTime)
{
    return newSendScanTime == 0 ? 0 : newSendScanTime - 1;
}

}  // namespace kovenet::client::net
