// Settings values as users abbreviate and write them: Log words, AutoShutdown, Run entries
// with parameters, the Action entries and the client shutdown switch.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/config.h"
#include "server/program_entry.h"
#include "tests/unit/server/fake_sim.h"

namespace kovenet::server {
namespace {

using testing::FakeSettings;

// Each expected row checks the level and the flags together; matching is on the first three
// letters without regard to case, so "Er" is too short and falls to level 3.
TEST(SettingsForms, LogWordsCountOnTheirFirstThreeLetters)
{
    struct Case {
        const char* text;
        int level;
        bool debug, debugSend, mailslot, reads, writes;
    } cases[] = {
        {"Non", 0, false, false, false, true, true},        {"Err", 2, false, false, false, true, true},
        {"Errors", 2, false, false, false, true, true},     {"Err+", 3, false, false, false, true, true},
        {"TxDat", 4, false, false, false, true, true},      {"RxD", 16, false, false, false, true, true},
        {"Rx", 8, false, false, false, true, false},        {"TX", 8, false, false, false, false, true},
        {"Yesss", 8, false, false, false, true, true},      {"all", 28, false, false, false, true, true},
        {"Deb", 28, true, false, false, true, true},        {"Errors,DebugSend", 2, false, true, false, true, true},
        {"Mail", 3, false, false, true, true, true},        {"Er", 3, false, false, false, true, true},  // too short
    };
    for (const auto& k : cases) {
        ServerConfig c;
        ParseLogLevel(k.text, c);
        EXPECT_EQ(c.logLevel, k.level) << k.text;
        EXPECT_EQ(c.logDebug, k.debug) << k.text;
        EXPECT_EQ(c.logDebugSend, k.debugSend) << k.text;
        EXPECT_EQ(c.logMailslot, k.mailslot) << k.text;
        EXPECT_EQ(c.logReads, k.reads) << k.text;
        EXPECT_EQ(c.logWrites, k.writes) << k.text;
    }
}

TEST(SettingsForms, AutoShutdownAppReadsAsApps)
{
    // Any case of a word starting with "App" gives -1, and "Ap" is too short and gives 0.
    const std::pair<const char*, int> cases[] = {{"App", -1}, {"apps", -1}, {"APPLICATIONS", -1},
                                                 {"Yes", 1},  {"No", 0},    {"Ap", 0}};
    for (const auto& k : cases) {
        FakeSettings s;
        s.Set("User", "AutoShutdown", k.first);
        EXPECT_EQ(LoadConfigValues(s).autoShutdown, k.second) << k.first;
    }
}

TEST(SettingsForms, AcceptClientShutdownIsOffUnlessSaidYes)
{
    FakeSettings s;
    EXPECT_FALSE(LoadConfigValues(s).acceptClientShutdown);
    // Lowercase "yes" turns the switch on; a missing value or any other word leaves it off.
    s.Set("User", "AcceptClientShutdown", "yes");
    EXPECT_TRUE(LoadConfigValues(s).acceptClientShutdown);
    s.Set("User", "AcceptClientShutdown", "whatever");
    EXPECT_FALSE(LoadConfigValues(s).acceptClientShutdown);
}

// FakeExists is passed as a plain function, so the file list reaches it through this pointer,
// which the test sets first and clears at the end.
std::set<std::string>* g_files = nullptr;
bool FakeExists(const std::string& path) { return g_files->count(path) != 0; }

TEST(SettingsForms, UnquotedProgramsWithParameters)
{
    // When a file exists, the value splits after it: "C:\Bin\tool" matches because
    // "C:\Bin\tool.exe" exists, and the spaces in "C:\My Tool v2.exe" do not split it.
    std::set<std::string> files = {"C:\\Tools\\x.exe", "C:\\Program Files\\P\\p.exe", "C:\\Bin\\tool.exe",
                                   "C:\\My Tool v2.exe"};
    g_files = &files;
    struct Case {
        const char* value;
        const char* program;
        const char* arguments;
        const char* folder;
        bool hidden;
    } cases[] = {
        {"C:\\Tools\\x.exe /a", "C:\\Tools\\x.exe", "/a", "C:\\Tools", false},
        {"HIDE,C:\\Tools\\x.exe /a /b", "C:\\Tools\\x.exe", "/a /b", "C:\\Tools", true},
        {"\"C:\\Tools\\x.exe /a\"", "C:\\Tools\\x.exe", "/a", "C:\\Tools", false},  // quotes round it all
        {"C:\\Program Files\\P\\p.exe -x 1", "C:\\Program Files\\P\\p.exe", "-x 1", "C:\\Program Files\\P", false},
        {"C:\\Bin\\tool -q", "C:\\Bin\\tool", "-q", "C:\\Bin", false},  // found with ".exe"
        {"C:\\My Tool v2.exe", "C:\\My Tool v2.exe", "", "C:\\", false},  // spaces, no parameters
        {"D:\\Elsewhere\\y.EXE --go", "D:\\Elsewhere\\y.EXE", "--go", "D:\\Elsewhere", false},  // not found: by ".exe"
        {"D:\\Elsewhere\\y -z", "D:\\Elsewhere\\y -z", "", "D:\\Elsewhere", false},  // nothing to go by
    };
    for (const Case& k : cases) {
        ProgramEntry e;
        ASSERT_TRUE(ParseProgramEntry(k.value, false, e, FakeExists)) << k.value;
        EXPECT_EQ(e.program, k.program) << k.value;
        EXPECT_EQ(e.arguments, k.arguments) << k.value;
        EXPECT_EQ(e.folder, k.folder) << k.value;
        EXPECT_EQ(e.hidden, k.hidden) << k.value;
    }
    ProgramEntry e;
    ASSERT_TRUE(ParseProgramEntry("MyClass,C:\\Tools\\x.exe /a", true, e, FakeExists));
    EXPECT_EQ(e.windowClass, "MyClass");
    EXPECT_EQ(e.program, "C:\\Tools\\x.exe");
    EXPECT_EQ(e.arguments, "/a");
    // Without a way to look at files, by the extension alone.
    ASSERT_TRUE(ParseProgramEntry("C:\\Tools\\x.exe /a", false, e));
    EXPECT_EQ(e.program, "C:\\Tools\\x.exe");
    EXPECT_EQ(e.arguments, "/a");
    g_files = nullptr;
}

TEST(SettingsForms, ActionNumbersFromTheKeys)
{
    const std::vector<std::string> keys = {"Run1",    "Action7", "action12", "Action",   "ActionX",
                                           "Action07", "Action65535", "Action65536", "Action7", "Actions"};
    // Only well-formed numbers up to 65535 are taken, with the key matched in any case;
    // "Action07", "Action65536" and the repeated "Action7" are all left out.
    EXPECT_EQ(ActionNumbers(keys), (std::vector<uint16_t>{7, 12, 65535}));
}

}  // namespace
}  // namespace kovenet::server
