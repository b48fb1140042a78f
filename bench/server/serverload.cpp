// Server load and wire efficiency (scenarios 4 and 5): the server core's CPU per simulator
// frame for 1 to 64 clients beside a memcmp of the same bytes, and the bytes it sends beside
// the changed bytes plus the least headers, each measured in the same run as its baseline.
//
// A plain program, not Google Benchmark, so that the same measurement runs natively and
// under Wine. Layout: range r of client c starts at 0x4000 + 120 r + c. 64 clients x 200
// distinct, non-overlapping 16-byte ranges (200 KB) cannot fit in 0x4000..0xFFFF (48 KB), so
// each client's ranges are its own (no two clients register the same range, so nothing is
// shared between them) but overlap their neighbours' bytes; one client's ranges lie 104 bytes
// apart and stay separate records.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "server/server_core.h"
#include "tests/unit/server/fake_sim.h"
#include "wire/block.h"
#include "wire/records.h"

using namespace kovenet::server;
using kovenet::bench::Spread;
using kovenet::bench::Summarise;
namespace wire = kovenet::wire;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRangeSize = 16;
constexpr uint32_t kBase = 0x4000;
constexpr uint32_t kSpaceEnd = 0x10000;
constexpr uint32_t kStride = 120;  // between one client's ranges
constexpr uint32_t kShift = 1;     // between clients' ranges of the same index
constexpr uint32_t kSeed = 42;
constexpr uint8_t kCapabilityAll = wire::kCapabilityEncoding | wire::kCapabilityCompact;

// Read where the compiler cannot see it, so memcmp's length is no constant, as a record's is not.
volatile uint32_t g_rangeSize = kRangeSize;
volatile int g_sink = 0;

struct Options {
    double fps = 20;
    int runs = 5;
    bool quick = false;
    double seconds = 0.3;  // timed time per measurement
    uint64_t wireFrames = 2000;
};

// One server with its clients, the simulator's bytes, and the baseline's copies.
struct World {
    testing::FakeSim sim;
    testing::FakeSettings settings;
    ServerCore core;
    int clients;
    uint32_t ranges;
    bool sharedLayout;  // every client reads the same ranges
    std::vector<int> slots;
    std::vector<uint8_t> out = std::vector<uint8_t>(wire::kServerBufferSize);
    std::vector<uint32_t> watched;            // every offset some client reads, once
    std::vector<std::vector<uint8_t>> held;   // per client its ranges' bytes, as its records' copies lie
    std::mt19937 rng{kSeed};
    uint32_t changesPerFrame = 0;

