// Block buffers: allocation with counters, the failure report, and the one-buffer reuse.
#include "client/core/buffers.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace kovenet::client {

namespace {

// Each buffer carries its capacity in front of the bytes handed out.
constexpr size_t kPrefix = 16;

uint8_t* Base(uint8_t* buffer)
{
    // The caller's pointer sits kPrefix bytes after the start of the allocation; this steps back
    // to that start.
    return buffer - kPrefix;
}

void RaiseMax(std::atomic<int>& maxValue, int value)
{
    int seen = maxValue.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads seen when it fails. The loop ends once value is no longer
    // above seen or the store succeeds. For example, if seen is 3 and value is 5, the maximum
    // becomes 5 unless another thread has already raised it to 5 or more.
    while (value > seen && !maxValue.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void Release(uint8_t* buffer)
{
    delete[] Base(buffer);
}

}  // namespace

BufferPool::~BufferPool()
{
    // Only the kept spare is left for the destructor to free; buffers still in use belong to their
    // holders.
    if (uint8_t* b = spare.exchange(nullptr))
        Release(b);
}

const char* BufferPurposeName(int purpose)
{
    static const char* const names[] = {"receive response", "send Computer Name", "read KeySends & Shutdown",
                                        "send Key Data",    "send a request",     "send PFC data",
                                        "get Lua data",     "send Lua data"};
    // Purposes 1 to 8 map to names; any other value prints "?".
    return purpose >= 1 && purpose <= 8 ? names[purpose - 1] : "?";
}

size_t BufferCapacity(const uint8_t* buffer)
{
    size_t capacity;
    // The capacity is stored in the first bytes of the prefix and read back with memcpy.
    std::memcpy(&capacity, buffer - kPrefix, sizeof capacity);
    return capacity;
}

uint8_t* AllocBuffer(BufferPool& pool, int purpose, size_t size)
{
    uint8_t* buffer = nullptr;
    // Each call consumes one pending test failure. Checking the count before decrementing it keeps
    // ordinary calls from driving it below zero.
    const bool failing = pool.failNext.load() > 0 && pool.failNext.fetch_sub(1) > 0;
    // An oversized request is refused before any allocation and is reported like a real failure.
    if (!failing && size <= kBufferMaxSize) {
        const size_t capacity = size + kBufferSpare;
        // The spare is taken atomically, so only one caller can get it. If it is too small, it is
        // freed and a new buffer is made. For example, a spare of capacity 1204 cannot serve a
        // request of 2000, which needs 2204.
        if (uint8_t* kept = pool.spare.exchange(nullptr, std::memory_order_acq_rel)) {
            if (BufferCapacity(kept) >= capacity)
                buffer = kept;
            else
                Release(kept);
        }
        if (!buffer) {
            if (uint8_t* base = new (std::nothrow) uint8_t[capacity + kPrefix]) {
                std::memcpy(base, &capacity, sizeof capacity);
                buffer = base + kPrefix;
            }
        }
    }
    if (!buffer) {
        pool.refused.fetch_add(1);
        char text[160];
        std::snprintf(text, sizeof text, "Error: couldn't allocate buffer to %s (%d bytes)!", BufferPurposeName(purpose),
                      static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
        if (pool.seams.errorReport)
            pool.seams.errorReport(pool.seams.ctx, text);
        int depth = 0;
        int maxDepth = 0;
        if (pool.seams.sendDepth)
            pool.seams.sendDepth(pool.seams.ctx, &depth, &maxDepth);
        if (pool.log)
            LogLine(*pool.log, 0, "Send depth is %d (Max %d)", depth, maxDepth);
        return nullptr;
    }
    pool.allocated.fetch_add(1);
    // fetch_add returns the old count, so adding 1 gives the number of buffers now in use, which
    // can raise the maximum.
    RaiseMax(pool.maxInUse, pool.current.fetch_add(1) + 1);
    return buffer;
}

void FreeBuffer(BufferPool& pool, uint8_t* buffer)
{
    if (!buffer)
        return;
    pool.freed.fetch_add(1);
    pool.current.fetch_sub(1);
    uint8_t* expected = nullptr;
    // A freed buffer becomes the spare only if the slot is empty; otherwise it is released. At
    // most one buffer is kept.
    if (!pool.spare.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel))
        Release(buffer);
}

}  // namespace kovenet::client
