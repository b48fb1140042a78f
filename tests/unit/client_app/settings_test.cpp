// Settings: value rules of single keys, the protocol choice, and the write-back that normalises Kovelon.ini.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "client/core/client_settings.h"

namespace kovenet::client {
namespace {

// An in-memory profile file: section and key compared without regard to case, as the system does.
struct FakeProfile {
    // Keys are (section, key) pairs stored lower-cased; an entry holding an empty string is kept
    // but reads as absent through io.get.
    std::map<std::pair<std::string, std::string>, std::string> values;
    // Original-case names of the keys that a null put actually removed, in order of removal.
    std::vector<std::string> erased;
    ProfileIo io;

    // Lower-cases byte by byte; the cast to unsigned char keeps std::tolower defined for bytes
    // above 127.
    static std::string Lower(std::string s)
    {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    FakeProfile()
    {
        io.ctx = this;
        io.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto* p = static_cast<FakeProfile*>(ctx);
            auto it = p->values.find({Lower(section), Lower(key)});
            // An empty value reads the same as a missing key, so the reader uses its default.
            if (it == p->values.end() || it->second.empty())
                return false;
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        io.put = [](void* ctx, const char* section, const char* key, const char* value) {
            auto* p = static_cast<FakeProfile*>(ctx);
            // A null value asks for the key's removal; erased records only keys that were present.
            if (value)
                p->values[{Lower(section), Lower(key)}] = value;
            else if (p->values.erase({Lower(section), Lower(key)}))
                p->erased.push_back(key);
        };
    }
    // Set, Has and Get work on values directly, so a test can seed and inspect the file without
    // going through io.
    void Set(const std::string& section, const std::string& key, const std::string& value)
    {
        values[{Lower(section), Lower(key)}] = value;
    }
    bool Has(const std::string& section, const std::string& key) const
    {
        return values.count({Lower(section), Lower(key)}) != 0;
    }
    std::string Get(const std::string& section, const std::string& key) const
    {
        auto it = values.find({Lower(section), Lower(key)});
        // "<absent>" stands for a missing entry; the protocol cases compare against it.
        return it == values.end() ? "<absent>" : it->second;
    }
};

// Reads [Config] with one key set and writes back: what the user finds in the file afterwards.
std::string WrittenBack(const std::string& key, const std::string& value, const std::string& readKey = "")
{
    // A fresh profile per call, so only this key is preset and every other key is written with its
    // default; readKey lets a caller inspect a key other than the one set.
    FakeProfile p;
    p.Set("Config", key, value);
    ClientSettings s;
    ReadConfigSettings(p.io, s);
    WriteBackConfigSettings(p.io, s);
    return p.Get("Config", readKey.empty() ? key : readKey);
}

// Each case shows what write-back leaves for one value: ResponseTime 40 becomes 25 and 0 or -5
// become 1, ButtonScanInterval 5 rises to 10 yet 0 stays 0, ClassInstance 100 or -1 falls to 0,
// and a lone NetworkTiming value gains a second field of 1.
TEST(SettingsWriteBack, NormalisesEachKey)
{
    struct Case {
        const char* key;
        const char* value;
        const char* expected;
    } cases[] = {
        {"ResponseTime", "0", "1"},
        {"ResponseTime", "40", "25"},
        {"ResponseTime", "18", "18"},
        {"ResponseTime", "-5", "1"},
        {"ButtonScanInterval", "5", "10"},
        {"ButtonScanInterval", "-3", "0"},
        {"ButtonScanInterval", "0", "0"},
        {"ButtonScanInterval", "5000", "1000"},
        {"ButtonScanInterval", "55", "55"},
        {"ClassInstance", "7", "7"},
        {"ClassInstance", "100", "0"},
        {"ClassInstance", "-1", "0"},
        {"ReconnectMinutes", "-4", "0"},
        {"ReconnectMinutes", "3", "3"},
        {"NetworkTiming", "7", "7,1"},
        {"NetworkTiming", "7,3", "7,3"},
        {"MailslotTiming", "200,300", "200,300"},
        {"MaxSendQ", "500", "200"},
        {"MaxSendQ", "150", "150"},
        {"MaxSendQ", "-3", "0"},
        {"OnMaxSendQ", "recon", "Recon"},
        {"OnMaxSendQ", "FLUSH", "Flush"},
        {"OnMaxSendQ", "flushing", "Flush"},
        {"OnMaxSendQ", "RECONNECT", "Recon"},
        {"OnMaxSendQ", "whatever", "Log"},
        {"TCPcoalesce", "yEs", "Yes"},
        {"TCPcoalesce", "maybe", "No"},
        {"Priority", "2,-1,9", "2,1,3"},
        {"Priority", "1", "1,1,2"},
        {"WaitForNewData", "70000", "65535"},
        {"ApplicationDelay", "12", "12"},
        {"Port", "9100", "9100"},
        {"PollInterval", "abc", "0"},
    };
    // More from the table: OnMaxSendQ ignores case and needs only leading letters ("flushing"
    // gives Flush, "RECONNECT" Recon), any other word becomes Log; Priority fields out of range
    // are pulled in (-1 to 1, 9 to 3) and missing ones come from 3,1,2; WaitForNewData stops at
    // 65535; a non-numeric PollInterval writes 0.
    for (const Case& c : cases)
        EXPECT_EQ(WrittenBack(c.key, c.value), c.expected) << c.key << "=" << c.value;
}

// With nothing in the file, write-back creates each listed key with its default, e.g. Priority
// "3,1,2", but adds no Protocol because no choice was made.
TEST(SettingsWriteBack, MissingFileGetsEveryDefault)
{
    FakeProfile p;
    ClientSettings s;
    ReadConfigSettings(p.io, s);
    WriteBackConfigSettings(p.io, s);
    // The defaults checked here, not every key that write-back produces.
    const std::pair<const char*, const char*> defaults[] = {
        {"ButtonScanInterval", "20"}, {"ClassInstance", "0"},   {"NetworkTiming", "5,1"},
        {"MailslotTiming", "1000,1000"}, {"PollInterval", "2000"}, {"Port", "8002"},
        {"Port2", "9002"},            {"ReconnectMinutes", "0"}, {"ResponseTime", "18"},
        {"ApplicationDelay", "0"},    {"TCPcoalesce", "No"},     {"WaitForNewData", "500"},
        {"MaxSendQ", "100"},          {"OnMaxSendQ", "Log"},     {"NewSendScanTime", "50"},
        {"Priority", "3,1,2"},
    };
    for (const auto& d : defaults)
        EXPECT_EQ(p.Get("Config", d.first), d.second) << d.first;
    EXPECT_FALSE(p.Has("Config", "Protocol"));
}

// The seven listed Config keys and User ActionKeys must be gone after write-back, while an
// ordinary User key such as Log keeps its value.
TEST(SettingsWriteBack, ObsoleteKeysAreErased)
{
    FakeProfile p;
    for (const char* key : {"Timeout", "UseTCPIP", "UseUDP", "WriteLocalDirect", "WhenMaxSendQ", "FlushMaxSendQ",
                            "SendScanTime"})
        p.Set("Config", key, "1");
    p.Set("User", "ActionKeys", "x");
    p.Set("User", "Log", "Debug");
    ClientSettings s;
    ReadConfigSettings(p.io, s);
    WriteBackConfigSettings(p.io, s);
    for (const char* key : {"Timeout", "UseTCPIP", "UseUDP", "WriteLocalDirect", "WhenMaxSendQ", "FlushMaxSendQ",
                            "SendScanTime"})
        EXPECT_FALSE(p.Has("Config", key)) << key;
    EXPECT_FALSE(p.Has("User", "ActionKeys"));
    EXPECT_EQ(p.Get("User", "Log"), "Debug");
}

// Protocol is taken from the Protocol key when present, else from UseTCPIP and UseUDP; an unknown
// word still counts as an explicit TCP choice, "ipx" maps to SPX and "TCPIP" to TCP, and the
// result is written back in its canonical spelling.
TEST(SettingsProtocol, ChoiceAndWriteBack)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> keys;
        int protocol;
        // How the protocol was settled: no choice, an explicit key, or implied by another key such
        // as ServerIPAddr or ClassInstance.
        int choice;
        const char* writtenProtocol;  // "<absent>" when not written
    } cases[] = {
        {{}, kProtocolTcp, kChoiceNone, "<absent>"},
        {{{"Protocol", "udp"}}, kProtocolUdp, kChoiceExplicit, "UDP"},
        {{{"Protocol", "TCPIP"}}, kProtocolTcp, kChoiceExplicit, "TCP"},
        {{{"Protocol", "SPX"}}, kProtocolSpx, kChoiceExplicit, "SPX"},
        {{{"Protocol", "ipx"}}, kProtocolSpx, kChoiceExplicit, "SPX"},
        {{{"Protocol", "banana"}}, kProtocolTcp, kChoiceExplicit, "TCP"},
        {{{"Protocol", "SERVER"}}, kProtocolTcp, kChoiceNone, "SERVER"},
        {{{"UseTCPIP", "Yes"}}, kProtocolTcp, kChoiceExplicit, "TCP"},
        {{{"UseTCPIP", "No"}}, kProtocolSpx, kChoiceExplicit, "SPX"},
        {{{"UseTCPIP", "No"}, {"UseUDP", "Yes"}}, kProtocolUdp, kChoiceExplicit, "UDP"},
        {{{"ServerIPAddr", "127.0.0.1"}}, kProtocolTcp, kChoiceImplied, "<absent>"},
        {{{"ServerName", "sim"}, {"Protocol", "UDP"}}, kProtocolUdp, kChoiceExplicit, "UDP"},
        // A numbered instance always talks TCP; its Protocol is neither read nor rewritten.
        {{{"ClassInstance", "7"}, {"Protocol", "UDP"}}, kProtocolTcp, kChoiceImplied, "UDP"},
        {{{"ClassInstance", "7"}}, kProtocolTcp, kChoiceImplied, "<absent>"},
    };
    for (const Case& c : cases) {
        FakeProfile p;
        std::string label;
        for (const auto& kv : c.keys) {
            p.Set("Config", kv.first, kv.second);
            // label lists the preset keys so a failure names the case.
            label += std::string(kv.first) + "=" + kv.second + " ";
        }
        ClientSettings s;
        ReadConfigSettings(p.io, s);
        WriteBackConfigSettings(p.io, s);
        EXPECT_EQ(s.protocol.protocol, c.protocol) << label;
        EXPECT_EQ(s.protocol.choice, c.choice) << label;
        // "SERVER" is kept as written with no choice, and ServerIPAddr alone implies TCP without
        // adding a Protocol key.
        EXPECT_EQ(p.Get("Config", "Protocol"), c.writtenProtocol) << label;
    }
}

// An explicit protocol leaves only that protocol allowed; with no choice all three stay allowed.
TEST(SettingsProtocol, ExplicitChoiceAllowsOnlyThatProtocol)
{
    FakeProfile p;
    p.Set("Config", "Protocol", "UDP");
    ClientSettings s;
    ReadConfigSettings(p.io, s);
    EXPECT_TRUE(s.protocol.allowUdp);
    EXPECT_FALSE(s.protocol.allowTcp);
    EXPECT_FALSE(s.protocol.allowSpx);
    ClientSettings none;
    FakeProfile empty;
    ReadConfigSettings(empty.io, none);
    EXPECT_TRUE(none.protocol.allowUdp && none.protocol.allowTcp && none.protocol.allowSpx);
}

// ServerNode is read only under SPX: three numbers fill the last three of five words with the
// first two left 0, a number above 65535 is held at 65535, and under TCP the array keeps the value
// shown in the last case.
TEST(SettingsProtocol, ServerNodeReadOnlyWithSpx)
{
    struct Case {
        const char* protocol;
        const char* node;
        std::array<uint32_t, 5> expected;
    } cases[] = {
        {"SPX", "1.2.3.4.5", {1, 2, 3, 4, 5}},
        {"SPX", "7.8.9", {0, 0, 7, 8, 9}},
        {"SPX", "1.2.70000.4.5", {1, 2, 65535, 4, 5}},
        {"TCP", "1.2.3.4.5", {0, 0, 65535, 65535, 65535}},
    };
    for (const Case& c : cases) {
        FakeProfile p;
        p.Set("Config", "Protocol", c.protocol);
        p.Set("Config", "ServerNode", c.node);
        ClientSettings s;
        ReadConfigSettings(p.io, s);
        EXPECT_EQ(s.serverNode, c.expected) << c.protocol << " " << c.node;
    }
}

// ResponseTime seconds are held to 1..25, so 0 gives 1000 ms and 2000000000 gives 25000 ms;
// ReconnectMinutes is multiplied by 60000 (2 gives 120000) and a negative gives 0; the class name
// gets a two-digit instance suffix except for instance 0.
TEST(SettingsRules, HeldValues)
{
    EXPECT_EQ(ResponseTimeMs(0), 1000u);
    EXPECT_EQ(ResponseTimeMs(40), 25000u);
    EXPECT_EQ(ResponseTimeMs(2000000000), 25000u);  // no overflow on the way to milliseconds
    EXPECT_EQ(ReconnectMs(2), 120000u);
    EXPECT_EQ(ReconnectMs(-2), 0u);
    EXPECT_EQ(WindowClassName(7), "FS98MAIN07");
    EXPECT_EQ(WindowClassName(42), "FS98MAIN42");
    EXPECT_EQ(WindowClassName(0), "FS98MAIN");
}

// IsYes needs "yes" in any case at the start, so "ye" and "y" fail while "YES please" passes; IsNo
// needs only "no", so "nope" passes and "n" fails.
TEST(SettingsRules, YesNoAndWords)
{
    struct Case {
        const char* value;
        bool yes;
        bool no;
    } cases[] = {
        {"Yes", true, false}, {"YES please", true, false}, {"ye", false, false}, {"No", false, true},
        {"nope", false, true}, {"n", false, false},         {"", false, false},  {"y", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsYes(c.value), c.yes) << c.value;
        EXPECT_EQ(IsNo(c.value), c.no) << c.value;
    }
}

// Leading spaces are skipped, parsing stops at the first non-digit, values beyond int saturate to
// INT_MAX or INT_MIN, and no digits give 0.
TEST(SettingsRules, ParseDecimalSaturatesAndStops)
{
    EXPECT_EQ(ParseDecimal("  42abc"), 42);
    EXPECT_EQ(ParseDecimal("-17"), -17);
    EXPECT_EQ(ParseDecimal("99999999999999"), INT_MAX);
    EXPECT_EQ(ParseDecimal("-99999999999999"), INT_MIN);
    EXPECT_EQ(ParseDecimal("x"), 0);
}

TEST(SettingsRules, PriorityMapping)
{
    // Default 3,1,2: the network window thread runs highest, the send thread above normal.
    EXPECT_EQ(PriorityIndex(3, 1), 0);
    // The results fit second minus first plus 2, held to 0..4: (3,1) gives 0 and (3,2) gives 1.
    EXPECT_EQ(PriorityIndex(3, 2), 1);
    EXPECT_EQ(PriorityIndex(0, 3), 4);  // would be 5: kept inside the table
    EXPECT_EQ(PriorityIndex(3, 0), 0);  // would be -1
    // A level below range comes back as 1.
    EXPECT_EQ(PriorityLevel(-4), 1);
}

// Visible ignores case, "NOPE" counts as no, ONTOPMAX is told apart from ontop, and an unknown
// word keeps the window as started; AllowShutdown "APPONLY" gives -2 while a bare "app" gives -1.
TEST(SettingsRules, VisibleAndAllowShutdown)
{
    struct Case {
        const char* value;
        Visibility visible;
    } cases[] = {
        {"no", Visibility::Hidden},         {"NOPE", Visibility::Hidden},          {"Max", Visibility::Maximised},
        {"ONTOPMAX", Visibility::OnTopMaximised}, {"ontop", Visibility::OnTop},    {"MINIMISED", Visibility::Minimised},
        {"yes", Visibility::Normal},        {"sideways", Visibility::AsStarted},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VisibleValue(c.value), c.visible) << c.value;
    EXPECT_EQ(AllowShutdownValue("Yes"), 1);
    EXPECT_EQ(AllowShutdownValue("APPONLY"), -2);
    EXPECT_EQ(AllowShutdownValue("app"), -1);
    EXPECT_EQ(AllowShutdownValue("no"), 0);
}

// A saved corner of -32000,-32000 is reset to 0,0 and a 20 by 10 size comes out 50 by 25; a corner
// of -31999 and a 400 by 300 size are kept as given.
TEST(SettingsRules, WindowPlacement)
{
    const WindowPlacement p = PlaceWindow({-32000, -32000, 20, 10});
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(p.w, 50);
    EXPECT_EQ(p.h, 25);
    const WindowPlacement q = PlaceWindow({-31999, 10, 400, 300});
    EXPECT_EQ(q.x, -31999);
    EXPECT_EQ(q.w, 400);
}

// Monitor takes hex start and length pairs after an optional NOREAD: a length of 0 still covers
// one byte (0238,0 gives 0238..0239), nine pairs keep only eight ranges, FFFFFFFF,100 ends at
// FFFFFFFF, and a non-hex start yields no range.
TEST(SettingsUser, MonitorRanges)
{
    struct Case {
        const char* value;
        bool noRead;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    } cases[] = {
        {"NOREAD,3320,2", true, {{0x3320, 0x3322}}},
        {"3320,2,0238,0", false, {{0x3320, 0x3322}, {0x0238, 0x0239}}},
        {"1,1,2,1,3,1,4,1,5,1,6,1,7,1,8,1,9,1", false,
         {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}}},
        {"FFFFFFFF,100", false, {{0xFFFFFFFF, 0xFFFFFFFF}}},
        {"noread", true, {}},
        {"zz,3", false, {}},
    };
    for (const Case& c : cases) {
        ClientSettings s;
        ParseMonitor(c.value, s);
        EXPECT_EQ(s.monitorNoRead, c.noRead) << c.value;
        // ASSERT stops the case before monitor is indexed past its count.
        ASSERT_EQ(static_cast<size_t>(s.monitorCount), c.ranges.size()) << c.value;
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(s.monitor[i].start, c.ranges[i].first) << c.value;
            EXPECT_EQ(s.monitor[i].end, c.ranges[i].second) << c.value;
        }
    }
}

