// Fuzz target: the client's walk of an arbitrary server payload, expanding data into a bounded store.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/rle.h"
#include "wire/walk.h"

namespace {

using namespace kovenet::wire;

// The store is 1 MiB (0x100000 bytes), with 64 guard bytes on each side of it in g_area.
constexpr size_t kStoreSize = 0x100000;
constexpr size_t kGuard = 64;

// The store sits between guard areas that must never change.
std::array<uint8_t, kGuard + kStoreSize + kGuard> g_area;

struct Storer : ServerPayloadVisitor {
    const uint8_t* begin;
    const uint8_t* end;
    // Writes start after the leading guard, so any write before the store or past its end lands in
    // a guard.
    uint8_t* store = g_area.data() + kGuard;

    Storer(const uint8_t* b, const uint8_t* e) : begin(b), end(e) {}

    void CheckSpan(const uint8_t* p, uint64_t n)
    {
        if (p < begin || p > end || n > static_cast<uint64_t>(end - p)) __builtin_trap();
    }
    void OnData(const DataRecord& r) override
    {
        CheckSpan(r.data, r.size);
        // A compact record must carry an offset below 0x1000000.
        if (r.compact && r.offset >= 0x1000000) __builtin_trap();
        // Records at or past the store's end are skipped; otherwise cap is the room left, e.g.
        // offset 0xFFFF0 leaves cap 0x10.
        if (r.offset >= kStoreSize) return;
        const size_t cap = kStoreSize - r.offset;
        if (r.encoded) {
            // The decoder is given cap as its limit and must not report more than it; bytes
            // written past the store show up in the guard check after the walk.
            const size_t n = RleDecode(r.data, r.size, store + r.offset, cap);
            if (n > cap) __builtin_trap();
        } else {
            // A raw record is clipped to the room left rather than skipped.
            const size_t n = r.size < cap ? r.size : cap;
            if (n > 0) std::memcpy(store + r.offset, r.data, n);
            RoundTrip(r.data, r.size);
        }
    }
    void OnExtraData(uint32_t, const uint8_t* data, uint32_t length) override { CheckSpan(data, length); }

    // Whatever the encoder accepts must expand back to the same bytes.
    static void RoundTrip(const uint8_t* data, size_t size)
    {
        // Inputs over 4096 bytes are not round-tripped, bounding the cost per record. An encoder
        // result of zero means it declined; an accepted encoding must be strictly shorter than the
        // input and decode to exactly the same size and bytes.
        if (size > 4096) return;
        std::vector<uint8_t> enc(size + kRleOutputSlack);
        const size_t n = RleEncodeBytes(data, size, enc.data());
        if (n == 0) return;
        if (n >= size) __builtin_trap();
        std::vector<uint8_t> back(size);
        if (RleDecode(enc.data(), n, back.data(), back.size()) != size) __builtin_trap();
        if (std::memcmp(back.data(), data, size) != 0) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initializer zeroes the area once per process; the store keeps earlier inputs'
    // data, and only the guards must stay zero.
    static const bool guardsSet = [] {
        g_area.fill(0);
        return true;
    }();
    (void)guardsSet;

    std::vector<uint8_t> payload(data, data + size);
    uint8_t* p = payload.empty() ? nullptr : payload.data();
    Storer storer(p, p + payload.size());
    const WalkResult r = WalkServerPayload(p, payload.size(), storer);
    if (r.position > payload.size()) __builtin_trap();
    // After the walk, both guard areas must still be all zero.
    for (size_t i = 0; i < kGuard; ++i) {
        if (g_area[i] != 0 || g_area[kGuard + kStoreSize + i] != 0) __builtin_trap();
    }
    return 0;
}
