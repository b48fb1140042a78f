// wnd library (scripts' own text and picture windows: the script side, and the rules of the
// window side that need no window: colours, fonts, the line table, word wrap, saved positions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct lua_State;

namespace kovenet::lua {

// Window commands (the WM_COMMAND identifiers the script side sends).
enum WndCommand : uint32_t {
    kWndBackColour = 1,
    kWndTextColour = 2,
    kWndFont = 3,
    kWndSelectLine = 4,
    kWndWriteText = 5,
    kWndClear = 6,
    kWndLoadBitmap = 7,
    kWndWrapText = 8,
};

constexpr size_t kWndTextSize = 1024;  // with its terminating zero
constexpr int kWndMaxLines = 256;
constexpr uint32_t kWndDefaultFont = 0x780001;  // Arial 12 pt
constexpr uint32_t kWndDefaultBack = 0xFFF;

// Where and how big a new window is; lines -1 when not given.
struct WndPlace {
    int32_t x = 40;
    int32_t y = 40;
    int32_t width = 600;
    int32_t height = 400;
    int32_t lines = -1;
};

// What the script side needs of the windows (the Windows layer fills it; tests give fakes).
// Handles are plain numbers the backend must look up before every use.
struct WndBackend {
    void* ctx = nullptr;
    // Asks the main thread for a window and waits; 0 when none was made.
    uint64_t (*open)(void* ctx, const char* title, const WndPlace& place) = nullptr;
    // A command with a number; true when the window answered in time.
    bool (*command)(void* ctx, uint64_t handle, uint32_t command, int32_t value) = nullptr;
    // A command with a text (write, load bitmap, wrap); for a wrap the result comes back in
    // text, which has room for kWndTextSize bytes.
    bool (*textCommand)(void* ctx, uint64_t handle, uint32_t command, char* text) = nullptr;
    bool (*setTitle)(void* ctx, uint64_t handle, const char* title) = nullptr;
    void (*close)(void* ctx, uint64_t handle) = nullptr;
    void (*show)(void* ctx, uint64_t handle, int mode) = nullptr;
    void (*hide)(void* ctx, uint64_t handle) = nullptr;
};

// 0xRGB to a COLORREF-ordered 0x00BBGGRR: each digit d gives d * 16, plus 15 from 9 up.
uint32_t WndColour(uint32_t rgb12);

// Font spec from Font's arguments (absent ones as nullptr).
uint32_t WndFontSpec(const double* family, const double* size, const double* style);
inline int WndFontFamily(uint32_t spec) { return static_cast<int>(spec & 0xFF); }
inline int WndFontStyle(uint32_t spec) { return static_cast<int>((spec >> 8) & 0x0F); }
// Tenths of a point, or -n for "n lines fill the window".
inline int WndFontSize(uint32_t spec) { return static_cast<int16_t>(spec >> 16); }
// The face for a family number.
const char* WndFontFace(int family);

// Picks the largest size, in half-point steps from 4 to 300 pt, at which lines lines of
// lineHeight(tenths) fit height pixels; 40 (4 pt) when none does. Result in tenths.
int WndFitFontTenths(int lines, int height, int (*lineHeight)(void* ctx, int tenths), void* ctx);

// The place from Open's arguments: count arguments after the title, numbers as given (nullptr
// when not a number). Title alone takes the cascade position and moves it on.
struct WndCascade {
    std::mutex lock;
    int32_t x = 40;
    int32_t y = 40;
};
WndPlace WndOpenPlace(int count, const double* const* values, WndCascade& cascade);

// A window title as an INI key: no CR, LF, '=' or ']' (nor a leading '[' or blank, which would
// read back as a section line or be dropped), at most 255 characters. Empty: do not use.
std::string WndIniKey(const char* title);
// "[left,top,width,height]"
std::string WndFormatRect(int left, int top, int width, int height);
// True when text holds four numbers in brackets making a rectangle inside a screen of that size.
bool WndParseRect(const char* text, int screenWidth, int screenHeight, int rect[4]);

// One stored line of a text window.
struct WndLine {
    uint32_t fontSpec = 0;
    int32_t top = 0;
    int32_t previousTop = 0;
    int32_t height = 0;
    uint32_t colour = 0;
    char text[kWndTextSize] = {};
};

// The line table of one window (lives on the main thread).
struct WndLines {
    int maxLines = -1;  // -1: unlimited (bounded by the window height and the table)
    int used = 0;
    int current = 0;
    int totalHeight = 0;
    std::vector<WndLine> lines;  // maxLines + 1, or kWndMaxLines + 1, entries
};

// A limit of 0 or below (or none) is unlimited; above 256 is 256.
void WndInitLines(WndLines& t, int maxLines);
void WndClearLines(WndLines& t);
// Takes one part of text (up to CR, LF or the end) into the table at the current line, scrolling
// as needed; clientHeight bounds an unlimited window. Returns the stored line's index.
int WndStoreLine(WndLines& t, const char* part, uint32_t fontSpec, uint32_t colour, int lineHeight,
                 int clientHeight);

// Turns line breaks into spaces and breaks text (in place, zero-terminated, never longer) into
// lines no wider than width, as measured by textWidth over the first n characters.
void WndWrapText(char* text, int width, int (*textWidth)(void* ctx, const char* text, size_t n), void* ctx);

// Registers the global table `wnd` (its functions reach the windows through host->wnd).
void OpenWndLibrary(lua_State* L);

}  // namespace kovenet::lua
