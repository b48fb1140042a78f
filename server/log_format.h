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

}  // namespace kovenet::server
