// Global messages (one named value as it travels between PCs: 36 header bytes and the value's data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/lua/shared_globals.h"

namespace kovenet::lua {

constexpr size_t kGlobalHeaderSize = 36;
constexpr size_t kGlobalNameRoom = 32;   // a 32-character name has no terminating zero
constexpr size_t kGlobalMaxData = 384;   // longer values stay on this PC
constexpr size_t kGlobalMaxMessage = kGlobalHeaderSize + kGlobalMaxData;
// What one read takes: anything longer is refused whole.
constexpr size_t kGlobalReadRoom = 420;

// The type byte; any other value means nil.
constexpr uint8_t kGlobalTypeBoolean = 1;
constexpr uint8_t kGlobalTypeNumber = 3;
constexpr uint8_t kGlobalTypeString = 4;

// The message for name and value in out (kGlobalMaxMessage bytes of room): its size, or 0 when
// the value is not sent (a name longer than 32 characters or holding a zero byte, a value of more
// than 384 data bytes). Values of 256 to 384 data bytes carry only the low 8 bits of their length,
// so no receiver ever takes them in.
size_t EncodeGlobalMessage(const char* name, size_t nameLength, const SharedValue& value, uint8_t* out);

enum class GlobalDecode {
    Accepted,
    TooShort,        // fewer than 36 bytes
    LengthMismatch,  // the byte count is not the length byte + 36
    BadNumber,       // a number with fewer than 8 data bytes
    BadBoolean,      // a boolean with fewer than 4 data bytes
};

// Takes one received message apart; name and value are set only when Accepted. A string ends at
// its terminating zero (or after the data bytes when there is none); everything received is data.
GlobalDecode DecodeGlobalMessage(const uint8_t* bytes, size_t size, std::string* name, SharedValue* value);

// A few words for the log on why a message was refused.
const char* GlobalDecodeText(GlobalDecode result);

}  // namespace kovenet::lua
