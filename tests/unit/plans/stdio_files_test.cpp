// The default file seam on a real folder, given in the settings' backslash form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/plans/plan_files.h"
#include "client/plans/plans.h"
#include "tests/unit/plans/plan_harness.h"
#include "tests/unit/plans/route_fixtures.h"

namespace kovenet::plans::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder named after it. Anything left from an earlier run is removed
// first, then the plans and exe subfolders are made.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        path = fs::temp_directory_path() / (std::string("kovenet_plans_") + t->name());
        fs::remove_all(path);
        fs::create_directories(path / "plans");
        fs::create_directories(path / "exe");
    }
    ~TempFolder()
    {
        std::error_code ec;
        // The error_code overload makes removal report errors through ec instead of throwing from
        // a destructor.
        fs::remove_all(path, ec);
    }
    // The folder as the settings write it: backslashes, one at the end.
    std::string Settings(const char* sub) const
    {
        // Every '/' is turned into a backslash, and one backslash is added at the end, so the
        // folder has the same form as the harness constants.
        std::string s = (path / sub).string();
        for (char& c : s)
            if (c == '/')
                c = '\\';
        return s + "\\";
    }
};

std::string ReadBack(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The same route and airport data go through the disk seam and the memory seam. The plan bytes and
// the log lines must match exactly.
TEST(StdioFiles, WritesTheSameBytesAsTheMemorySeam)
{
    TempFolder tmp;
    std::string text = ProsimRoute();
    std::string airports = AirportRecord("EGLL", 51.4775f, -0.461389f, 83) +
                           AirportRecord("LFPG", 49.009722f, 2.547778f, 392);
    {
        // The inner scope closes the stream, so the file is complete before GeneratePln reads it.
        std::ofstream out(tmp.path / "exe" / "Airports.fsm", std::ios::binary);
        out << airports;
    }
    StdioFiles state;
    Harness disk;
    disk.conv.files = StdioPlanFiles(&state);
    disk.conv.folders.exeFolder = tmp.Settings("exe");
    disk.conv.folders.planPath = tmp.Settings("plans");
    PlanName name;
    ASSERT_TRUE(GeneratePln(disk.conv, text, RouteSource::Prosim, &name));

    Harness mem;
    mem.PutExe("Airports.fsm", airports);
    ASSERT_TRUE(GeneratePln(mem.conv, text, RouteSource::Prosim, &name));

    std::string written = ReadBack(tmp.path / "plans" / "EGLLLFPGX.pln");
    EXPECT_EQ(written, mem.Get(std::string(kPlans) + "EGLLLFPGX.pln"));
    EXPECT_NE(written.find("\r\n"), std::string::npos);
    EXPECT_EQ(written.find("\r\r\n"), std::string::npos);  // binary mode: no CR added
    // The converter's log must not depend on which file seam it runs on.
    EXPECT_EQ(disk.log, mem.log);
}

TEST(StdioFiles, ReadAndCreateFailures)
{
    TempFolder tmp;
    StdioFiles state;
    PlanFiles f = StdioPlanFiles(&state);
    std::string out = "junk";
    // A missing file returns Missing and leaves the output empty, even though it held "junk"
    // before.
    EXPECT_EQ(f.read(f.ctx, (tmp.Settings("exe") + "none.csv").c_str(), 100, &out), FileRead::Missing);
    EXPECT_TRUE(out.empty());

    {
        std::ofstream w(tmp.path / "exe" / "big.csv", std::ios::binary);
        w << "0123456789";
    }
    // A limit below the file size returns TooBig with only the first 4 bytes. A limit equal to the
    // size is Ok, so the limit is inclusive.
    EXPECT_EQ(f.read(f.ctx, (tmp.Settings("exe") + "big.csv").c_str(), 4, &out), FileRead::TooBig);
    EXPECT_EQ(out, "0123");
    EXPECT_EQ(f.read(f.ctx, (tmp.Settings("exe") + "big.csv").c_str(), 10, &out), FileRead::Ok);
    EXPECT_EQ(out, "0123456789");

    FileError err;
    // Creating a file in a folder that does not exist returns a negative handle and fills in both
    // the error code and its text.
    EXPECT_LT(f.create(f.ctx, (tmp.Settings("missing") + "x.pln").c_str(), &err), 0);
    EXPECT_NE(err.code, 0u);
    EXPECT_NE(err.text[0], '\0');

    int32_t h = f.create(f.ctx, (tmp.Settings("plans") + "a.apl").c_str(), &err);
    ASSERT_GE(h, 0);
    // write returns the number of bytes written. Binary mode keeps CR LF as given.
    EXPECT_EQ(f.write(f.ctx, h, "ab\r\n", 4, &err), 4u);
    f.close(f.ctx, h);
    f.close(f.ctx, h);  // a second close is harmless
    EXPECT_EQ(ReadBack(tmp.path / "plans" / "a.apl"), "ab\r\n");
}

}  // namespace
}  // namespace kovenet::plans::test
