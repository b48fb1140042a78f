// AssembleBlock for 16 clients x 1000 ranges of 16 bytes with 1% of the bytes changing per
// frame, beside a memcmp of the same bytes in the same run; encoding on and off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "server/server_core.h"
#include "tests/unit/server/fake_sim.h"

using namespace kovenet::server;

namespace {

constexpr int kClients = 16;
constexpr uint32_t kRanges = 1000;
constexpr uint32_t kRangeSize = 16;
constexpr uint32_t kStride = 32;  // ranges apart, so they stay separate records
constexpr uint32_t kBase = 0x4000;

struct World {
    testing::FakeSim sim;
    testing::FakeSettings settings;
    ServerCore core;
    std::vector<uint8_t> out = std::vector<uint8_t>(kovenet::wire::kServerBufferSize);
    std::vector<std::vector<uint8_t>> shadow;  // the memcmp baseline's copy, one per client as the server keeps
    std::mt19937 rng{42};

    explicit World(uint8_t capability)
    {
        settings.Set("Config", "MaximumBlock", "16256");
        core.config = LoadConfigValues(settings);
        core.sim = &sim;
        for (int c = 0; c < kClients; ++c) {
            const int slot = OccupySlot(core);
            core.clients[static_cast<size_t>(slot)].data.capability = capability;
            for (uint32_t r = 0; r < kRanges; ++r) RegisterRead(core, kBase + r * kStride, slot, kRangeSize);
        }
        shadow.assign(kClients, std::vector<uint8_t>(sim.space.begin() + kBase, sim.space.begin() + kBase + kRanges * kStride));
        Frame();
    }

    void Change()
    {
        // 1% of the watched bytes.
        for (uint32_t i = 0; i < kRanges * kRangeSize / 100; ++i) {
            const uint32_t r = rng() % kRanges;
            sim.space[kBase + r * kStride + rng() % kRangeSize] = static_cast<uint8_t>(rng());
        }
    }

    // One chain callback's sends, as the hub's send loop makes them.
    void Frame()
    {
        BeginFrame(core);
        for (int c = 0; c < kClients; ++c) {
            while (AssembleClientBlock(core, c, out.data()) > 0) {
                ConfirmBlock(core.clients[static_cast<size_t>(c)].data, true);
                if (!core.blockFull) break;
            }
        }
    }
};

void BM_AssembleBlock(benchmark::State& state)
{
    World w(static_cast<uint8_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        w.Change();
        state.ResumeTiming();
        w.Frame();
    }
    state.SetLabel(state.range(0) ? "encoding on" : "encoding off");
}
BENCHMARK(BM_AssembleBlock)->Arg(0)->Arg(3);

// The walk alone: nothing changes, so every record is only compared.
void BM_AssembleBlockUnchanged(benchmark::State& state)
{
    World w(0);
    for (auto _ : state) w.Frame();
}
BENCHMARK(BM_AssembleBlockUnchanged);

// The baseline: comparing the same bytes once per client per frame, each client against its
// own copy.
void BM_MemcmpBaseline(benchmark::State& state)
{
    World w(0);
    for (auto _ : state) {
        state.PauseTiming();
        // Each client's copy holds what it was last sent, as the server's confirmed copies do,
        // so the comparisons find the same ranges equal and changed as assembly does.
        for (auto& s : w.shadow) std::copy(w.sim.space.begin() + kBase, w.sim.space.begin() + kBase + kRanges * kStride, s.begin());
        w.Change();
        state.ResumeTiming();
        // The length is not a constant here either, as for the records.
        size_t len = kRangeSize;
        benchmark::DoNotOptimize(len);
        int differing = 0;
        for (int c = 0; c < kClients; ++c) {
            for (uint32_t r = 0; r < kRanges; ++r) {
                const uint32_t at = r * kStride;
                differing += std::memcmp(&w.sim.space[kBase + at], &w.shadow[static_cast<size_t>(c)][at], len) != 0;
            }
        }
        benchmark::DoNotOptimize(differing);
    }
}
BENCHMARK(BM_MemcmpBaseline);

// The same comparisons against copies that are never brought up to date: after a few frames
// nearly every range differs from its copy at a predictable place. Kept beside the baseline
// above because earlier figures were measured against this one.
void BM_MemcmpStaleCopies(benchmark::State& state)
{
    World w(0);
    for (auto _ : state) {
        state.PauseTiming();
        w.Change();
        state.ResumeTiming();
        size_t len = kRangeSize;
        benchmark::DoNotOptimize(len);
        int differing = 0;
        for (int c = 0; c < kClients; ++c) {
            for (uint32_t r = 0; r < kRanges; ++r) {
                const uint32_t at = r * kStride;
                differing += std::memcmp(&w.sim.space[kBase + at], &w.shadow[static_cast<size_t>(c)][at], len) != 0;
            }
        }
        benchmark::DoNotOptimize(differing);
    }
}
BENCHMARK(BM_MemcmpStaleCopies);

}  // namespace

BENCHMARK_MAIN();
