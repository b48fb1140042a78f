// Block buffers (counts every buffer the client allocates to send or receive a block).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/core/core_log.h"

namespace kovenet::client {

// Room behind every block for the optimiser to grow it in place.
constexpr size_t kBufferSpare = 204;
// No block the client builds comes near this; a larger ask is refused rather than tried.
constexpr size_t kBufferMaxSize = 64u << 20;

enum BufferPurpose : int {
    kPurposeReceiveResponse = 1,
    kPurposeSendComputerName = 2,
    kPurposeReadKeySends = 3,
    kPurposeSendKeyData = 4,
    kPurposeSendRequest = 5,
    kPurposeSendPfcData = 6,
    kPurposeGetLuaData = 7,
    kPurposeSendLuaData = 8,
};

const char* BufferPurposeName(int purpose);

struct BufferSeams {
    void* ctx = nullptr;
    // Error report shown to the user (message box once per run, and the log).
    void (*errorReport)(void* ctx, const char* text) = nullptr;
    // Current and highest send queue depth, for the log line after a failure.
    void (*sendDepth)(void* ctx, int* depth, int* maxDepth) = nullptr;
};

// Buffers are freed by the send thread and taken by the main thread: the counters are atomic.
// One freed buffer is kept for the next request so that a request met locally allocates nothing.
struct BufferPool {
    std::atomic<int> current{0};
    std::atomic<int> maxInUse{0};
    std::atomic<int> allocated{0};
    std::atomic<int> freed{0};
    std::atomic<int> refused{0};
    std::atomic<uint8_t*> spare{nullptr};
    BufferSeams seams;
    CoreLog* log = nullptr;
    // Tests set this to make the next allocations fail as if memory ran out.
    std::atomic<int> failNext{0};

    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool();
};

// A buffer of size + kBufferSpare bytes, or nullptr (reported and counted as refused).
uint8_t* AllocBuffer(BufferPool& pool, int purpose, size_t size);
// Capacity of a buffer from AllocBuffer (size + kBufferSpare, or more when reused).
size_t BufferCapacity(const uint8_t* buffer);
void FreeBuffer(BufferPool& pool, uint8_t* buffer);

}  // namespace kovenet::client
