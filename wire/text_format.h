// printf into a std::string of whatever length the text needs: log lines, messages and reports
// of every program share it.
#pragma once

#include <string>

namespace kovenet::wire {

std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace kovenet::wire
