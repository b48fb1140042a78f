// ButtonScreen: cell definitions, paging, painting choices, touches and the command interface.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/buttons/button_screen.h"

namespace {

using namespace kovenet::client;
using namespace kovenet::client::buttons;

struct Ini {
    std::map<std::string, std::string> keys;  // [ButtonScreen] only
};

ProfileIo IoOf(Ini& ini)
{
    ProfileIo io;
    io.ctx = &ini;
    io.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
        if (std::string(section) != "ButtonScreen")
            return false;
        auto& m = static_cast<Ini*>(ctx)->keys;
        auto it = m.find(key);
        if (it == m.end() || it->second.empty())
            return false;
        std::snprintf(value, size, "%s", it->second.c_str());
        return true;
    };
    return io;
}

// A screen of 8-pixel characters and 10-pixel lines: cells 96 x 30 without Size.
ButtonScreen Build(Ini& ini, int width, int height)
{
    ButtonScreen s;
    ReadScreenConfig(s, IoOf(ini));
    LayoutScreen(s, width, height, 8, 10);
    ReadCells(s, IoOf(ini));
    return s;
}

TEST(ButtonScreenCells, DefinitionsTable)
{
    const struct {
        const char* definition;
        int16_t value;
        uint8_t flags;
        int16_t colour;
        const char* text;
        int next;
    } cases[] = {
        {"B\"Gear\"", 7, kCellLabel, -1, "Gear", 8},
        {"2TN\"Lights\"", 7, kCellToggle | kCellOn | kCellLabel, 2, "Lights", 8},
        {"t\"x\"", 7, kCellToggle | kCellLabel, -1, "x", 8},
        {"BA\"Box\"", 7, kCellLabel | kCellTop | kCellRight | kCellBottom | kCellLeft, -1, "Box", 8},
        {"Btl\"two\\rlines\"", 7, kCellLabel | kCellTop | kCellLeft, -1, "two\rlines", 8},
        {"B\"a\\rb\\rc\\rd\"", 7, kCellLabel, -1, "a\rb\rc", 8},
        {"B\" \"", 7, kCellLabel | kCellBlankLabel, -1, " ", 8},
        {"B\"\"", 7, 0, -1, "", 8},
        {"G12", ~12, kCellLabel, -1, "GoTo\rRef 12", 7},
        {"G5000\"Far\"", ~1024, kCellLabel, -1, "Far", 7},
        {"N", kCellNext, kCellLabel, -1, "NEXT >", 7},
        {"p\"Back\"", kCellPrev, kCellLabel, -1, "Back", 7},
        {"U", kCellBlank, 0, -1, "", 7},
        {"X\"odd\"", 7, kCellLabel, -1, "odd", 7},
    };
    for (const auto& c : cases) {
        int next = 7;
        const Cell cell = ParseCell(c.definition, &next);
        EXPECT_EQ(cell.value, c.value) << c.definition;
        EXPECT_EQ(cell.flags, c.flags) << c.definition;
        EXPECT_EQ(cell.colour, c.colour) << c.definition;
        EXPECT_EQ(cell.text, c.text) << c.definition;
        EXPECT_EQ(next, c.next) << c.definition;
    }
    int next = 288;
    EXPECT_EQ(ParseCell("B\"late\"", &next).value, 0);
}

