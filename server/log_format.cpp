// Log texts and dumps shared by the server's request processing and data assembly.
#include "server/log_format.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kovenet::server {

// The prefix comes before bytes 0, 16, 32 and so on; line breaks appear only if the prefix holds
// them. A size of 0 gives an empty string. b holds "XX " and its terminator.
std::string HexLines(const uint8_t* data, size_t size, const char* prefix)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < size; ++i) {
        if (i % 16 == 0) out += prefix;
        std::snprintf(b, sizeof b, "%02X ", data[i]);
        out += b;
    }
    return out;
}

std::string Printable(const char* text, size_t length)
{
    std::string s(text, length);
    for (char& c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 upward are kept as they are.
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return s;
}

void DumpMonitored(ServerLog& log, const ServerConfig& config, const char* title, int slot, uint32_t offset,
                   const uint8_t* data, uint32_t size)
{
    for (int r = 0; r < config.monitorCount; ++r) {
        const MonitorRange& m = config.monitor[static_cast<size_t>(r)];
        // The overlap is worked out in 64 bits so that offset + size near 2^32 cannot wrap. For
        // example, a write at 0x3300 of 32 bytes and a range 0x3310 of size 4 give lo 0x3310 and
        // hi 0x3314: one line of 4 bytes. Ranges that overlap each other dump the same bytes
        // twice.
        const uint64_t lo = std::max<uint64_t>(offset, m.offset);
        const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(offset) + size, static_cast<uint64_t>(m.offset) + m.size);
        if (lo >= hi) continue;
        log.Line(title, slot);
        std::string text = Format("              Offset %05X:", static_cast<unsigned>(lo));
        for (uint64_t i = lo; i < hi; i += 16) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(16, hi - i));
            const uint8_t* p = data + (i - offset);
            text += "\r\n              ";
            char b[4];
            for (size_t k = 0; k < 16; ++k) {
                if (k < n) {
                    std::snprintf(b, sizeof b, "%02X ", p[k]);
                    text += b;
                } else {
                    // Each missing byte on a short last line is padded with three spaces so the
                    // character column lines up.
                    text += "   ";
                }
            }
            // Bytes outside 0x20 to 0x7E are shown as '.'.
            for (size_t k = 0; k < n; ++k) text += (p[k] >= 0x20 && p[k] < 0x7F) ? static_cast<char>(p[k]) : '.';
        }
        text += "\r\n";
        log.Raw(text);
    }
}

}  // namespace kovenet::server