// One pass through the User readers: PlanPath gains a trailing backslash, AllowShutdown "AppOnly"
// gives -2, LogPerf "low" gives -1, TextFileMaxRead 80 comes out 4096, KeyboardCDU 17 falls to 0,
// and Log is kept as text.
TEST(SettingsUser, UserKeys)
{
    FakeProfile p;
    p.Set("User", "PlanPath", "C:\\Plans");
    p.Set("User", "AllowShutdown", "AppOnly");
    p.Set("User", "LuaGFDoptions", "12");
    p.Set("User", "LogPerf", "low");
    p.Set("User", "PollGFTQ6", "no");
    p.Set("User", "Log", "Debug");
    p.Set("User", "TextFileMaxRead", "80");
    p.Set("User", "KeyboardCDU", "17");
    p.Set("User", "HotKeysLocal", "No");
    ClientSettings s;
    ReadUserSettings(p.io, s);
    ReadCreationSettings(p.io, s);
    ReadFocusSettings(p.io, s);
    EXPECT_EQ(s.planPath, "C:\\Plans\\");
    EXPECT_EQ(s.allowShutdown, -2);
    EXPECT_EQ(s.luaGfdOptions, 12);
    EXPECT_EQ(s.logPerf, -1);
    EXPECT_FALSE(s.pollGftq6);
    EXPECT_EQ(s.log, "Debug");
    EXPECT_EQ(s.textFileMaxRead, 4096);
    EXPECT_EQ(s.keyboardCdu, 0);
    EXPECT_FALSE(s.hotKeysLocal);
}

// Window needs all four numbers: three leave windowGiven false; WriteWindowSetting stores four
// numbers comma-separated.
TEST(SettingsUser, WindowKeyNeedsFourNumbers)
{
    FakeProfile p;
    p.Set("Config", "Window", "10,20,300");
    ClientSettings s;
    ReadPlacementSettings(p.io, s);
    EXPECT_FALSE(s.windowGiven);
    p.Set("Config", "Window", "10,20,300,200");
    // The same settings object is read again, so this read has to set windowGiven itself.
    ReadPlacementSettings(p.io, s);
    EXPECT_TRUE(s.windowGiven);
    EXPECT_EQ(s.window[2], 300);
    WriteWindowSetting(p.io, 1, 2, 3, 4);
    EXPECT_EQ(p.Get("Config", "Window"), "1,2,3,4");
}

}  // namespace
}  // namespace kovenet::client
