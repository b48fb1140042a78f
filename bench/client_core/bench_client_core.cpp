// Request engine benchmarks, each beside its baseline (walk the records and memcpy the same bytes).
// The "allocs" counter is heap allocations per request: a request met from the store makes none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "client/core/request_engine.h"
#include "wire/block.h"
#include "wire/le.h"

// The replacement operators below pair malloc with free themselves; g++ cannot see that through
// the inlined calls and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n)
{
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept
{
    return operator new(n, t);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace kovenet::client;
using kovenet::wire::LoadU32;
using kovenet::wire::StoreU32;

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, uint32_t v)
{
    const size_t at = b.size();
    b.resize(at + 4);
    StoreU32(&b[at], v);
}

Bytes Reads(size_t count, uint32_t size)
{
    Bytes b;
    for (size_t i = 0; i < count; ++i) {
        Put(b, 1);
        Put(b, 0x0500 + static_cast<uint32_t>(i) * 0x20);
        Put(b, size);
        Put(b, 0);
        b.resize(b.size() + size);
    }
    return b;
}

Bytes End(Bytes b)
{
    Put(b, 0);
    Put(b, 0);
    return b;
}

struct Bench {
    std::unique_ptr<OffsetStore> store = CreateOffsetStore();
    std::unique_ptr<RequestEngine> engine = CreateRequestEngine(*store);
    uint32_t now = 100000;

    Bench()
    {
        store->log.config.level = 4;
        EngineSeams& k = engine->seams;
        k.ctx = this;
        k.nowMs = [](void* ctx, bool) { return static_cast<Bench*>(ctx)->now; };
        k.connectionState = [](void*) { return 1; };
        k.sendBlock = [](void* ctx, uint8_t* block, uint32_t) {
            FreeBuffer(static_cast<Bench*>(ctx)->engine->buffers, block);
        };
        store->settings.waitForNewData = 0;  // measure the work, not the wait
        engine->optimiser.lastDataSendTime = now;
        Bytes all(0x1000, 7);
        ProcessRead(*store, true, false, 0x0500, static_cast<uint32_t>(all.size()), all.data(), 0);
        Bytes status(19, 0);
        ProcessRead(*store, true, false, 0x330F, 19, status.data(), 0);
    }

    void Run(Bytes& area)
    {
        RequestSlot* slot = AllocSlot(engine->slots);
        slot->view = area.data();
        slot->viewSize = area.size();
        ProcessRequest(*engine, slot, 0, 0, true);
    }
};

// The baseline: walk the same records and copy each read's bytes from a flat array. Not inlined,
// so that an instruction count (valgrind --tool=callgrind --toggle-collect=*BaselineWalk*) can
// set it beside ProcessRequest's.
__attribute__((noinline)) void BaselineWalk(uint8_t* area, uint8_t* source)
{
    size_t p = 0;
    for (;;) {
        const uint32_t kind = LoadU32(&area[p]);
        if (kind == 1) {
            const uint32_t offset = LoadU32(&area[p + 4]);
            const uint32_t size = LoadU32(&area[p + 8]);
            std::memcpy(&area[p + 16], source + offset, size);
            p += 16 + size;
        } else if (kind == 2) {
            const uint32_t size = LoadU32(&area[p + 8]);
            std::memcpy(source + 0x90000, &area[p + 12], size);
            p += 12 + size;
        } else {
            break;
        }
    }
}

void Baseline(benchmark::State& state, Bytes area, uint8_t* source)
{
    for (auto _ : state) {
        BaselineWalk(area.data(), source);
        benchmark::DoNotOptimize(area.data());
        benchmark::ClobberMemory();
    }
}

void BM_FullyMet20Reads(benchmark::State& state)
{
    Bench b;
    Bytes area = End(Reads(20, 4));
    b.Run(area);  // warm: the first request allocates the one reused buffer
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        b.Run(area);
        benchmark::DoNotOptimize(area.data());
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullyMet20Reads);

void BM_FullyMet20Reads_Baseline(benchmark::State& state)
{
    Bench b;
    Baseline(state, End(Reads(20, 4)), b.store->Data.data());
}
BENCHMARK(BM_FullyMet20Reads_Baseline);

void BM_FiveUnknownOf20Reads(benchmark::State& state)
{
    Bench b;
    Bytes area = End(Reads(20, 4));
    const uint32_t unknown[5] = {0x0500, 0x0560, 0x05C0, 0x0620, 0x0680};
    const uint64_t before = g_allocs.load();
    for (auto _ : state) {
        for (uint32_t o : unknown) {
            std::memset(&b.store->Known[o], 0, 4);
            b.store->ReadCount[o + 3] = 0;
        }
        b.Run(area);
        benchmark::DoNotOptimize(area.data());
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FiveUnknownOf20Reads);

void BM_FiveUnknownOf20Reads_Baseline(benchmark::State& state)
{
    Bench b;
    Baseline(state, End(Reads(20, 4)), b.store->Data.data());
}
BENCHMARK(BM_FiveUnknownOf20Reads_Baseline);

Bytes Write4K()
{
    Bytes b;
    Put(b, 2);
    Put(b, 0x5000);
    Put(b, 4096);
    b.resize(b.size() + 4096, 0x3C);
    return End(b);
}

void BM_Write4KWithDeny(benchmark::State& state)
{
    Bench b;
    DenyParse(b.engine->deny, "5800,16", 0);
    Bytes area = Write4K();
    for (auto _ : state) {
        b.Run(area);
        benchmark::DoNotOptimize(area.data());
    }
}
BENCHMARK(BM_Write4KWithDeny);

void BM_Write4KWithDeny_Baseline(benchmark::State& state)
{
    Bench b;
    Baseline(state, Write4K(), b.store->Data.data());
}
BENCHMARK(BM_Write4KWithDeny_Baseline);

// Not a goal of its own: the block sum the protocol requires over every byte sent, beside which
// the 4 KB write's ratio must be read (its baseline copies the bytes once; the request must
// copy them into the block, into Data twice and sum them).
void BM_BlockSum4K(benchmark::State& state)
{
    const Bytes block = Write4K();
    for (auto _ : state)
        benchmark::DoNotOptimize(kovenet::wire::BlockSum(block.data(), block.size()));
}
BENCHMARK(BM_BlockSum4K);

}  // namespace

BENCHMARK_MAIN();
