// Radar Contact plans: a golden file, frequencies, runways, checkpoints, callsigns and options.
#include <gtest/gtest.h>

#include <string>

#include "client/plans/plans.h"
#include "tests/unit/plans/apl_fixtures.h"

namespace kovenet::plans::test {
namespace {

// Every route in these tests runs EGLL to LFPG, so the generated plan always lands at this one
// path in the plans folder.
const std::string kApl = std::string(kPlans) + "EGLLLFPGX.apl";
// The separator written above and below the plan heading and again after RETURN at the end of the
// file.
const std::string kRule = "; ----------------------------------------------------------------------\r\n";

// One GenerateApl call's outputs: its return value, the filled result, and the plan text read back
// from kApl.
struct Made {
    int32_t flightNumber = 0;
    AplResult result;
    std::string file;
};

// CduRoute is the default source, so only the Prosim test passes a source. The plan name that
// GenerateApl fills is dropped.
Made Generate(Harness& h, const std::string& text, RouteSource source = RouteSource::CduRoute)
{
    Made m;
    PlanName name;
    m.flightNumber = GenerateApl(h.conv, text, source, &name, &m.result);
    m.file = h.Get(kApl);
    return m;
}

// The text between the line starting with `from` and the next line starting with `to`.
std::string Section(const std::string& file, const std::string& from, const std::string& to)
{
    // A missing start yields a marker string rather than an empty one, so a failed EXPECT_EQ shows
    // which heading was absent.
    size_t a = file.find(from);
    if (a == std::string::npos)
        return "<" + from + " missing>";
    // The search for `to` starts after `from`, so a shared prefix cannot end the section at its
    // own start. Without `to`, everything to the end of the file is returned.
    size_t b = file.find(to, a + from.size());
    return file.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Compares the whole plan byte for byte, so any change to layout, spacing or number formatting
// must be made here too.
TEST(GenerateApl, CduRouteGolden)
{
    Harness h;
    PutAplData(h);
    // The first random value picks the arrival gate from the MyGates list. With "NE3, G12", 0
    // picks NE3, as ArrivalGateReservation also shows.
    h.randoms = {0};
    Made m = Generate(h, CduRoute(CduRouteLines()));
    // The flight number comes from the digits of the callsign BAW12.
    EXPECT_EQ(m.flightNumber, 12);
    EXPECT_STREQ(m.result.callsign.data(), "BAW12");
    EXPECT_EQ(m.result.errorFlags, 0x3F00u);
    EXPECT_EQ(m.result.gate.zero, 0);
    // These coordinates are those of the LFPG PKNE 3 row in kG5, the gate reserved for NE3.
    EXPECT_FLOAT_EQ(m.result.gate.latitude, 49.0105f);
    EXPECT_FLOAT_EQ(m.result.gate.longitude, 2.551f);
    EXPECT_EQ(m.file,
              "; WARNING: note the following possible problems in your plan\r\n"
              "; ==========================================================\r\n\r\n"
              "\r\n\r\n"
              "; Controller Options for RCV4:\r\n"
              "pid = \"12\"\r\n"
              "dgate = \"G501\"\r\n"
              "dta = \"6000\"\r\n"
              "dnotam = \"true\"\r\n"
              "agate = \"NE3\"\r\n"
              "ata = \"5100\"\r\n"
              "anotam = \"false\"\r\n"
              "nodp = \"true\"\r\n"
              "nosr = \"true\"\r\n"
              "noar = \"false\"\r\n"
              "ar = \"false\"\r\n"
              "rvsm = \"true\"\r\n"
              "\r\n\r\n" +
                  kRule +
                  "; Plan EGLLLFPGX.apl generated from PM CDU 'ROUTE.BIN'\r\n" + kRule +
                  "\r\n"
                  "ARRIVAL_ID = \"LFPG\"\r\n"
                  "HOLD_ID = \"LFPG\"\r\n"
                  "DEPARTURE_ID = \"EGLL\"\r\n"
                  "\r\n"
                  "GET_FLIGHT_PLAN:\r\n"
                  "   Title \"!RC EGLL to LFPG (file EGLLLFPGX.apl)\"\r\n"
                  "\r\n"
                  "   flight_planner = 9\r\n"
                  "   filed_altitude = 3500\r\n"
                  "   number_of_checkpoints = 4\r\n"
                  "\r\n"
                  "   delivery_freq = 12197\r\n"
                  "   departure_ground_freq = 12190\r\n"
                  "   departure_tower_freq = 11850\r\n"
                  "   departure_freq = 11972\r\n"
                  "   departure_atis_freq = 12807\r\n"
                  "   approach_freq = 12115\r\n"
                  "   arrival_tower_freq = 11925\r\n"
                  "   arrival_ground_freq = 12180\r\n"
                  "   arrival_atis_freq = 12100\r\n"
                  "\r\n;checkpoint CPT, DistToGo 163nm  \r\n"
                  "   checkpoint_1_id = CPT\r\n"
                  "   checkpoint_1_latitude = 51.514999\r\n"
                  "   checkpoint_1_longitude = -1.005000\r\n"
                  "   checkpoint_1_altitude = 600\r\n"
                  "   checkpoint_1_heading = 275\r\n"
                  "\r\n;checkpoint DVR, DistToGo 151nm  \r\n"
                  "   checkpoint_2_id = DVR\r\n"
                  "   checkpoint_2_latitude = 51.161667\r\n"
                  "   checkpoint_2_longitude = 1.360000\r\n"
                  "   checkpoint_2_altitude = 2400\r\n"
                  "   checkpoint_2_heading = 120\r\n"
                  "\r\n;checkpoint ABNUR, DistToGo 61nm  \r\n"
                  "   checkpoint_3_id = ABNUR\r\n"
                  "   checkpoint_3_latitude = 50.000000\r\n"
                  "   checkpoint_3_longitude = 2.000000\r\n"
                  "   checkpoint_3_altitude = -5\r\n"
                  "   checkpoint_3_heading = 140\r\n"
                  "\r\n;checkpoint LFPG, DistToGo 0nm   Inserted: last checkpoint too far from destination.\r\n"
                  "   checkpoint_4_id = LFPG\r\n"
                  "   checkpoint_4_latitude = 49.025299\r\n"
                  "   checkpoint_4_longitude = 2.525000\r\n"
                  "   checkpoint_4_altitude = 39\r\n"
                  "   checkpoint_4_heading = 266\r\n"
                  "\r\n; Departure Runway Details\r\n"
                  "   d_runway_1_id = 93\r\n"
                  "   d_runway_1_heading = 91\r\n"
                  "   d_runway_1_latitude = 51.464699\r\n"
                  "   d_runway_1_longitude = -0.486700\r\n"
                  "   d_runway_1_altitude = 79\r\n"
                  "   d_runway_2_id = 271\r\n"
                  "   d_runway_2_heading = 271\r\n"
                  "   d_runway_2_latitude = 51.477501\r\n"
                  "   d_runway_2_longitude = -0.433500\r\n"
                  "   d_runway_2_altitude = 83\r\n"
                  "\r\n; Arrival Runway Details\r\n"
                  "   a_runway_1_id = 261\r\n"
                  "   a_runway_1_heading = 266\r\n"
                  "   a_runway_1_latitude = 49.025299\r\n"
                  "   a_runway_1_longitude = 2.525000\r\n"
                  "   a_runway_1_altitude = 392\r\n"
                  "   a_runway_1_freq = 110.35\r\n"
                  "RETURN\r\n" +
                  kRule);
    // Each airport triggers its own open and full read of F4.CSV, so the size appears four times.
    const std::string size = std::to_string(kF4.size());
    // Order matters: runways first, then frequencies for departure before arrival, then gates,
    // then the plan file, and M4.CSV last.
    std::vector<std::string> want = {
        "Runways (Rwydat.rws): 240 bytes, 6 runways",
        "Opened F4.CSV for EGLL, size=" + size,
        "Read all of F4.CSV, size=" + size + ": looking for \"EGLL\"",
        "... Found it! Freqs=128.075,121.975,121.9,118.5,0,0,119.725,0",
        "Opened F4.CSV for LFPG, size=" + size,
        "Read all of F4.CSV, size=" + size + ": looking for \"LFPG\"",
        "... Found it! Freqs=128.03,120.05,121.8,119.25,0,0,121.15,125.825",
        "Read g5.csv.txt okay!",
        "Read MyGates.txt okay!",
        "Reserving gate PKNE.3 at LFPG (Lat=49.0105, Lon=2.5510)",
        "Creating Route file: \"EGLLLFPGX.apl\"",
        "Opened M4.CSV, size=26",
    };
    EXPECT_EQ(h.log, want);
    // Missing defaults are written for the user to edit.
    EXPECT_EQ(h.Get(std::string(kExe) + "Defaults.APL"),
              "nodp = \"true\"\r\nnosr = \"true\"\r\nnoar = \"false\"\r\nar = \"false\"\r\nrvsm = \"true\"\r\n");
}

// The Prosim source takes its flight number and callsign from the route itself. Here the callsign
// is only the digits 304, and no departure notam is set.
TEST(GenerateApl, ProsimRoute)
{
    Harness h;
    PutAplData(h);
    Made m = Generate(h, ProsimRoute(), RouteSource::Prosim);
    EXPECT_EQ(m.flightNumber, 304);
    EXPECT_STREQ(m.result.callsign.data(), "304");
    EXPECT_NE(m.file.find("pid = \"304\"\r\ndgate"), std::string::npos);
    EXPECT_NE(m.file.find("dnotam = \"false\"\r\n"), std::string::npos);
    // RW27L is the first entry that could be a checkpoint: it is not one; (INTC), LONGNAME and
    // LFOB are skipped, and the arrival runway ends the list.
    EXPECT_EQ(Section(m.file, "\r\n;checkpoint", "\r\n; Departure"),
              "\r\n;checkpoint CPT, DistToGo 73nm  \r\n"
              "   checkpoint_1_id = CPT\r\n"
              "   checkpoint_1_latitude = 51.514999\r\n"
              "   checkpoint_1_longitude = -1.005000\r\n"
              "   checkpoint_1_altitude = 600\r\n"
              "   checkpoint_1_heading = 275\r\n"
              "\r\n;checkpoint ABNUR, DistToGo 61nm  \r\n"
              "   checkpoint_2_id = ABNUR\r\n"
              "   checkpoint_2_latitude = 50.000000\r\n"
              "   checkpoint_2_longitude = 2.000000\r\n"
              "   checkpoint_2_altitude = -5\r\n"
              "   checkpoint_2_heading = 140\r\n"
              "\r\n;checkpoint LFPG, DistToGo 0nm   Inserted: last checkpoint too far from destination.\r\n"
              "   checkpoint_3_id = LFPG\r\n"
              "   checkpoint_3_latitude = 49.025299\r\n"
              "   checkpoint_3_longitude = 2.525000\r\n"
              "   checkpoint_3_altitude = 39\r\n"
              "   checkpoint_3_heading = 266\r\n");
}

// Builds a plan with only an F4.CSV (no runways, gates or defaults) and returns just the frequency
// block.
std::string Frequencies(const std::string& f4Lines)
{
    Harness h;
    h.PutExe("F4.CSV", "ICAO,Name,ATIS,Del,Gnd,Twr,x,y,App,Dep\r\n" + f4Lines);
    Made m = Generate(h, CduRoute(CduRouteLines()));
    // The block starts after the blank line that follows number_of_checkpoints. With no
    // frequencies, that +4 lands directly on "\r\n;checkpoint", so an empty string comes back.
    size_t a = m.file.find("\r\n\r\n", m.file.find("number_of_checkpoints")) + 4;
    return m.file.substr(a, m.file.find("\r\n;checkpoint", a) - a);
}

// Most expectations include departure_atis_freq = 12100 even when the ATIS column is 0, because an
// ATIS is allocated at 121.00 when that channel is free.
TEST(GenerateApl, FrequencyAllocation)
{
    struct Case {
        const char* what;
        std::string f4;
        std::string want;
    } cases[] = {
        {"121.025 reads as 121.03 in two decimals: off the raster", "EGLL,x,0,0,121.025,0,0,0,0,0\r\n",
         "   departure_atis_freq = 12100\r\n"},
        {"121.9 is on the raster and written 12190; 121.93 never",
         "EGLL,x,0,121.93,121.9,0,0,0,0,0\r\n",
         "   departure_ground_freq = 12190\r\n   departure_atis_freq = 12100\r\n"},
        {"ground and tower share 121.90: only the first gets it",
         "EGLL,x,0,0,121.9,121.90,0,0,0,0\r\n",
         "   departure_ground_freq = 12190\r\n   departure_atis_freq = 12100\r\n"},
        {"an off-raster arrival ATIS gets 121.00 when free; the map is cleared between airports",
         "EGLL,x,121.0,0,0,0,0,0,0,0\r\nLFPG,x,128.03,0,0,0,0,0,0,0\r\n",
         "   departure_atis_freq = 12100\r\n   arrival_atis_freq = 12100\r\n"},
        {"the allocated ATIS skips used channels in 25 kHz steps",
         "EGLL,x,0,121.0,121.02,121.05,0,0,0,0\r\n",
         "   delivery_freq = 12100\r\n   departure_ground_freq = 12102\r\n"
         "   departure_tower_freq = 12105\r\n   departure_atis_freq = 12107\r\n"},
        {"an airport missing from F4.CSV gets no frequency lines", "KJFK,x,128.0,0,0,0,0,0,0,0\r\n", ""},
        {"outside 118.0 to 136.0 counts as none", "EGLL,x,136.5,117.9,0,0,0,0,0,0\r\n",
         "   departure_atis_freq = 12100\r\n"},
        {"the eighth takes the seventh when none", "EGLL,x,0,0,0,0,0,0,119.1,0\r\n",
         "   departure_freq = 11910\r\n   departure_atis_freq = 12100\r\n"},
        {"the seventh takes the eighth when none", "LFPG,x,0,0,0,0,0,0,0,124.35\r\n",
         "   approach_freq = 12435\r\n   arrival_atis_freq = 12100\r\n"},
        {"a short line: no substitution", "EGLL,x,128.0,0,0,0,0,0,0\r\n", "   departure_atis_freq = 12800\r\n"},
    };
    // Each case gets a fresh harness through Frequencies, so allocations never carry over between
    // cases.
    for (const Case& c : cases)
        EXPECT_EQ(Frequencies(c.f4), c.want) << c.what;
}

// No F4.CSV exists beside the executable here, so the copy under the program's data folder is
// read. Its first line is not an airport row.
TEST(GenerateApl, FrequencyFileFromTheProgramFolder)
{
    Harness h;
    h.Put(std::string(kProgram) + "data\\F4.CSV", "x\r\nEGLL,x,128.0,0,0,0,0,0,0,0\r\n");
    Made m = Generate(h, CduRoute(CduRouteLines()));
    EXPECT_NE(m.file.find("   departure_atis_freq = 12800\r\n"), std::string::npos);
}

// Writes a plan whose two checkpoints have the given legs; returns the file.
std::string TwoCheckpoints(const char* leg1, const char* leg2)
{
    Harness h;
    PutAplData(h);
    Made m = Generate(h, CduRoute(CduLine("AAA", "N51 00.0", "W001 00.0", "90", leg1, "5000") +
                                  CduLine("BBB", "N50 00.0", "E001 00.0", "120", leg2, "3000")));
    return m.file;
}

// A last checkpoint at 8nm is close enough to end the route: no destination checkpoint is inserted
// and HOLD_ID is empty. At 12nm, LFPG is appended as a third checkpoint and becomes the hold.
TEST(GenerateApl, ClosingCheckpoint)
{
    std::string near = TwoCheckpoints("5", "8");
    EXPECT_NE(near.find("HOLD_ID = \"\"\r\n"), std::string::npos);
    EXPECT_NE(near.find("number_of_checkpoints = 2\r\n"), std::string::npos);
    EXPECT_NE(near.find(";checkpoint AAA, DistToGo 13nm  \r\n"), std::string::npos);
    EXPECT_NE(near.find(";checkpoint BBB, DistToGo 8nm  \r\n"), std::string::npos);
    EXPECT_EQ(near.find("Inserted"), std::string::npos);

    std::string far = TwoCheckpoints("5", "12");
    EXPECT_NE(far.find("HOLD_ID = \"LFPG\"\r\n"), std::string::npos);
    EXPECT_NE(far.find("number_of_checkpoints = 3\r\n"), std::string::npos);
    EXPECT_NE(far.find(";checkpoint LFPG, DistToGo 0nm   Inserted: last checkpoint too far from destination.\r\n"
                       "   checkpoint_3_id = LFPG\r\n"),
              std::string::npos);
}

// 28 lines give 29 checkpoints, because the destination is added. 29 lines give 30 and already
// raise kAplTooManyCheckpoints. Output stops at 290 however many lines follow, and zero lines set
// kAplNoCheckpoints.
TEST(GenerateApl, CheckpointCountLimits)
{
    struct Case {
        int lines;
        int written;
        bool tooMany;
        bool none;
    } cases[] = {{0, 0, false, true}, {1, 1, false, false}, {28, 29, false, false}, {29, 30, true, false},
                 {289, 290, true, false}, {400, 290, true, false}};
    for (const Case& c : cases) {
        std::string lines;
        // i % 1000 keeps the generated identifiers short. The identical positions and legs do not
        // matter to the count checks.
        for (int i = 0; i < c.lines; ++i)
            lines += CduLine("W" + std::to_string(i % 1000), "N50 00.0", "E001 00.0", "90", "20", "1000");
        Harness h;
        PutAplData(h);
        Made m = Generate(h, CduRoute(lines));
        EXPECT_NE(m.file.find("number_of_checkpoints = " + std::to_string(c.written) + "\r\n"), std::string::npos)
            << c.lines;
        EXPECT_EQ((m.result.errorFlags & kAplTooManyCheckpoints) != 0, c.tooMany) << c.lines;
        EXPECT_EQ((m.result.errorFlags & kAplNoCheckpoints) != 0, c.none) << c.lines;
        // Either limit makes the plan fatal, which changes the first heading line of the file.
        bool fatal = c.tooMany || c.none;
        EXPECT_EQ(m.file.find(fatal ? "; WARNING: this plan has fatal errors which need correcting!\r\n"
                                    : "; WARNING: note the following possible problems in your plan\r\n"),
                  0u)
            << c.lines;
    }
}

// Leading slashes set the notam options: two set dnotam, one sets anotam, three set both, and four
// set neither. Slashes and spaces never reach the callsign, which is upper-cased and cut to eleven
// characters.
TEST(GenerateApl, CduCallsignAndNotams)
{
    struct Case {
        const char* text;
        const char* callsign;
        const char* pid;  // "" when no pid line
        int32_t flight;
        bool dnotam, anotam;
    } cases[] = {
        {"//BAW12", "BAW12", "12", 12, true, false},
        {"/BAW12", "BAW12", "12", 12, false, true},
        {"///BAW12", "BAW12", "12", 12, true, true},
        {"////BAW12", "BAW12", "12", 12, false, false},
        {"baw12x", "BAW12X", "12x", 12, false, false},
        {"BAW", "BAW", "", 0, false, false},  // the letters stay on the callsign's line
        // Ten digits are the decimal value up to the largest 32-bit number, capped beyond it.
        {"BAW1234567890", "BAW12345678", "1234567890", 1234567890, false, false},
        {"BAW2147483647", "BAW21474836", "2147483647", 2147483647, false, false},
        {"BAW2147483648", "BAW21474836", "2147483648", 2147483647, false, false},
        {"AB CD 9876543210123456789", "ABCD9876543", "987654321012345", 2147483647, false, false},
    };
    for (const Case& c : cases) {
        Harness h;
        PutAplData(h);
        Made m = Generate(h, CduRoute(CduRouteLines(), c.text));
        EXPECT_STREQ(m.result.callsign.data(), c.callsign) << c.text;
        EXPECT_EQ(m.flightNumber, c.flight) << c.text;
        // For the cases in this table, a pid of ten or more digits that sorts above "2147483647"
        // is exactly the one whose flight number is capped and logged.
        const bool capped = std::string(c.pid).size() >= 10 && std::string(c.pid) > "2147483647";
        EXPECT_EQ(h.Logged(std::string("Flight number from pid \"") + c.pid + "\" is too large: 2147483647 used"),
                  capped)
            << c.text;
        std::string pidLine = std::string("pid = \"") + c.pid + "\"\r\n";
        // A callsign with no digits gives an empty pid, and then no pid line is written at all.
        EXPECT_EQ(m.file.find(pidLine) != std::string::npos, c.pid[0] != 0) << c.text;
        EXPECT_NE(m.file.find(std::string("dnotam = \"") + (c.dnotam ? "true" : "false")), std::string::npos) << c.text;
        EXPECT_NE(m.file.find(std::string("anotam = \"") + (c.anotam ? "true" : "false")), std::string::npos) << c.text;
    }
}

// The third CduRoute argument is the filed altitude. Zero sets kAplUnusable and logs an error, but
// adds no ERROR line to the header: the error block stays empty, yet the fatal heading is used and
// the plan is still written.
TEST(GenerateApl, FiledAltitudeZeroMakesThePlanUnusable)
{
    Harness h;
    PutAplData(h);
    Made m = Generate(h, CduRoute(CduRouteLines(), "//BAW12", "0"));
    EXPECT_TRUE(m.result.errorFlags & kAplUnusable);
    EXPECT_TRUE(h.Logged("Error: filed altitude not set! Plan unusable!"));
    EXPECT_EQ(m.file.find("; WARNING: this plan has fatal errors which need correcting!\r\n; " +
                          std::string(58, '=') + "\r\n\r\n\r\n\r\n; Controller"),
              0u);
    EXPECT_NE(m.file.find("   filed_altitude = 0\r\n"), std::string::npos);
}

// Only the given runway database is present, so gates, frequencies and defaults fall back to their
// missing-file behaviour. The flags are handed back for checks on runway errors.
std::string RunwaySection(const std::string& db, uint32_t* flags)
{
    Harness h;
    h.PutExe("Rwydat.rws", db);
    Made m = Generate(h, CduRoute(CduRouteLines()));
    *flags = m.result.errorFlags;
    return Section(m.file, "\r\n; Departure", "\r\n; Arrival");
}

// A departure runway is written only when it is at least 5000 long with surface code 2 or 3.
// Dropping the only EGLL runway sets kAplNoSuitableDeparture.
TEST(GenerateApl, SuitableRunways)
{
    struct Case {
        uint16_t length;
        uint8_t surface;
        bool written;
    } cases[] = {{4999, 2, false}, {5000, 2, true}, {5000, 3, true}, {9000, 0, false},
                 {9000, 1, false}, {9000, 4, false}, {9000, 255, false}};
    for (const Case& c : cases) {
        uint32_t flags = 0;
        std::string s = RunwaySection(RunwayRecord("EGLL", "0271", 51.5f, -0.5f, 80, c.length, c.surface, 271) +
                                          RunwayRecord("LFPG", "0261", 49.0f, 2.5f, 392, 9000, 2, 266),
                                      &flags);
        EXPECT_EQ(s.find("   d_runway_1_id = 271\r\n") != std::string::npos, c.written)
            << c.length << " " << int(c.surface);
        EXPECT_EQ((flags & kAplNoSuitableDeparture) != 0, !c.written);
    }
}

// Runways are written in database order. The fourth identifier character adds the suffix digit:
// "0091" (L) gives 91, "0092" (R) gives 93, "0093" (C) gives 92, and "0094" (H) gives 90. An
// altitude of 107505 is written unchanged, but one more comes out negative.
TEST(GenerateApl, RunwayIdentifiersAndAltitudes)
{
    uint32_t flags = 0;
    std::string s = RunwaySection(RunwayRecord("EGLL", "0090", 51.5f, -0.5f, 107506, 9000, 2, 90) +   // -107455 ft
                                      RunwayRecord("EGLL", "0091", 51.5f, -0.5f, 107505, 9000, 2, 90) +
                                      RunwayRecord("EGLL", "0092", 51.5f, -0.5f, -20, 9000, 2, 90) +
                                      RunwayRecord("EGLL", "0093", 51.5f, -0.5f, 0, 9000, 2, 90) +
                                      RunwayRecord("EGLL", "0094", 51.5f, -0.5f, 0, 9000, 2, 90) +
                                      RunwayRecord("EGLL", "0X94", 51.5f, -0.5f, 0, 9000, 2, 90),  // bad: skipped
                                  &flags);
    EXPECT_NE(s.find("   d_runway_1_id = 90\r\n"), std::string::npos);
    EXPECT_NE(s.find("   d_runway_1_altitude = -107455\r\n"), std::string::npos);
    EXPECT_NE(s.find("   d_runway_2_id = 91\r\n"), std::string::npos);  // L
    EXPECT_NE(s.find("   d_runway_2_altitude = 107505\r\n"), std::string::npos);
    EXPECT_NE(s.find("   d_runway_3_id = 93\r\n"), std::string::npos);  // R
    EXPECT_NE(s.find("   d_runway_4_id = 92\r\n"), std::string::npos);  // C
    EXPECT_NE(s.find("   d_runway_5_id = 90\r\n"), std::string::npos);  // H: no code of its own
    EXPECT_EQ(s.find("d_runway_6"), std::string::npos);
    // This database has no LFPG record, so the arrival side is flagged.
    EXPECT_TRUE(flags & kAplNoArrivalRunways);
}

// A missing file sets kAplNoRunwayDb and adds its own ERROR line first. A 39-byte file loads but
// holds no whole record, so it reports only the two airports without runways.
TEST(GenerateApl, RunwayDatabaseProblems)
{
    struct Case {
        bool present;
        std::string db;
        const char* message;
        uint32_t flag;
    } cases[] = {
        {false, "", "Error: can't load Runways data Base (Rwydat.rws)", kAplNoRunwayDb},
        {true, std::string(39, 'x'), "Runways (Rwydat.rws): 39 bytes, 0 runways", 0},
    };
    for (const Case& c : cases) {
        Harness h;
        if (c.present)
            h.PutExe("Rwydat.rws", c.db);
        Made m = Generate(h, CduRoute(CduRouteLines()));
        EXPECT_TRUE(h.Logged(c.message));
        EXPECT_TRUE(h.Logged("Error: can't find departure runways!"));
        EXPECT_TRUE(h.Logged("Error: can't find arrival runways!"));
        // The same 0x3F00 bits as in the golden run stay set alongside the runway errors.
        uint32_t want = c.flag | kAplNoDepartureRunways | kAplNoArrivalRunways | 0x3F00u;
        EXPECT_EQ(m.result.errorFlags, want);
        std::string errors = "; ERROR: No runways found for departure airport\r\n"
                             "; ERROR: No runways found for arrival airport\r\n";
        if (c.flag)
            errors = "; ERROR: Can't find or open the runways database (Rwydat.rws)\r\n" + errors;
        // The ERROR lines sit between the fatal heading's underline and the two blank lines before
        // the controller options.
        EXPECT_NE(m.file.find("; WARNING: this plan has fatal errors which need correcting!\r\n; " +
                              std::string(58, '=') + "\r\n\r\n" + errors + "\r\n\r\n; Controller"),
                  std::string::npos)
            << m.file.substr(0, 400);
        // No runway details, but the section still ends the file.
        EXPECT_EQ(m.file.substr(m.file.size() - 8 - kRule.size()), "RETURN\r\n" + kRule);
        EXPECT_EQ(m.file.find("Runway Details"), std::string::npos);
    }
}

// Valid amendment lines for an airport replace all of its database runways: EGLL gets the two
// amended ones only. Positions accept N/S/W letters or signed degrees, and "9l" is padded to 009L.
TEST(GenerateApl, AmendmentsReplaceTheDatabaseForTheirAirport)
{
    Harness h;
    h.PutExe("Rwydat.rws", RunwayDb());
    // The lines end with both \r\n and bare \r, so either separator must split lines.
    h.Put("RwydatR.txt",
          "EGLL, 27R, N51 28.65, W0 26.01, 77, 12000, 2, 271, 118.70\r\n"
          "  EGLL,9l,-51.5,-0.5,1,9000,3,91\r"
          "LFPG,1000,N49,E2,1,9000,2,90\r"   // runway number out of range: ignored, logged
          "LFPG,26L,N49\r"                    // lacks fields: the amendments end here
          "LFPG,08R,N49,E2,1,9000,2,80\r");
    Made m = Generate(h, CduRoute(CduRouteLines()));
    EXPECT_TRUE(h.Logged("Amt: EGLL,027R, N51.477501, W0.433500, 77, 12000, 2, 271, 118.70"));
    EXPECT_TRUE(h.Logged("Amt: EGLL,009L, S51.500000, W0.500000, 1, 9000, 3, 91  "));
    EXPECT_TRUE(h.Logged("Error: bad runway amendment \"LFPG,1000,N49,E2,1,9000,2,90\" (RwydatR.txt) ignored"));
    EXPECT_EQ(h.CountLogged("Amt: LFPG,008R, N49.000000, E2.000000, 1, 9000, 2, 80  "), 0u);
    EXPECT_EQ(Section(m.file, "\r\n; Departure", "\r\n; Arrival"),
              "\r\n; Departure Runway Details\r\n"
              "   d_runway_1_id = 273\r\n"
              "   d_runway_1_heading = 271\r\n"
              "   d_runway_1_latitude = 51.477501\r\n"
              "   d_runway_1_longitude = -0.433500\r\n"
              "   d_runway_1_altitude = 77\r\n"
              "   d_runway_2_id = 91\r\n"
              "   d_runway_2_heading = 91\r\n"
              "   d_runway_2_latitude = -51.500000\r\n"
              "   d_runway_2_longitude = -0.500000\r\n"
              "   d_runway_2_altitude = 1\r\n");
    // LFPG has no usable amendment, so its database runway stays.
    EXPECT_NE(m.file.find("   a_runway_1_id = 261\r\n"), std::string::npos);
}

// Options missing from Defaults.APL take their defaults, and options the file gives override only
// their own key.
TEST(GenerateApl, DefaultOptions)
{
    struct Case {
        const char* defaults;  // nullptr: no file
        const char* want;
    } cases[] = {
        {nullptr, "nodp = \"true\"\r\nnosr = \"true\"\r\nnoar = \"false\"\r\nar = \"false\"\r\nrvsm = \"true\"\r\n"},
        {"", "nodp = \"true\"\r\nnosr = \"true\"\r\nnoar = \"false\"\r\nar = \"false\"\r\nrvsm = \"true\"\r\n"},
        {"ar = \"true\"\r\n",
         "nodp = \"true\"\r\nnosr = \"true\"\r\nnoar = \"false\"\r\nar = \"true\"\r\nrvsm = \"true\"\r\n"},
        // "ar" is its own key, not the end of "noar".
        {"noar = \"true\"\r\nar = \"false\"\r\n",
         "nodp = \"true\"\r\nnosr = \"true\"\r\nnoar = \"true\"\r\nar = \"false\"\r\nrvsm = \"true\"\r\n"},
        {"nodp = \"false\"\r\nnosr = TRUE\r\nrvsm = \"no\"\r\nnoar\r\n",
         "nodp = \"false\"\r\nnosr = \"true\"\r\nnoar = \"false\"\r\nar = \"false\"\r\nrvsm = \"false\"\r\n"},
    };
    for (const Case& c : cases) {
        Harness h;
        if (c.defaults)
            h.PutExe("Defaults.APL", c.defaults);
        Made m = Generate(h, CduRoute(CduRouteLines()));
        // The section ends at the first blank line, which begins with rvsm's own line break, so
        // the last two characters of want are dropped before comparing.
        EXPECT_EQ(Section(m.file, "nodp", "\r\n\r\n"), std::string(c.want).substr(0, std::string(c.want).size() - 2))
            << (c.defaults ? c.defaults : "(none)");
    }
}

// Only g5.csv is present, with a single EGLL row at the aircraft position, so that row's name
// becomes dgate. The type sets the prefix, and the name is cut to fifteen characters, as in
// "G12345678901234".
TEST(GenerateApl, GateNames)
{
    struct Case {
        const char* type;
        const char* number;
        const char* want;
    } cases[] = {
        {"GATE", "501", "G501"}, {"PARK", "12", "Pk12"},    {"PKNE", "12", "NE12"},  {"PKN", "7", "PkN7"},
        {"PK", "7", "Pk7"},      {"DOCK", "3", "Dk3"},      {"RAMP_GA", "A-12", "RA12"},
        {"PARKING", "4", "ING4"}, {"GATE", "1234567890123456789", "G12345678901234"},
    };
    for (const Case& c : cases) {
        Harness h;
        h.PutExe("g5.csv", std::string("EGLL,") + c.type + "," + c.number + ",51.4710,-0.4540\r\n");
        h.SetAircraft(51.4711, -0.4541);
        Made m = Generate(h, CduRoute(CduRouteLines()));
        EXPECT_NE(m.file.find(std::string("dgate = \"") + c.want + "\"\r\n"), std::string::npos) << c.type;
    }
}

// The nearest EGLL gate to the aircraft is chosen: moving 0.0001 degrees toward PKNE 12 switches
// from G501 to NE12. A latitude offset of 0.0169 degrees is within range, while 0.0171 gives no
// gate.
TEST(GenerateApl, DepartureGateIsTheNearestWithinRange)
{
    struct Case {
        double lat, lon;
        const char* want;  // nullptr: no gate
    } cases[] = {
        {51.4711, -0.4541, "G501"},
        {51.4712, -0.4551, "NE12"},
        {51.4710 + 0.0169, -0.4540, "NE12"},
        {51.4712 + 0.0171, -0.4550, nullptr},
    };
    for (const Case& c : cases) {
        Harness h;
        PutAplData(h);
        h.SetAircraft(c.lat, c.lon);
        Made m = Generate(h, CduRoute(CduRouteLines()));
        if (c.want) {
            EXPECT_NE(m.file.find(std::string("dgate = \"") + c.want + "\"\r\n"), std::string::npos) << c.lat;
        } else {
            EXPECT_EQ(m.file.find("dgate"), std::string::npos) << c.lat;
        }
    }
    Harness h;
    PutAplData(h);
    // Without an aircraft position, no departure gate is chosen.
    h.haveAircraft = false;
    EXPECT_EQ(Generate(h, CduRoute(CduRouteLines())).file.find("dgate"), std::string::npos);
}

// The random value picks one listed gate; a gate's letters are then matched against g5 type
// prefixes and its digits against the number. The agate line keeps the text exactly as listed,
// even when no g5 row matches and nothing is reserved.
TEST(GenerateApl, ArrivalGateReservation)
{
    struct Case {
        const char* myGates;
        uint32_t random;
        const char* agate;
        const char* log;  // nullptr: nothing reserved
        float lat;
    } cases[] = {
        {"LFPG, NE3, G12\r\n", 0, "NE3", "Reserving gate PKNE.3 at LFPG (Lat=49.0105, Lon=2.5510)", 49.0105f},
        {"LFPG, NE3, G12\r\n", 3, "G12", "Reserving gate G.12 at LFPG (Lat=49.0100, Lon=2.5500)", 49.01f},
        {"LFPG, g12\r\n", 7, "g12", "Reserving gate G.12 at LFPG (Lat=49.0100, Lon=2.5500)", 49.01f},
        // PN stands for PKN, and the first gate 3 whose type begins with it is the PKNE one.
        {"EGLL, G501\r\nLFPG,  PN3, PS9\r\n", 0, "PN3", "Reserving gate PKN.3 at LFPG (Lat=49.0105, Lon=2.5510)",
         49.0105f},
        {"LFPG, SE3\r\n", 0, "SE3", nullptr, 0},
        {"LFPG, 44\r\n", 0, "44", "Reserving gate .44 at LFPG (Lat=49.0300, Lon=2.5700)", 49.03f},
        {"LFPG, 45B\r\n", 0, "45B", "Reserving gate B.45 at LFPG (Lat=49.0400, Lon=2.5800)", 49.04f},
        {"LFPG, DK8\r\n", 0, "DK8", nullptr, 0},      // no such dock
        {"LFPG\r\n", 0, nullptr, nullptr, 0},         // no gates listed
        {"LFPGX, G12\r\n", 0, nullptr, nullptr, 0},   // another airport
    };
    for (const Case& c : cases) {
        Harness h;
        PutAplData(h);
        h.PutExe("g5.csv", kG5 +
                               "LFPG,PKN,3,49.0200,2.5600\r\n"
                               "LFPG,,44,49.0300,2.5700\r\n"
                               "LFPG,BUS,45,49.0400,2.5800\r\n");
        h.PutExe("MyGates.txt", c.myGates);
        h.randoms = {c.random};
        Made m = Generate(h, CduRoute(CduRouteLines()));
        if (c.agate) {
            EXPECT_NE(m.file.find(std::string("agate = \"") + c.agate + "\"\r\n"), std::string::npos) << c.myGates;
        } else {
            EXPECT_EQ(m.file.find("agate"), std::string::npos) << c.myGates;
        }
        if (c.log) {
            EXPECT_TRUE(h.Logged(c.log)) << c.myGates;
        }
        // With no reservation, the result's gate latitude stays 0.
        EXPECT_FLOAT_EQ(m.result.gate.latitude, c.lat) << c.myGates;
    }
}

// The same harness serves both calls: g5.csv is read again on every call, but the MyGates list
// from the first call is kept, so the replaced file is ignored.
TEST(GenerateApl, MyGatesIsReadOncePerRun)
{
    Harness h;
    PutAplData(h);
    Generate(h, CduRoute(CduRouteLines()));
    h.PutExe("MyGates.txt", "LFPG, G12\r\n");  // changes are seen only after a restart
    Made m = Generate(h, CduRoute(CduRouteLines()));
    EXPECT_NE(m.file.find("agate = \"NE3\"\r\n"), std::string::npos);
    EXPECT_EQ(h.CountLogged("Read MyGates.txt okay!"), 1u);
    EXPECT_EQ(h.CountLogged("Read g5.csv.txt okay!"), 2u);
}

TEST(GenerateApl, FileProblems)
{
    {
        Harness h;
        PutAplData(h);
        // A failed create still returns the flight number 12, but no file is written and
        // generation stops before M4.CSV.
        h.fs.failCreate.insert(kApl);
        PlanName name;
        AplResult r;
        EXPECT_EQ(GenerateApl(h.conv, CduRoute(CduRouteLines()), RouteSource::CduRoute, &name, &r), 12);
        EXPECT_TRUE(h.Logged("Error The system cannot find the path specified. [00000003] creating RC APL file "
                             "\"C:\\Plans\\EGLLLFPGX.apl\""));
        EXPECT_FALSE(h.Has(kApl));
        EXPECT_EQ(h.CountLogged("Opened M4.CSV, size=26"), 0u);  // nothing more for this plan
    }
    {
        Harness h;
        PutAplData(h);
        h.PutExe("Defaults.APL", "ar = \"false\"\r\n");
        // When the heading block cannot be written in full, the run stops before M4.CSV is opened.
        h.fs.writeBudget = 100;  // the warning block has 130 bytes
        Made m = Generate(h, CduRoute(CduRouteLines()));
        EXPECT_EQ(m.file.size(), 100u);
        EXPECT_TRUE(h.Logged("Error There is not enough space on the disk. [00000070] writing APL file, "
                             "100 bytes written out of 130"));
        EXPECT_EQ(h.CountLogged("Opened M4.CSV, size=26"), 0u);
    }
    {
        Harness h;
        PutAplData(h);
        h.PutExe("Defaults.APL", "ar = \"false\"\r\n");
        // The log counts bytes of the failing block only: 70 of the 217 option bytes were written
        // after the 130-byte heading. M4.CSV was already read by then, since the options include
        // the transition altitudes.
        h.fs.writeBudget = 200;  // the warning block fits, the options do not
        Made m = Generate(h, CduRoute(CduRouteLines()));
        EXPECT_EQ(m.file.size(), 200u);
        EXPECT_TRUE(h.Logged("Error There is not enough space on the disk. [00000070] writing APL file, "
                             "70 bytes written out of 217"));
        EXPECT_EQ(h.CountLogged("Opened M4.CSV, size=26"), 1u);
    }
    {
        Harness h;
        PutAplData(h);
        // With an empty plan path, the bare name is used, so the file goes to the current folder.
        h.conv.folders.planPath.clear();
        PlanName name;
        AplResult r;
        GenerateApl(h.conv, CduRoute(CduRouteLines()), RouteSource::CduRoute, &name, &r);
        EXPECT_STREQ(name.text.data(), "EGLLLFPGX.apl");
        EXPECT_TRUE(h.Has("EGLLLFPGX.apl"));  // the current folder
    }
}

// Without an origin, nothing is named, written or flagged, and the return value is 0. The runway
// database has already been loaded, as the log shows.
TEST(GenerateApl, MissingOriginWritesNothing)
{
    Harness h;
    PutAplData(h);
    PlanName name;
    AplResult r;
    EXPECT_EQ(GenerateApl(h.conv, "dest=LFPG\r\ncallsign=BAW1\r\n", RouteSource::CduRoute, &name, &r), 0);
    EXPECT_EQ(name.text[0], '\0');
    EXPECT_FALSE(h.Has(kApl));
    EXPECT_EQ(r.errorFlags, 0u);
    std::vector<std::string> want = {"Runways (Rwydat.rws): 240 bytes, 6 runways"};
    EXPECT_EQ(h.log, want);
}

// With apl requested, ConvertRoute writes the .apl beside the .pln in the plans folder, and fills
// the name without extension, the APL name, the flight number text and the callsign.
TEST(GenerateApl, ConvertRouteGivesNameAndFlightNumber)
{
    Harness h;
    PutAplData(h);
    std::string text = CduRoute(CduRouteLines());
    ConvertRequest req;
    req.text = text;
    req.apl = true;
    ConvertResult res;
    ASSERT_TRUE(ConvertRoute(h.conv, req, &res));
    EXPECT_STREQ(res.placeholder.data(), "EGLLLFPGX");
    EXPECT_STREQ(res.aplName.text.data(), "EGLLLFPGX.apl");
    EXPECT_STREQ(res.flightNumberText.data(), "12");
    EXPECT_STREQ(res.apl.callsign.data(), "BAW12");
    EXPECT_TRUE(h.Has(kApl));
    EXPECT_TRUE(h.Has(std::string(kPlans) + "EGLLLFPGX.pln"));
}

}  // namespace
}  // namespace kovenet::plans::test
