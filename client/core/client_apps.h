// Client application list (keeps the 256 applications last seen, with their request and byte counts).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/core/core_log.h"

namespace kovenet::client {

constexpr size_t kClientNameCount = 256;

struct ClientNameEntry {
    uint32_t atom = 0;
    uint32_t id = 0;  // 0 = free
    uint32_t requests = 0;
    uint32_t bytes = 0;
};

// The id taken from a mapping name.
struct AppIdFromName {
    uint32_t id = 0;     // 0: the name carries no id
    bool low16 = false;  // "...:IPC:n" form: matches a process whose id has n in its low 16 bits
};

AppIdFromName ParseClientAppName(std::string_view name);

// Finds the first running process matching (id, low16); fills its program file name (no folder,
// no extension). Returns false when none matches or the process list cannot be read.
struct ProcessLookup {
    void* ctx = nullptr;
    bool (*find)(void* ctx, uint32_t id, bool low16, char* exeName, size_t exeNameSize) = nullptr;
};

struct ClientNameList {
    std::array<ClientNameEntry, kClientNameCount> entries{};
    size_t next = 0;
};

// Returns the application id (0 when unknown); bytes receives the entry's byte counter (or null).
uint32_t IdentifyClientApp(ClientNameList& list, CoreLog& log, const ProcessLookup& lookup, uint32_t atom,
                           const char* atomName, uint32_t** bytes);

// The per-application lines of the performance summary.
void ReportClientActivity(const ClientNameList& list, const CoreLog& log, uint32_t connectedSeconds);

}  // namespace kovenet::client
