// wnd library: colours, font specs, Open's placing, INI keys and saved rectangles, the line table,
// word wrap and font fitting, and the script functions over a fake window side.
#include <lua.hpp>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/script_setup.h"
#include "client/lua/wnd_lib.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

TEST(WndColour, EachDigitTimesSixteenPlusFifteenFromNine)
{
    // From the cases, each digit d of 0xRGB becomes d * 16, plus 15 from 9 up, and the result is
    // ordered 0x00BBGGRR: 0x123 gives R 0x10, G 0x20, B 0x30, so 0x302010, and 0x999 gives 0x9F in
    // each byte.
    const struct {
        uint32_t rgb12;
        uint32_t colorref;
    } cases[] = {
        {0x000, 0x000000}, {0xFFF, 0xFFFFFF}, {0x0F0, 0x00FF00}, {0xF00, 0x0000FF}, {0x00F, 0xFF0000},
        {0x888, 0x808080}, {0x999, 0x9F9F9F}, {0x123, 0x302010}, {0xF08, 0x8000FF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WndColour(c.rgb12), c.colorref) << std::hex << c.rgb12;
}

TEST(WndFont, SpecFromArguments)
{
    const double d0 = 0, d1 = 1, d2 = 2, d3 = 3, d16 = 16, d15 = 15, d20 = 20, d3p = 3, d301 = 301, dm10 = -10,
                 dm300 = -300, d4 = 4, d300 = 300, d12p5 = 12.5, d31 = 31, d6 = 6;
    // A null pointer stands for an absent argument. The spec holds the family in the low byte, the
    // style in the next byte, and the size in tenths of a point in the top 16 bits: 20 gives 200
    // (0xC8), 12.5 gives 125 (0x7D).
    const struct {
        const double* family;
        const double* size;
        const double* style;
        uint32_t spec;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0x780001},
        {&d0, &d20, &d1, 0x780001},
        {&d16, nullptr, nullptr, 0x780001},
        {&d2, nullptr, nullptr, 0x780002},
        {&d15, nullptr, nullptr, 0x78000F},
        {&d3, &d20, nullptr, 0xC80003},
        {&d1, &d4, nullptr, 0x280001},
        {&d1, &d300, nullptr, 0xBB80001},
        {&d1, &d12p5, nullptr, 0x7D0001},
        {&d1, &d3p, nullptr, 0x780001},
        {&d1, &d301, nullptr, 0x780001},
        {&d1, &dm10, nullptr, 0xFFF60001},
        {&d1, &dm300, nullptr, 0xFF000001},
        {&d2, &d20, &d31, 0xC80F02},
        {&d1, nullptr, &d6, 0x780601},
    };
    // Family 0 gives the whole default spec, ignoring size and style; 16 falls back to family 1.
    // Sizes 3 and 301 fall back to 0x78 (12 pt). Negative sizes are kept unscaled, -10 as 0xFFF6,
    // with -300 ending as -256. Style 31 ends as 0x0F.
    for (const auto& c : cases)
        EXPECT_EQ(WndFontSpec(c.family, c.size, c.style), c.spec) << std::hex << c.spec;
    // The size is read back signed, so 0xFFF6 in the top half gives -10.
    EXPECT_EQ(WndFontSize(0xFFF60001), -10);
    EXPECT_EQ(WndFontSize(0xBB80001), 3000);
    EXPECT_STREQ(WndFontFace(2), "Times New Roman");
    EXPECT_STREQ(WndFontFace(9), "Arial");
}

TEST(WndFont, FittingPicksTheLargestHalfPointStepThatFits)
{
    // A line is a fifth of the size in tenths high: 10 lines fill 400 pixels at 20 pt.
    auto height = [](void*, int tenths) { return tenths / 5; };
    // At 200 tenths a line is 40 pixels high, and ten of them fill exactly 400.
    EXPECT_EQ(WndFitFontTenths(10, 400, height, nullptr), 200);
    EXPECT_EQ(WndFitFontTenths(10, 30, height, nullptr), 40);     // nothing fits: 4 pt
    EXPECT_EQ(WndFitFontTenths(1, 100000, height, nullptr), 3000);  // at most 300 pt
}

