// Log texts and dumps of the server that more than one file writes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "server/config.h"
#include "server/seams.h"
#include "wire/text_format.h"

namespace kovenet::server {

constexpr const char kTextMonitoredSent[] = "Monitored LAN data sent to client";
constexpr const char kTextMonitoredWritten[] = "Monitored LAN data received and written to FS:";
constexpr const char kTextNotAbleToServe[] = " with Kovehub: not able to serve (see log)";

using wire::Format;

// Dumps the parts of [offset, offset + size) that fall in a Monitor range: a title line, then
// "              Offset %05X:" and 16 bytes a line with their printable characters.
void DumpMonitored(ServerLog& log, const ServerConfig& config, const char* title, int slot, uint32_t offset,
                   const uint8_t* data, uint32_t size);

// "%02X " per byte, 16 a line, each line opened by prefix.
std::string HexLines(const uint8_t* data, size_t size, const char* prefix);

// Control characters become spaces, so that a peer's text cannot break a log or settings line.
std::string Printable(const char* text, size_t length);

// How many lines about one client the log takes: at most kClientLogLines in each window of
// kClientLogWindowMs. A client that sends a block full of bad records would otherwise write
// thousands of lines, each a file write on the simulator's thread; the rest are counted, and
// the count is logged with the next line written about that client or when the window ends.
constexpr uint32_t kClientLogLines = 20;
constexpr uint32_t kClientLogWindowMs = 10000;
constexpr const char kTextLinesSuppressed[] = "%lu more log lines about this client were not written";

}  // namespace kovenet::server
