// Airport database "Airports.fsm": 18-byte records sorted by code, held for one conversion.
#include <cmath>
#include <cstring>

#include "client/plans/plan_format.h"
#include "client/plans/plan_io.h"
#include "client/plans/plan_text.h"
#include "client/plans/plans.h"

namespace kovenet::plans {

// Record layout as read here: a 4-byte code, then a little-endian float latitude at offset 4, a
// float longitude at offset 8 and an int32 elevation at offset 12. Bytes 16 and 17 are not read.
static constexpr size_t kAirportRecord = 18;

// Builds the value from bytes in little-endian order, whatever the host byte order.
static uint32_t LoadU32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static float LoadF32(const unsigned char* p)
{
    uint32_t u = LoadU32(p);
    float f = 0;
    // memcpy reinterprets the bits as a float without breaking aliasing rules.
    std::memcpy(&f, &u, sizeof f);
    return f;
}

static bool LoadAirports(PlanConverter& conv)
{
    std::string data;
    FileRead r = ReadDataFile(conv, JoinPath(conv.folders.exeFolder, "Airports.fsm"),
                              kMaxDataFileBytes, &data);
    switch (r) {
    case FileRead::Missing:
        LogLine(conv.log, "Error: can't load Airports data Base (Airports.fsm)");
        return false;
    case FileRead::TooBig:
        LogLine(conv.log, "Error: can't get memory for airports");
        return false;
    case FileRead::Failed:
        LogLine(conv.log, "Error: reading Airports data Base (Airports.fsm)");
        return false;
    case FileRead::Ok:
        break;
    }
    // The record count is size / 18, so trailing bytes short of a full record are ignored by the
    // search.
    LogLine(conv.log, "Airports (Airports.fsm): %d bytes, %d airports", static_cast<int>(data.size()),
            static_cast<int>(data.size() / kAirportRecord));
    conv.airportDb = std::move(data);
    conv.airportDbLoaded = true;
    return true;
}

static void FreeAirports(PlanConverter& conv)
{
    conv.airportDb.clear();
    conv.airportDb.shrink_to_fit();
    conv.airportDbLoaded = false;
}

// Loads the database on demand, then binary-searches it with a bytewise compare of the 4-byte
// code, so the file must be sorted by the same byte order. The code is space-padded or cut to 4
// bytes, so "EGL" searches for "EGL " and "EGLLX" for "EGLL".
static bool Lookup(PlanConverter& conv, std::string_view code, int slot)
{
    if (!conv.airportDbLoaded && !LoadAirports(conv))
        return false;
    std::array<unsigned char, 4> key{' ', ' ', ' ', ' '};
    for (size_t i = 0; i < 4 && i < code.size(); ++i)
        key[i] = static_cast<unsigned char>(code[i]);
    const auto* db = reinterpret_cast<const unsigned char*>(conv.airportDb.data());
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(conv.airportDb.size() / kAirportRecord) - 1;
    while (low <= high) {
        int64_t mid = low + (high - low) / 2;
        const unsigned char* rec = db + static_cast<size_t>(mid) * kAirportRecord;
        int cmp = std::memcmp(key.data(), rec, 4);
        if (cmp == 0) {
            double lat = LoadF32(rec + 4);
            double lon = LoadF32(rec + 8);
            int32_t elev = static_cast<int32_t>(LoadU32(rec + 12));
            // The negated <= tests also reject NaN, which fails every comparison.
            if (!(std::fabs(lat) <= 90.0) || !(std::fabs(lon) <= 180.0)) {
                LogLine(conv.log, "Error: bad position for %s in Airports data Base (Airports.fsm)",
                        Printable(code, 4).c_str());
                return false;
            }
            AirportSlot& s = conv.airportSlots[static_cast<size_t>(slot)];
            s.latitude = lat;
            s.longitude = lon;
            s.elevation = elev;
            return true;
        }
        if (cmp < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    LogLine(conv.log, slot == 0 ? "Error: can't find departure airport!" : "Error: can't find arrival airport!");
    return false;
}

// Slot 0 is departure and slot 1 is arrival, and the slot is zeroed first so a failed lookup
// leaves zeros. Looking up slot 1 frees the database, so looking up departure first loads the file
// only once.
bool FindAirport(PlanConverter& conv, std::string_view code, int slot)
{
    if (slot != 0 && slot != 1)
        return false;
    conv.airportSlots[static_cast<size_t>(slot)] = {};
    bool found = Lookup(conv, code, slot);
    if (slot == 1)
        FreeAirports(conv);
    return found;
}

}  // namespace kovenet::plans
