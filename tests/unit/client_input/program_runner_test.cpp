// Program runner rules: a slot's INI keys as the runner reads them, command kinds, and plan placeholders.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/input/program_runner.h"
#include "client/input/program_slots.h"
#include "tests/unit/plans/route_fixtures.h"

namespace kovenet::client::input {
namespace {

// Same reader as the key-send tests: only [User] keys count, and an empty value counts as unset.
struct FakeProfile {
    std::map<std::string, std::string> user;
    ProfileIo Io()
    {
        ProfileIo p;
        p.ctx = this;
        p.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto* f = static_cast<FakeProfile*>(ctx);
            auto it = f->user.find(key);
            if (std::string(section) != "User" || it == f->user.end() || it->second.empty())
                return false;
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        return p;
    }
};

TEST(ProgramRunner, SlotKeysBecomeSettings)
{
    struct Case {
        int slot;
        const char* key;
        const char* value;
        int delayMs;
        uint32_t showFlags;
        uint32_t showDelayMs;
        int closeMode;
        const char* closeName;
    };
    // Delays are seconds turned into milliseconds: 5 gives 5000, 90 is capped at 60000 and -4
    // gives 0. A delay of -1 means no delay was taken, as for key-send slots 18 and up or when no
    // Delay key is set. ShowN is an optional seconds count followed by a mode word, and
    // kShowPending is set whenever the key is present. CloseN takes YES, KILL or LAST as whole
    // words, with an optional program name that may be quoted; any text after the closing quote is
    // dropped.
    const Case cases[] = {
        {0, "Delay1", "5", 5000, 0, 0, 0, ""},
        {1, "Delay2", "90", 60000, 0, 0, 0, ""},            // capped at a minute
        {10, "DelayReady2", "60", 60000, 0, 0, 0, ""},
        {11, "DelayReady3", "-4", 0, 0, 0, 0, ""},
        {20, "DelayKey3", "5", -1, 0, 0, 0, ""},             // key-send starts have no delay
        {2, "Show3", "5,MAX", -1, kShowPending | kShowMax, 5000, 0, ""},
        {2, "Show3", "HID", -1, kShowPending | kShowHide, 0, 0, ""},
        {2, "Show3", "minimised", -1, kShowPending | kShowMin, 0, 0, ""},
        {2, "Show3", "2, normal", -1, kShowPending, 2000, 0, ""},
        {2, "Show3", "7", -1, kShowPending, 7000, 0, ""},
        {3, "Close4", "Yes", -1, 0, 0, kCloseYes, ""},
        {3, "Close4", "KILL,Real.exe", -1, 0, 0, kCloseKill, "Real.exe"},
        {3, "Close4", "last , \"C:\\My Apps\\Real.exe\" tail", -1, 0, 0, kCloseLast, "C:\\My Apps\\Real.exe"},
        {3, "Close4", "killer", -1, 0, 0, kCloseNone, ""},   // KILL is a whole word
        {3, "Close4", "No,Real.exe", -1, 0, 0, kCloseNone, ""},
    };
    for (const Case& c : cases) {
        FakeProfile f;
        f.user[c.key] = c.value;
        const SlotSettings s = ReadSlotSettings(f.Io(), c.slot);
        EXPECT_EQ(s.delayMs, c.delayMs) << c.key << "=" << c.value;
        EXPECT_EQ(s.show.flags, c.showFlags) << c.key << "=" << c.value;
        EXPECT_EQ(s.show.delayMs, c.showDelayMs) << c.key << "=" << c.value;
        EXPECT_EQ(s.close.mode, c.closeMode) << c.key << "=" << c.value;
        EXPECT_EQ(s.close.name, c.closeName) << c.key << "=" << c.value;
    }
}

TEST(ProgramRunner, DevicesFocusKeyboardAndInterceptOfOneSlot)
{
    FakeProfile f;
    f.user = {{"RunReady4", "C:\\CDU\\cdu.exe"}, {"WaveReady4", "Speakers"}, {"WaveRestoreReady4", "yes"},
              {"MikeAfterReady4", "Headset"}, {"FocusReady4", "restore"}, {"KeyboardReady4", "17"},
              {"InterceptReady4", "  \"C:\\Hook Dir\\hook.dll\" x"}, {"DenyReady4", "0x0BC0,0x0BC8"}};
    // Slot 12 reads the Ready4 keys. Wave fills device 0 and its restore flag, and MikeAfter fills
    // only the after entry of device 2.
    const SlotSettings s = ReadSlotSettings(f.Io(), 12);
    EXPECT_EQ(s.run, "C:\\CDU\\cdu.exe");
    EXPECT_TRUE(s.hasDevice[0]);
    EXPECT_EQ(s.device[0], "Speakers");
    EXPECT_TRUE(s.restore[0]);
    EXPECT_FALSE(s.hasDevice[2]);
    EXPECT_TRUE(s.hasAfter[2]);
    EXPECT_EQ(s.after[2], "Headset");
    EXPECT_FALSE(s.restore[1]);
    EXPECT_EQ(s.focus, FocusWish::Restore);
    // A keyboard number of 17 is outside 1 to 16 and reads as 0.
    EXPECT_EQ(s.keyboard, 0);  // 1 to 16 only
    // Leading spaces are trimmed, the quotes are removed and the argument after the closing quote
    // is dropped. An unclosed quote yields an empty intercept.
    EXPECT_EQ(s.intercept, "C:\\Hook Dir\\hook.dll");
    EXPECT_EQ(s.deny, "0x0BC0,0x0BC8");
    EXPECT_FALSE(s.hasClose);
    EXPECT_EQ(ParseIntercept("\"unclosed.dll"), "");
    f.user = {{"Focus1", "Yes"}, {"Keyboard1", "16"}};
    EXPECT_EQ(ReadSlotSettings(f.Io(), 0).focus, FocusWish::Yes);
    EXPECT_EQ(ReadSlotSettings(f.Io(), 0).keyboard, 16);
}

TEST(ProgramRunner, CommandKindsAndCommandFiles)
{
    struct Case {
        const char* command;
        CommandKind kind;
    };
    // Only the extension of the command's own path decides the kind, in any case: .exe, .bat or
    // none is a Program, .txt is a CommandFile and .appref-ms is a Shortcut. A .txt given as an
    // argument does not count.
    const Case cases[] = {
        {"C:\\A\\prog.exe", CommandKind::Program},
        {"C:\\A\\START.BAT x", CommandKind::Program},
        {"C:\\A\\notes.txt", CommandKind::CommandFile},
        {"C:\\A\\run.exe C:\\A\\notes.txt", CommandKind::Program},  // an argument, not the command
        {"C:\\Users\\me\\Desktop\\Tool.appref-ms", CommandKind::Shortcut},
        {"C:\\A\\noext", CommandKind::Program},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClassifyCommand(c.command), c.kind) << c.command;
    // A command file gives its first line, which stops at CR, LF or a Ctrl-Z byte and is at most
    // 260 characters.
    EXPECT_EQ(CommandFileLine("\"C:\\P Q\\a.exe\" -x\r\nsecond line"), "\"C:\\P Q\\a.exe\" -x");
    EXPECT_EQ(CommandFileLine(std::string("one\x1a") + "two"), "one");
    EXPECT_EQ(CommandFileLine(std::string(300, 'a')).size(), 260u);
    const std::string line = CommandFileLine("\"C:\\P Q\\a.exe\" -x\n");
    // The line read from a command file is analysed like any command, so a quoted path still gives
    // its folder.
    const ProgramCommand p = AnalyseCommand(line, "D:\\Kovelon");
    EXPECT_EQ(p.folder, "C:\\P Q");
}

// ---- Plan placeholders -------------------------------------------------------------------------

constexpr const char kCdu[] = "C:\\CDU\\";

// Each case gets a fresh fake file system. The command uses all three placeholders %P, %Q and %F,
// and plans are made in the CDU folder given as planPath.
struct PlanCase {
    plans::test::Harness h;
    PlanStepInput in;
    PlanCase()
    {
        in.command = "C:\\CDU\\cdu.exe /plan:%P.%Q /f:%F";
        in.routeFolder = "C:\\CDU";
        in.exeFolder = plans::test::kExe;
        h.conv.folders.planPath = kCdu;
    }
    // The file count lets a test prove that nothing was written.
    size_t Files() const { return h.fs.files.size(); }
};

TEST(ProgramRunner, RouteFileInTheCduFolderGivesPlanNameAndFile)
{
    PlanCase c;
    // With no existing plan to use, a new .pln file is made in planPath and its name fills %P and
    // %Q. With no callsign in the route, %F is left empty.
    c.h.Put(std::string(kCdu) + "ROUTE.BIN", plans::test::CduRoute(plans::test::CduRouteLines()));
    const PlanStepResult r = FillPlanPlaceholders(c.h.conv, c.in);
    ASSERT_EQ(r.status, PlanStepResult::Filled);
    EXPECT_EQ(r.command, "C:\\CDU\\cdu.exe /plan:EGLLLFPGX.pln /f:");
    EXPECT_TRUE(c.h.Has(std::string(kCdu) + "EGLLLFPGX.pln"));
    EXPECT_FALSE(r.unusable);
    EXPECT_FALSE(r.writePlanPath2);
}

TEST(ProgramRunner, ExistingPlanNamedByTheRouteIsUsedWithItsFlightNumber)
{
    PlanCase c;
    // The coroute name matches an existing .apl file, so that file is used instead of making a new
    // one. The flight number is the callsign after "//" up to the space.
    c.h.Put(std::string(kCdu) + "ROUTE.BIN",
            "coroute=EGLLLFPG1\r\ncallsign=//BAW12 x\r\ncrzalt=35000\r\n");
    c.h.Put(std::string(kCdu) + "EGLLLFPG1.apl", "x");
    c.h.conv.folders.planPath2 = "D:\\Shared";
    // With planPath2 set and byte3308 at 8, the result also asks for a .pln path in the second
    // folder to be written.
    c.in.byte3308 = 8;
    const PlanStepResult r = FillPlanPlaceholders(c.h.conv, c.in);
    ASSERT_EQ(r.status, PlanStepResult::Filled);
    EXPECT_EQ(r.command, "C:\\CDU\\cdu.exe /plan:EGLLLFPG1.apl /f:BAW12");
    EXPECT_TRUE(r.writePlanPath2);
    EXPECT_EQ(r.planPath2Text, "D:\\Shared\\EGLLLFPG1.pln");
    EXPECT_EQ(r.flight, "BAW12");
}

// Quotes, ampersands or path steps in the route name or callsign are Refused. A missing or empty
// route, or an airport code the converter rejects, is Failed. In every case no file is added, the
// existing plan is left as it was and the command comes back empty.
TEST(ProgramRunner, HostileOrMissingRoutesStartNothingAndWriteNothing)
{
    struct Case {
        const char* route;  // nullptr: no route file at all
        PlanStepResult::Status status;
    };
    const std::string lines = plans::test::CduRouteLines();
    const std::string quoteName = "coroute=EG\"&calc\r\n";
    const std::string pathName = "coroute=..\\..\\Windows\\x\r\n";
    const std::string ampName = "coroute=EGLL&del\r\n";
    const std::string badOrigin = plans::test::CduRoute(lines);
    std::string slashOrigin = badOrigin;
    slashOrigin.replace(slashOrigin.find("EGLL"), 4, "E\\LL");
    const std::string badFlight = "coroute=EGLLLFPG1\r\ncallsign=BA&W12\r\n";
    const std::string quoteFlight = "coroute=EGLLLFPG1\r\ncallsign=BA\"W12\r\n";
    const Case cases[] = {
        {nullptr, PlanStepResult::Failed},
        {"", PlanStepResult::Failed},
        {quoteName.c_str(), PlanStepResult::Refused},
        {pathName.c_str(), PlanStepResult::Refused},
        {ampName.c_str(), PlanStepResult::Refused},
        {slashOrigin.c_str(), PlanStepResult::Failed},  // the converter refuses the airport code
        {badFlight.c_str(), PlanStepResult::Refused},
        {quoteFlight.c_str(), PlanStepResult::Refused},
    };
    for (const Case& k : cases) {
        PlanCase c;
        c.h.Put(std::string(kCdu) + "EGLLLFPG1.apl", "x");
        if (k.route)
            c.h.Put(std::string(kCdu) + "ROUTE.BIN", k.route);
        const size_t before = c.Files();
        const PlanStepResult r = FillPlanPlaceholders(c.h.conv, c.in);
        EXPECT_EQ(r.status, k.status) << (k.route ? k.route : "(none)");
        EXPECT_EQ(c.Files(), before) << (k.route ? k.route : "(none)");
        EXPECT_EQ(c.h.Get(std::string(kCdu) + "EGLLLFPG1.apl"), "x");
        EXPECT_TRUE(r.command.empty());
        if (k.status == PlanStepResult::Refused) {
            // A refusal text must be a single line with no CR or LF.
            EXPECT_EQ(r.refusal.find_first_of("\r\n"), std::string::npos);
        }
    }
}

TEST(ProgramRunner, RouteFileSources)
{
    PlanStepInput in;
    in.exeFolder = "C:\\Kovelon\\";
    // The route file comes from prosimPlan first, then routeFolder, then exeFolder. A backslash is
    // added to routeFolder, but exeFolder must already end in one.
    EXPECT_EQ(RouteFilePath(in), "C:\\Kovelon\\ROUTE.BIN");
    in.routeFolder = "E:\\PM\\CDU";
    EXPECT_EQ(RouteFilePath(in), "E:\\PM\\CDU\\ROUTE.BIN");
    in.prosimPlan = "F:\\ProSim\\route.txt";
    EXPECT_EQ(RouteFilePath(in), "F:\\ProSim\\route.txt");

    // A ProSim export is UTF-16: its two airports name an existing plan when no files are made.
    PlanCase c;
    c.in.prosimPlan = "C:\\PS\\route.txt";
    // A UTF-16 little-endian byte-order mark, then each ASCII character followed by a zero byte.
    std::string wide = "\xff\xfe";
    for (char ch : plans::test::ProsimRoute()) {
        wide.push_back(ch);
        wide.push_back('\0');
    }
    c.h.Put(c.in.prosimPlan, wide);
    // With no plan folder and makePlanFiles off, %P is filled from the route's airports and no
    // file is made. Turning makePlanFiles on with a folder makes the .pln file and uses its name
    // instead.
    c.h.conv.folders.planPath.clear();
    c.in.command = "C:\\CDU\\cdu.exe %P";
    PlanStepResult r = FillPlanPlaceholders(c.h.conv, c.in);
    ASSERT_EQ(r.status, PlanStepResult::Filled);
    EXPECT_EQ(r.command, "C:\\CDU\\cdu.exe EGLLLFPG");
    c.in.makePlanFiles = true;
    c.h.conv.folders.planPath = kCdu;
    r = FillPlanPlaceholders(c.h.conv, c.in);
    ASSERT_EQ(r.status, PlanStepResult::Filled);
    EXPECT_EQ(r.command, "C:\\CDU\\cdu.exe EGLLLFPGX");
    EXPECT_TRUE(c.h.Has(std::string(kCdu) + "EGLLLFPGX.pln"));
}

}  // namespace
}  // namespace kovenet::client::input