    World(int clientCount, uint32_t rangeCount, uint8_t capability, bool shared)
        : clients(clientCount), ranges(rangeCount), sharedLayout(shared)
    {
        core.config = LoadConfigValues(settings);
        core.sim = &sim;
        std::vector<uint8_t> seen(kSpaceEnd);
        for (int c = 0; c < clients; ++c) {
            const int slot = OccupySlot(core);
            slots.push_back(slot);
            core.clients[static_cast<size_t>(slot)].data.capability = capability;
            for (uint32_t r = 0; r < ranges; ++r) {
                const uint32_t at = Start(c, r);
                if (!RegisterRead(core, at, slot, kRangeSize)) Fail("a read was refused");
                for (uint32_t i = 0; i < kRangeSize; ++i) seen[at + i] = 1;
            }
            if (core.clients[static_cast<size_t>(slot)].data.records.size() != ranges) Fail("ranges merged into one record");
        }
        for (uint32_t i = 0; i < kSpaceEnd; ++i)
            if (seen[i]) watched.push_back(i);
        // 1% of the bytes read: each byte a client reads changes with about that chance.
        changesPerFrame = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(watched.size() / 100.0)));
        for (uint32_t at : watched) sim.space[at] = static_cast<uint8_t>(rng());
        held.assign(static_cast<size_t>(clients), std::vector<uint8_t>(size_t{ranges} * kRangeSize));
        Frame();  // the first sends of everything
        RefreshHeld();
    }

    [[noreturn]] static void Fail(const char* what)
    {
        std::fprintf(stderr, "bench_serverload: %s\n", what);
        std::exit(1);
    }

    uint32_t Start(int c, uint32_t r) const
    {
        return kBase + r * kStride + (sharedLayout ? 0 : static_cast<uint32_t>(c) * kShift);
    }

    void Change()
    {
        for (uint32_t i = 0; i < changesPerFrame; ++i)
            sim.space[watched[rng() % watched.size()]] = static_cast<uint8_t>(rng());
    }

    // One chain callback's sends, as the hub's send loop makes them; the bytes of its blocks.
    size_t Frame()
    {
        BeginFrame(core);
        size_t bytes = 0;
        for (const int slot : slots) {
            size_t len;
            while ((len = AssembleClientBlock(core, slot, out.data())) > 0) {
                bytes += len;
                ConfirmBlock(core.clients[static_cast<size_t>(slot)].data, true);
                if (!core.blockFull) break;
            }
        }
        return bytes;
    }

    // The baseline's copies take the simulator's bytes, as the clients' confirmed copies did
    // in the frame just sent: the next comparison finds the same ranges changed as assembly.
    void RefreshHeld()
    {
        for (int c = 0; c < clients; ++c) {
            uint8_t* h = held[static_cast<size_t>(c)].data();
            for (uint32_t r = 0; r < ranges; ++r) std::memcpy(h + r * kRangeSize, &sim.space[Start(c, r)], kRangeSize);
        }
    }

    int CompareAll() const
    {
        const size_t len = g_rangeSize;
        int differing = 0;
        for (int c = 0; c < clients; ++c) {
            const uint8_t* h = held[static_cast<size_t>(c)].data();
            for (uint32_t r = 0; r < ranges; ++r)
                differing += std::memcmp(&sim.space[Start(c, r)], h + r * kRangeSize, len) != 0;
        }
        return differing;
    }

    // The least a sender could put on the wire for this frame: the changed bytes, one compact
    // record header per range with a change and one block header per client with any.
    uint64_t MinimalWireBytes() const
    {
        uint64_t bytes = 0;
        for (int c = 0; c < clients; ++c) {
            const uint8_t* h = held[static_cast<size_t>(c)].data();
            bool any = false;
            for (uint32_t r = 0; r < ranges; ++r) {
                const uint8_t* cur = &sim.space[Start(c, r)];
                uint32_t n = 0;
                for (uint32_t i = 0; i < kRangeSize; ++i) n += cur[i] != h[r * kRangeSize + i];
                if (n == 0) continue;
                bytes += n + wire::kCompactHeaderSize;
                any = true;
            }
            if (any) bytes += wire::kBlockHeaderSize;
        }
        return bytes;
    }

    // Whether every client's confirmed copies hold the simulator's bytes: the sends were real.
    bool ClientsCurrent()
    {
        for (const int slot : slots) {
            ClientRecords& cr = core.clients[static_cast<size_t>(slot)].data;
            for (const OffsetRecord& r : cr.records)
                if (std::memcmp(cr.Confirmed(r), &sim.space[r.offset], r.size) != 0) return false;
        }
        return true;
    }
};

double ClockCostNs()
{
    // The cheapest of several batches: what one reading adds to an interval.
    double best = 1e9;
    for (int b = 0; b < 20; ++b) {
        constexpr int kReads = 1000;
        const Clock::time_point t0 = Clock::now();
        Clock::time_point t = t0;
        for (int i = 0; i < kReads; ++i) t = Clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t - t0).count() / kReads);
    }
    return best;
}

double g_clockNs = 0;

// ns per frame of the server's assembly; only the sends are timed, not the changes.
double TimeProduct(World& w, const Options& o)
{
    w.Change();
    w.Frame();  // catches up with what changed while the baseline ran
    Clock::duration total{};
    const auto target = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    uint64_t frames = 0;
    while (total < target || frames < 10) {
        w.Change();
        const Clock::time_point t0 = Clock::now();
        w.Frame();
        total += Clock::now() - t0;
        ++frames;
    }
    return std::max(0.0, std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(frames) - g_clockNs);
}

