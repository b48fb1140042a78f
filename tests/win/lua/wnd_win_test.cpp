// Scripts' text windows under Wine: a script thread drives them while this thread plays the main
// window (placing, line tables, saved positions in the INI file, hostile titles, bad handles).
// The visual check runs only where KOVENET_WND_SHOT names a PNG to write (scripts/screenshots, on
// a display that draws): it probes the window's pixels and keeps the picture.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/lua/script_setup.h"
#include "client/lua/win/display_win.h"
#include "client/lua/win/wnd_win.h"
#include "tests/win/support/win_test_support.h"

namespace kovenet::lua {
namespace {

using wintest::ExeFolder;
using wintest::Slurp;

// Window class registered by this suite for the window that plays the client's main window: the
// owner of script windows and the target of their open requests.
constexpr char kMainClass[] = "WndTestMain";

// Requests to open a text window arrive here as kWndOpenMessage, so that work runs on this thread,
// whose messages Pump dispatches; message 0x50F goes to the value display handler the display
// dialog test uses, and everything else to the default procedure.
LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == kWndOpenMessage)
        return WndOpenMessage(hwnd, wParam, lParam);
    if (msg == 0x50F)
        return ValueDisplayMessage(wParam, lParam);
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Dispatches every queued message, then waits at most 5 ms for new input, repeating until ms have
// passed; one round always runs, even for 0, and the unsigned difference of tick counts stays
// right across a wrap of GetTickCount.
void Pump(DWORD ms)
{
    const DWORD start = GetTickCount();
    do {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (GetTickCount() - start < ms);
}

// Width and height rather than right and bottom, so checks compare directly with the numbers given
// to wnd.Open.
struct Rect {
    int left, top, width, height;
};

// Script handles reach C++ as integers; the conversion back gives the HWND, and the rectangle is
// the outer one in screen coordinates, frame included.
Rect RectOf(uint64_t handle)
{
    RECT rc{};
    GetWindowRect(reinterpret_cast<HWND>(static_cast<uintptr_t>(handle)), &rc);
    return {rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top};
}

HWND H(uint64_t handle)
{
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(handle));
}

// One main window and one INI file serve the whole suite; each test gets a fresh Lua state whose
// host carries the window backend and the display operations, and Run and RunFile execute Lua on a
// second thread while this one pumps messages.
class WndWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WNDCLASSA wc{};
        wc.lpfnWndProc = MainProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kMainClass;
        RegisterClassA(&wc);
        // The main window is never shown: it only receives messages and owns the script windows,
        // which the first test checks through GW_OWNER.
        main = CreateWindowExA(0, kMainClass, "main", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                               wc.hInstance, nullptr);
        // The process id keeps parallel runs apart, and deleting the file first keeps places saved
        // by an earlier run from moving this run's windows.
        ini = ExeFolder() + "wnd_test_" + std::to_string(GetCurrentProcessId()) + ".ini";
        DeleteFileA(ini.c_str());
        // The backend is kept for every test's host; positions saved on close go to this INI file,
        // which the tests read back with the profile functions.
        backend = InitWndWindows(main, ini.c_str());
        InitValueDisplays(main);
    }

    static void TearDownTestSuite()
    {
        DestroyWindow(main);
        // The window class stays registered; only the window and the INI file are removed.
        DeleteFileA(ini.c_str());
    }

    void SetUp() override
    {
        // The host is filled before the state is made, and host, script and L all live in the
        // fixture, so the script's pointer to the host stays valid for the whole test.
        host.wnd = backend;
        host.display = DisplayWinOps();
        script.host = &host;
        L = NewScriptLuaState(script);
        SetUpScriptState(L, script, 0);
    }

    void TearDown() override { lua_close(L); }

    // Runs chunk on a script thread while this thread answers as the main thread; its results
    // as text separated by spaces (or the error).
    std::string Run(const std::string& chunk)
    {
        std::string out;
        std::atomic<bool> done{false};
        std::thread t([&] {
            // The stack height before the chunk marks where its results begin, and settop below
            // restores it, so results of one Run never leak into the next.
            const int top = lua_gettop(L);
            if (luaL_dostring(L, chunk.c_str()) != 0) {
                // On failure luaL_dostring leaves the message on the stack top.
                out = std::string("error: ") + lua_tostring(L, -1);
            } else {
                for (int i = top + 1; i <= lua_gettop(L); ++i) {
                    // The global tostring turns each result into text: a chunk returning true and
                    // true gives "true true", one returning nothing gives "".
                    lua_getglobal(L, "tostring");
                    lua_pushvalue(L, i);
                    lua_call(L, 1, 1);
                    out += (out.empty() ? "" : " ") + std::string(lua_tostring(L, -1));
                    lua_pop(L, 1);
                }
            }
            lua_settop(L, top);
            done = true;
        });
        // The script thread's requests are answered through this thread's messages, so this thread
        // pumps rather than blocks; it stops pumping after 20 s and then joins.
        const DWORD start = GetTickCount();
        while (!done && GetTickCount() - start < 20000)
            Pump(5);
        t.join();
        // A last short pump handles messages still queued when the chunk finished, before the test
        // inspects the windows.
        Pump(20);
        return out;
    }

    // Runs a plug-in file as its main chunk on a script thread; false after an error.
    bool RunFile(const std::string& path)
    {
        // RunMainChunk takes the file from script.path; snprintf cuts a longer path to the buffer
        // and always ends it with a zero.
        std::snprintf(script.path, sizeof script.path, "%s", path.c_str());
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread t([&] {
            ok = RunMainChunk(L, script);
            done = true;
        });
        const DWORD start = GetTickCount();
        while (!done && GetTickCount() - start < 20000)
            Pump(5);
        t.join();
        Pump(20);
        return ok;
    }

    uint64_t Open(const std::string& args)
    {
        // The handle comes back as decimal text; an error text or nil parses to 0, which the tests
        // check against.
        return std::strtoull(Run("return wnd.Open(" + args + ")").c_str(), nullptr, 10);
    }

    static std::vector<std::string> Lines(uint64_t handle)
    {
        std::vector<std::string> out;
        // The line table is read straight from the window; a null table gives an empty list, and
        // only the first used entries count.
        const WndLines* t = WndLinesOf(H(handle));
        for (int i = 0; t && i < t->used; ++i)
            out.push_back(t->lines[static_cast<size_t>(i)].text);
        return out;
    }

    static HWND main;
    static std::string ini;
    static const WndBackend* backend;
    ScriptHost host;
    ScriptState script;
    lua_State* L = nullptr;
};

