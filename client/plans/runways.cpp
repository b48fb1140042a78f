// Runways for Radar Contact plans: Rwydat.rws, its amendments RwydatR.txt, the details section.
#include <cmath>
#include <cstring>

#include "client/plans/apl.h"
#include "client/plans/plan_io.h"

namespace kovenet::plans {

// Each database record is 40 bytes; DecodeRunway reads its fields at fixed offsets within one.
static constexpr size_t kRunwayRecord = 40;
// RwydatR.txt is refused as too big beyond 1 MiB.
static constexpr size_t kMaxAmendmentBytes = 1024 * 1024;

static uint32_t LoadU32(const unsigned char* p)
{
    // Little-endian assembly byte by byte, so the result depends on neither the host's byte order
    // nor the alignment of p.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

static uint16_t LoadU16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

static float LoadF32(const unsigned char* p)
{
    uint32_t u = LoadU32(p);
    float f = 0;
    // The bits are copied rather than read through a cast pointer, which keeps the
    // reinterpretation well defined.
    std::memcpy(&f, &u, sizeof f);
    return f;
}

static bool ValidPosition(float lat, float lon)
{
    return std::fabs(lat) <= 90.0f && std::fabs(lon) <= 180.0f;  // false for NaN too
}

// Decodes one database record; false when a field is out of its range.
static bool DecodeRunway(const unsigned char* rec, Runway* r)
{
    // Layout: bytes 0-3 the airport code, 4-6 the runway number as three ASCII digits, 7 a
    // designator digit, 8 and 12 latitude and longitude floats, 16 altitude, 20 length, 22
    // surface, 24 heading, 26-31 frequency.
    std::memcpy(r->code.data(), rec, 4);
    int32_t number = 0;
    for (size_t i = 4; i < 7; ++i) {
        if (!IsDigit(static_cast<char>(rec[i])))
            return false;
        number = number * 10 + (rec[i] - '0');
    }
    static constexpr char kDesignators[] = " LRCH";
    // Digits 0 to 4 index " LRCH": 0 a blank designator, 1 L, 2 R, 3 C, 4 H.
    if (rec[7] < '0' || rec[7] > '4')
        return false;
    r->number = number;
    r->designator = kDesignators[rec[7] - '0'];
    r->latitude = LoadF32(rec + 8);
    r->longitude = LoadF32(rec + 12);
    if (!ValidPosition(r->latitude, r->longitude))
        return false;
    int32_t alt = static_cast<int32_t>(LoadU32(rec + 16));
    r->altitude = alt >= 107506 ? alt - 214961 : alt;
    r->length = LoadU16(rec + 20);
    r->surface = rec[22];
    r->heading = LoadU16(rec + 24);
    r->frequency = {};
    // Up to six bytes from offset 26, stopping at the first blank, control byte, byte 127 or
    // above, or double quote; frequency is cleared first so nothing of an earlier value remains.
    for (size_t i = 0; i < 6 && rec[26 + i] > ' ' && rec[26 + i] < 127 && rec[26 + i] != '"'; ++i)
        r->frequency[i] = static_cast<char>(rec[26 + i]);
    return true;
}

// Latitude or longitude of an amendment: an optional hemisphere letter or '-', degrees, and
// optionally after blanks the minutes.
static bool ParseAngle(std::string_view f, char south, double* out)
{
    f = TrimLeadingBlanks(f);
    bool neg = false;
    // For longitude south is 'W' and the accepted positive letter 'E'; for latitude they are 'S'
    // and 'N'.
    if (!f.empty() && (ToUpper(f[0]) == south || f[0] == '-')) {
        neg = true;
        f.remove_prefix(1);
    } else if (!f.empty() && ToUpper(f[0]) == (south == 'S' ? 'N' : 'E')) {
        f.remove_prefix(1);
    }
    f = TrimLeadingBlanks(f);
    if (f.empty() || !(IsDigit(f[0]) || f[0] == '.'))
        return false;
    size_t i = 0;
    while (i < f.size() && (IsDigit(f[i]) || f[i] == '.'))
        ++i;
    double v = ParseDecimal(f.substr(0, i));
    std::string_view rest = TrimLeadingBlanks(f.substr(i));
    // A second number after blanks is minutes. Example: "S 51 28.5" gives 51 + 28.5 / 60 = 51.475,
    // negated to -51.475.
    if (!rest.empty() && IsDigit(rest[0]))
        v += ParseDecimal(rest) / 60.0;
    *out = neg ? -v : v;
    return true;
}

bool ParseAmendment(std::string_view line, Runway* r)
{
    *r = {};
    // Eight comma-separated fields are required; the ninth, the frequency, is optional.
    if (CommaPos(line, 7) == kNone)
        return false;
    std::string_view code = TrimTrailingBlanks(TrimLeadingBlanks(Field(line, 1)));
    if (code.empty())
        return false;
    // The code is blank-padded to four, the form of the key AirportRunways compares against;
    // longer codes are cut to four.
    r->code = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < 4 && i < code.size(); ++i)
        r->code[i] = code[i];

    std::string_view rw = TrimLeadingBlanks(Field(line, 2));
    size_t i = 0;
    int32_t number = 0;
    // Digits are read until the number passes 999, which then refuses the line. Example: "09L"
    // gives 9 and designator L; any other letter leaves the designator untouched.
    while (i < rw.size() && IsDigit(rw[i]) && number <= 999)
        number = number * 10 + (rw[i++] - '0');
    if (i == 0 || number > 999)
        return false;
    r->number = number;
    if (i < rw.size()) {
        char d = ToUpper(rw[i]);
        if (d == 'L' || d == 'R' || d == 'C' || d == 'H')
            r->designator = d;
    }
    double lat = 0, lon = 0;
    if (!ParseAngle(Field(line, 3), 'S', &lat) || !ParseAngle(Field(line, 4), 'W', &lon))
        return false;
    r->latitude = static_cast<float>(lat);
    r->longitude = static_cast<float>(lon);
    if (!ValidPosition(r->latitude, r->longitude))
        return false;
    // Altitude is taken as it stands; the other three are range-checked before they are narrowed
    // into their fields.
    r->altitude = ParseInt(Field(line, 5));
    int32_t length = ParseInt(Field(line, 6));
    int32_t surface = ParseInt(Field(line, 7));
    int32_t heading = ParseInt(Field(line, 8));
    if (length < 0 || length > 65535 || surface < 0 || surface > 255 || heading < 0 || heading > 65535)
        return false;
    r->length = static_cast<uint16_t>(length);
    r->surface = static_cast<uint8_t>(surface);
    r->heading = static_cast<uint16_t>(heading);
    bool haveFreq = false;
    std::string_view freq = TrimLeadingBlanks(Field(line, 9, &haveFreq));
    // The frequency keeps at most six characters, stopping at a blank or a quote.
    for (size_t k = 0; haveFreq && k < 6 && k < freq.size() && !IsBlankOrBelow(freq[k]) && freq[k] != '"'; ++k)
        r->frequency[k] = freq[k];
    return true;
}

static void LogAmendment(const PlanLog& log, const Runway& r)
{
    std::array<char, 32> lat{}, lon{};
    // Magnitudes are printed behind a hemisphere letter; a comma precedes the frequency only when
    // there is one.
    FormatFixed(std::fabs(static_cast<double>(r.latitude)), 6, lat.data());
    FormatFixed(std::fabs(static_cast<double>(r.longitude)), 6, lon.data());
    LogLine(log, "Amt: %.4s,%03d%c, %c%s, %c%s, %d, %d, %d, %d%c %.6s", r.code.data(), r.number,
            r.designator, r.latitude < 0 ? 'S' : 'N', lat.data(), r.longitude < 0 ? 'W' : 'E',
            lon.data(), r.altitude, r.length, r.surface, r.heading, r.frequency[0] ? ',' : ' ',
            r.frequency.data());
}

static void LoadAmendments(PlanConverter& conv, RunwayData* data)
{
    std::string text;
    // The bare file name is passed, not joined with exeFolder. A missing file logs nothing, and on
    // TooBig the partial text is dropped.
    switch (ReadDataFile(conv, "RwydatR.txt", kMaxAmendmentBytes, &text)) {
    case FileRead::Missing:
        return;
    case FileRead::TooBig:
        LogLine(conv.log, "Error: can't get memory for runways amendments");
        return;
    case FileRead::Failed:
        LogLine(conv.log, "Error: reading Runways amendments file (RwydatR.txt)");
        return;
    case FileRead::Ok:
        break;
    }
    std::string_view t = text;
    size_t pos = 0;
    while (pos < t.size()) {
        // Lines are split at CR only; an LF after it starts the next piece and is removed by
        // TrimLeadingBlanks as a byte below 33.
        size_t cr = t.find('\r', pos);
        std::string_view line = t.substr(pos, (cr == kNone ? t.size() : cr) - pos);
        pos = cr == kNone ? t.size() : cr + 1;
        line = TrimLeadingBlanks(line);
        Runway r;
        // Checked before ParseAmendment, so a blank or short line stops reading rather than being
        // logged as bad.
        if (CommaPos(line, 7) == kNone)
            break;  // a line that lacks a field ends the amendments
        // A line with all its fields but bad values is logged and skipped, and reading goes on.
        if (!ParseAmendment(line, &r)) {
            LogLine(conv.log, "Error: bad runway amendment \"%s\" (RwydatR.txt) ignored",
                    Printable(line, 60).c_str());
            continue;
        }
        LogAmendment(conv.log, r);
        data->amendments.push_back(r);
    }
}

void LoadRunwayData(PlanConverter& conv, RunwayData* data, uint32_t* flags)
{
    *data = {};
    // The whole database is read into data->db, at most kMaxDataFileBytes of it.
    switch (ReadDataFile(conv, JoinPath(conv.folders.exeFolder, "Rwydat.rws"), kMaxDataFileBytes, &data->db)) {
    case FileRead::Missing:
        LogLine(conv.log, "Error: can't load Runways data Base (Rwydat.rws)");
        *flags |= kAplNoRunwayDb;
        break;
    case FileRead::TooBig:
        // A truncated database is dropped so no cut-off records are searched.
        data->db.clear();
        LogLine(conv.log, "Error: can't get memory for runways");
        *flags |= kAplNoRunwayMemory;
        break;
    case FileRead::Failed:
        LogLine(conv.log, "Error: reading Runways data Base (Rwydat.rws)");
        *flags |= kAplRunwayDbRead;
        break;
    case FileRead::Ok:
        LogLine(conv.log, "Runways (Rwydat.rws): %d bytes, %d runways", static_cast<int>(data->db.size()),
                static_cast<int>(data->db.size() / kRunwayRecord));
        break;
    }
    // Amendments are loaded whatever happened to the database, so they can still supply runways
    // without it.
    LoadAmendments(conv, data);
}

static std::vector<Runway> AirportRunways(PlanConverter& conv, const RunwayData& data, std::string_view code)
{
    // The same blank-padded key that ParseAmendment builds.
    std::array<char, 4> key{' ', ' ', ' ', ' '};
    for (size_t i = 0; i < 4 && i < code.size(); ++i)
        key[i] = code[i];
    std::vector<Runway> list;
    for (const Runway& r : data.amendments)
        if (r.code == key)
            list.push_back(r);
    // Any amendment for the airport hides all of its database records.
    if (!list.empty())
        return list;
    const auto* db = reinterpret_cast<const unsigned char*>(data.db.data());
    size_t count = data.db.size() / kRunwayRecord;
    auto cmp = [&](size_t i) { return std::memcmp(key.data(), db + i * kRunwayRecord, 4); };
    // The binary search relies on records sorted by their first four bytes in memcmp order; an
    // empty database gives high = -1 and no iterations.
    int64_t low = 0, high = static_cast<int64_t>(count) - 1, hit = -1;
    while (low <= high) {
        int64_t mid = low + (high - low) / 2;
        int c = cmp(static_cast<size_t>(mid));
        if (c == 0) {
            hit = mid;
            break;
        }
        if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    if (hit < 0)
        return list;
    // The search stops at any matching record, so it widens both ways to the full run of records
    // with this code.
    size_t first = static_cast<size_t>(hit), last = static_cast<size_t>(hit);
    while (first > 0 && cmp(first - 1) == 0)
        --first;
    while (last + 1 < count && cmp(last + 1) == 0)
        ++last;
    for (size_t i = first; i <= last; ++i) {
        Runway r;
        // Records that fail decoding are logged by index and left out; the others are kept in
        // database order.
        if (DecodeRunway(db + i * kRunwayRecord, &r))
            list.push_back(r);
        else
            LogLine(conv.log, "Error: bad runway record %d in Runways data Base (Rwydat.rws) ignored",
                    static_cast<int>(i));
    }
    return list;
}

// The identifier's designator digit as Radar Contact numbers them (R and C swap places
// against the database). An H runway gets '0': Radar Contact has no code for it.
static char DesignatorCode(char d)
{
    switch (d) {
    case 'L': return '1';
    case 'R': return '3';
    case 'C': return '2';
    default: return '0';
    }
}

void AppendRunwayDetails(PlanConverter& conv, const RunwayData& data, AplPlan& plan,
                         std::string_view code, bool arrival)
{
    std::vector<Runway> list = AirportRunways(conv, data, code);
    if (list.empty()) {
        LogLine(conv.log, arrival ? "Error: can't find arrival runways!" : "Error: can't find departure runways!");
        plan.flags |= arrival ? kAplNoArrivalRunways : kAplNoDepartureRunways;
        return;
    }
    std::vector<Runway> suitable;
    // Kept are runways of length at least 5000 with surface code 2 or 3; having none at all and
    // having none kept each set their own flag and write no details.
    for (const Runway& r : list)
        if (r.length >= 5000 && (r.surface == 2 || r.surface == 3))
            suitable.push_back(r);
    if (suitable.empty()) {
        LogLine(conv.log, arrival ? "Error: no arrival runways!" : "Error: no departure runways!");
        plan.flags |= arrival ? kAplNoSuitableArrival : kAplNoSuitableDeparture;
        return;
    }
    if (arrival) {
        // The closing position, altitude and heading come from the first runway kept, in amendment
        // or database order.
        plan.closingKnown = true;
        plan.closingLatitude = suitable[0].latitude;
        plan.closingLongitude = suitable[0].longitude;
        plan.closingAltitude = suitable[0].altitude;
        plan.closingHeading = suitable[0].heading;
    }
    TextBuffer& out = plan.runways;
    const char k = arrival ? 'a' : 'd';
    out.Appendf("\r\n; %s Runway Details\r\n", arrival ? "Arrival" : "Departure");
    // Runways are numbered from 1 in the order kept.
    int n = 0;
    for (const Runway& r : suitable) {
        ++n;
        // Example: runway 27 with designator R is written as id 273, and 9 L as 91.
        out.Appendf("   %c_runway_%d_id = %d%c\r\n", k, n, r.number, DesignatorCode(r.designator));
        out.Appendf("   %c_runway_%d_heading = %d\r\n", k, n, r.heading);
        out.Appendf("   %c_runway_%d_latitude = ", k, n);
        out.AppendFixed(r.latitude, 6);
        out.Appendf("\r\n   %c_runway_%d_longitude = ", k, n);
        out.AppendFixed(r.longitude, 6);
        out.Appendf("\r\n   %c_runway_%d_altitude = %d\r\n", k, n, r.altitude);
        // Only arrival runways get a frequency line, and only when one is known.
        if (arrival && r.frequency[0])
            out.Appendf("   %c_runway_%d_freq = %.6s\r\n", k, n, r.frequency.data());
        // Stops after the runway during which the buffer overflowed.
        if (out.overflowed)
            return;
    }
}

}  // namespace kovenet::plans
