// Benchmarks of the wire hot paths (block sum, run-length encode and decode), each against a
// memcpy of the same bytes measured in the same run; prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "wire/block.h"
#include "wire/rle.h"

namespace {

using namespace kovenet::wire;
using Bytes = std::vector<uint8_t>;

constexpr size_t kDataSize = 4096;

struct DataSet {
    const char* name;
    Bytes raw;
    Bytes encoded;  // empty when the encoder declines (the server then sends it plain)
};

// Mostly zero with a changed byte here and there, like an idle stretch of the offset space.
Bytes MostlyZero(std::mt19937& rng)
{
    Bytes b(kDataSize, 0);
    // Positions step by 150 to 249 bytes from 0 and each set value is 1 to 255, so about twenty of
    // the 4096 bytes end up non-zero.
    for (size_t i = 0; i < b.size(); i += 150 + rng() % 100) b[i] = static_cast<uint8_t>(1 + rng() % 255);
    return b;
}

Bytes Random(std::mt19937& rng)
{
    Bytes b(kDataSize);
    for (uint8_t& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// Runs of zeros or repeated values between stretches of varied bytes, like live aircraft data.
Bytes Mixed(std::mt19937& rng)
{
    Bytes b;
    while (b.size() < kDataSize) {
        // Runs are 8 to 63 bytes long and one in four takes a random value instead of zero; the
        // varied stretch between runs is 8 to 31 bytes.
        const size_t runLen = 8 + rng() % 56;
        const uint8_t runValue = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : 0;
        b.insert(b.end(), runLen, runValue);
        const size_t varied = 8 + rng() % 24;
        for (size_t i = 0; i < varied; ++i) b.push_back(static_cast<uint8_t>(rng()));
    }
    // The last pass of the loop can overshoot kDataSize, so the buffer is cut back to exactly 4096
    // bytes.
    b.resize(kDataSize);
    return b;
}

std::vector<DataSet>& DataSets()
{
    // Built once on first call. The fixed seed and a single generator shared in order make every
    // run see the same bytes, so reordering the three generators changes the data. The vector is
    // never resized afterwards, so the DataSet pointers handed to the benchmarks stay valid.
    static std::vector<DataSet> sets = [] {
        std::mt19937 rng(2024);
        std::vector<DataSet> s = {{"mostly-zero", MostlyZero(rng), {}}, {"random", Random(rng), {}},
                                  {"mixed", Mixed(rng), {}}};
        for (DataSet& d : s) {
            Bytes out(d.raw.size() + kRleOutputSlack);
            // The buffer gets kRleOutputSlack extra room for the encoder and is then shrunk to the
            // length it returns; a return of 0 leaves encoded empty.
            out.resize(RleEncodeBytes(d.raw.data(), d.raw.size(), out.data()));
            d.encoded = out;
        }
        return s;
    }();
    return sets;
}

void BmMemcpy(benchmark::State& state, const DataSet* d)
{
    Bytes dst(d->raw.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), d->raw.data(), d->raw.size());
        // DoNotOptimize and ClobberMemory keep the compiler from dropping the copy as unused, so
        // memcpy is timed on equal terms with the operations.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Iterations times 4096 bytes, so the reported rate is bytes per second of input.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d->raw.size()));
}

void BmBlockSum(benchmark::State& state, const DataSet* d)
{
    for (auto _ : state) {
        uint16_t sum = BlockSum(d->raw.data(), d->raw.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d->raw.size()));
}

void BmRleEncode(benchmark::State& state, const DataSet* d)
{
    // Allocated outside the loop so that the allocation is not timed.
    Bytes out(d->raw.size() + kRleOutputSlack);
    for (auto _ : state) {
        size_t n = RleEncodeBytes(d->raw.data(), d->raw.size(), out.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d->raw.size()));
}

void BmRleDecode(benchmark::State& state, const DataSet* d)
{
    Bytes dst(d->raw.size());
    for (auto _ : state) {
        size_t n = RleDecode(d->encoded.data(), d->encoded.size(), dst.data(), dst.size());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    // Throughput counts expanded bytes, the same amount memcpy moves.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d->raw.size()));
}

// Keeps the real time per iteration of each benchmark for the ratio table.
struct CollectingReporter : benchmark::ConsoleReporter {
    std::map<std::string, double> realTime;

    // Plain text: the output usually ends up in a log file.
    CollectingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Aggregate rows from repetitions and failed runs are skipped. With repetitions, each
            // iteration run overwrites the last under the same name, e.g. "memcpy/random".
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                realTime[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
};

// These must match the name prefixes used in RegisterAll; a mismatch finds no entry and prints
// n/a.
const char* const kOperations[] = {"BlockSum", "RleEncode", "RleDecode"};

void RegisterAll()
{
    for (DataSet& d : DataSets()) {
        const std::string suffix = std::string("/") + d.name;
        benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), BmMemcpy, &d);
        benchmark::RegisterBenchmark(("BlockSum" + suffix).c_str(), BmBlockSum, &d);
        benchmark::RegisterBenchmark(("RleEncode" + suffix).c_str(), BmRleEncode, &d);
        // Decoding is registered only when there is encoded data to decode, so such a cell shows
        // n/a.
        if (!d.encoded.empty()) benchmark::RegisterBenchmark(("RleDecode" + suffix).c_str(), BmRleDecode, &d);
    }
}

void PrintRatios(const CollectingReporter& reporter)
{
    std::printf("\nratio to memcpy (real time per %zu bytes; 1.0 = as fast as memcpy)\n", kDataSize);
    std::printf("%-12s", "");
    for (const DataSet& d : DataSets()) std::printf(" %14s", d.name);
    std::printf("\n");
    for (const char* op : kOperations) {
        std::printf("%-12s", op);
        for (const DataSet& d : DataSets()) {
            const auto base = reporter.realTime.find(std::string("memcpy/") + d.name);
            const auto it = reporter.realTime.find(std::string(op) + "/" + d.name);
            // A missing entry (filtered out, errored or never registered) or a zero memcpy time
            // gives n/a rather than a division. Otherwise, for example, memcpy at 100 ns and
            // RleEncode at 450 ns print 4.5, meaning 4.5 times slower.
            if (base == reporter.realTime.end() || it == reporter.realTime.end() || base->second <= 0) {
                std::printf(" %14s", "n/a");
            } else {
                std::printf(" %14.1f", it->second / base->second);
            }
        }
        std::printf("\n");
    }
    for (const DataSet& d : DataSets()) {
        std::printf("%s: %zu bytes encode to %s%zu\n", d.name, d.raw.size(), d.encoded.empty() ? "(not encoded) " : "",
                    d.encoded.size());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows; anything left over is an unknown argument and ends
    // the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterAll();
    CollectingReporter reporter;
    // The collecting reporter must receive the runs so that PrintRatios has times to divide.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