// Static members shared by all tests of the suite, set in SetUpTestSuite.
HWND WndWindows::main = nullptr;
std::string WndWindows::ini;
const WndBackend* WndWindows::backend = nullptr;

TEST_F(WndWindows, TitleAloneOpensCascadedWindowsOfOurClass)
{
    const uint64_t a = Open("'cascade one'");
    const uint64_t b = Open("'cascade two'");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    char cls[64] = {};
    GetClassNameA(H(a), cls, sizeof cls);
    EXPECT_STREQ(cls, "LuaExtWindow");
    EXPECT_EQ(GetWindow(H(a), GW_OWNER), main);
    EXPECT_NE(GetWindowLongA(H(a), GWL_STYLE) & WS_CAPTION, 0);
    const Rect ra = RectOf(a);
    const Rect rb = RectOf(b);
    // A window opened with a title alone sits 10 pixels right of and below the one opened before
    // it and is 600 by 400.
    EXPECT_EQ(rb.left, ra.left + 10);
    EXPECT_EQ(rb.top, ra.top + 10);
    EXPECT_EQ(rb.width, 600);
    EXPECT_EQ(rb.height, 400);
    // Line limit 0: a bordered window without caption.
    const uint64_t c = Open("'bare', 0, 10, 10, 200, 100");
    ASSERT_NE(c, 0u);
    // WS_CAPTION is WS_BORDER together with WS_DLGFRAME, so a masked result of WS_BORDER means a
    // border without a title bar.
    EXPECT_EQ(GetWindowLongA(H(c), GWL_STYLE) & WS_CAPTION, WS_BORDER);
    // Both Close and close are accepted as the name of the same call.
    Run("wnd.Close(" + std::to_string(a) + ") wnd.close(" + std::to_string(b) + ") wnd.Close(" + std::to_string(c) + ")");
    EXPECT_FALSE(IsWindow(H(a)));
}

