// GoFlight panels in the real Kovelon, with the stand-in library beside it: the log lines, panel
// reports reaching the test peer as joystick words, odd reports and a library lacking functions
// taken in stride, and the panels blanked when Kovelon ends.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"
#include "wire/le.h"

namespace {

using namespace kovenet::testpeer;
using wintest::Contains;
using wintest::WaitUntil;

constexpr int kInstance = 57;

// The same number goes into ClassInstance in Kovelon.ini and into the window class that EndProgram
// looks for, so ending Kovelon finds the instance this test started.
class GoFlightSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The folder name combines the test name, the process id and the tick count, so two tests
        // or two runs never share a Kovelon.log or a feed file.
        folder = wintest::ExeFolder() + "kvgoflight_" + name + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                 std::to_string(GetTickCount()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        SetEnvironmentVariableA("KOVENET_GFDEV_LOG", (folder + "gfdev_calls.log").c_str());
        SetEnvironmentVariableA("KOVENET_GFDEV_FEED", (folder + "feed.txt").c_str());
        // These are model:count pairs; the logs in these tests report 2:2 as two GFP8 devices and
        // 5:1 as one GF166, and 77 is among the models fed as nonexistent.
        SetEnvironmentVariableA("KOVENET_GFDEV_UNITS", "2:2,5:1,77:3");
    }

    void TearDown() override
    {
        // This runs even when the test has already ended Kovelon to read the call log. Kovelon is
        // ended before the peer stops, so it is not left without its server while still running.
        wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
        peer.Stop();
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n", Log().c_str());
        // These are every file name this fixture or Kovelon can leave in the folder.
        wintest::RemoveFolder(folder, {"Kovelon.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log", "GFDEV.DLL",
                                       "gfdev_calls.log", "feed.txt", "feed.tmp"});
    }

    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }
    std::string Calls() const { return wintest::SlurpShared(folder + "gfdev_calls.log"); }

    // variant names a subfolder beside the test executable that holds one build of GFDEV.DLL. user
    // is appended as-is to the [User] section.
    void Start(const char* variant, const std::string& user = "")
    {
        ASSERT_TRUE(CopyFileA((wintest::ExeFolder() + variant + "\\GFDEV.DLL").c_str(), (folder + "GFDEV.DLL").c_str(),
                              FALSE));
        PeerOptions o;
        std::string error;
        ASSERT_TRUE(peer.Start(o, &error)) << error;
        const uint16_t port = peer.Port();
        peer.SetAutoServe(true);
        std::ostringstream f;
        // Port2 is kept 200 away from the peer's port and below 65535; for example, port 60100
        // gives 59900 and port 5000 gives 5200.
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << kInstance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port > 60000 ? port - 200 : port + 200)
          << "\r\nPollInterval=1000\r\nButtonScanInterval=20\r\n[User]\r\nLog=Yes\r\n" << user;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
        ASSERT_TRUE(peer.WaitConnections(1, 20000)) << "Kovelon never connected";
        // The counts follow the version line: the library is in use once they are there.
        ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "GoFlight GFP8 detected: 2 devices"); }, 10000));
    }

    // Hands the library one batch of reports (it takes the file whole).
    void Feed(const std::string& lines)
    {
        // The batch is written under another name and then renamed, so the library never reads a
        // half-written feed.txt.
        wintest::WriteText(folder + "feed.tmp", lines);
        const std::string feed = folder + "feed.txt";
        ASSERT_TRUE(MoveFileExA((folder + "feed.tmp").c_str(), feed.c_str(), MOVEFILE_REPLACE_EXISTING));
        // feed.txt vanishing is the only sign that the library took the batch, so the next Feed
        // cannot overwrite one that has not been read.
        ASSERT_TRUE(WaitUntil([&] { return GetFileAttributesA(feed.c_str()) == INVALID_FILE_ATTRIBUTES; }, 5000));
    }

    // The next GoFlight change record (joystick number, then word) from block `from` on.
    std::vector<uint8_t> NextChange(size_t& from)
    {
        PeerBlock b;
        // A change record is type 2 at offset 0x8000 with 8 bytes: a 32-bit joystick number, then
        // the 32-bit word.
        auto change = [](const PeerRecord& r) { return r.type == 2 && r.offset == 0x8000 && r.data.size() == 8; };
        const int at = peer.WaitForRecord(from, change, 10000, &b);
        if (at < 0)
            return {};
        // from moves past the whole block, and only the first change in that block is returned.
        from = static_cast<size_t>(at) + 1;
        for (const PeerRecord& r : b.records)
            if (change(r))
                return r.data;
        return {};
    }

    std::string folder;
    TestPeer peer;
    PROCESS_INFORMATION kovelon{};
};