TEST(WndOpen, TitleAloneCascadesAndWraps)
{
    WndCascade cascade;
    // Each call with the title alone takes the cascade's position and moves it on by 10 in both
    // directions.
    const WndPlace first = WndOpenPlace(0, nullptr, cascade);
    const WndPlace second = WndOpenPlace(0, nullptr, cascade);
    EXPECT_EQ(first.x, 40);
    EXPECT_EQ(first.y, 40);
    EXPECT_EQ(second.x, 50);
    EXPECT_EQ(second.y, 50);
    EXPECT_EQ(second.width, 600);
    EXPECT_EQ(second.height, 400);
    EXPECT_EQ(second.lines, -1);
    WndPlace last{};
    // Opens windows until the cascade reaches y = 400; the next one goes back to 10.
    while (last.y < 400)
        last = WndOpenPlace(0, nullptr, cascade);
    EXPECT_EQ(last.y, 400);
    EXPECT_EQ(WndOpenPlace(0, nullptr, cascade).y, 10);
}

TEST(WndOpen, ArgumentForms)
{
    // The count is the number of values after the title, and values are read in the order given
    // for each case.
    const double a = 3, b = 100, c = 120, d = 300, e = 200, big = 999;
    const struct {
        int count;
        std::vector<const double*> values;
        WndPlace place;
    } cases[] = {
        {1, {&a}, {40, 40, 600, 400, 3}},
        {1, {&big}, {40, 40, 600, 400, 256}},
        {2, {&b, &c}, {100, 120, 600, 400, -1}},
        {4, {&b, &c, &d, &e}, {100, 120, 300, 200, -1}},
        {5, {&a, &b, &c, &d, &e}, {100, 120, 300, 200, 3}},
        {5, {nullptr, &b, nullptr, &d, &e}, {100, 40, 300, 200, -1}},
    };
    for (const auto& t : cases) {
        WndCascade cascade;
        const WndPlace p = WndOpenPlace(t.count, t.values.data(), cascade);
        EXPECT_EQ(p.x, t.place.x) << t.count;
        EXPECT_EQ(p.y, t.place.y) << t.count;
        EXPECT_EQ(p.width, t.place.width) << t.count;
        EXPECT_EQ(p.height, t.place.height) << t.count;
        EXPECT_EQ(p.lines, t.place.lines) << t.count;
        EXPECT_EQ(cascade.x, 40) << "only the title alone moves the cascade on";
    }
}

// From the cases, '=', ']', CR and LF are removed anywhere, while leading spaces and '[' are
// removed only at the start, so a title cannot start a new INI section or key.
TEST(WndIni, TitlesBecomeKeysThatCannotWriteOtherLines)
{
    const struct {
        const char* title;
        const char* key;
    } cases[] = {
        {"Fuel", "Fuel"},
        {"a=b", "ab"},
        {"x\r\n[Config]\r\nServerName=evil", "x[ConfigServerNameevil"},
        {"[Sounds]", "Sounds"},
        {"  [ [lead", "lead"},
        {"===", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WndIniKey(c.title), c.key) << c.title;
    // Keys are cut to 255 characters.
    EXPECT_EQ(WndIniKey(std::string(600, 'k').c_str()).size(), 255u);
}

TEST(WndIni, SavedRectangles)
{
    // The four numbers are x, y, width and height.
    EXPECT_EQ(WndFormatRect(100, 100, 300, 200), "[100,100,300,200]");
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"[100,100,300,200]", true},   {"[0,0,800,600]", true},      {"[1,0,800,600]", false},
        {"[0,1,800,600]", false},      {"[-5,10,100,100]", false},   {"[10,10,0,100]", false},
        {"[100,100,300]", false},      {"100,100,300,200", false},   {"[100,100,300,200", false},
        {"[a,100,300,200]", false},    {"", false},                  {"[99999999999,1,1,1]", false},
    };
    for (const auto& c : cases) {
        int rect[4] = {};
        EXPECT_EQ(WndParseRect(c.text, 800, 600, rect), c.ok) << c.text;
    }
    int rect[4] = {};
    ASSERT_TRUE(WndParseRect("[100,100,300,200]", 800, 600, rect));
    EXPECT_EQ(rect[0], 100);
    EXPECT_EQ(rect[1], 100);
    EXPECT_EQ(rect[2], 300);
    EXPECT_EQ(rect[3], 200);
}

