// The portable server: client slots, request processing and client numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/config.h"
#include "server/offset_records.h"
#include "server/seams.h"
#include "server/service_rules.h"
#include "server/socket_rules.h"
#include "wire/cutter.h"

namespace kovenet::server {

constexpr int kMaxClients = 256;
constexpr int kMaxClientNumbers = 32;
constexpr uint32_t kSpecialRequestWParam = 0xFEFE;
// A new client name is kept in ClientNames (and its number across runs) only once its client
// has stayed connected this long (KeepClientNamesAfter, by default): connections that come
// and go cannot use up the numbers.
constexpr uint32_t kClientNameKeepMs = 60000;

enum class SimVersion : int { FS98 = 0, FS2000 = 1, FS2002 = 2, FS2004 = 3, Later = -1 };

// What the core keeps of one slot of the client table.
struct ClientSlot {
    bool used = false;
    int socketId = -1;  // for log lines: the platform's socket number
    ClientRecords data;
    std::unique_ptr<wire::BlockCutter> cutter;  // bytes held until a block is whole
    int clientNumber = 0;  // 0: none; 1..32 from ClientNames
    bool activity = false;
    // A read was registered since the client's last assembly: the client is waiting for its
    // answer, which need not wait for the next simulator frame.
    bool readsWaiting = false;
    std::string name;
    bool hasVersion = false;
    uint16_t version = 0;
    // One identification per connection: later ones are ignored (and logged once).
    bool identified = false;
    bool laterIdentificationLogged = false;
    uint32_t identifiedMs = 0;
    LogThrottle logThrottle;  // lines this client's traffic may cause (kClientLogLines)
};

// Per client number, for the closing statistics.
struct NumberStats {
    uint32_t connectedMs = 0;
    bool connected = false;
    uint64_t frames = 0;
    uint64_t bytes = 0;
};

struct ServerCore {
    ServerConfig config;
    SimulatorPort* sim = nullptr;
    ServerLog* log = nullptr;
    SettingsStore* settings = nullptr;  // for ClientNames
    SimVersion simVersion = SimVersion::FS2004;
    uint32_t startMs = 0;

    std::array<ClientSlot, kMaxClients> clients{};
    std::array<NumberStats, kMaxClientNumbers + 1> numbers{};
    RecordCounts recordCounts;
    uint32_t sumFails = 0;
    uint32_t noActionBlocks = 0;
    bool blockFull = false;
    SharedRanges shared;       // the ranges all clients read, compared once a frame
    AssemblyContext assembly;  // of the latest AssembleClientBlock, kept for fault reports
    bool lowestVersionSet = false;
    uint16_t lowestVersion = 0;

    // ClientNames, read from the settings once and written only when a name is kept.
    std::array<std::string, kMaxClientNumbers + 1> clientNames{};
    std::array<bool, kMaxClientNumbers + 1> nameKept{};
    bool clientNamesLoaded = false;
    ActionQueue actions;  // special requests waiting for their programs to start
    // Who wrote a shutdown code into 0x3320 since the service last looked ("" when no client).
    std::string shutdownWriter;

    AssemblyContext Assembly();
    // Whether reads below 0x2000 go through Cordix's mapping.
    bool Translating() const;
};

// Claims a free slot (the lowest); returns -1 when all 256 are in use.
int OccupySlot(ServerCore& core);
// Releases a slot's records and held bytes.
void ReleaseSlot(ServerCore& core, int slot);

// Cuts the blocks from one read of a client's bytes and acts on their records. Returns the
// bytes of whole blocks consumed; a partial block stays held for the next read for up to 500 ms.
size_t ProcessRq(ServerCore& core, const uint8_t* data, size_t length, int slot);
// Drops a partial block held for too long; the 500 ms rule applied between reads.
size_t ExpirePartial(ServerCore& core, int slot);

// Registers one chunk of a client's read; false when the client's records were refused.
bool RegisterRead(ServerCore& core, uint32_t offset, int slot, uint32_t size);
bool WriteToSimulator(ServerCore& core, const uint8_t* data, uint32_t offset, uint32_t size, int slot);
// Gives the client its number from ClientNames (a new name takes the first empty key).
void AssignClientNumber(ServerCore& core, const std::string& name, int slot, bool hasVersion, uint16_t version);

// Reads ClientNames into memory (done by the first AssignClientNumber when not before).
void LoadClientNames(ServerCore& core);
// Writes into ClientNames the new names whose clients have stayed connected for
// KeepClientNamesAfter seconds (called from a timer).
void KeepClientNames(ServerCore& core, uint32_t nowMs);
// A line caused by slot's traffic, within that client's log budget (kClientLogLines);
// suffixSlot is handed to the log as ServerLog::Line takes it. Raw: text with its own time
// prefix and line end.
void ClientLine(ServerCore& core, int slot, const std::string& text, int suffixSlot);
void ClientRaw(ServerCore& core, int slot, const std::string& text);
// Logs the count of lines held back from clients whose budget window has ended (a timer).
void ReportSuppressedLines(ServerCore& core, uint32_t nowMs);

// The WeatherChange copy at the end of every timer message, over the table's slots.
void CopyWeatherChange(ServerCore& core, uint16_t& simWord);

// The platform's word that the simulator may have moved on since the last blocks were assembled.
void BeginFrame(ServerCore& core);

// The assembly and confirmation of the next block of a slot (Part of SendToClient).
size_t AssembleClientBlock(ServerCore& core, int slot, uint8_t* out);

}  // namespace kovenet::server
