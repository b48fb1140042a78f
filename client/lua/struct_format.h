// Structure formats of readStruct and writeStruct (parse "3SD"-style formats and lay values out over offsets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovenet::lua {

// The codes are the type field of readStruct's request records.
enum class StructType : uint8_t { FLT = 1, DBL = 2, STR = 3, DD = 4, UB = 5, SB = 6, UW = 7, SW = 8, UD = 9, SD = 10 };

constexpr uint32_t kOffsetSpace = 0x10000;
constexpr uint32_t kMaxStringRead = 4096;

struct StructFormat {
    StructType type = StructType::UB;
    uint32_t count = 1;  // values, or for STR the string's length; never 0
};

// An optional decimal count, then a type name compared without regard to case on its own
// letters only (so "2uwx" is two UW). False for an unknown type name.
bool ParseStructFormat(const char* text, size_t length, StructFormat* format);
uint32_t StructTypeSize(StructType type);

// One argument of a call, as the Lua glue sees it (positions are 1-based in the call).
struct StructArg {
    enum Kind : uint8_t { kMissing, kNumber, kString, kOther };
    Kind kind = kMissing;
    bool numeric = false;  // a number, or a string Lua accepts as a number
    double number = 0;     // Lua's tonumber of the argument (0 when it has none)
    const char* text = nullptr;  // strings and numbers: their text
    size_t length = 0;
};

// An offset argument: a number (rounded) or a string of hexadecimal digits read up to the first
// other character. True when it is one and offset + need <= 0x10000.
bool ArgOffset(const StructArg& arg, uint32_t need, uint32_t* offset);

enum class StructError : uint8_t { kNone, kBadOffset, kBadFormat };
struct StructResult {
    StructError error = StructError::kNone;
    int position = 0;  // the argument at fault
};

struct StructItem {
    StructType type;
    uint32_t offset;
    uint32_t size;
};

// readStruct's values, in order. Values that would pass the offset space are left out, and so is
// everything once the request list (16 bytes a record plus its data, and the closing zero) would
// pass maxListBytes.
StructResult PlanReadStruct(const StructArg* args, int count, size_t maxListBytes, std::vector<StructItem>& items);

// writeStruct: stages values into image (kOffsetSpace bytes) and hands each finished run to
// flush; on an error the run being staged is not written.
using StructFlush = void (*)(void* ctx, uint32_t offset, const uint8_t* bytes, uint32_t size);
StructResult RunWriteStruct(const StructArg* args, int count, uint8_t* image, StructFlush flush, void* ctx);

// Stores a number in the type's width and conversion (integer types of 1 and 2 bytes round,
// 4 and 8 truncate) at out, little-endian.
void StoreStructValue(StructType type, double value, uint8_t* out);

}  // namespace kovenet::lua
