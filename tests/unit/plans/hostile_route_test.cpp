// Route text from another program's file: bad codes, path characters, overlong and broken text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/plans/plans.h"
#include "tests/unit/plans/apl_fixtures.h"

namespace kovenet::plans::test {
namespace {

// Every file the converter may write: the two plan folders and the defaults it creates.
bool OnlyExpectedFiles(const Harness& h, const std::vector<std::string>& before)
{
    // Walks every file in the store after a conversion and fails on any name that was not there
    // before, does not lie under one of the two plan folders, and is not the Defaults.APL file in
    // the exe folder.
    for (const auto& f : h.fs.files) {
        bool known = false;
        for (const std::string& b : before)
            known = known || b == f.first;
        // rfind with position 0 only looks for a match at the very start, so this is a starts-with
        // test: "C:\Plans\x" counts, but a path that merely contains the folder further in does
        // not.
        bool planFile = f.first.rfind(kPlans, 0) == 0 || f.first.rfind(kPlans2, 0) == 0;
        bool created = f.first == std::string(kExe) + "Defaults.APL";
        if (!known && !planFile && !created)
            return false;
        if (planFile) {
            // The prefix check guarantees a backslash, so this always yields the bare file name
            // after the last one.
            std::string name = f.first.substr(f.first.rfind('\\') + 1);
            // A plan file name must be 13 characters long, and its first dot, slash, backslash or
            // colon must sit at index 9. For "EGLLLFPGX.pln", the two codes and the X fill indexes
            // 0 to 8, the dot is at 9 and the extension fills 10 to 12. A path character carried
            // in from a route code would shift or add such a character, and the name fails here.
            if (name.size() != 13 || name.find_first_of("/\\:.") != 9)
                return false;
        }
    }
    return true;
}

// Snapshot of the store's paths, taken before a conversion so that files it adds can be told
// apart.
std::vector<std::string> Names(const Harness& h)
{
    std::vector<std::string> v;
    for (const auto& f : h.fs.files)
        v.push_back(f.first);
    return v;
}

struct Outcome {
    bool made;
    std::vector<std::string> log;
    // A difference in store size, so a run that only rewrites an existing path counts as zero new
    // files.
    size_t files;
};

// Runs one text through ConvertRoute with APL output on, APL data and airports loaded, and the
// second plan folder set. Every output the converter may write is therefore possible, and the file
// rule is checked for each text.
Outcome RunBoth(const std::string& text, RouteSource source)
{
    Harness h;
    PutAplData(h);
    PutAirports(h);
    h.conv.folders.planPath2 = kPlans2;
    std::vector<std::string> before = Names(h);
    ConvertRequest req;
    req.text = text;
    req.source = source;
    req.apl = true;
    ConvertResult res;
    Outcome o;
    o.made = ConvertRoute(h.conv, req, &res);
    // Only the first 80 bytes go into the failure message, since some texts are thousands of bytes
    // long.
    EXPECT_TRUE(OnlyExpectedFiles(h, before)) << text.substr(0, 80);
    o.log = h.log;
    o.files = h.fs.files.size() - before.size();
    return o;
}

TEST(HostileRoute, CodesThatAreNoAirportCodesAreRefused)
{
    // The expected lines show how a bad code is echoed. At most four characters are shown. A line
    // break cuts "EGL" short, and the missing fourth character appears as '?'. A byte outside
    // ASCII also appears as '?'. Nothing after a quote is kept, so "LF\"PG" shows as "LF".
    struct Case {
        std::string text;
        RouteSource source;
        const char* log;
    } cases[] = {
        {"orig=..\\x\r\ndest=LFPG\r\n", RouteSource::CduRoute,
         "Error: airport code \"..\\x\" is not 4 letters or digits: no plan made"},
        {"orig=EGLL\r\ndest=C:\\W\r\n", RouteSource::CduRoute,
         "Error: airport code \"C:\\W\" is not 4 letters or digits: no plan made"},
        {"orig=EG/L\r\ndest=LFPG\r\n", RouteSource::CduRoute,
         "Error: airport code \"EG/L\" is not 4 letters or digits: no plan made"},
        {"orig=EGL\r\ndest=LFPG\r\n", RouteSource::CduRoute,
         "Error: airport code \"EGL?\" is not 4 letters or digits: no plan made"},
        {"orig=EGLL\r\ndest=LF", RouteSource::CduRoute,
         "Error: airport code \"LF\" is not 4 letters or digits: no plan made"},
        {"orig=EG\xffL\r\ndest=LFPG\r\n", RouteSource::CduRoute,
         "Error: airport code \"EG?L\" is not 4 letters or digits: no plan made"},
        {ProsimHeader("../..", "LFPG"), RouteSource::Prosim,
         "Error: airport code \"../.\" is not 4 letters or digits: no plan made"},
        {ProsimHeader("", "LFPG"), RouteSource::Prosim,
         "Error: airport code \"\" is not 4 letters or digits: no plan made"},
        {ProsimHeader("EGLL", "LF\"PG"), RouteSource::Prosim,
         "Error: airport code \"LF\" is not 4 letters or digits: no plan made"},
    };
    // Each text must give no plan, add no file and end its log with the refusal. The ASSERT stops
    // the test before back() is called on an empty log.
    for (const Case& c : cases) {
        Outcome o = RunBoth(c.text, c.source);
        EXPECT_FALSE(o.made) << c.text;
        EXPECT_EQ(o.files, 0u) << c.text;
        ASSERT_FALSE(o.log.empty()) << c.text;
        EXPECT_EQ(o.log.back(), c.log) << c.text;
    }
}

TEST(HostileRoute, OverlongPlanStopsCleanlyAndWritesNothing)
{
    std::string lines;
    // Each CduLine here is 48 bytes. Names cycle through WP0 to WP999, so the route also repeats
    // names.
    for (int i = 0; i < 4000; ++i)
        lines += CduLine("WP" + std::to_string(i % 1000), "N50 00.0", "E001 00.0", "90", "20", "1000");
    Harness h;
    PlanName name;
    // The name is preset so the test can show that a refused plan leaves the caller's name as it
    // was.
    name.text = {'o', 'l', 'd'};
    EXPECT_FALSE(GeneratePln(h.conv, CduRoute(lines), RouteSource::CduRoute, &name));
    EXPECT_STREQ(name.text.data(), "old");
    // The store stays empty, so not even a partial plan file is left behind.
    EXPECT_TRUE(h.fs.files.empty());
    EXPECT_EQ(h.log.back(), "Error: plan from EGLL to LFPG exceeds 256000 bytes: no plan file written");

    // Just below the limit the plan is written whole.
    Harness fits;
    std::string some;
    for (int i = 0; i < 3000; ++i)
        some += CduLine("WP" + std::to_string(i % 1000), "N50 00.0", "E001 00.0", "90", "20", "1000");
    ASSERT_TRUE(GeneratePln(fits.conv, CduRoute(some), RouteSource::CduRoute, &name));
    // The two airport codes plus X, in the first plan folder.
    std::string plan = fits.Get(std::string(kPlans) + "EGLLLFPGX.pln");
    EXPECT_LE(plan.size(), 256000u);
    // With 3000 route lines, the destination entry carries index 3001, which shows that no line
    // was dropped to stay under the limit.
    EXPECT_NE(plan.find("waypoint.3001=,LFPG,,LFPG, A,"), std::string::npos);
}

TEST(HostileRoute, BrokenTextNeverReadsOutsideItsLines)
{
    // Nothing is asserted about these results. Each text only has to be converted without the run
    // failing and without breaking the file rule in RunBoth.
    const std::string cases[] = {
        // Route list lines shorter than the columns the plan copies.
        "orig=EGLL\r\ndest=LFPG\r\nN\r\nS5\r\n[routelist]\r\nA\r\nAB,\r\n,,,,,,,\r\n\r\n",
        // Position lines and route list lines cut by CR only, LF only, and NULs.
        "orig=EGLL\rdest=LFPG\nN51 28.6 W000\r[routelist]\nCPT     ,N5\r",
        std::string("orig=EGLL\r\ndest=LFPG\r\n[routelist]\r\nCPT\0     ,N51 30.9", 40),
        // Markers without anything after them.
        "orig=EGLL dest=LFPG [routelist]",
        "orig=EGLLdest=LFPGcrzalt=99999999999999999callsign=////////",
        "orig=EGLL\r\ndest=LFPG\r\ncallsign=" + std::string(5000, '9') + "\r\n[routelist]\r\n[end]",
        "orig=EGLL\r\ndest=LFPG\r\n[routelist]\r\n" + std::string(3000, ',') + "\r\n",
    };
    for (const std::string& text : cases)
        RunBoth(text, RouteSource::CduRoute);
    // Texts for the Prosim source: unclosed quotes, a run of 2000 quote marks, repeated runway
    // names, a missing header line, a cruise level below the clamp and an overlong flight number.
    const std::string prosim[] = {
        ProsimHeader() + "\"",
        ProsimHeader() + "\"CPT\r\n,\"1",
        ProsimHeader() + std::string(2000, '"'),
        ProsimHeader() + "\"RW\r\n\"RW\r\n\"RW\"",
        "origin\r\n\"EGLL\",\"LFPG\"\r\ndisplayString",
        "origin\r\n\"EGLL\",\"LFPG\"\r\ndisplayString\r\n" + std::string(3000, '\r'),
        "origin\r\n\"EGLL\",\"LFPG\"\r\ncruiseLevel\r\n\"-99999999999\"\r\nflightNumber\r\n\"" +
            std::string(300, '7') + "\"\r\n",
    };
    for (const std::string& text : prosim)
        RunBoth(text, RouteSource::Prosim);
}

TEST(HostileRoute, RandomBytes)
{
    uint32_t seed = 12345;
    // A linear congruential step with a fixed seed, so every run feeds the same texts. Each call
    // returns bits 16 to 23 of the new state.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    // Fragments of the markers both sources look for, so alphabet rounds keep hitting parser
    // paths. sizeof minus one leaves out the terminating NUL.
    const char alphabet[] = "orig=dest=EGLLLFPG\r\n,\"N S0123456789.[routelist][end]displayStringRW(origin";
    for (int round = 0; round < 200; ++round) {
        std::string text;
        // Lengths run from 0 to 1020 in steps of 4.
        size_t len = next() * 4u;
        for (size_t i = 0; i < len; ++i)
            text.push_back(round % 2 ? static_cast<char>(next()) : alphabet[next() % (sizeof alphabet - 1)]);
        // Rounds 0 and 1 of every four go to CduRoute, and rounds 2 and 3 go to Prosim, so each
        // source gets both raw texts and alphabet texts.
        RunBoth(text, round % 4 < 2 ? RouteSource::CduRoute : RouteSource::Prosim);
    }
}

TEST(HostileRoute, ControlBytesNeverBreakPlanLines)
{
    Harness h;
    PutAirports(h);
    // The second entry's quoted name holds a CR LF. Its remaining fields give leg 1, heading 1,
    // altitude 1, latitude 50 and longitude 1.
    std::string text = ProsimHeader() + ProsimEntry("EGLL", "0", "0", "0", "51", "0") +
                       "\"A\r\nBC\",\"1\",\"1\",\"1\",\"1\",\"1\",\"50\",\"1\"\r\n";
    PlanName name;
    ASSERT_TRUE(GeneratePln(h.conv, text, RouteSource::Prosim, &name));
    std::string plan = h.Get(std::string(kPlans) + "EGLLLFPGX.pln");
    // The quoted name runs over a line break; the plan gets blanks for its control bytes.
    EXPECT_NE(plan.find("waypoint.1=,A  BC,,A  BC, I, N50* 00.00', E001* 00.00', +000001.00,\r\n"),
              std::string::npos)
        << plan;
    // Every CR must be followed by LF and every LF preceded by CR, so the name's line break did
    // not leak into the plan as a bare break.
    for (size_t p = 0; p < plan.size(); ++p) {
        if (plan[p] == '\r') {
            EXPECT_EQ(plan[p + 1], '\n') << p;
        }
        if (plan[p] == '\n') {
            EXPECT_EQ(plan[p - 1], '\r') << p;
        }
    }
    // No log line may contain CR or LF, so the quoted name cannot split a log entry either.
    for (const std::string& l : h.log)
        EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kovenet::plans::test
