// Key-send definitions as Kovelon.ini lines become table entries, and the table with its built-ins.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/input/keysend.h"
#include "client/input/program_slots.h"

namespace kovenet::client::input {
namespace {

// A keyboard layout of our own: the scan code is the key code + 1, so tests see where it came from.
uint8_t FakeScan(void*, uint8_t vk)
{
    // The uint8_t cast makes key code 255 wrap to scan code 0; every other key code comes back one
    // higher.
    return static_cast<uint8_t>(vk + 1);
}

// Parses one definition with the fake layout, so any entry that gets a scan code must show key +
// 1. PostKeys and useSendInput both default to false, which keeps FS98MAIN as the default window
// class.
KeySendEntry Parse(const char* text, bool postKeys = false, bool useSendInput = false)
{
    KeySendParseOptions o;
    o.postKeys = postKeys;
    o.useSendInput = useSendInput;
    o.scanOf = FakeScan;
    return ParseKeySend(text, o);
}

// Expected fields of one parsed line. For lines that should stay undefined, only the defined flag
// is compared, so the other fields are placeholders.
struct LineCase {
    const char* text;
    bool defined;
    int key;
    int action;
    const char* cls;
    const char* title;
};

TEST(KeySendTable, DefinitionLinesBecomeEntries)
{
    // For program actions the key holds a slot index and the class holds the slot digit: RUN3
    // gives 2, RUNREADY1 gives 9 and RUNKEY9 gives 26. A FOCUS, SHOW or HIDE prefix is accepted
    // only in front of a RUN form, so "SHOW,CLOSE1" and "FOCUS,65,0" stay undefined, as do slot 0,
    // a missing digit and key code 0.
    const LineCase cases[] = {
        {"65", true, 65, 0, "FS98MAIN", ""},
        {"65,9", true, 65, 9, "FS98MAIN", ""},
        {"  65 , 16", true, 65, 16, "FS98MAIN", ""},
        {"321,3", true, 65, 3, "FS98MAIN", ""},  // key codes are taken modulo 256
        {"65,40", true, 65, 8, "FS98MAIN", ""},   // shift codes are masked to 5 bits
        {"112,0,Notepad", true, 112, 0, "Notepad", ""},
        {"112,0,KvSink,Sink One", true, 112, 0, "KvSink", "Sink One"},
        {"112,0,\"Class, with comma\",Title", true, 112, 0, "Class, with comma", "Title"},
        {"112,0,\"Quoted\"", true, 112, 0, "Quoted", ""},
        {"112,0,\"Quoted\" ,NotATitle", true, 112, 0, "Quoted", ""},
        {"112,0,Cls,\"Quoted, title\" tail", true, 112, 0, "Cls", "Quoted, title"},
        {"112,0,\"Unclosed", true, 112, 0, "Unclosed", ""},
        {"RWON", true, 0, kActionRwOn, "FS98MAIN", ""},
        {"RW", true, 0, kActionRwOff, "FS98MAIN", ""},
        {"rwoff", true, 0, kActionRwOff, "FS98MAIN", ""},
        {"PVTON", true, 0, kActionPvtOn, "FS98MAIN", ""},
        {"IYPOFF", true, 0, kActionIypOff, "FS98MAIN", ""},
        {"CFWMON", true, 0, kActionCfwmOn, "FS98MAIN", ""},
        {"RUN3", true, 2, kActionRun, "3", ""},
        {"runready1", true, 9, kActionRun, "1", ""},
        {"RUNKEY9", true, 26, kActionRun, "9", ""},
        {"CLOSE4", true, 3, kActionClose, "4", ""},
        {"CLOSEKEY2", true, 19, kActionClose, "2", ""},
        {"FOCUS,RUNKEY2", true, 19, kActionFocus, "2", ""},
        {"SHOW, RUN1", true, 0, kActionShow, "1", ""},
        {"hide,runready9", true, 17, kActionHide, "9", ""},
        // Not definitions: they leave the entry undefined.
        {"FOCUS", false, 0, 0, "", ""},
        {"FOCUS,65,0", false, 0, 0, "", ""},
        {"SHOW,CLOSE1", false, 0, 0, "", ""},
        {"RUN0", false, 0, 0, "", ""},
        {"RUNKEY", false, 0, 0, "", ""},
        {"CLOSEREADYX", false, 0, 0, "", ""},
        {"", false, 0, 0, "", ""},
        {"Notepad", false, 0, 0, "", ""},
        {"0,5", false, 0, 0, "", ""},
    };
    for (const LineCase& c : cases) {
        const KeySendEntry e = Parse(c.text);
        EXPECT_EQ(e.defined != 0, c.defined) << c.text;
        if (!c.defined)
            continue;
        EXPECT_EQ(e.key, c.key) << c.text;
        EXPECT_EQ(e.action, c.action) << c.text;
        EXPECT_STREQ(e.windowClass.data(), c.cls) << c.text;
        EXPECT_STREQ(e.title.data(), c.title) << c.text;
        // Every freshly parsed entry starts with step -1, whatever kind of action it holds.
        EXPECT_EQ(e.step, -1) << c.text;
        // Scan codes are compared only for entries whose expected action is zero or more, that is
        // the plain key-and-shift entries.
        if (c.action >= 0) {
            EXPECT_EQ(e.scan, c.key + 1) << c.text;
        }
    }
}

TEST(KeySendTable, EmptyWindowPartMeansTheForegroundWithPostKeysOrSendInput)
{
    // An empty window part falls back to FS98MAIN, except with postKeys or useSendInput, where an
    // empty class stays empty. A trailing empty field after the comma counts the same as no field.
    EXPECT_STREQ(Parse("65,0", false, false).windowClass.data(), "FS98MAIN");
    EXPECT_STREQ(Parse("65,0", true, false).windowClass.data(), "");
    EXPECT_STREQ(Parse("65,0", false, true).windowClass.data(), "");
    EXPECT_STREQ(Parse("65,0,", true, false).windowClass.data(), "");
}

TEST(KeySendTable, LongClassAndTitleAreCut)
{
    // The class is cut to 127 characters and the title to 255, which leaves room for a terminator
    // in 128- and 256-byte buffers.
    const std::string cls(300, 'c');
    const std::string title(400, 't');
    const KeySendEntry e = Parse(("65,0," + cls + "," + title).c_str());
    EXPECT_EQ(std::string(e.windowClass.data()), cls.substr(0, 127));
    EXPECT_EQ(std::string(e.title.data()), title.substr(0, 255));
}

TEST(KeySendTable, ProgramSlotNames)
{
    // Slot indexes run RUNn → n-1, RUNREADYn → n+8 and RUNKEYn → n+17. The prefix is matched
    // without regard to case, and text after the digit is ignored. SlotKey is the inverse for the
    // stated prefix, and index 27, beyond the last slot, gives an empty key.
    EXPECT_EQ(ProgramSlotFromName("RUN3"), 2);
    EXPECT_EQ(ProgramSlotFromName("RunReady2"), 10);
    EXPECT_EQ(ProgramSlotFromName("runkey9,x"), 26);
    EXPECT_EQ(ProgramSlotFromName("RUN"), -1);
    EXPECT_EQ(ProgramSlotFromName("RUNX1"), -1);
    EXPECT_EQ(ProgramSlotFromName("FS98MAIN"), -1);
    EXPECT_EQ(SlotKey("Run", 0), "Run1");
    EXPECT_EQ(SlotKey("Run", 10), "RunReady2");
    EXPECT_EQ(SlotKey("Close", 26), "CloseKey9");
    EXPECT_EQ(SlotKey("Run", 27), "");
}

// Answers only [User] keys. An empty stored value reads as absent, just like a missing key.
struct FakeIni {
    std::map<std::string, std::string> user;
    ProfileIo Io()
    {
        ProfileIo io;
        io.ctx = this;
        io.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto& ini = *static_cast<FakeIni*>(ctx);
            auto it = ini.user.find(key);
            if (std::string(section) != "User" || it == ini.user.end() || it->second.empty())
                return false;
            // snprintf cuts the value to the caller's buffer size and always terminates it.
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        return io;
    }
};

TEST(KeySendTable, BuiltFromTheIniWithBuiltInsThatCannotBeOverridden)
{
    FakeIni ini;
    // KeySendN fills table index N-1. KeySend70 is not understood, so entry 69 stays empty, and
    // KeySend256 lands in entry 255 with slot 18 (RUNKEY1). KeySend257 would fall on the first
    // built-in.
    ini.user["KeySend1"] = "65,1,KvSink";
    ini.user["KeySend70"] = "garbage";
    ini.user["KeySend256"] = "RUNKEY1";
    ini.user["KeySend257"] = "66,0";  // beyond the INI's range: the built-in stays
    KeySendParseOptions o;
    o.scanOf = FakeScan;
    std::vector<std::string> lines;
    KeySendLog log;
    log.ctx = &lines;
    // The log gathers every line the builder emits. Setting added asks for a line per entry that
    // gets added.
    log.line = [](void* ctx, const std::string& line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
    log.added = true;
    KeySendTable table;
    // The builder clears the whole table first, so this leftover flag must not survive.
    table[4].defined = 1;  // a stale entry from before is cleared
    BuildKeySendTable(table, ini.Io(), o, log);

    EXPECT_TRUE(table[0].defined);
    EXPECT_FALSE(table[4].defined);
    EXPECT_FALSE(table[69].defined);
    EXPECT_EQ(table[255].action, kActionRun);
    EXPECT_EQ(table[255].key, 18);
    // Entries 256 to 265 hold fixed actions in this order. The two zeros mark entries that stay
    // undefined.
    const int32_t builtIns[] = {kActionRwOn, kActionRwOff, 0, 0, kActionPvtOn, kActionPvtOff,
                                kActionCfwmOn, kActionCfwmOff, kActionIypOn, kActionIypOff};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(table[static_cast<size_t>(256 + i)].action, builtIns[i]) << 257 + i;
        EXPECT_EQ(table[static_cast<size_t>(256 + i)].defined != 0, builtIns[i] != 0) << 257 + i;
    }
    // Only the key-code entry and the rejected line are logged. The RUNKEY1 entry at 255 adds no
    // line.
    const std::vector<std::string> expected = {
        "KeyHook added: 1=65,1,KvSink,",
        "KeySend70=garbage not understood: ignored",
    };
    EXPECT_EQ(lines, expected);
}

TEST(KeySendTable, AnyTextParsesWithoutHarm)
{
    // Every byte value at every place of a short definition: no crash, class and title terminated.
    std::string text = "FOCUS,RUN1,\"a\",\"b";
    for (size_t at = 0; at < text.size(); ++at) {
        for (int c = 1; c < 256; ++c) {
            std::string t = text;
            t[at] = static_cast<char>(c);
            const KeySendEntry e = Parse(t.c_str());
            // The class and title must stay terminated within their buffers whatever the text
            // holds.
            EXPECT_LT(std::string(e.windowClass.data()).size(), 128u);
            EXPECT_LT(std::string(e.title.data()).size(), 256u);
        }
    }
}

TEST(ProgramCommand, FolderAndPath)
{
    struct Case {
        const char* command;
        const char* path;
        const char* folder;
    } cases[] = {
        {"C:\\Cdu\\cdu.exe -x", "C:\\Cdu\\cdu.exe", "C:\\Cdu"},
        {"\"C:\\Program Files\\Cdu\\Cdu.EXE\" /fast", "\"C:\\Program Files\\Cdu\\Cdu.EXE\"", "C:\\Program Files\\Cdu"},
        {"sink.exe", "sink.exe", "D:\\Kovelon"},
        {"C:\\tool.bat", "C:\\tool.bat", "C:\\"},
        {"C:\\x\\noext arg", "C:\\x\\noext", "C:\\x"},
    };
    for (const Case& c : cases) {
        // The path ends at the first space unless it is quoted, in which case the quotes stay in
        // the path. The folder is the path's directory without quotes or trailing backslash,
        // except a drive root such as C:\. A bare file name takes the folder passed as the second
        // argument.
        const ProgramCommand p = AnalyseCommand(c.command, "D:\\Kovelon");
        EXPECT_EQ(p.path, c.path) << c.command;
        EXPECT_EQ(p.folder, c.folder) << c.command;
    }
}

}  // namespace
}  // namespace kovenet::client::input
