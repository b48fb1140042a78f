// Radar Contact plan state and the steps GenerateApl and UpdateApl are built from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/plans/plan_format.h"
#include "client/plans/plan_text.h"
#include "client/plans/plans.h"
#include "client/plans/route_header.h"

namespace kovenet::plans {

constexpr size_t kMaxCheckpoints = 290;
constexpr size_t kFrequencyMarks = 1898;  // 118.00 to 136.97 MHz in 0.01 MHz

struct Runway {
    std::array<char, 4> code{};  // space-padded
    int32_t number = 0;          // 0 to 999
    char designator = ' ';       // ' ', 'L', 'R', 'C' or 'H'
    float latitude = 0;
    float longitude = 0;
    int32_t altitude = 0;
    uint16_t length = 0;
    uint8_t surface = 0;
    uint16_t heading = 0;
    std::array<char, 7> frequency{};  // up to 6 characters
};

struct RunwayData {
    std::string db;  // Rwydat.rws: 40-byte records sorted by code
    std::vector<Runway> amendments;
};

struct Checkpoint {
    float latitude = 0;
    float longitude = 0;
    float altitude = 0;
    int32_t heading = 0;
    int32_t distance = 0;  // the leg, then the distance to go
    uint16_t inserted = 0;
    std::array<char, 16> name{};
};

struct AplPlan {
    TextBuffer header{40000};
    TextBuffer frequencies{160000};
    TextBuffer checkpointText{320000};
    TextBuffer runways{160000};
    std::vector<Checkpoint> checkpoints;
    std::array<bool, kFrequencyMarks> frequencyUsed{};
    // The first suitable arrival runway: where an added closing checkpoint goes.
    bool closingKnown = false;
    float closingLatitude = 0;
    float closingLongitude = 0;
    int32_t closingAltitude = 0;
    int32_t closingHeading = 0;
    int32_t filedAltitude = 0;
    std::array<char, 5> holdId{};
    Callsign call;
    int32_t departureTa = 0;
    int32_t arrivalTa = 0;
    bool dnotam = false, anotam = false;
    bool nodp = false, nosr = false, noar = false, ar = false, rvsm = false;
    std::array<char, 16> dgate{};
    std::array<char, 16> agate{};
    uint32_t flags = 0;
};

// Runways: Rwydat.rws and the amendments of RwydatR.txt.
void LoadRunwayData(PlanConverter& conv, RunwayData* data, uint32_t* flags);
bool ParseAmendment(std::string_view line, Runway* out);
void AppendRunwayDetails(PlanConverter& conv, const RunwayData& data, AplPlan& plan,
                         std::string_view code, bool arrival);

// Frequencies from F4.CSV for one airport; the caller clears the map between airports.
void AppendFrequencies(PlanConverter& conv, AplPlan& plan, std::string_view code, bool arrival);

// Gates: g5.csv lists gates by airport, MyGates.txt the preferred arrival gates.
struct GateFile {
    std::string text;
    bool loaded = false;
};
void LoadGateFile(PlanConverter& conv, GateFile* g5);
bool DepartureGate(PlanConverter& conv, const GateFile& g5, std::string_view code,
                   std::array<char, 16>* name);
bool ArrivalGate(PlanConverter& conv, const GateFile& g5, std::string_view code,
                 std::array<char, 16>* name, GateRecord* record);

// Checkpoints from either source, their distances to go, the closing one, and their text.
void ReadCheckpoints(const ProsimText& text, RouteSource source, std::vector<Checkpoint>* out);
void DistancesToGo(std::vector<Checkpoint>& cps);
void AddClosingCheckpoint(AplPlan& plan, std::string_view destination);
void AppendCheckpointText(AplPlan& plan);

// Controller options: Defaults.APL, M4.CSV transition altitudes, and the texts.
void ReadDefaultOptions(PlanConverter& conv, AplPlan& plan);
void ReadTransitionAltitudes(PlanConverter& conv, AplPlan& plan, std::string_view origin,
                             std::string_view destination);
void AppendWarnings(TextBuffer& out, uint32_t flags);
void AppendControllerOptions(TextBuffer& out, const AplPlan& plan);

}  // namespace kovenet::plans
