// Plan conversion (turns cockpit route texts into simulator .PLN and Radar Contact .APL plans).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovenet::plans {

enum class RouteSource : uint8_t {
    CduRoute = 0,  // the PM CDU "ROUTE.BIN" text
    Prosim = 1,    // a ProSim route export, already reduced to 8-bit text
};

// ---- Seams: everything the converter needs from its host ----------------------------------

// One finished log line, without the time stamp (the client log adds "% 9lu ").
struct PlanLog {
    void* ctx = nullptr;
    void (*log)(void* ctx, const char* line) = nullptr;
};

// The run's random generator (seeded once while Kovelon runs); picks arrival gates.
struct PlanRandom {
    void* ctx = nullptr;
    uint32_t (*next)(void* ctx) = nullptr;
};

// The aircraft position as the offset store holds it at 0x0560 and 0x0568; false when unknown.
struct PlanAircraft {
    void* ctx = nullptr;
    bool (*read)(void* ctx, int64_t* latitude, int64_t* longitude) = nullptr;
};

enum class FileRead : uint8_t {
    Ok,
    Missing,  // could not be opened
    TooBig,   // larger than asked for: out holds the first maxBytes bytes
    Failed,   // short read
};

struct FileError {
    uint32_t code = 0;
    std::array<char, 128> text{};  // the system's message, zero-terminated
};

// Paths are as the settings give them (folders end in a backslash).
struct PlanFiles {
    void* ctx = nullptr;
    FileRead (*read)(void* ctx, const char* path, size_t maxBytes, std::string* out) = nullptr;
    // Creates or replaces a file for writing, others may read. Returns a handle >= 0, or -1.
    int32_t (*create)(void* ctx, const char* path, FileError* err) = nullptr;
    // Returns the bytes written; fewer than size means failure, with err filled.
    size_t (*write)(void* ctx, int32_t handle, const char* data, size_t size, FileError* err) = nullptr;
    void (*close)(void* ctx, int32_t handle) = nullptr;
};

// Folders, each empty or ending in a backslash (one is added when missing).
struct PlanFolders {
    std::string exeFolder;      // Airports.fsm, Rwydat.rws, g5.csv, MyGates.txt, Defaults.APL, F4.CSV
    std::string programFolder;  // the started program's folder: data\F4.CSV, data\M4.CSV
    std::string planPath;       // [User] PlanPath (also where the APL goes; empty: current folder)
    std::string planPath2;      // [User] PlanPath2
};

struct AirportSlot {
    double latitude = 0;
    double longitude = 0;
    int32_t elevation = 0;
};

// All converter state. The airport database lives for one conversion; MyGates.txt for the run.
struct PlanConverter {
    PlanLog log;
    PlanFiles files;
    PlanRandom random;
    PlanAircraft aircraft;
    PlanFolders folders;

    std::string airportDb;
    bool airportDbLoaded = false;
    std::array<AirportSlot, 2> airportSlots{};  // 0 departure, 1 destination

    std::string myGates;
    bool myGatesLoaded = false;
};

// ---- Results -----------------------------------------------------------------------------------

// "EGLLLFPGX.pln" or "EGLLLFPGX.apl" and its zero; the placeholder is the first nine characters.
struct PlanName {
    std::array<char, 14> text{};
};

// The 12-byte gate record the runner writes to offset 0x2900 (all zero when none was reserved).
struct GateRecord {
    int32_t zero = 0;
    float latitude = 0;
    float longitude = 0;
};
static_assert(sizeof(GateRecord) == 12, "gate record is written to the offset space as 12 bytes");

// Plan error flags (bits with a message appear in the APL warning block).
constexpr uint32_t kAplNoRunwayDb = 1u << 0;
constexpr uint32_t kAplNoRunwayMemory = 1u << 1;
constexpr uint32_t kAplRunwayDbRead = 1u << 2;
constexpr uint32_t kAplUnusable = 1u << 3;  // the runner must not start the program
constexpr uint32_t kAplNoCheckpoints = 1u << 14;
constexpr uint32_t kAplTooManyCheckpoints = 1u << 15;
constexpr uint32_t kAplNoDepartureRunways = 1u << 16;
constexpr uint32_t kAplNoArrivalRunways = 1u << 17;
constexpr uint32_t kAplNoSuitableDeparture = 1u << 18;
constexpr uint32_t kAplNoSuitableArrival = 1u << 19;
constexpr uint32_t kAplFatalMask = 0xFF0FC0FFu;  // bits 0-7, 14-19, 24-31

struct AplResult {
    int32_t flightNumber = 0;
    uint32_t errorFlags = 0;
    std::array<char, 12> callsign{};  // at most 11 characters and a zero
    GateRecord gate;
};

// ---- Operations --------------------------------------------------------------------------------

// Writes NAME.pln into PlanPath and PlanPath2. False (nothing written, name untouched) when the
// text has no origin or destination, a code is not four letters or digits, or the plan would
// not fit its 256000-byte buffer.
bool GeneratePln(PlanConverter& conv, std::string_view text, RouteSource source, PlanName* name);

// Fills airport slot 0 or 1 from Airports.fsm; false when not found. The database is freed after
// a lookup into slot 1.
bool FindAirport(PlanConverter& conv, std::string_view code, int slot);

// Writes NAME.apl into PlanPath (or the current folder) and returns the flight number; 0 without
// writing when the origin or destination is missing. out receives callsign, gate and flags.
int32_t GenerateApl(PlanConverter& conv, std::string_view text, RouteSource source, PlanName* name,
                    AplResult* out);

// Rewrites the existing APL named after "/f:" in the command line: pid, filed altitude, gates.
void UpdateApl(PlanConverter& conv, std::string_view flightNumber, int32_t cruiseAltitude,
               std::string_view commandLine, std::string_view origin, std::string_view destination,
               AplResult* out);

// ---- What the program runner calls -------------------------------------------------------------

struct ConvertRequest {
    std::string_view text;  // the reduced route text (see ReduceRouteFile)
    RouteSource source = RouteSource::CduRoute;
    bool apl = false;       // also write the Radar Contact plan
};

struct ConvertResult {
    bool made = false;
    std::array<char, 10> placeholder{};  // nine characters for %P, zero-terminated
    PlanName plnName;
    PlanName aplName;                    // empty unless an APL was asked for
    std::array<char, 16> flightNumberText{};  // decimal text of the APL flight number, for %F
    AplResult apl;
};

bool ConvertRoute(PlanConverter& conv, const ConvertRequest& request, ConvertResult* result);

// Turns a route file's bytes into the converter's 8-bit text: a UTF-16 ProSim export keeps every
// second byte from the third on, up to the first zero; in ROUTE.BIN text bytes with the top bit
// set become spaces.
std::string ReduceRouteFile(std::string_view fileBytes, RouteSource source);

}  // namespace kovenet::plans