TEST_F(WndWindows, ThreeLineWindowShowsTheLastLines)
{
    const uint64_t h = Open("'three', 3, 50, 50, 300, 200");
    ASSERT_NE(h, 0u);
    const std::string w = std::to_string(h);
    // Each wnd.Text call runs before the and is tested, so all four lines are written and ok is
    // true only if every call returned true.
    EXPECT_EQ(Run("local ok = true for i = 1, 4 do ok = wnd.Text(" + w + ", 'line ' .. i) and ok end return ok"),
              "true");
    // With a limit of three, the fourth line pushes out the first.
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"line 2", "line 3", "line 4"}));
    EXPECT_EQ(Run("return wnd.Text(" + w + ", 2, 'A\\r\\nB')"), "true");
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"line 2", "A", "B"}));
    const WndLines* t = WndLinesOf(H(h));
    ASSERT_NE(t, nullptr);
    EXPECT_GT(t->lines[0].height, 0);
    // Lines stack without gaps: the second starts where the first one's height ends.
    EXPECT_EQ(t->lines[1].top, t->lines[0].height);
    EXPECT_EQ(Run("return wnd.BackCol(" + w + ", 0x0F0)"), "true");
    // The three-digit colour 0x0F0 is stored as 0x00FF00.
    EXPECT_EQ(WndBackColourOf(H(h)), 0x00FF00u);
    EXPECT_EQ(Run("return wnd.Clear(" + w + ")"), "true");
    EXPECT_TRUE(Lines(h).empty());
    Run("wnd.Close(" + w + ")");
}

TEST_F(WndWindows, WrappingAndLineCountFonts)
{
    const uint64_t h = Open("'wrap', 20, 50, 50, 200, 300");
    ASSERT_NE(h, 0u);
    const std::string w = std::to_string(h);
    const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu";
    EXPECT_EQ(Run("return wnd.Text(" + w + ", -1, '" + words + "')"), "true");
    const std::vector<std::string> lines = Lines(h);
    ASSERT_GT(lines.size(), 2u);
    std::string joined;
    for (const std::string& l : lines)
        joined += (joined.empty() ? "" : " ") + l;
    // Wrapping breaks only at spaces and drops them: joining the lines with single spaces gives
    // the text back.
    EXPECT_EQ(joined, words);
    // Ten lines fill the client height at the size a -10 request chooses.
    EXPECT_EQ(Run("wnd.Clear(" + w + ") return wnd.Font(" + w + ", WND_ARIAL, -10), wnd.Text(" + w + ", 'x')"),
              "true true");
    // GetClientRect's top is always 0, so bottom is the client height.
    RECT rc{};
    GetClientRect(H(h), &rc);
    const WndLines* t = WndLinesOf(H(h));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->used, 1);
    const int height = t->lines[0].height;
    // A -10 request asks for ten lines per client height: for a client area 270 pixels high the
    // line height must be 22 to 27, at most a tenth of it and above 80 per cent of a tenth.
    EXPECT_LE(height * 10, rc.bottom);
    EXPECT_GT(height * 10, rc.bottom * 8 / 10) << height;
    Run("wnd.Close(" + w + ")");
}

