// printf into a std::string of whatever length the text needs: log lines, messages and reports
// of every program share it.
#pragma once

#include <cstddef>
#include <string>

namespace kovenet::wire {

std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Text from a peer made fit for one log line: control characters and DEL become blanks, and the
// text ends at its first NUL or after length bytes.
std::string PrintableText(const char* text, size_t length);
inline std::string PrintableText(const std::string& text)
{
    return PrintableText(text.data(), text.size());
}

}  // namespace kovenet::wire