// Collects the texts of the lines in use, in table order.
std::vector<std::string> Texts(const WndLines& t)
{
    std::vector<std::string> out;
    for (int i = 0; i < t.used; ++i)
        out.push_back(t.lines[static_cast<size_t>(i)].text);
    return out;
}

TEST(WndLinesTable, CleansEachPart)
{
    WndLines t;
    WndInitLines(t, 10);
    // The tab becomes two spaces and each other control or non-ASCII byte one space; only the part
    // before CR LF is kept.
    WndStoreLine(t, "a\tb\x01\x7F\xE9z\r\nrest", 1, 2, 16, 400);
    // An empty text is stored as one space.
    WndStoreLine(t, "", 1, 2, 16, 400);
    // 2000 characters are cut to 1023.
    WndStoreLine(t, std::string(2000, 'x').c_str(), 1, 2, 16, 400);
    const auto texts = Texts(t);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "a  b   z");
    EXPECT_EQ(texts[1], " ");
    EXPECT_EQ(texts[2].size(), 1023u);
}

TEST(WndLinesTable, LimitedWindowKeepsTheLastLines)
{
    WndLines t;
    WndInitLines(t, 3);
    for (const char* s : {"1", "2", "3", "4"})
        WndStoreLine(t, s, 0x780001, 0, 16, 50);
    EXPECT_EQ(Texts(t), (std::vector<std::string>{"2", "3", "4"}));
    // Tops follow the heights of the lines above: 0, 16, 32.
    EXPECT_EQ(t.lines[2].top, 32);
    EXPECT_EQ(t.totalHeight, 48);
    // Overwriting a line in use, and a line beyond them appending.
    t.current = 2;
    WndStoreLine(t, "B", 0x780001, 0, 16, 50);
    // A line beyond those in use appends, and the limit of three then drops "2".
    t.current = 9;
    WndStoreLine(t, "5", 0x780001, 0, 16, 50);
    EXPECT_EQ(Texts(t), (std::vector<std::string>{"B", "4", "5"}));
}

TEST(WndLinesTable, UnlimitedWindowScrollsByHeight)
{
    WndLines t;
    WndInitLines(t, 0);
    EXPECT_EQ(t.maxLines, -1);
    // The table has 257 entries for an unlimited window.
    EXPECT_EQ(t.lines.size(), 257u);
    // 50 pixels hold three 16-pixel lines; a 30-pixel line then needs two to go.
    for (const char* s : {"1", "2", "3", "4"})
        WndStoreLine(t, s, 1, 0, 16, 50);
    EXPECT_EQ(Texts(t), (std::vector<std::string>{"2", "3", "4"}));
    // 16 + 16 + 30 is 62, past 50, so "2" and "3" go, leaving 16 + 30 = 46.
    WndStoreLine(t, "big", 1, 0, 30, 50);
    EXPECT_EQ(Texts(t), (std::vector<std::string>{"4", "big"}));
    // However small the lines, the table holds 256.
    for (int i = 0; i < 300; ++i)
        WndStoreLine(t, "z", 1, 0, 0, 50);
    EXPECT_EQ(t.used, 256);
    // Clearing empties the table and resets the running height.
    WndClearLines(t);
    EXPECT_EQ(t.used, 0);
    EXPECT_EQ(t.totalHeight, 0);
}

