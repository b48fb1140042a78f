// Updating an existing Radar Contact plan in place: pid, filed altitude, gates.
#include <gtest/gtest.h>

#include <string>

#include "client/plans/plans.h"
#include "tests/unit/plans/apl_fixtures.h"

namespace kovenet::plans::test {
namespace {

// The path after /f: in the command is kPath, which is how UpdateApl finds the file to rewrite.
const std::string kPath = "C:\\Plans\\EGLLLFPG.apl";
const std::string kCommand = "C:\\RC4\\rcv4.exe /f:C:\\Plans\\EGLLLFPG.apl /auto";

// Puts the given text at kPath, runs UpdateApl and returns the file afterwards. Callers that do
// not need the result get a local one.
std::string Update(Harness& h, const std::string& before, const char* flight, int32_t cruise,
                   const std::string& command = kCommand, const char* orig = "", const char* dest = "",
                   AplResult* result = nullptr)
{
    h.Put(kPath, before);
    AplResult r;
    UpdateApl(h.conv, flight, cruise, command, orig, dest, result ? result : &r);
    return h.Get(kPath);
}

TEST(UpdateApl, PidAndFiledAltitude)
{
    struct Case {
        const char* what;
        std::string before;
        int32_t cruise;
        std::string after;
    } cases[] = {
        {"the old pid line is emptied, the new one goes first",
         "; plan\r\npid = \"99\"\r\n   filed_altitude = 2000\r\nX\r\n", 35000,
         "pid = \"BAW12\"\r\n; plan\r\n\r\n   filed_altitude = 3500\r\nX\r\n"},
        {"a pid on the first line leaves a line break for the new one",
         "pid = \"99\"\r\nfiled_altitude = 2000", 31000, "pid = \"BAW12\"\r\nfiled_altitude = 3100"},
        {"no pid: inserted with its own CR LF", "GET_FLIGHT_PLAN:\r\n", 35000,
         "pid = \"BAW12\"\r\nGET_FLIGHT_PLAN:\r\n"},
        {"a text starting with a line break takes the pid without one", "\r\nX\r\n", 35000,
         "pid = \"BAW12\"\r\nX\r\n"},
        {"pid only counts at the start of a line", "rapid = 1\r\n", 35000,
         "pid = \"BAW12\"\r\nrapid = 1\r\n"},
        {"cruise 0 leaves the filed altitude", "filed_altitude = 2000\r\n", 0,
         "pid = \"BAW12\"\r\nfiled_altitude = 2000\r\n"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh harness, so no file or log carries over.
        Harness h;
        EXPECT_EQ(Update(h, c.before, "BAW12", c.cruise), c.after) << c.what;
    }
}

TEST(UpdateApl, CruiseZeroMarksThePlanUnusable)
{
    Harness h;
    AplResult r;
    Update(h, "x\r\n", "1", 0, kCommand, "", "", &r);
    EXPECT_TRUE(r.errorFlags & kAplUnusable);
    // The same result object is reused. The flag clearing on the second call shows the flags are
    // set anew each time, not added to.
    Update(h, "x\r\n", "1", 3000, kCommand, "", "", &r);
    EXPECT_FALSE(r.errorFlags & kAplUnusable);
}

TEST(UpdateApl, Gates)
{
    Harness h;
    PutAplData(h);
    // The first random value drawn is 1.
    h.randoms = {1};
    AplResult r;
    std::string after = Update(h, "dgate = \"OLD\"   \r\nrest\r\n", "12", 35000, kCommand, "EGLL", "LFPG", &r);
    // The arrival gate line goes first, ahead of the pid. The old dgate line is replaced whole,
    // including its trailing spaces.
    EXPECT_EQ(after, "agate = \"G12\"\r\npid = \"12\"\r\ndgate = \"G501\"\r\nrest\r\n");
    // The reserved gate's position is reported in the result, and the reservation is logged with
    // four decimals.
    EXPECT_FLOAT_EQ(r.gate.latitude, 49.01f);
    EXPECT_FLOAT_EQ(r.gate.longitude, 2.55f);
    EXPECT_TRUE(h.Logged("Reserving gate G.12 at LFPG (Lat=49.0100, Lon=2.5500)"));
}

TEST(UpdateApl, CommandLineForms)
{
    struct Case {
        std::string command;
        bool updated;
    } cases[] = {
        {"rcv4.exe /f:C:\\Plans\\EGLLLFPG.apl", true},
        {"rcv4.exe /F:C:\\Plans\\EGLLLFPG.APL /x", true},
        {"rcv4.exe /f:\"C:\\Plans\\EGLLLFPG.apl\" /x", true},
        {"rcv4.exe C:\\Plans\\EGLLLFPG.apl", false},    // no /f:
        {"rcv4.exe /f:C:\\Plans\\EGLLLFPG.pln", false},  // only APL files are rewritten
    };
    for (const Case& c : cases) {
        Harness h;
        h.Put("C:\\Plans\\EGLLLFPG.APL", "x\r\n");
        h.Put("C:\\Plans\\EGLLLFPG.pln", "keep");
        std::string after = Update(h, "x\r\n", "7", 1000, c.command);
        std::string upper = h.Get("C:\\Plans\\EGLLLFPG.APL");
        // Both spellings are checked, since either file may be the one rewritten.
        bool changed = after != "x\r\n" || upper != "x\r\n";
        EXPECT_EQ(changed, c.updated) << c.command;
        EXPECT_EQ(h.Get("C:\\Plans\\EGLLLFPG.pln"), "keep") << c.command;
    }
}

TEST(UpdateApl, MissingOrEmptyFileIsLeftAlone)
{
    Harness h;
    AplResult r;
    // With no file at all, nothing is created and nothing is logged. An empty file stays empty.
    UpdateApl(h.conv, "7", 1000, kCommand, "", "", &r);
    EXPECT_FALSE(h.Has(kPath));
    EXPECT_TRUE(h.log.empty());
    EXPECT_EQ(Update(h, "", "7", 1000), "");
}

}  // namespace
}  // namespace kovenet::plans::test
