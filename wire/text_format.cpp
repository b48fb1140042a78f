/*
 * Format measures its text with a vsnprintf call on a copy of the arguments, then prints again
 * into a buffer one byte longer for the terminator. PrintableText copies byte by byte.
 */
#include "wire/text_format.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kovenet::wire {

std::string Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    // A negative count (an encoding error) or zero leaves the result empty.
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        text.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return text;
}

std::string PrintableText(const char* text, size_t length)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
    }
    return out;
}

}  // namespace kovenet::wire
