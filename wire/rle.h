// Run-length compression of data records: 0xAA escapes a run item (0xAA, value, count - 1).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovenet::wire {

constexpr uint8_t kRleEscape = 0xAA;
constexpr size_t kRleMinLength = 4;      // shorter data is never encoded
constexpr size_t kRleOutputSlack = 2;    // out needs length + 2 bytes
constexpr uint32_t kEncodedDataType = 3;

constexpr const char kTextDeCompressed[] = "DeCompressed: Orig Size = %d, Full size = %d";

// Encodes src into out, which has room for length + kRleOutputSlack bytes (must not overlap
// src). Returns the encoded length, or 0 when the data is not encoded: shorter than
// kRleMinLength, or the encoded form is not strictly shorter.
size_t RleEncodeBytes(const uint8_t* src, size_t length, uint8_t* out);

// record is a 16-byte record header whose size field (bytes 8-11) holds the data length L.
// On true the encoded bytes are in out (room for L + 2), the size field holds the encoded
// length and the type (bytes 0-3) is 3. On false the record is unchanged.
bool RleEncode(uint8_t* record, const uint8_t* source, uint8_t* out);

// Expands encoded bytes into dest and returns the bytes written. Never writes past
// destCapacity: expansion stops at the first byte that would not fit, or at a run item cut
// short by the end of the encoded bytes.
size_t RleDecode(const uint8_t* encoded, size_t encodedLen, uint8_t* dest, size_t destCapacity);

}  // namespace kovenet::wire
