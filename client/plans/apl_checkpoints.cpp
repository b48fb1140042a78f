// Checkpoints of Radar Contact plans: read from the route, distances to go, closing one, text.
#include "client/plans/apl.h"

namespace kovenet::plans {

// The name is zeroed, then at most 15 bytes are copied, so a terminator always remains. Control
// characters become spaces.
static void SetName(std::string_view name, Checkpoint* cp)
{
    cp->name = {};
    for (size_t i = 0; i < name.size() && i < cp->name.size() - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        cp->name[i] = c < 32 ? ' ' : name[i];
    }
}

// A route list line "NAME    ,N51 30.9, W001 00.3, hdg, dist, ..., ..., alt": every field
// position is checked against the line's own length.
static bool ReadCduCheckpoint(std::string_view line, Checkpoint* cp)
{
    size_t nameLen = 0;
    while (nameLen < line.size() && line[nameLen] != ' ' && line[nameLen] != ',')
        ++nameLen;
    // The name ends at the first space or comma, and names of 6 or more characters are rejected.
    if (nameLen >= 6)
        return false;
    size_t c1 = CommaPos(line, 1), c2 = CommaPos(line, 2), c3 = CommaPos(line, 3);
    size_t c4 = CommaPos(line, 4), c7 = CommaPos(line, 7);
    if (c7 == kNone)
        return false;
    // Fields sit at fixed offsets after commas 1 and 2. In ",N51 30.9" the letter is at c1+1,
    // degrees at c1+2 and minutes at c1+5, giving 51 + 30.9/60 = 51.515. ", W001 00.3" gives -(1 +
    // 0.3/60) = -1.005.
    char ns = c1 + 1 < line.size() ? line[c1 + 1] : 0;
    char ew = c2 + 2 < line.size() ? line[c2 + 2] : 0;
    if ((ns != 'N' && ns != 'S') || (ew != 'E' && ew != 'W'))
        return false;
    double lat = ParseDecimal(Sub(line, c1 + 2)) + ParseDecimal(Sub(line, c1 + 5)) / 60.0;
    double lon = ParseDecimal(Sub(line, c2 + 3)) + ParseDecimal(Sub(line, c2 + 7)) / 60.0;
    cp->latitude = static_cast<float>(ns == 'S' ? -lat : lat);
    cp->longitude = static_cast<float>(ew == 'W' ? -lon : lon);
    cp->heading = RoundToInt(ParseDecimal(Sub(line, c3 + 2)));
    cp->distance = RoundToInt(ParseDecimal(Sub(line, c4 + 2)));
    cp->altitude = static_cast<float>(ParseDecimal(Sub(line, c7 + 2)));
    SetName(line.substr(0, nameLen), cp);
    return true;
}

// Reads from the route list until "[end]" or kMaxCheckpoints. Lines that do not parse are skipped.
static void ReadCduCheckpoints(std::string_view text, std::vector<Checkpoint>* out)
{
    bool haveList = false;
    size_t p = FindRouteList(text, 0, &haveList);
    for (; p != kNone && out->size() < kMaxCheckpoints; p = NextLine(text, p)) {
        std::string_view line = LineAt(text, p);
        if (StartsWith(line, "[end]"))
            break;
        Checkpoint cp;
        if (ReadCduCheckpoint(line, &cp))
            out->push_back(cp);
    }
}

static void ReadProsimCheckpoints(const ProsimText& pt, std::vector<Checkpoint>* out)
{
    ProsimEntries e = FindProsimEntries(pt);
    for (size_t p = e.first; p != kNone && p < e.cut && out->size() < kMaxCheckpoints; p = pt.LineAfter(p)) {
        std::string_view name = pt.Quoted(p, 1, 8);
        // Names of 6 or more characters, of exactly 4 characters, or starting with "(" are
        // skipped. A name starting "RW" is skipped only while the list is still empty.
        if (name.size() >= 6 || name.size() == 4 || StartsWith(name, "("))
            continue;
        if (out->empty() && StartsWith(name, "RW"))
            continue;
        Checkpoint cp;
        cp.distance = RoundToInt(ParseDecimal(pt.Quoted(p, 2, 63)));
        cp.heading = ParseInt(pt.Quoted(p, 3, 63));
        cp.altitude = static_cast<float>(ParseDecimal(pt.Quoted(p, 4, 63)));
        cp.latitude = static_cast<float>(ParseDecimal(pt.Quoted(p, 7, 63)));
        cp.longitude = static_cast<float>(ParseDecimal(pt.Quoted(p, 8, 63)));
        SetName(name, &cp);
        out->push_back(cp);
    }
}

void ReadCheckpoints(const ProsimText& text, RouteSource source, std::vector<Checkpoint>* out)
{
    // Cleared first, so the result holds only this route's checkpoints.
    out->clear();
    if (source == RouteSource::CduRoute)
        ReadCduCheckpoints(text.text, out);
    else
        ReadProsimCheckpoints(text, out);
}

static int32_t Clamp(int64_t v)
{
    return static_cast<int32_t>(v > kNumberLimit ? kNumberLimit : v < -kNumberLimit ? -kNumberLimit : v);
}

// Turns leg lengths into distances to go, where each entry becomes the total minus the legs before
// it. Legs 10, 20 and 30 (total 60) become 60, 50 and 30, so the last entry keeps its own leg.
// Lists of fewer than two are left as legs.
void DistancesToGo(std::vector<Checkpoint>& cps)
{
    if (cps.size() < 2)
        return;
    int64_t total = 0;
    for (const Checkpoint& cp : cps)
        total += cp.distance;
    int64_t before = 0;
    for (Checkpoint& cp : cps) {
        int64_t leg = cp.distance;
        // Summing in int64 and clamping to kNumberLimit keeps large sums within int32.
        cp.distance = Clamp(total - before);
        before += leg;
    }
}

// Expects distances to go. It adds a checkpoint at the closing runway position, named after the
// destination, only when there are at least two checkpoints, there is room, and the last one is
// more than 10 nm from the end.
void AddClosingCheckpoint(AplPlan& plan, std::string_view destination)
{
    std::vector<Checkpoint>& cps = plan.checkpoints;
    if (cps.size() < 2 || cps.size() >= kMaxCheckpoints || cps.back().distance <= 10)
        return;
    Checkpoint cp;
    SetName(destination, &cp);
    cp.latitude = plan.closingLatitude;
    cp.longitude = plan.closingLongitude;
    cp.altitude = static_cast<float>(plan.closingAltitude);
    cp.heading = plan.closingHeading;
    cp.distance = 0;
    cp.inserted = 1;
    cps.push_back(cp);
    // The hold id is set to the destination's first 4 characters, and only when the closing
    // checkpoint is added.
    plan.holdId = {};
    for (size_t i = 0; i < 4 && i < destination.size(); ++i)
        plan.holdId[i] = destination[i];
}

void AppendCheckpointText(AplPlan& plan)
{
    TextBuffer& out = plan.checkpointText;
    // Checkpoint numbers in the text start at 1.
    int i = 0;
    for (const Checkpoint& cp : plan.checkpoints) {
        ++i;
        const char* name = cp.name.data();
        // The name is printed with %s, which relies on the terminator that SetName always leaves.
        out.Appendf("\r\n;checkpoint %s, DistToGo %dnm  %s%s\r\n", name, cp.distance, "",
                    cp.inserted ? " Inserted: last checkpoint too far from destination." : "");
        out.Appendf("   checkpoint_%d_id = %s\r\n", i, name);
        out.Appendf("   checkpoint_%d_latitude = ", i);
        out.AppendFixed(cp.latitude, 6);
        out.Appendf("\r\n   checkpoint_%d_longitude = ", i);
        out.AppendFixed(cp.longitude, 6);
        // Altitude is written in tens, rounded, so 35,000 becomes 3500.
        out.Appendf("\r\n   checkpoint_%d_altitude = %d\r\n", i, RoundToInt(cp.altitude / 10.0));
        out.Appendf("   checkpoint_%d_heading = %03d\r\n", i, cp.heading);
    }
}

}  // namespace kovenet::plans