TEST_F(WndWindows, PositionIsSavedOnCloseAndUsedAtTheNextOpen)
{
    const uint64_t h = Open("'Saved Place', 5, 100, 100, 300, 200");
    ASSERT_NE(h, 0u);
    // The user moves it.
    SetWindowPos(H(h), nullptr, 120, 130, 310, 210, SWP_NOZORDER | SWP_NOACTIVATE);
    // Closing saves the place SetWindowPos gave it: position 120, 130 and size 310 by 210.
    Run("wnd.Close(" + std::to_string(h) + ")");
    EXPECT_FALSE(IsWindow(H(h)));
    char value[64] = {};
    // The value is read from the same INI file the backend was given, under the window's title as
    // key.
    GetPrivateProfileStringA("ExtWindow", "Saved Place", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "[120,130,310,210]");
    // The saved rectangle wins over the one asked for here.
    const uint64_t again = Open("'Saved Place', 5, 10, 10, 100, 100");
    ASSERT_NE(again, 0u);
    const Rect r = RectOf(again);
    EXPECT_EQ(r.left, 120);
    EXPECT_EQ(r.top, 130);
    EXPECT_EQ(r.width, 310);
    EXPECT_EQ(r.height, 210);
    Run("wnd.Close(" + std::to_string(again) + ")");
    // A saved place off the screen is not used.
    WritePrivateProfileStringA("ExtWindow", "Far Away", "[100000,10,300,200]", ini.c_str());
    // An x of 100000 lies off any screen, so the requested left of 30 is used instead.
    const uint64_t distant = Open("'Far Away', 5, 30, 40, 300, 200");
    EXPECT_EQ(RectOf(distant).left, 30);
    Run("wnd.Close(" + std::to_string(distant) + ")");
}

TEST_F(WndWindows, HostileTitlesCannotAddSettingsLines)
{
    // In the C++ text "\\r\\n" is a Lua escape, so the first and last titles hold real CR and LF
    // characters once the Lua string is read.
    const char* titles[] = {"Evil\\r\\n[Config]\\r\\nServerName=10.0.0.1", "[Sounds]", "x]=y\\n"};
    for (const char* title : titles) {
        const uint64_t h = Open(std::string("'") + title + "', 5, 60, 60, 200, 100");
        ASSERT_NE(h, 0u) << title;
        Run("wnd.Close(" + std::to_string(h) + ")");
    }
    // The INI file is split into lines, with each trailing CR and each empty line dropped before
    // checking.
    const std::string text = Slurp(ini);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        start = end + 1;
    }
    // One section; each of its lines is one key with one value.
    int sections = 0;
    for (const std::string& line : lines) {
        // Every section header must be [ExtWindow]; for any other line find and rfind agree only
        // when it holds one '=' or none.
        if (line[0] == '[') {
            ++sections;
            EXPECT_EQ(line, "[ExtWindow]");
        } else {
            EXPECT_EQ(line.find('='), line.rfind('=')) << line;
        }
    }
    EXPECT_EQ(sections, 1);
    char value[64] = {};
    // No [Config] section came from the first title.
    GetPrivateProfileStringA("Config", "ServerName", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "");
    // The first title is stored with its CR, LF, ']' and '=' characters gone, and "[Sounds]" as
    // "Sounds"; the value is the rectangle asked for, as nothing moved these windows.
    GetPrivateProfileStringA("ExtWindow", "Evil[ConfigServerName10.0.0.1", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "[60,60,200,100]");
    GetPrivateProfileStringA("ExtWindow", "Sounds", "", value, sizeof value, ini.c_str());
    EXPECT_STREQ(value, "[60,60,200,100]");
}