std::vector<uint8_t> Change(uint32_t joystick, uint32_t word)
{
    std::vector<uint8_t> r(8);
    // Both numbers are little-endian, so Change(102, 0x8100) is the bytes 66 00 00 00 00 81 00 00.
    kovenet::wire::StoreU32(r.data(), joystick);
    kovenet::wire::StoreU32(r.data() + 4, word);
    return r;
}

// The [User] lines of the example in docs/settings.md as it stands.
std::string SettingsExample()
{
    const std::string doc = wintest::SlurpShared(std::string("Z:") + KOVENET_SOURCE_DIR + "/docs/settings.md");
    const size_t marker = doc.find("<!-- goflight-example -->");
    // The fence "```ini\n[User]\n" is 14 characters, which is why the text starts at begin + 14;
    // searching from begin + 7 skips the opening "```ini\n".
    const size_t begin = doc.find("```ini\n[User]\n", marker);
    const size_t end = doc.find("```", begin + 7);
    if (marker == std::string::npos || begin == std::string::npos || end == std::string::npos)
        return "";
    std::string lines;
    for (char c : doc.substr(begin + 14, end - begin - 14))
        lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return lines;
}

TEST_F(GoFlightSystem, PanelReportsReachTheServerAndOddOnesAreIgnored)
{
    // The example leaves the GF45 to the simulator alone: plug-ins do not see it.
    SetEnvironmentVariableA("KOVENET_GFDEV_UNITS", "1:1,2:2,5:1,77:3");
    const std::string example = SettingsExample();
    // The test fails if the documented example stops being exactly this single line.
    ASSERT_EQ(example, "LuaGFDoptions=137\r\n");
    Start("standin", example);
    // A singular count is padded with a trailing space, as in "1 device ", so the two forms line
    // up.
    EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), "GoFlight GF166 detected: 1 device "); }, 5000));
    EXPECT_TRUE(Contains(Log(), "\\GFDEV.DLL\", version 2.5.17.301"));
    EXPECT_FALSE(Contains(Log(), "GoFlight GF45"));
    // Only blocks sent after this point are searched for changes.
    size_t from = peer.BlockCount();
    // Nonsense first: models that do not exist, units beyond range, no data at all.
    Feed("77 0 01 02 03\n-1 3 ff\n2 40 01\n15 0 01\n-99 0\n2 5 81\n");
    EXPECT_EQ(NextChange(from), Change(102, 0x8100));
    // Eight bytes from model 19, unit 15 become two words for consecutive joysticks, each read
    // little-endian.
    Feed("19 15 01 02 03 04 05 06 07 08\n");
    EXPECT_EQ(NextChange(from), Change(234, 0x04030201));
    EXPECT_EQ(NextChange(from), Change(235, 0x08070605));
    EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), "GF2.5: Sending joy=102, dw=00008100"); }, 5000));
    EXPECT_TRUE(Contains(Log(), "GF2.5: dwData= 00000081 00000000"));

    // Kovelon is ended here so the unload calls are in the log before it is read; the reset must
    // come before GFDev_Terminate.
    wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
    const std::string calls = Calls();
    const size_t reset = calls.find("GFP8_SetIndicators(1, 0x00)");
    const size_t terminate = calls.find("GFDev_Terminate()");
    EXPECT_NE(reset, std::string::npos) << calls;
    EXPECT_NE(calls.find("GF166_SetLDisplayText(0, \"      \")"), std::string::npos);
    EXPECT_NE(terminate, std::string::npos);
    EXPECT_LT(reset, terminate);
}

TEST_F(GoFlightSystem, ALibraryLackingFunctionsStillForwards)
{
    // With the lacking library, Start still finds the GFP8 count line, so loading and counting
    // succeed.
    Start("lacking");
    EXPECT_TRUE(Contains(Log(), "\\GFDEV.DLL\", version 2.5.17.301"));
    size_t from = peer.BlockCount();
    Feed("5 0 00 00 00 00 07\n2 0 11\n");
    EXPECT_EQ(NextChange(from), Change(141, 0x07));
    EXPECT_EQ(NextChange(from), Change(101, 0x11));
    wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
    // Even this library is terminated at exit.
    EXPECT_TRUE(Contains(Calls(), "GFDev_Terminate()"));
}

}  // namespace
