// Deny table (keeps the offset ranges applications may not write) and the decision for one write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovenet::client {

constexpr size_t kDenyMax = 512;

struct DenyEntry {
    uint32_t start = 0;
    uint64_t end = 0;      // exclusive; 64 bits so a range reaching past 0xFFFFFFFF does not wrap
    int programIndex = 0;  // 0 every application; k > 0 the program started in runner slot k
};

struct DenyTable {
    std::array<DenyEntry, kDenyMax> entries{};
    size_t count = 0;
    size_t dropped = 0;  // ranges that did not fit
};

// "start,length,start,length,...": hexadecimal starts, decimal lengths (missing or 0 means 1).
// Returns the ranges added; ranges beyond the table's room are counted in dropped.
size_t DenyParse(DenyTable& t, std::string_view value, int programIndex);

enum class DenyCase : uint8_t { None, Whole, Tail, Head, Middle };

struct DenyDecision {
    DenyCase kind = DenyCase::None;
    uint32_t deniedStart = 0;  // d
    uint64_t deniedEnd = 0;    // c
    int programIndex = 0;
};

// Process id of the program the runner started in slot k (0 when none); may be null.
using ProgramPidFn = uint32_t (*)(void* ctx, int programIndex);

// The first entry that applies to this application and overlaps [offset, offset + size).
DenyDecision DenyDecide(const DenyTable& t, uint32_t offset, uint32_t size, uint32_t appId, ProgramPidFn programPid,
                        void* ctx);

}  // namespace kovenet::client