TEST(WndWrap, BreaksAfterTheLastRunThatFits)
{
    // Every character is ten pixels wide.
    auto width = [](void*, const char*, size_t n) { return static_cast<int>(n) * 10; };
    const struct {
        const char* text;
        int width;
        const char* wrapped;
    } cases[] = {
        {"aa bb cc dd", 50, "aa bb\ncc dd"},
        {"aa bb cc dd", 49, "aa\nbb\ncc\ndd"},
        {"one\r\ntwo", 200, "one  two"},
        {"one\r\ntwo three", 80, "one  two\nthree"},
        {"longword x", 30, "longword\nx"},
        {"a    b", 10, "a\nb"},
        {"", 50, ""},
    };
    for (const auto& c : cases) {
        // Wrapping works in place in a buffer of kWndTextSize bytes.
        char text[kWndTextSize];
        std::snprintf(text, sizeof text, "%s", c.text);
        WndWrapText(text, c.width, width, nullptr);
        EXPECT_STREQ(text, c.wrapped) << c.text;
    }
}

// The window side as a table the fake backend writes into, with every message kept.
struct FakeWindows {
    // The fake's line table, limited to three lines by the constructor.
    WndLines lines;
    // Every accepted command logged as "command:value" or "command:text".
    std::vector<std::string> calls;
    std::vector<WndPlace> opened;
    std::string title;
    // When true, every command and text command fails, as a window that stops answering would.
    bool hung = false;
    uint32_t back = 0;
    uint32_t font = 0;
    WndBackend backend;

    FakeWindows()
    {
        WndInitLines(lines, 3);
        backend.ctx = this;
        // Opening always succeeds with handle 77 and records where and with what title.
        backend.open = [](void* ctx, const char* text, const WndPlace& place) -> uint64_t {
            auto* f = static_cast<FakeWindows*>(ctx);
            f->opened.push_back(place);
            f->title = text;
            return 77;
        };
        backend.command = [](void* ctx, uint64_t h, uint32_t command, int32_t value) {
            auto* f = static_cast<FakeWindows*>(ctx);
            // Any other handle, or a hung window, gives false before anything is logged or
            // changed.
            if (h != 77 || f->hung)
                return false;
            f->calls.push_back(std::to_string(command) + ":" + std::to_string(value));
            if (command == kWndSelectLine)
                f->lines.current = value;
            if (command == kWndBackColour)
                f->back = static_cast<uint32_t>(value);
            if (command == kWndFont)
                f->font = static_cast<uint32_t>(value);
            if (command == kWndClear)
                WndClearLines(f->lines);
            return true;
        };
        backend.textCommand = [](void* ctx, uint64_t h, uint32_t command, char* text) {
            auto* f = static_cast<FakeWindows*>(ctx);
            if (h != 77 || f->hung)
                return false;
            f->calls.push_back(std::to_string(command) + ":" + text);
            if (command == kWndWriteText)
                WndStoreLine(f->lines, text, f->font, 0, 10, 100);
            if (command == kWndWrapText)
                WndWrapText(text, 30, [](void*, const char*, size_t n) { return static_cast<int>(n) * 10; }, nullptr);
            // Loading a bitmap always reports failure, so both bitmap calls in the tests give
            // false.
            return command != kWndLoadBitmap;
        };
        backend.setTitle = [](void* ctx, uint64_t h, const char* text) {
            auto* f = static_cast<FakeWindows*>(ctx);
            f->title = text;
            // The title is stored even for a wrong handle, but only handle 77 reports success.
            return h == 77;
        };
    }
};

class WndScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The backend must be on the host before the state is set up.
        fake.host.wnd = &windows.backend;
        script.host = &fake.host;
        L = NewScriptLuaState(script);
        SetUpScriptState(L, script, 0);
    }
    void TearDown() override { lua_close(L); }

    // Runs a chunk; its results as text, one per value, separated by spaces.
    std::string Run(const char* chunk)
    {
        return RunChunk(L, chunk);
    }

    FakeHost fake;
    FakeWindows windows;
    ScriptState script;
    lua_State* L = nullptr;
};