TEST(ButtonScreenPages, FourByThreeWithTwentyKeys)
{
    Ini ini;
    ini.keys["Size"] = "4,3";
    for (int k = 0; k < 20; ++k)
        ini.keys[std::to_string(k)] = "B\"K" + std::to_string(k) + "\"";
    ButtonScreen s = Build(ini, 400, 300);
    ASSERT_EQ(s.layout.perPage, 12);
    EXPECT_EQ(s.layout.cellWidth, 100);
    EXPECT_EQ(s.layout.cellHeight, 100);
    // Page 0: buttons 0-9, then PREV and NEXT; page 1 starts with buttons 10 and 11.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(s.cells[static_cast<size_t>(i)].value, i);
    EXPECT_EQ(s.cells[10].value, kCellPrev);
    EXPECT_EQ(s.cells[11].value, kCellNext);
    EXPECT_EQ(s.cells[12].value, 10);
    EXPECT_EQ(s.cells[12].reference, 10);
    EXPECT_EQ(s.cells[19].text, "K17");
    // Page 1 fills up too; missing keys go on as default buttons up to 287.
    EXPECT_EQ(s.cells[21].value, 19);
    EXPECT_EQ(s.cells[22].value, kCellPrev);
    EXPECT_EQ(s.cells[24].value, 20);
    EXPECT_TRUE(s.cells[24].text.empty());
    EXPECT_FALSE(PaintOf(s, 10, true).draw);  // PREV on page 0
    EXPECT_TRUE(PaintOf(s, 11, true).draw);
    // NEXT (cell 11 at column 3, row 2), then PREV on page 1, then PREV again stays at 0.
    EXPECT_TRUE(ButtonDown(s, 350, 250).repaintAll);
    EXPECT_EQ(s.page, 1);
    EXPECT_EQ(CellAt(s, 50, 50), 12);
    ButtonDown(s, 250, 250);
    EXPECT_EQ(s.page, 0);
    ButtonDown(s, 250, 250);
    EXPECT_EQ(s.page, 0);
    EXPECT_EQ(CellAt(s, 400, 50), -1);
    EXPECT_EQ(CellAt(s, 50, 300), -1);
}

TEST(ButtonScreenPages, GoToFindsTheKeyOrDoesNothing)
{
    Ini ini;
    ini.keys = {{"Size", "2,2"}, {"0", "G5"}, {"1", "G5000"}, {"2", "B\"a\""}, {"3", "N"},
                {"4", "P"},      {"5", "B\"five\""}, {"6", "U"}, {"7", "U"}};
    ButtonScreen s = Build(ini, 200, 200);
    ButtonDown(s, 50, 150);  // B "a": not navigation
    EXPECT_EQ(s.page, 0);
    EXPECT_FALSE(ButtonDown(s, 150, 50).repaintAll);  // G5000 (read as 1024): no such key
    EXPECT_EQ(s.page, 0);
    EXPECT_TRUE(ButtonDown(s, 50, 50).repaintAll);  // G5: key 5 is cell 5, on page 1
    EXPECT_EQ(s.page, 1);
}

TEST(ButtonScreenPaint, DefaultButtonsAndColours)
{
    Ini ini;
    ini.keys = {{"Colour3", "10,20,30"}, {"Title1", "Engines"}, {"0", "B\"\""}, {"1", "2TN\"Lights\""},
                {"2", "B\" \""}, {"3", "Q"}, {"4", "T\"Off\""}};
    ButtonScreen s = Build(ini, 400, 300);
    EXPECT_EQ(s.layout.titleHeight, 15);
    EXPECT_TRUE(s.colours[3].light);
    EXPECT_FALSE(s.colours[1].light);
    const CellPaint first = PaintOf(s, 0, true);
    EXPECT_EQ(first.fill, 0);
    EXPECT_EQ(first.lines, (std::vector<std::string>{"Button 0", "(64,0)"}));
    EXPECT_EQ(PaintOf(s, 1, true).fill, kFillGrey);  // coloured, and on
    EXPECT_EQ(PaintOf(s, 2, true).fill, kColourBlankLabel);
    EXPECT_TRUE(PaintOf(s, 2, true).lines.empty());
    EXPECT_EQ(PaintOf(s, 3, true).fill, kFillGrey);
    EXPECT_EQ(PaintOf(s, 4, true).fill, 2);
    // Not connected, without ShowAlways: grey and no label.
    EXPECT_EQ(PaintOf(s, 4, false).fill, kFillGrey);
    EXPECT_TRUE(PaintOf(s, 4, false).lines.empty());
    // The default button changes colour when pressed but sends nothing (no label).
    const auto rect = CellRect(s, 0);
    ScreenAction a = ButtonDown(s, rect[0] + 1, rect[1] + 1);
    EXPECT_EQ(a.repaintCell, 0);
    EXPECT_EQ(a.sendCell, -1);
    EXPECT_EQ(PaintOf(s, 0, true).fill, 1);
    EXPECT_TRUE(MoveReleases(s, rect[0] + 1, rect[1] + 1, false));
    ButtonUp(s, rect[0] + 1, rect[1] + 1);
    EXPECT_EQ(PaintOf(s, 0, true).fill, 0);
}

