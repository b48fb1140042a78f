// Client log seam: level and switches that decide which lines are written, and the formatter that hands finished text on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovenet::client {

constexpr unsigned kLogAlways = 0x01;   // no repeat suppression
constexpr unsigned kLogNewline = 0x02;  // an empty line before this one

// The logging subsystem arrives later; until then a caller plugs its own sink in here.
struct LogSeam {
    void* ctx = nullptr;
    void (*line)(void* ctx, const char* text, unsigned flags) = nullptr;
    // Hex dump of bytes (a record or a block); nullptr drops dumps.
    void (*dump)(void* ctx, const uint8_t* bytes, size_t length) = nullptr;
};

struct LogConfig {
    int level = 4;       // bit 0 request lines, bit 3 optimiser size lines, 0x20 internal checks
    int debug = 0;       // 0 none, -1 full detail, 1 or 3
    bool logApp = false;
    bool logDeny = false;
    bool textMenu = false;
};

struct CoreLog {
    LogSeam seam;
    LogConfig config;

    bool Debug() const { return config.debug != 0; }
    bool FullDetail() const { return config.debug == -1; }
};

// printf-style; formats into a bounded buffer, so an over-long line is cut, never overrun.
void LogLine(const CoreLog& log, unsigned flags, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void LogDump(const CoreLog& log, const uint8_t* bytes, size_t length);

}  // namespace kovenet::client
