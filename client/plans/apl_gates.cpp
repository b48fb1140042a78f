// Gates for Radar Contact plans: the one nearest the aircraft, and a preferred arrival gate.
#include <cmath>

#include "client/plans/apl.h"
#include "client/plans/plan_io.h"

namespace kovenet::plans {

// Read cap for MyGates.txt.
static constexpr size_t kMyGatesBytes = 65535;
// No gate farther than this from the aircraft is chosen, in the same flattened-degree measure as
// the distance below.
static constexpr double kGateRadiusDegrees = 0.017;
static constexpr double kPi = 3.14159265358979323846;

void LoadGateFile(PlanConverter& conv, GateFile* g5)
{
    *g5 = {};
    FileRead r = ReadDataFile(conv, JoinPath(conv.folders.exeFolder, "g5.csv"), kMaxDataFileBytes, &g5->text);
    // A missing file is silent and leaves loaded false. Other failures, or an empty file, are
    // logged.
    if (r == FileRead::Missing)
        return;
    if (r != FileRead::Ok || g5->text.empty()) {
        g5->text.clear();
        LogLine(conv.log, "Error: reading g5.csv");
        return;
    }
    LogLine(conv.log, "Read g5.csv.txt okay!");
    g5->loaded = true;
}

// Calls fn(line) for each line of text whose first field is code.
template <typename Fn>
static void ForAirportLines(std::string_view text, std::string_view code, Fn fn)
{
    // The trimmed first field must equal code exactly. fn returns false to stop the scan early.
    for (size_t p = 0; p < text.size();) {
        std::string_view line = LineAt(text, p);
        std::string_view first = TrimTrailingBlanks(TrimLeadingBlanks(Field(line, 1)));
        if (first == code && !fn(line))
            return;
        size_t next = NextLine(text, p);
        if (next == kNone)
            return;
        p = next;
    }
}

static void AppendAlnum(std::string_view s, std::array<char, 16>* name, size_t* len)
{
    // Only letters and digits are kept, up to 15, so a terminator remains.
    for (char c : s)
        if (IsAlnum(c) && *len < 15)
            (*name)[(*len)++] = c;
}

// Radar Contact's gate name: parking types shortened ("PKNE" -> "NE", "PARK" -> "Pk"), other
// types by their first letter ("Dk" for a dock), then the gate number's letters and digits.
static void GateName(std::string_view type, std::string_view number, std::array<char, 16>* name)
{
    *name = {};
    size_t len = 0;
    auto add = [&](char c) {
        if (len < 15)
            (*name)[len++] = c;
    };
    std::string_view rest;
    bool parking = false;
    // "PARK" is checked before "PK" so its remainder starts after four letters. "PKNE" gives "NE",
    // "PKN" gives "Pk" plus 'N' ("PkN"), and "PARK" gives "Pk".
    if (StartsWith(type, "PARK")) {
        parking = true;
        rest = type.substr(4);
    } else if (StartsWith(type, "PK")) {
        parking = true;
        rest = type.substr(2);
    }
    if (parking) {
        char further = 0;
        if (rest.size() >= 2 && IsAlpha(rest[0]) && IsAlpha(rest[1])) {
            add(rest[0]);
            add(rest[1]);
            further = rest.size() > 2 ? rest[2] : 0;
        } else {
            add('P');
            add('k');
            further = rest.empty() ? 0 : rest[0];
        }
        if (IsAlpha(further))
            add(further);
    } else {
        // Types other than parking keep their first letter, so "GATE" with number "12" becomes
        // "G12". "DOCK" adds 'k' to give "Dk".
        for (char c : type) {
            if (IsAlpha(c)) {
                add(c);
                break;
            }
        }
        if (StartsWith(type, "DOCK"))
            add('k');
    }
    AppendAlnum(number, name, &len);
}

bool DepartureGate(PlanConverter& conv, const GateFile& g5, std::string_view code, std::array<char, 16>* name)
{
    *name = {};
    int64_t rawLat = 0, rawLon = 0;
    // Needs the gate file and an aircraft position callback that succeeds. Otherwise no gate is
    // given.
    if (!g5.loaded || !conv.aircraft.read || !conv.aircraft.read(conv.aircraft.ctx, &rawLat, &rawLon))
        return false;
    double acLat = static_cast<double>(rawLat) * 90.0 / (10001750.0 * 65536.0 * 65536.0);
    double acLon = static_cast<double>(rawLon) * 360.0 / (65536.0 * 65536.0 * 65536.0 * 65536.0);
    double best = kGateRadiusDegrees;
    bool found = false;
    ForAirportLines(g5.text, code, [&](std::string_view line) {
        bool haveLon = false;
        std::string_view type = TrimLeadingBlanks(Field(line, 2));
        std::string_view number = Field(line, 3);
        double lat = ParseDecimal(Field(line, 4));
        double lon = ParseDecimal(Field(line, 5, &haveLon));
        if (!haveLon)
            return true;
        double dLat = lat - acLat;
        // Longitude difference is scaled by the cosine of the mean latitude, so east-west degrees
        // count less away from the equator.
        double dLon = (lon - acLon) * std::cos((lat + acLat) / 2.0 * kPi / 180.0);
        double d = std::sqrt(dLat * dLat + dLon * dLon);
        // A strict < keeps the first of several gates at equal distance. found stays false when no
        // gate is inside the radius.
        if (d < best) {
            best = d;
            found = true;
            GateName(type, number, name);
        }
        return true;
    });
    return found;
}

static void LoadMyGates(PlanConverter& conv)
{
    // Loaded once per converter. A missing or unreadable file leaves the flag clear, so the next
    // call tries again.
    if (conv.myGatesLoaded)
        return;
    std::string text;
    FileRead r = ReadDataFile(conv, JoinPath(conv.folders.exeFolder, "MyGates.txt"), kMyGatesBytes, &text);
    if (r == FileRead::Missing)
        return;
    if (r == FileRead::Failed || text.empty()) {
        LogLine(conv.log, "Error: reading MyGates.txt");
        return;
    }
    LogLine(conv.log, "Read MyGates.txt okay!");
    conv.myGates = std::move(text);  // a longer file is used up to its first 65535 bytes
    conv.myGatesLoaded = true;
}

namespace {
struct ShortType {
    const char* shortName;
    const char* longName;
};
// Maps two-letter gate types back to the type prefixes used in g5.csv.
constexpr std::array<ShortType, 10> kShortTypes = {{
    {"PK", "PARK"}, {"PN", "PKN"}, {"NE", "PKNE"}, {"PS", "PKS"}, {"SW", "PKSW"},
    {"PE", "PKE"},  {"NW", "PKNW"}, {"PW", "PKW"},  {"SE", "PKSE"}, {"DK", "DOCK"},
}};
}  // namespace

// Finds the chosen arrival gate in g5.csv and keeps its position for the runner.
static void ReserveGate(PlanConverter& conv, const GateFile& g5, std::string_view code,
                        std::string_view gate, GateRecord* record)
{
    // Splits the gate into leading letters (type) and the digits after them (number). With no
    // leading letters, the text after the digits becomes the type, so "12A" gives number 12 and
    // type "A".
    size_t i = 0;
    while (i < gate.size() && IsAlpha(gate[i]))
        ++i;
    std::string type(gate.substr(0, i));
    size_t digits = i;
    while (digits < gate.size() && IsDigit(gate[digits]))
        ++digits;
    int32_t number = ParseInt(gate.substr(i, digits - i));
    if (type.empty())
        type = std::string(gate.substr(digits));
    size_t n = type.size();
    bool replaced = false;
    // A known two-letter type is compared in full, so "NE12" matches "PKNE". Any other type is
    // compared by its first letter only. An empty type (n 0) matches only entries with an empty
    // type.
    if (n == 2) {
        for (const ShortType& s : kShortTypes) {
            if (StartsWithNoCase(type, s.shortName)) {
                type = s.longName;
                n = type.size();
                replaced = true;
                break;
            }
        }
    }
    if (!replaced && n >= 1)
        n = 1;

    ForAirportLines(g5.text, code, [&](std::string_view line) {
        std::string_view gType = Field(line, 2);
        size_t firstLetter = 0;
        while (firstLetter < gType.size() && !IsAlpha(gType[firstLetter]))
            ++firstLetter;
        gType = gType.substr(firstLetter);
        std::string_view gNum = Field(line, 3);
        size_t firstAlnum = 0;
        while (firstAlnum < gNum.size() && !IsAlnum(gNum[firstAlnum]))
            ++firstAlnum;
        // Leading characters that are not letters or digits are skipped before the number is
        // compared.
        if (ParseInt(gNum.substr(firstAlnum)) != number)
            return true;
        bool typeOk = n == 0 ? gType.empty() : StartsWithNoCase(gType, std::string_view(type).substr(0, n));
        if (!typeOk)
            return true;
        // The first matching line fills the record and ends the scan. With no match the record is
        // left untouched.
        record->zero = 0;
        record->latitude = static_cast<float>(ParseDecimal(Field(line, 4)));
        record->longitude = static_cast<float>(ParseDecimal(Field(line, 5)));
        std::array<char, 32> lat{}, lon{};
        FormatFixed(record->latitude, 4, lat.data());
        FormatFixed(record->longitude, 4, lon.data());
        LogLine(conv.log, "Reserving gate %s.%d at %.4s (Lat=%s, Lon=%s)",
                Printable(gType.substr(0, n), 15).c_str(), number, std::string(code).c_str(), lat.data(),
                lon.data());
        return false;
    });
}

// Uses the first MyGates line for the airport. Returns true when a gate name was taken, whether or
// not ReserveGate finds it in g5.csv.
bool ArrivalGate(PlanConverter& conv, const GateFile& g5, std::string_view code, std::array<char, 16>* name,
                 GateRecord* record)
{
    *name = {};
    LoadMyGates(conv);
    if (!conv.myGatesLoaded)
        return false;
    std::string_view found;
    ForAirportLines(conv.myGates, code, [&](std::string_view line) {
        found = line;
        return false;
    });
    if (found.empty())
        return false;
    uint32_t commas = 0;
    for (char c : found)
        commas += c == ',' ? 1 : 0;
    uint32_t k = 0;
    // The number of commas is the number of listed gates. "EGLL,G1,G2,G3" has 3 commas, so k is 0
    // to 2 and the field is 2 to 4. With one gate, or no random source, field 2 is used.
    if (commas >= 2 && conv.random.next)
        k = conv.random.next(conv.random.ctx) % commas;
    std::string_view field = TrimLeadingBlanks(Field(found, static_cast<int>(k) + 2));
    size_t len = 0;
    // The name is the field's first run of letters and digits, up to 15, ending at the first other
    // character.
    while (len < field.size() && IsAlnum(field[len]) && len < 15)
        ++len;
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; ++i)
        (*name)[i] = field[i];
    ReserveGate(conv, g5, code, field.substr(0, len), record);
    return true;
}

}  // namespace kovenet::plans
