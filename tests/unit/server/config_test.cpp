// Settings rules of Kovehub.ini: defaults, clamping, write-back forms and the parsed lists.
#include "server/config.h"

#include <gtest/gtest.h>

#include "tests/unit/server/fake_sim.h"

namespace kovenet::server {
namespace {

using testing::FakeSettings;

// An empty store yields the defaults, and the defaults are written back. The written MaximumBlock
// "4096" is half the held 8192 (see MaximumBlockIsHeldDoubled). LogPath, ProtocolPreferred and
// ReceiveFolder are not written when absent.
TEST(LoadConfigValues, MissingFileTakesDefaultsAndIsWrittenBack)
{
    FakeSettings s;
    const ServerConfig c = LoadConfigValues(s);
    EXPECT_EQ(c.port, 8002);
    EXPECT_EQ(c.port2, 9002);
    EXPECT_EQ(c.maximumBlock, 8192u);
    EXPECT_EQ(c.autoUpdateTime, 13);
    EXPECT_EQ(c.restartTime, 10);
    EXPECT_EQ(c.sendTimeout, 15);
    EXPECT_EQ(c.advertiseSeconds, 1);
    EXPECT_EQ(c.logLevel, kLogErrorsPlus);
    EXPECT_TRUE(c.translateFS2000);
    EXPECT_TRUE(c.titleBarUpdate);
    EXPECT_FALSE(c.ignoreSumcheck);
    for (int32_t k : c.keySend) EXPECT_EQ(k, -1);

    EXPECT_EQ(s.At("Config", "Port"), "8002");
    EXPECT_EQ(s.At("Config", "Port2"), "9002");
    EXPECT_EQ(s.At("Config", "MaximumBlock"), "4096");
    EXPECT_EQ(s.At("Config", "AutoUpdateTime"), "13");
    EXPECT_EQ(s.At("Config", "TCPcoalesce"), "No");
    EXPECT_EQ(s.At("Config", "NoStoppedRestarts"), "Yes");
    EXPECT_FALSE(s.Has("Config", "LogPath"));
    EXPECT_FALSE(s.Has("Config", "ProtocolPreferred"));
    EXPECT_FALSE(s.Has("Config", "ReceiveFolder"));
}

// One Config key, the text placed in the store, and the text the store must hold after
// LoadConfigValues.
struct ValueCase {
    const char* key;
    const char* value;
    const char* writtenBack;
};

TEST(LoadConfigValues, ClampsAndWriteBackForms)
{
    // Traced results: MaximumBlock 100 and "junk" become 512, 20000 is cut to 16256.
    // AdvertiseService 25 is capped at 10. AutoRestart 2 is raised to 5, yet 0 stays 0. Port 0 or
    // 70000 falls back to 8002. "YES please" is written back as "Yes".
    const ValueCase cases[] = {
        {"MaximumBlock", "100", "512"},     {"MaximumBlock", "20000", "16256"}, {"MaximumBlock", "512", "512"},
        {"MaximumBlock", "junk", "512"},    {"AdvertiseService", "No", "No"},   {"AdvertiseService", "yes", "Yes"},
        {"AdvertiseService", "25", "10"},   {"AdvertiseService", "3", "3"},     {"AutoRestart", "2", "5"},
        {"AutoRestart", "0", "0"},          {"AutoRestart", "30", "30"},        {"RestartTime", "abc", "0"},
        {"SendTimeout", "0", "0"},          {"TCPcoalesce", "YES please", "Yes"}, {"NoStoppedRestarts", "no", "No"},
        {"Port", "8123", "8123"},           {"Port", "0", "8002"},              {"Port", "70000", "8002"},
    };
    for (const ValueCase& k : cases) {
        // A fresh store for each case, so one case's write-back cannot become the next case's
        // input.
        FakeSettings s;
        s.Set("Config", k.key, k.value);
        LoadConfigValues(s);
        EXPECT_EQ(s.At("Config", k.key), k.writtenBack) << k.key << "=" << k.value;
    }
}

// 1024 in the file is held as 2048, and ChunkLimit gives 2021 from that, 27 below the held value.
TEST(LoadConfigValues, MaximumBlockIsHeldDoubled)
{
    FakeSettings s;
    s.Set("Config", "MaximumBlock", "1024");
    EXPECT_EQ(LoadConfigValues(s).maximumBlock, 2048u);
    EXPECT_EQ(LoadConfigValues(s).ChunkLimit(), 2021u);
}

// The three obsolete keys are erased. LogPath is read but left as written. ReceiveFolder is
// trimmed of spaces in the config only, and the file keeps " D:\Incoming ".
TEST(LoadConfigValues, ObsoleteKeysAreRemoved)
{
    FakeSettings s;
    s.Set("Config", "UseTCPIP", "Yes");
    s.Set("Config", "UseThreadForNetwork", "Yes");
    s.Set("User", "AnalogMapping", "Yes");
    s.Set("Config", "LogPath", "\\\\host\\logs");
    s.Set("Config", "ReceiveFolder", " D:\\Incoming ");
    const ServerConfig c = LoadConfigValues(s);
    EXPECT_FALSE(s.Has("Config", "UseTCPIP"));
    EXPECT_FALSE(s.Has("Config", "UseThreadForNetwork"));
    EXPECT_FALSE(s.Has("User", "AnalogMapping"));
    EXPECT_EQ(c.logPath, "\\\\host\\logs");
    EXPECT_EQ(s.At("Config", "LogPath"), "\\\\host\\logs");  // read, never rewritten
    EXPECT_EQ(c.receiveFolder, "D:\\Incoming");
    EXPECT_EQ(s.At("Config", "ReceiveFolder"), " D:\\Incoming ");
}

// Traced: Monitor "3300,16,C000,0" gives two hex offsets, and the size 0 becomes 1. KeySend6
// "33,2" lands in keySend[5] as 33 | 2<<13 = 16417. KeySend7 "bad" leaves -1. "APP" gives 2 while
// "apps" gives -1, and lower-case "udp" still selects Protocol::Udp.
TEST(LoadConfigValues, UserKeys)
{
    FakeSettings s;
    s.Set("User", "AllowShutdown", "APP");
    s.Set("User", "AutoShutdown", "apps");
    s.Set("User", "IgnoreSumcheck", "Yes");
    s.Set("User", "TranslateFS2000", "No");
    s.Set("User", "Monitor", "3300,16,C000,0");
    s.Set("User", "LogPerf", "LOW");
    s.Set("User", "Close", "ClassA, ClassB,ClassC,ClassD");
    s.Set("User", "KeySend5", "33,0");
    s.Set("User", "KeySend6", "33,2");
    s.Set("User", "KeySend7", "bad");
    s.Set("Config", "ProtocolPreferred", "udp");
    const ServerConfig c = LoadConfigValues(s);
    EXPECT_EQ(c.allowShutdown, 2);
    EXPECT_EQ(c.autoShutdown, -1);
    EXPECT_TRUE(c.ignoreSumcheck);
    EXPECT_FALSE(c.translateFS2000);
    ASSERT_EQ(c.monitorCount, 2);
    EXPECT_EQ(c.monitor[0].offset, 0x3300u);
    EXPECT_EQ(c.monitor[0].size, 16u);
    EXPECT_EQ(c.monitor[1].offset, 0xC000u);
    EXPECT_EQ(c.monitor[1].size, 1u);
    EXPECT_EQ(c.logPerf, 2);
    ASSERT_EQ(c.closeClassCount, 3);
    EXPECT_EQ(c.closeClasses[1], "ClassB");
    EXPECT_EQ(c.keySend[4], 33);
    EXPECT_EQ(c.keySend[5], 33 | (2 << 13));
    EXPECT_EQ(c.keySend[6], -1);
    EXPECT_EQ(c.watchedJoysticks, 1u << 1);
    EXPECT_EQ(c.protocolPreferred, Protocol::Udp);
}

// Modifier bits 1 and 4 trade places and 2 stays: "65,1" gives 4, and 7 (all three) is unchanged.
// A key code of 0 gets no modifiers at all.
TEST(ParseHotKey, SwapsShiftAndAlt)
{
    struct Case {
        const char* text;
        uint32_t vk, mods;
    } cases[] = {{"65,1", 65, 4}, {"65,4", 65, 1}, {"65,2", 65, 2}, {"0,1", 0, 0}, {"112,7", 112, 7}};
    for (const Case& k : cases) {
        const HotKey h = ParseHotKey(k.text);
        EXPECT_EQ(h.vk, k.vk) << k.text;
        EXPECT_EQ(h.modifiers, k.mods) << k.text;
    }
}

// "Rx" turns off logWrites and "Tx" turns off logReads, both at level 8. A comma list such as
// "Debug,DebugSend" sets both debug flags and gives level 28, the same as "All".
TEST(ParseLogLevel, Words)
{
    struct Case {
        const char* text;
        int level;
        bool debug, debugSend, reads, writes;
    } cases[] = {
        {"No", 0, false, false, true, true},       {"Errors", 2, false, false, true, true},
        {"errors+", 3, false, false, true, true},  {"TxData", 4, false, false, true, true},
        {"Yes", 8, false, false, true, true},      {"Rx", 8, false, false, true, false},
        {"Tx", 8, false, false, false, true},      {"RxData", 16, false, false, true, true},
        {"All", 28, false, false, true, true},     {"Debug,DebugSend", 28, true, true, true, true},
    };
    for (const Case& k : cases) {
        ServerConfig c;
        ParseLogLevel(k.text, c);
        EXPECT_EQ(c.logLevel, k.level) << k.text;
        EXPECT_EQ(c.logDebug, k.debug) << k.text;
        EXPECT_EQ(c.logDebugSend, k.debugSend) << k.text;
        EXPECT_EQ(c.logReads, k.reads) << k.text;
        EXPECT_EQ(c.logWrites, k.writes) << k.text;
    }
}

// Only the leading letters decide, without case: "yesterday" counts as yes. "ye" matches neither
// word, so the false default stands, and "maybe" keeps the true default.
TEST(ParseYesNo, FirstLettersWithoutCase)
{
    EXPECT_TRUE(ParseYesNo("YES", false));
    EXPECT_TRUE(ParseYesNo("yesterday", false));
    EXPECT_FALSE(ParseYesNo("nO", true));
    EXPECT_TRUE(ParseYesNo("maybe", true));
    EXPECT_FALSE(ParseYesNo("ye", false));
}

// With no documents folder, the settings and logs sit beside the module, and the previous log gets
// a 0 added. Given a documents folder, the settings go under "Flight Simulator Files", and the
// module-side paths are kept in moduleSettings and moduleLog.
TEST(ComputeConfigPaths, BesideModuleOrInDocuments)
{
    const ConfigPaths here = ComputeConfigPaths("C:\\FS\\Modules\\Kovehub.dll", "", "");
    EXPECT_EQ(here.settings, "C:\\FS\\Modules\\Kovehub.ini");
    EXPECT_EQ(here.log, "C:\\FS\\Modules\\Kovehub.log");
    EXPECT_EQ(here.previousLog, "C:\\FS\\Modules\\Kovehub0.log");

    const ConfigPaths docs = ComputeConfigPaths("C:\\FS\\Modules\\Kovehub.dll", "C:\\Users\\a\\Documents", "");
    EXPECT_EQ(docs.settings, "C:\\Users\\a\\Documents\\Flight Simulator Files\\Kovehub.ini");
    EXPECT_EQ(docs.moduleSettings, "C:\\FS\\Modules\\Kovehub.ini");
    EXPECT_EQ(docs.moduleLog, "C:\\FS\\Modules\\Kovehub.log");

    // A log folder plus a computer name gives Kovehub_<name>.Log inside that folder.
    EXPECT_EQ(LogPathFile("\\\\srv\\logs", "PC1"), "\\\\srv\\logs\\Kovehub_PC1.Log");
}

}  // namespace
}  // namespace kovenet::server