TEST_F(WndWindows, BadHandlesNeverReachAWindow)
{
    const uint64_t h = Open("'target', 3, 70, 70, 200, 100");
    ASSERT_NE(h, 0u);
    const std::string w = std::to_string(h);
    Run("wnd.Close(" + w + ")");
    const std::string mainHandle = std::to_string(reinterpret_cast<uintptr_t>(main));
    // A closed window, zero, an arbitrary number, the main window, a negative, a string, nil, a
    // huge float and a fraction must each be refused.
    const std::string handles[] = {"0", "12345", mainHandle, w, "-1", "'x'", "nil", "1e300", "2.5"};
    for (const std::string& bad : handles) {
        // Each call that returns a result gives false for every one of them.
        EXPECT_EQ(Run("return wnd.Text(" + bad + ", 'a'), wnd.BackCol(" + bad + ", 1), wnd.Font(" + bad +
                      ", 1), wnd.Clear(" + bad + "), wnd.Bitmap(" + bad + ", 'f.bmp'), wnd.Title(" + bad + ", 't')"),
                  "false false false false false false")
            << bad;
        // Show, Hide and Close return nothing; the chunk reaching return 1 shows none of them
        // raised an error.
        EXPECT_EQ(Run("wnd.Show(" + bad + ", WND_TOPMOST) wnd.Hide(" + bad + ") wnd.Close(" + bad + ") return 1"), "1");
    }
    // The main window, one of the handles tried, is still alive and keeps its title.
    EXPECT_TRUE(IsWindow(main));
    char title[16] = {};
    GetWindowTextA(main, title, sizeof title);
    EXPECT_STREQ(title, "main");
    // Another program sending the same messages with made-up pointers is ignored.
    const uint64_t live = Open("'live', 3, 70, 70, 200, 100");
    ASSERT_NE(live, 0u);
    // WM_COMMAND with these codes and a made-up lParam is answered with 0 and writes no line into
    // the window.
    for (WPARAM command : {5, 7, 8})
        EXPECT_EQ(SendMessageA(H(live), WM_COMMAND, command, 0x1234), 0);
    // The open message with made-up arguments is answered with 0 as well.
    EXPECT_EQ(SendMessageA(main, kWndOpenMessage, 0x10, 0x20), 0);
    EXPECT_TRUE(Lines(live).empty());
    Run("wnd.Close(" + std::to_string(live) + ")");
}

