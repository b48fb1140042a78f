// Fuzz target: the server's walk of an arbitrary client payload, with identification parsing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire/records.h"
#include "wire/walk.h"

namespace {

using namespace kovenet::wire;

// Each callback checks that every span the walk hands out lies inside the exact-size payload copy,
// so a pointer outside it traps even where ASan would see valid memory.
struct Checker : ClientPayloadVisitor {
    const uint8_t* begin;
    const uint8_t* end;
    uint32_t sink = 0;

    Checker(const uint8_t* b, const uint8_t* e) : begin(b), end(e) {}

    // Comparing n with end - p rather than forming p + n keeps the bound check itself from
    // overflowing; p may equal end only when n is zero.
    void CheckSpan(const uint8_t* p, uint64_t n)
    {
        if (p < begin || p > end || n > static_cast<uint64_t>(end - p)) __builtin_trap();
        for (uint64_t i = 0; i < n; ++i) sink += p[i];  // touch every byte: ASan sees overreads
    }
    void OnRead(const ReadRecord& r) override
    {
        // Any type bit outside kClientTypeMask traps.
        if ((r.type & ~kClientTypeMask) != 0) __builtin_trap();
        sink += r.offset + r.size + r.tag;
    }
    void OnWrite(uint32_t, const uint8_t* data, uint32_t size) override { CheckSpan(data, size); }
    // The parsed name is checked against the whole payload and its length against the
    // identification span; a capability flag is only allowed with a version of at least
    // kVersionWithCapability, and any version must format to exactly five characters.
    void OnIdentification(const uint8_t* data, uint32_t length) override
    {
        CheckSpan(data, length);
        const Identification id = ParseIdentification(data, length);
        if (id.nameLength > length) __builtin_trap();
        if (id.nameLength > 0) CheckSpan(reinterpret_cast<const uint8_t*>(id.name), id.nameLength);
        if (id.hasCapability && (!id.hasVersion || id.version < kVersionWithCapability)) __builtin_trap();
        if (FormatClientVersion(id.version).size() != 5) __builtin_trap();
    }
    void OnSpecialRequest(uint16_t number, bool, const uint8_t* data, uint32_t size) override
    {
        CheckSpan(data, size);
        sink += number;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size heap copy so reads past the payload land in ASan's redzone.
    std::vector<uint8_t> payload(data, data + size);
    // An empty input gives a null pointer with size zero, so begin and end are both null and only
    // empty spans pass.
    const uint8_t* p = payload.empty() ? nullptr : payload.data();
    Checker checker(p, p + payload.size());
    const WalkResult r = WalkClientPayload(p, payload.size(), checker);
    if (r.position > payload.size()) __builtin_trap();
    // A walk that reports End may leave at most three bytes unread; four or more trap.
    if (r.status == WalkStatus::End && payload.size() - r.position >= 4) __builtin_trap();
    // An Overlong result must ask for more than is left: with 10 bytes remaining, required must be
    // at least 11.
    if (r.status == WalkStatus::Overlong && r.required <= payload.size() - r.position) __builtin_trap();
    return 0;
}
