// Digit runs in names and settings values (decimal or hexadecimal, no sign).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovenet::client {

struct DigitRun {
    uint64_t value = 0;     // exact while !overflow; held at 0xFFFFFFFF once it is set
    size_t count = 0;       // digits consumed, all of them even past overflow
    bool overflow = false;  // the digits do not fit 32 bits
};

// Reads the digits of base 10 or 16 that start at s[from].
inline DigitRun ScanDigits(std::string_view s, size_t from, int base)
{
    DigitRun r;
    for (size_t i = from; i < s.size(); ++i, ++r.count) {
        const char c = s[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        if (r.overflow) continue;
        r.value = r.value * static_cast<uint64_t>(base) + digit;
        if (r.value > 0xFFFFFFFFu) {
            r.overflow = true;
            r.value = 0xFFFFFFFFu;
        }
    }
    return r;
}

}  // namespace kovenet::client