TEST_F(WndWindows, TitleShowHideAndBitmaps)
{
    const uint64_t h = Open("'pictures', 3, 80, 80, 200, 100");
    ASSERT_NE(h, 0u);
    const std::string w = std::to_string(h);
    EXPECT_EQ(Run("return wnd.Title(" + w + ", 'renamed')"), "true");
    char title[32] = {};
    GetWindowTextA(H(h), title, sizeof title);
    EXPECT_STREQ(title, "renamed");
    Run("wnd.Hide(" + w + ")");
    Pump(50);
    EXPECT_FALSE(IsWindowVisible(H(h)));
    Run("wnd.Show(" + w + ", WND_TOPMOST)");
    Pump(50);
    EXPECT_TRUE(IsWindowVisible(H(h)));
    // WND_TOPMOST in wnd.Show gives the window the topmost extended style.
    EXPECT_NE(GetWindowLongA(H(h), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    // A 2 x 1 bitmap file, 24 bits per pixel.
    const std::string bmp = ExeFolder() + "wnd_test_" + std::to_string(GetCurrentProcessId()) + ".bmp";
    const unsigned char file[] = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0,
                                  1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 255, 255, 0, 0, 0, 0};
    // The size comes from sizeof, so the zero bytes in the file are written too.
    wintest::WriteText(bmp, std::string(reinterpret_cast<const char*>(file), sizeof file));
    std::string escaped;
    // Backslashes are doubled so the Lua string literal yields the real path.
    for (char c : bmp)
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // An existing file loads, while a missing file and an empty name both give false.
    EXPECT_EQ(Run("return wnd.Bitmap(" + w + ", '" + escaped + "'), wnd.Bitmap(" + w + ", 'no such.bmp'), wnd.Bitmap(" +
                  w + ", '')"),
              "true false false");
    DeleteFileA(bmp.c_str());
    Run("wnd.Close(" + w + ")");
}

TEST_F(WndWindows, TheChecklistExampleShowsItsWindow)
{
    // Under Wine the Z: drive maps the Unix root, so the source tree's path opens as a Windows
    // path; the literal pieces join into one string at compile time.
    ASSERT_TRUE(RunFile("Z:" KOVENET_SOURCE_DIR "/docs/examples/checklist_window.lua"));
    HWND hwnd = FindWindowA("LuaExtWindow", "Before take-off");
    ASSERT_NE(hwnd, nullptr);
    const uint64_t h = reinterpret_cast<uintptr_t>(hwnd);
    // The example file must leave its five lines in this order, read straight from the window's
    // table.
    EXPECT_EQ(Lines(h), (std::vector<std::string>{"Before take-off", "Parking brake   SET", "Fuel pumps      ON",
                                                   "Beacon          ON", "Flaps           5"}));
    EXPECT_EQ(WndBackColourOf(hwnd), 0x800000u);
    const WndLines* t = WndLinesOf(hwnd);
    EXPECT_EQ(t->lines[0].colour, 0x00FFFFu);
    EXPECT_EQ(t->lines[0].fontSpec, 0x8C0101u);
    EXPECT_EQ(t->lines[1].colour, 0xFFFFFFu);
    EXPECT_EQ(t->lines[1].fontSpec, 0x6E0003u);
    Run("wnd.close(" + std::to_string(h) + ")");
}

// The visual check: pixels of a drawn window, and its picture for the documentation.

void StoreBE32(std::string& out, uint32_t v)
{
    // Appends v most significant byte first, as PNG stores integers: 13 gives 00 00 00 0D.
    for (int s = 24; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xFF);
}

uint32_t Crc32(const std::string& data, size_t from)
{
    // Bitwise CRC-32 with the reflected polynomial 0xEDB88320, the one PNG chunks use, over data
    // from the given offset to the end; 0u - (crc & 1) is all ones when the low bit is set and
    // zero otherwise, so the polynomial is XORed in only then.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = from; i < data.size(); ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void Chunk(std::string& png, const char* type, const std::string& body)
{
    // The length counts only the body, while the CRC begins at start, after the length, and covers
    // type and body, as the PNG format requires.
    StoreBE32(png, static_cast<uint32_t>(body.size()));
    const size_t start = png.size();
    png += type;
    png += body;
    StoreBE32(png, Crc32(png, start));
}

// A PNG of 24-bit rows (top first, RGB), deflate with stored blocks: no compressor needed.
std::string Png(int width, int height, const std::string& rgb)
{
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Each row begins with filter type 0, no filtering.
        raw += '\0';
        raw += rgb.substr(static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3);
    }
    // zlib header: 0x78 names deflate with a 32 KB window, and 0x7801 is 30721 = 31 × 991, the
    // multiple of 31 the header check needs.
    std::string z = "\x78\x01";
    for (size_t at = 0; at < raw.size();) {
        // Stored blocks hold at most 65535 bytes, so 70000 bytes become blocks of 65535 and 4465;
        // each starts with a byte 1 on the last block and 0 before it, then the length and its
        // complement, low byte first.
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z += static_cast<char>(at + n == raw.size() ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z += raw.substr(at, n);
        at += n;
    }
    // Adler-32 of the uncompressed rows, appended big-endian after the blocks to close the zlib
    // stream.
    uint32_t a = 1, b = 0;
    for (char c : raw) {
        a = (a + static_cast<unsigned char>(c)) % 65521;
        b = (b + a) % 65521;
    }
    StoreBE32(z, b << 16 | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    StoreBE32(header, static_cast<uint32_t>(width));
    StoreBE32(header, static_cast<uint32_t>(height));
    // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", "");
    return png;
}

// A copy of a rectangle of a device context in a 32-bit DIB section: pixels as 0xRRGGBB, and the
// picture written as a PNG.
class Capture {
public:
    // Copies the rectangle once at construction; the pixels are read later from the section's
    // memory.
    Capture(HDC source, int x, int y, int width, int height) : width_(width), height_(height)
    {
        mem_ = CreateCompatibleDC(source);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = width;
        // A negative height makes the DIB top-down, so row 0 is the top row, in the order Pixel
        // and Png expect.
        bi.bmiHeader.biHeight = -height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        section_ = CreateDIBSection(source, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
        old_ = SelectObject(mem_, section_);
        BitBlt(mem_, 0, 0, width, height, source, x, y, SRCCOPY);
        // GdiFlush lets queued GDI work finish before bits_ is read directly.
        GdiFlush();
    }
    ~Capture()
    {
        // The old bitmap goes back into the DC first, since a bitmap still selected into a DC
        // cannot be deleted.
        SelectObject(mem_, old_);
        DeleteObject(section_);
        DeleteDC(mem_);
    }
    // Copies are deleted because the destructor frees the GDI objects; two owners would free them
    // twice.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    uint32_t Pixel(int x, int y) const
    {
        // Each pixel is 4 bytes, blue, green, red, unused, turned into 0xRRGGBB; there is no
        // bounds check, so x must stay below width_ and y below height_.
        const auto* p = static_cast<const uint8_t*>(bits_) + (static_cast<size_t>(y) * width_ + x) * 4;
        return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
    }
    void SavePng(const char* path) const
    {
        std::string rgb;
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                const uint32_t p = Pixel(x, y);
                // Png wants red, green and blue per pixel, in that order.
                rgb += static_cast<char>(p >> 16);
                rgb += static_cast<char>((p >> 8) & 0xFF);
                rgb += static_cast<char>(p & 0xFF);
            }
        wintest::WriteText(path, Png(width_, height_, rgb));
    }

private:
    int width_;
    int height_;
    HDC mem_ = nullptr;
    HBITMAP section_ = nullptr;
    HGDIOBJ old_ = nullptr;
    void* bits_ = nullptr;
};

TEST_F(WndWindows, VisualCheckOfADrawnWindow)
{
    const char* shot = std::getenv("KOVENET_WND_SHOT");
    if (!shot || !*shot)
        GTEST_SKIP() << "no display to draw on (scripts/screenshots runs this under Xvfb)";
    const uint64_t h = Open("'Fuel state', 6, 20, 20, 360, 200");
    ASSERT_NE(h, 0u);
    const std::string w = std::to_string(h);
    // Colours are set before the text they colour: 0xFF0 for the heading, 0x0F0 for the two tank
    // lines and 0xF00 for the last, expected below as 0xFFFF00, 0x00FF00 and 0xFF0000.
    EXPECT_EQ(Run("wnd.BackCol(" + w + ", 0x008) wnd.TextCol(" + w + ", 0xFF0) wnd.Font(" + w +
                  ", WND_ARIAL, 14, WND_BOLD) wnd.Text(" + w + ", 'Fuel state') wnd.TextCol(" + w +
                  ", 0x0F0) wnd.Font(" + w + ", WND_COURIER, 12) wnd.Text(" + w + ", 'Left tank   2450 lb') wnd.Text(" +
                  w + ", 'Right tank  2410 lb') wnd.TextCol(" + w + ", 0xF00) return wnd.Text(" + w +
                  ", 'Centre tank    0 lb')"),
              "true");
    Pump(300);
    HWND hwnd = H(h);
    // RDW_UPDATENOW paints at once, so the client area is drawn before it is copied.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Pump(200);
    RECT rc{};
    GetClientRect(hwnd, &rc);
    // The client rectangle's top left is 0, 0, so right and bottom are its size.
    const int width = rc.right;
    const int height = rc.bottom;
    HDC dc = GetDC(hwnd);
    // The copy is taken from the window's own DC, so only its client area, without frame, is in
    // the picture.
    const Capture picture(dc, 0, 0, width, height);
    ReleaseDC(hwnd, dc);
    auto pixel = [&](int x, int y) { return picture.Pixel(x, y); };
    // The background (0x008: dark blue) beside and below the text, and each line's colour in it.
    EXPECT_EQ(pixel(2, 2), 0x000080u);
    EXPECT_EQ(pixel(width - 3, height - 3), 0x000080u);
    const WndLines* t = WndLinesOf(hwnd);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->used, 4);
    const uint32_t colours[] = {0xFFFF00, 0x00FF00, 0x00FF00, 0xFF0000};
    for (int i = 0; i < 4; ++i) {
        const WndLine& line = t->lines[static_cast<size_t>(i)];
        int found = 0;
        // Counts pixels of the line's colour within its band and the left half of the window; more
        // than 20 means text was drawn there in that colour, and the y bound keeps reads inside
        // the capture.
        for (int y = line.top; y < line.top + line.height && y < height; ++y)
            for (int x = 5; x < width / 2; ++x)
                found += pixel(x, y) == colours[i];
        EXPECT_GT(found, 20) << "line " << i;
    }
    // The picture is written even when an EXPECT check above failed.
    picture.SavePng(shot);
    Run("wnd.Close(" + w + ")");
}

}  // namespace
}  // namespace kovenet::lua

