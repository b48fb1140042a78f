// The auto-run scan over a fake folder: when it runs, what it starts, and that unchanged scripts
// are left alone while an edited one (Archive set) is restarted.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/autorun.h"

namespace kovenet::lua {
namespace {

struct FakeFolder {
    std::map<std::string, uint32_t> files;  // name -> attributes
    std::vector<std::string> started;
    AutoRunSeams seams;

    FakeFolder()
    {
        seams.ctx = this;
        seams.list = [](void* ctx, const std::string&, void (*each)(void*, const char*, uint32_t), void* eachCtx) {
            for (const auto& f : static_cast<FakeFolder*>(ctx)->files)
                each(eachCtx, f.first.c_str(), f.second);
        };
        seams.setNormal = [](void* ctx, const std::string& path) {
            auto* f = static_cast<FakeFolder*>(ctx);
            f->files[path.substr(path.find_last_of('\\') + 1)] = 0x80;
        };
        seams.start = [](void* ctx, const std::string& path) {
            static_cast<FakeFolder*>(ctx)->started.push_back(path);
            return true;
        };
    }
};

TEST(AutoRun, WhenTheScanRuns)
{
    AutoRunState s;
    // status bits, first data time, now -> due
    EXPECT_FALSE(AutoRunDue(s, 0, 100, 5000));      // no status bit
    EXPECT_FALSE(AutoRunDue(s, 1, 0, 5000));        // no data yet
    EXPECT_FALSE(AutoRunDue(s, 2, 4500, 5000));     // data for less than a second
    EXPECT_TRUE(AutoRunDue(s, 2, 4000, 5000));      // forced at start
    s.forcePending = false;
    EXPECT_FALSE(AutoRunDue(s, 1, 100, 99999));     // no scan yet and none forced
    s.scanned = true;
    s.lastScan = 10000;
    EXPECT_FALSE(AutoRunDue(s, 1, 100, 14999));
    EXPECT_TRUE(AutoRunDue(s, 1, 100, 15000));
    AutoRunForget(s);
    EXPECT_FALSE(AutoRunDue(s, 1, 100, 20000));     // a shutdown request stops the 5-second scans
    AutoRunForce(s);
    EXPECT_TRUE(AutoRunDue(s, 1, 100, 20000));      // a close-down forces the next one
}

TEST(AutoRun, UnchangedScriptsAreLeftAloneAndEditedOnesRestart)
{
    FakeFolder f;
    f.files = {{"a.lua", 0x20}, {"B.LUA", 0x80}, {"initial.Lua", 0x20}, {"INITIAL.LUA", 0x20}};
    AutoRunState s;
    ScanAutoRun(s, "C:\\K\\", f.seams, 1000);  // forced: every script but Initial, whatever its attributes
    EXPECT_EQ(f.started, (std::vector<std::string>{"C:\\K\\B.LUA", "C:\\K\\a.lua"}));
    EXPECT_EQ(f.files["a.lua"], 0x80u);
    EXPECT_EQ(f.files["INITIAL.LUA"], 0x20u);

    f.started.clear();
    ScanAutoRun(s, "C:\\K\\", f.seams, 6000);
    EXPECT_TRUE(f.started.empty());

    f.files["B.LUA"] = 0x20;  // saved again
    f.files["new.lua"] = 0x20;
    ScanAutoRun(s, "C:\\K\\", f.seams, 11000);
    EXPECT_EQ(f.started, (std::vector<std::string>{"C:\\K\\B.LUA", "C:\\K\\new.lua"}));
}

}  // namespace
}  // namespace kovenet::lua
