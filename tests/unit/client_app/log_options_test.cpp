// Log option table: every value the Log setting takes, and the Log hot key toggle.
#include <gtest/gtest.h>

#include "client/core/log_options.h"

namespace kovenet::client {
namespace {

// Each case applies one Log value to default options and checks five numeric fields. The table
// shows that most words match by their leading letters in any case, and that a word with no entry
// ("banana", or an empty value) leaves level 4 with everything else at 0.
TEST(LogOptionTable, LevelDebugAndFilters)
{
    // Expected fields per word: a -1 in readsWrites, rxDump or serial marks the TX and All style
    // entries, apart from the 1 that Rx, PartRx and PFC set.
    struct Case {
        const char* value;
        int level;
        int debug;
        int readsWrites;
        int rxDump;
        int serial;
    } cases[] = {
        {"Yes", 1, 0, 0, 0, 0},
        {"internal", 0x20, 0, 0, 0, 0},
        {"Rx", 1, 0, 1, 0, 0},
        {"RXFRAME", 4, 0, 0, 0, 0},
        {"RXFRAMES", 1, 0, 1, 0, 0},  // eight letters compared: not RXFRAME, so the RX entry
        {"TXALL", 9, 0, -1, 0, 0},
        {"TX", 1, 0, -1, 0, 0},
        {"No", 0, 0, 0, 0, 0},
        {"Errors+", 4, 0, 0, 0, 0},
        {"Errors", 2, 0, 0, 0, 0},
        {"PartRx", 4, 0, 0, 1, 0},
        {"PartRxx", 4, 0, 0, 0, 0},  // exact entries need the whole value
        {"AllRx", 4, 0, 0, -1, 1},
        {"PFCTX", 4, 0, 0, 0, -1},
        {"PFC", 4, 0, 0, 0, 1},
        {"All", 5, 0, 0, -1, 1},
        {"DebugAll", 5, -1, 0, -1, 1},
        {"Debug+", 5, -1, 0, 0, 0},
        {"DebugWin", 4, 3, 0, 0, 0},
        {"Debug", 4, 1, 0, 0, 0},
        {"K123", 2, 0, 0, 0, 0},
        {"Nonsense", 0, 0, 0, 0, 0},  // "NO" compares two letters only
        {"banana", 4, 0, 0, 0, 0},
        {"", 4, 0, 0, 0, 0},
    };
    // A new LogOptions per case, so no field carries over between values; the value is streamed
    // into each failure message to name the case.
    for (const Case& c : cases) {
        LogOptions o;
        ApplyLogOption(c.value, o);
        EXPECT_EQ(o.level, c.level) << c.value;
        EXPECT_EQ(o.debug, c.debug) << c.value;
        EXPECT_EQ(o.readsWrites, c.readsWrites) << c.value;
        EXPECT_EQ(o.rxDump, c.rxDump) << c.value;
        EXPECT_EQ(o.serial, c.serial) << c.value;
    }
}

// Each listed value must switch on the bool member named by a pointer to member, read with .* on a
// fresh object; Debug and DebugAll show that one word can set a flag on top of its level.
TEST(LogOptionTable, Switches)
{
    struct Case {
        const char* value;
        bool LogOptions::*flag;
    } cases[] = {
        {"KEYBINDS", &LogOptions::keyBinds}, {"KEYSEND", &LogOptions::keySend},  {"Keys", &LogOptions::keys},
        {"TEXTMENU", &LogOptions::textMenu}, {"mailslot", &LogOptions::mailslot}, {"HID", &LogOptions::hid},
        {"ASE", &LogOptions::weather},       {"LuaKeys", &LogOptions::luaKeys},   {"Debug+", &LogOptions::extraDebug},
        {"RXFRAME", &LogOptions::rxFrame},   {"RCQNH", &LogOptions::rcqnh},       {"DebugAll", &LogOptions::mailslot},
        {"Debug", &LogOptions::keys},
    };
    for (const Case& c : cases) {
        LogOptions o;
        ApplyLogOption(c.value, o);
        EXPECT_TRUE(o.*(c.flag)) << c.value;
    }
    // RXFRAME also sets perf to 1, beyond the rxFrame flag checked above.
    LogOptions frame;
    ApplyLogOption("RXFRAME", frame);
    EXPECT_EQ(frame.perf, 1);
    // "Yes" sets only the level: none of the switch flags tested here come on.
    LogOptions plain;
    ApplyLogOption("Yes", plain);
    EXPECT_FALSE(plain.keys || plain.mailslot || plain.extraDebug || plain.rxFrame);
}

// "K" with digits stores the digits as the hot key (K2123 gives 2123) at level 2, as K123 does in
// the table; each toggle returns a state of the other sign, first raising to level 5 with rxDump
// -1 and debug 1, then dropping back to level 2 with both cleared.
TEST(LogOptionTable, HotKeyTogglesBetweenFullAndErrors)
{
    LogOptions o;
    ApplyLogOption("K2123", o);
    EXPECT_EQ(o.logHotKey, 2123);
    EXPECT_LT(o.hotKeyState, 0);
    // A hot key keeps logging wanted even though no full level is set yet.
    EXPECT_TRUE(LoggingWanted(o));
    EXPECT_GT(ToggleLogHotKey(o), 0);
    EXPECT_EQ(o.level, 5);
    EXPECT_EQ(o.rxDump, -1);
    EXPECT_EQ(o.debug, 1);
    EXPECT_LT(ToggleLogHotKey(o), 0);
    EXPECT_EQ(o.level, 2);
    EXPECT_EQ(o.rxDump, 0);
    EXPECT_EQ(o.debug, 0);
}

// Level 0 with no hot key: LoggingWanted is false, unlike the K2123 case above.
TEST(LogOptionTable, LevelZeroWithoutHotKeyMeansNoLog)
{
    LogOptions o;
    ApplyLogOption("No", o);
    EXPECT_FALSE(LoggingWanted(o));
}

}  // namespace
}  // namespace kovenet::client