namespace kovenet::lua {
namespace {

// The display dialog (sixteen fields of values) as the screen shows it, with its picture kept.
TEST_F(WndWindows, VisualCheckOfADisplayDialog)
{
    const char* shot = std::getenv("KOVENET_DISPLAY_SHOT");
    if (!shot || !*shot)
        GTEST_SKIP() << "no display to draw on (scripts/screenshots runs this under Xvfb)";
    // The dialog's handle comes back as decimal text, which must be other than "0".
    const std::string d = Run("return display.create('Flight values', 4, 20, 260)");
    ASSERT_NE(d, "0");
    Run("display.show(" + d + ", 1, 'IAS 250 kt') display.show(" + d + ", 2, 'ALT 10000 ft') display.show(" + d +
        ", 3, 'HDG 271') display.show(" + d + ", 4, 'V/S -500 fpm')");
    Pump(300);
    // The same text parsed back to the dialog's HWND.
    HWND dlg = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(d.c_str(), nullptr, 10)));
    // No blinking caret in the picture.
    SetFocus(nullptr);
    // RDW_ALLCHILDREN redraws the fields too, and RDW_UPDATENOW does it before the copy.
    RedrawWindow(dlg, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Pump(200);
    RECT rc{};
    GetWindowRect(dlg, &rc);
    const int width = rc.right - rc.left;
    const int height = rc.bottom - rc.top;
    ASSERT_GT(width, 0);
    ASSERT_GT(height, 0);
    // From the screen, so the fields (child windows) are in the picture.
    HDC screen = GetDC(nullptr);
    // The capture uses the dialog's window rectangle in screen coordinates, frame included.
    const Capture picture(screen, rc.left, rc.top, width, height);
    ReleaseDC(nullptr, screen);
    auto pixel = [&](int x, int y) { return picture.Pixel(x, y); };
    // Dark text on the dialog's light face: both must be there in quantity.
    int dark = 0;
    int light = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t p = pixel(x, y);
            // R, G and B summed run from 0 to 765: below 150 counts as dark, above 500 as light.
            const int sum = static_cast<int>((p >> 16) + ((p >> 8) & 0xFF) + (p & 0xFF));
            dark += sum < 150;
            light += sum > 500;
        }
    EXPECT_GT(dark, 100);
    // More than a third of all pixels must be light: for a 300 by 200 dialog, over 20000.
    EXPECT_GT(light, width * height / 3);
    picture.SavePng(shot);
    Run("display.close(" + d + ")");
}

}  // namespace
}  // namespace kovenet::lua