TEST(ButtonScreenTouch, PushAndToggleSendTheirButtons)
{
    Ini ini;
    ini.keys = {{"Size", "2,2"}, {"0", "B\"Push\""}, {"1", "2TN\"Tog\""}, {"2", "B\" \""}};
    ButtonScreen s = Build(ini, 200, 200);
    ScreenAction a = ButtonDown(s, 10, 10);
    EXPECT_EQ(a.sendCell, 0);
    EXPECT_TRUE(a.sendOn);
    EXPECT_TRUE(a.capture);
    EXPECT_FALSE(MoveReleases(s, 20, 20, true));
    EXPECT_TRUE(MoveReleases(s, 150, 20, true));  // slid onto another cell
    a = ButtonUp(s, s.heldX, s.heldY);
    EXPECT_EQ(a.sendCell, 0);
    EXPECT_FALSE(a.sendOn);
    // The toggle starts on: a touch turns it off, the release does nothing.
    a = ButtonDown(s, 150, 10);
    EXPECT_EQ(a.sendCell, 1);
    EXPECT_FALSE(a.sendOn);
    EXPECT_EQ(ButtonUp(s, 150, 10).sendCell, -1);
    EXPECT_TRUE(ButtonDown(s, 150, 10).sendOn);
    // A single-blank label changes state but sends nothing.
    EXPECT_EQ(ButtonDown(s, 10, 150).sendCell, -1);
}

TEST(ButtonScreenCommand, ColourAndStateModes)
{
    Ini ini;
    ini.keys = {{"Size", "2,2"}, {"0", "B\"Push\""}, {"1", "T\"Tog\""}, {"2", "B\"c\""}, {"3", "B\"d\""},
                {"4", "B\"e\""}};
    ButtonScreen s = Build(ini, 200, 200);
    // Colour mode: a new colour is added from index 11 on, the same one found again.
    CommandResult r = ScreenCommand(s, 0x80000000u, 0x00102030u);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(s.cells[0].colour, 11);
    EXPECT_TRUE(s.colours[11].light);
    ScreenCommand(s, 0x80000001u, 0x00102030u);
    EXPECT_EQ(s.cells[1].colour, 11);
    ScreenCommand(s, 0x80000001u, 0x00FFFFFFu);
    EXPECT_EQ(s.cells[1].colour, 12);
    EXPECT_FALSE(s.colours[12].light);
    // State modes, as SetBtnState and SetBtnStateOnly send them.
    const struct {
        uint32_t wParam, lParam;
        int result;
        bool on, send;
    } cases[] = {
        {0x80000001u, 0xFF000000u, 1, true, true},   {0x80000001u, 0x80000000u, 1, false, true},
        {0x80000001u, 0xFE000000u, 1, true, false},  {0x80000001u, 0x81000000u, 1, false, false},
        {0x80000000u, 0xFF000000u, 0, false, false},  // a push button: nothing
        {0x80000120u, 0xFF000000u, 0, false, false},  // 288: ignored
        {0x00000001u, 0xFF000000u, 0, false, false},
    };
    for (const auto& c : cases) {
        r = ScreenCommand(s, c.wParam, c.lParam);
        EXPECT_EQ(r.result, c.result) << std::hex << c.wParam << " " << c.lParam;
        EXPECT_EQ(r.send, c.send) << std::hex << c.wParam << " " << c.lParam;
        if (r.cell >= 0) {
            EXPECT_EQ((s.cells[static_cast<size_t>(r.cell)].flags & kCellOn) != 0, c.on);
        }
    }
    // A cell off the current page takes the colour but answers 0.
    const int onPage1 = 4;
    ASSERT_GE(s.cells.size(), 7u);
    r = ScreenCommand(s, 0x80000000u + onPage1, 0x00010203u);
    EXPECT_EQ(r.result, 0);
    EXPECT_GE(r.cell, 4);
}

TEST(ButtonScreenCommand, FullColourTableKeepsTheOldColour)
{
    Ini ini;
    ini.keys = {{"0", "B\"a\""}};
    ButtonScreen s = Build(ini, 200, 200);
    for (uint32_t i = 0; i < 245; ++i)
        ScreenCommand(s, 0x80000000u, 0x00010000u + i);
    EXPECT_EQ(s.known, 255);
    EXPECT_EQ(s.cells[0].colour, 255);
    EXPECT_EQ(ScreenCommand(s, 0x80000000u, 0x00FF0000u).result, 0);
    EXPECT_EQ(s.cells[0].colour, 255);
}

}  // namespace