// ns per frame of memcmp over the same bytes against copies refreshed every frame.
double TimeBaseline(World& w, const Options& o)
{
    Clock::duration total{};
    const auto target = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    uint64_t frames = 0;
    int differing = 0;
    while (total < target || frames < 10) {
        w.RefreshHeld();
        w.Change();
        const Clock::time_point t0 = Clock::now();
        differing += w.CompareAll();
        total += Clock::now() - t0;
        ++frames;
    }
    g_sink = g_sink + differing;
    w.RefreshHeld();
    return std::max(0.0, std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(frames) - g_clockNs);
}

std::string Num(double x)
{
    char b[32];
    if (x >= 100) std::snprintf(b, sizeof b, "%.0f", x);
    else if (x >= 10) std::snprintf(b, sizeof b, "%.1f", x);
    else std::snprintf(b, sizeof b, "%.2f", x);
    return b;
}

std::string Shown(const Spread& s, const char* unit)
{
    return Num(s.median) + (*unit ? " " : "") + unit + " [" + Num(s.low) + ".." + Num(s.high) + "]";
}

std::string Ratio(double a, double b)
{
    char r[32];
    std::snprintf(r, sizeof r, "%.2fx", b > 0 ? a / b : 0.0);
    return r;
}

struct LoadCase {
    int clients;
    uint32_t ranges;
    bool shared;
    const char* what;
    std::unique_ptr<World> world;
    std::vector<double> product, baseline;  // ns per frame, one per run
    Spread p, b;
    double PerClientRange(double ns) const { return ns / (static_cast<double>(clients) * ranges); }
};

struct WireCase {
    uint8_t capability;
    const char* what;
    std::unique_ptr<World> world;
    std::vector<double> sent, minimal;  // bytes per client per second, one per run
    Spread s, m;
};

bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if ((a == "--fps" || a == "--runs") && i + 1 < argc) {
            char* end = nullptr;
            const double v = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(v > 0) || v > 1e6) {
                std::fprintf(stderr, "bench_serverload: %s wants a positive number\n", a.c_str());
                return false;
            }
            if (a == "--fps") o.fps = v;
            else o.runs = std::max(1, static_cast<int>(v));
        } else if (a.rfind("--benchmark_", 0) == 0) {
            // scripts/bench hands Google Benchmark's options to every bench_ program.
        } else {
            const bool help = a == "--help" || a == "-h";
            std::fprintf(help ? stdout : stderr,
                         "usage: bench_serverload [--fps N] [--runs N] [--quick]\n"
                         "  --fps N   frame rate for the wire figures (default 20)\n"
                         "  --runs N  repeats of every measurement (default 5)\n"
                         "  --quick   few frames: a smoke run, not a measurement\n");
            if (help) std::exit(0);
            return false;
        }
    }
    if (o.quick) {
        o.seconds = 0.02;
        o.wireFrames = 200;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, o)) return 2;
    g_clockNs = ClockCostNs();

    std::printf("Kovenet server load and wire efficiency%s\n", o.quick ? " (--quick: smoke run, figures are rough)" : "");
    std::printf("Ranges of %u bytes; range r of client c at 0x%X + %u*r + %u*c (each client its own ranges, "
                "overlapping its neighbours' bytes: 64 x 200 separate ranges cannot fit in 0x4000..0xFFFF).\n",
                kRangeSize, kBase, kStride, kShift);
    std::printf("1%% of the bytes read change per frame (seed %u, not timed). Timing: steady_clock around each frame, "
                "%.2f s timed per measurement, %d runs, product and baseline interleaved; clock reading %.1f ns, "
                "subtracted.\n\n",
                kSeed, o.seconds, o.runs, g_clockNs);

    // Scenario 4.
    std::vector<LoadCase> load;
    load.push_back({1, 200, false, "1 client x 200 ranges", nullptr, {}, {}, {}, {}});
    load.push_back({16, 200, false, "16 clients x 200 ranges", nullptr, {}, {}, {}, {}});
    load.push_back({64, 200, false, "64 clients x 200 ranges", nullptr, {}, {}, {}, {}});
    load.push_back({16, 100, false, "16 clients x 100 ranges", nullptr, {}, {}, {}, {}});
    load.push_back({16, 400, false, "16 clients x 400 ranges", nullptr, {}, {}, {}, {}});
    load.push_back({64, 200, true, "64 clients x the same 200 ranges", nullptr, {}, {}, {}, {}});
    for (LoadCase& lc : load) lc.world = std::make_unique<World>(lc.clients, lc.ranges, kCapabilityAll, lc.shared);
    for (int run = 0; run < o.runs; ++run) {
        for (LoadCase& lc : load) {
            lc.product.push_back(TimeProduct(*lc.world, o));
            lc.baseline.push_back(TimeBaseline(*lc.world, o));
        }
    }
    std::printf("Scenario 4, server load (capability 3: encoding + compact headers), per frame:\n");
    std::printf("  %-34s %-28s %-28s %-7s %s\n", "world", "server µs [min..max]", "memcmp µs [min..max]",
                "ratio", "ns per client-range: server / memcmp");
    for (LoadCase& lc : load) {
        lc.world->Frame();  // the baseline ran last: its changes are not sent yet
        if (!lc.world->ClientsCurrent()) World::Fail("a client's copies differ from the simulator after its sends");
        lc.p = Summarise(lc.product);
        lc.b = Summarise(lc.baseline);
        Spread pu{lc.p.median / 1000, lc.p.low / 1000, lc.p.high / 1000};
        Spread bu{lc.b.median / 1000, lc.b.low / 1000, lc.b.high / 1000};
        std::printf("  %-34s %-28s %-28s %-7s %s / %s  (%u bytes change per frame)\n", lc.what, Shown(pu, "").c_str(),
                    Shown(bu, "").c_str(), Ratio(lc.p.median, lc.b.median).c_str(),
                    Num(lc.PerClientRange(lc.p.median)).c_str(), Num(lc.PerClientRange(lc.b.median)).c_str(),
                    lc.world->changesPerFrame);
    }

    // Growth: the time per client-range at each size at most 1.25 times that at the next smaller.
    const auto step = [&](const LoadCase& lower, const LoadCase& upper, bool& linear) {
        const double f = upper.PerClientRange(upper.p.median) / lower.PerClientRange(lower.p.median);
        if (f > 1.25) linear = false;
        std::printf("    %s -> %s: ns per client-range x%.2f%s\n", lower.what, upper.what, f, f > 1.25 ? "  (above 1.25)" : "");
    };
    bool clientsLinear = true, rangesLinear = true;
    std::printf("  Growth with clients (200 ranges):\n");
    step(load[0], load[1], clientsLinear);
    step(load[1], load[2], clientsLinear);
    std::printf("  Growth with ranges (16 clients):\n");
    step(load[3], load[1], rangesLinear);
    step(load[1], load[4], rangesLinear);
    std::printf("  Linear in clients: %s; linear in ranges: %s (the table's growth row gives its ratio at 400 ranges)\n\n",
                clientsLinear ? "yes" : "no", rangesLinear ? "yes" : "no");

    // Scenario 5.
    std::vector<WireCase> wires;
    wires.push_back({kCapabilityAll, "encoding + compact headers (3)", nullptr, {}, {}, {}, {}});
    wires.push_back({wire::kCapabilityCompact, "compact headers announced (2)", nullptr, {}, {}, {}, {}});
    wires.push_back({wire::kCapabilityEncoding, "encoding only (1)", nullptr, {}, {}, {}, {}});
    wires.push_back({0, "all off (0)", nullptr, {}, {}, {}, {}});
    for (WireCase& wc : wires) {
        wc.world = std::make_unique<World>(16, 200, wc.capability, false);
        World& w = *wc.world;
        for (int run = 0; run < o.runs; ++run) {
            uint64_t sent = 0, minimal = 0;
            for (uint64_t f = 0; f < o.wireFrames; ++f) {
                w.RefreshHeld();
                w.Change();
                minimal += w.MinimalWireBytes();
                sent += w.Frame();
            }
            const double perClientSecond = o.fps / (static_cast<double>(o.wireFrames) * w.clients);
            wc.sent.push_back(static_cast<double>(sent) * perClientSecond);
            wc.minimal.push_back(static_cast<double>(minimal) * perClientSecond);
        }
        if (!w.ClientsCurrent()) World::Fail("a client's copies differ from the simulator after its sends");
        wc.s = Summarise(wc.sent);
        wc.m = Summarise(wc.minimal);
    }
    std::printf("Scenario 5, wire efficiency: 16 clients x 200 ranges at %g frames/s, %llu frames per run, bytes per client per second:\n",
                o.fps, static_cast<unsigned long long>(o.wireFrames));
    std::printf("  %-32s %-30s %-34s %s\n", "capability", "sent B/s [min..max]",
                "changed + minimal headers B/s", "ratio");
    for (const WireCase& wc : wires)
        std::printf("  %-32s %-30s %-34s %s\n", wc.what, Shown(wc.s, "").c_str(), Shown(wc.m, "").c_str(),
                    Ratio(wc.s.median, wc.m.median).c_str());
    std::printf("  Minimal: the bytes that changed, plus %u per range with a change and %u per client block with any.\n",
                static_cast<unsigned>(wire::kCompactHeaderSize), static_cast<unsigned>(wire::kBlockHeaderSize));
    std::printf("  Capability 2 alone is not \"compact only\": the server tries encoding for any non-zero capability\n"
                "  (PayloadWriter::AppendForClient), so it sends what 3 sends; encoding only (1) is shown instead.\n\n");

    // The table rows the driver collects.
    const auto us = [](const Spread& s) { return Spread{s.median / 1000, s.low / 1000, s.high / 1000}; };
    const char* const clientRows[] = {"4 server load, 1 client", "4 server load, 16 clients", "4 server load, 64 clients"};
    for (int i = 0; i < 3; ++i) {
        const LoadCase& lc = load[static_cast<size_t>(i)];
        const char* verdict = i == 2 ? (clientsLinear ? "met" : "missed") : "n/a";
        std::printf("TABLE\t%s\t%s\tmemcmp %s\t%s\tgrows linearly\t%s\n", clientRows[i], Shown(us(lc.p), "µs/frame").c_str(),
                    Shown(us(lc.b), "µs/frame").c_str(), Ratio(lc.p.median, lc.b.median).c_str(), verdict);
    }
    const LoadCase* const growth[] = {&load[3], &load[1], &load[4]};
    std::string fig, base;
    for (const LoadCase* lc : growth) {
        fig += (fig.empty() ? "" : " / ") + Num(lc->PerClientRange(lc->p.median));
        base += (base.empty() ? "" : " / ") + Num(lc->PerClientRange(lc->b.median));
    }
    std::printf("TABLE\t4 growth with ranges (16 clients)\t%s ns per client-range at 100/200/400\tmemcmp %s ns per client-range\t%s\tgrows linearly\t%s\n",
                fig.c_str(), base.c_str(), Ratio(load[4].p.median, load[4].b.median).c_str(), rangesLinear ? "met" : "missed");
    const struct {
        const char* label;
        const WireCase& wc;
    } wireRows[] = {{"5 wire, encoding+compact on", wires[0]}, {"5 wire, all off", wires[3]}};
    for (const auto& row : wireRows)
        std::printf("TABLE\t%s\t%s per client\tchanged bytes + minimal headers %s per client\t%s\tn/a — shows what encoding buys\tn/a\n",
                    row.label, Shown(row.wc.s, "B/s").c_str(), Shown(row.wc.m, "B/s").c_str(),
                    Ratio(row.wc.s.median, row.wc.m.median).c_str());
    return 0;
}