TEST_F(WndScript, OpenSetsTheDefaultsAndBothSpellingsWork)
{
    EXPECT_EQ(Run("return wnd.Open('Fuel', 3, 10, 20, 300, 200)"), "77");
    ASSERT_EQ(windows.opened.size(), 1u);
    EXPECT_EQ(windows.title, "Fuel");
    EXPECT_EQ(windows.opened[0].lines, 3);
    EXPECT_EQ(windows.opened[0].x, 10);
    EXPECT_EQ(windows.opened[0].height, 200);
    // Open first sends the default font spec 0x780001 (7864321), then 0xFFFFFF (16777215), then 0.
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"3:7864321", "1:16777215", "2:0"}));
    EXPECT_EQ(Run("return wnd.backcol(77, 0x0F0), wnd.BackCol(77, 0x888)"), "true true");
    // The second call wins: 0x888 becomes 0x808080.
    EXPECT_EQ(windows.back, 0x808080u);
    EXPECT_EQ(Run("return wnd.font(77, WND_TIMES, 20, WND_BOLD)"), "true");
    // 0xC80102 is family 2, style 1 and 200 tenths, so WND_TIMES is 2 and WND_BOLD is 1 here.
    EXPECT_EQ(windows.font, 0xC80102u);
    EXPECT_EQ(Run("return wnd.title(77, 'Oil'), wnd.Bitmap(77, ''), wnd.bitmap(77, 'x.bmp')"), "true false false");
    EXPECT_EQ(windows.title, "Oil");
}

TEST_F(WndScript, TextWithALineWritesEachPartToTheNextLine)
{
    Run("wnd.Text(77, 'one') wnd.Text(77, 'two') wnd.Text(77, 'three')");
    EXPECT_EQ(Run("return wnd.Text(77, 2, 'A\\r\\nB')"), "true");
    EXPECT_EQ(Texts(windows.lines), (std::vector<std::string>{"one", "A", "B"}));
    // Without a line every part is appended: the window keeps the last three.
    EXPECT_EQ(Run("return wnd.text(77, 'C\\n\\nD')"), "true");
    // The empty part between the two LFs is stored as one space.
    EXPECT_EQ(Texts(windows.lines), (std::vector<std::string>{"C", " ", "D"}));
    // A negative line wraps first (three characters fit), then appends.
    Run("wnd.Clear(77)");
    // Wrapping at three characters breaks "ab cd" into two parts before "ef" is added.
    EXPECT_EQ(Run("return wnd.Text(77, -1, 'ab cd\\r\\nef')"), "true");
    EXPECT_EQ(Texts(windows.lines), (std::vector<std::string>{"ab", "cd", "ef"}));
}

TEST_F(WndScript, BadHandlesAndAHungWindowGiveFalse)
{
    // Strings, nil, negative, huge, fractional and NaN handles are all refused, and 12 is a number
    // the fake never handed out.
    const char* calls[] = {
        "return wnd.Text('x', 'y')",       "return wnd.Text(nil, 1, 'y')", "return wnd.BackCol(-5, 1)",
        "return wnd.TextCol(1e300, 1)",    "return wnd.Font(77.5)",        "return wnd.Clear(0/0)",
        "return wnd.Title(12, 'x')",       "return wnd.Bitmap({}, 'f')",
    };
    for (const char* c : calls)
        EXPECT_EQ(Run(c), "false") << c;
    EXPECT_EQ(Run("wnd.Close('x') wnd.Show(nil, 4) wnd.Hide(-1) return 1"), "1");
    // No refused call reached the fake's command log.
    EXPECT_TRUE(windows.calls.empty());
    windows.hung = true;
    EXPECT_EQ(Run("return wnd.Text(77, 1, 'a\\nb'), wnd.Clear(77)"), "false false");
    // A hung window leaves the line table as it was.
    EXPECT_EQ(windows.lines.used, 0);
}

TEST_F(WndScript, NoWindowSideOpensNothing)
{
    fake.host.wnd = nullptr;
    // Without a window side, Open gives handle 0 and text gives false.
    EXPECT_EQ(Run("return wnd.Open('x'), wnd.Text(1, 'a')"), "0 false");
}

}  // namespace
}  // namespace kovenet::lua
