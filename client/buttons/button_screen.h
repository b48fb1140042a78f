// ButtonScreen layout (keeps the cells, pages, colours and what a touch or a command does to them).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_settings.h"

namespace kovenet::client::buttons {

constexpr int kMaxCells = 1024;
constexpr int kMaxTitles = 99;
constexpr int kColours = 256;
constexpr int16_t kCellPrev = -9999;
constexpr int16_t kCellNext = -9998;
constexpr int16_t kCellBlank = -9997;

// Cell flags.
constexpr uint8_t kCellOn = 1;
constexpr uint8_t kCellToggle = 2;
constexpr uint8_t kCellLabel = 4;
constexpr uint8_t kCellTop = 8;
constexpr uint8_t kCellRight = 0x10;
constexpr uint8_t kCellBottom = 0x20;
constexpr uint8_t kCellLeft = 0x40;
constexpr uint8_t kCellBlankLabel = 0x80;

// Colour indexes with a fixed use.
constexpr int kColourTitle = 8;
constexpr int kColourBlankLabel = 10;
constexpr int kFillGrey = -1;  // the stock grey brush

struct Cell {
    std::string text;          // lines separated by '\r'
    int16_t value = kCellBlank;  // 0-287 a virtual button; -1..-1024 NOT of a key number; or the kCell* codes
    uint8_t flags = 0;
    int16_t colour = -1;       // colour index, -1 none
    int16_t reference = -1;    // the key the cell was defined by, -1 for inserted navigation cells
    bool plain = false;        // made by a letter that is no type: no colour of its own while off
};

struct Colour {
    uint8_t r = 0, g = 0, b = 0;
    bool light = false;  // text drawn white on it
    bool stock = false;  // the light-grey stock brush
};

struct ScreenConfig {
    std::array<std::string, kMaxTitles> titles;
    bool hasTitles = false;
    int fontWidth = 0;   // tenths of a point; 0: the window's font
    int fontHeight = 0;
    bool showAlways = false;
    int sizeColumns = 0;  // 0: the grid follows the cell size
    int sizeRows = 0;
};

struct ScreenLayout {
    int width = 0;
    int height = 0;  // below the title bar
    int titleHeight = 0;
    int cellWidth = 0;
    int cellHeight = 0;
    int columns = 1;
    int rows = 1;
    int perPage = 1;
    int lineHeight = 0;
};

struct ButtonScreen {
    std::vector<Cell> cells;
    std::array<Colour, kColours> colours{};
    int known = 10;  // highest colour index in use
    ScreenConfig config;
    ScreenLayout layout;
    int page = 0;
    int held = -1;  // the push button held down by the mouse
    int heldX = 0, heldY = 0;
};

// Dark colours get white text.
bool IsDark(int r, int g, int b);
void DefaultColours(ButtonScreen& s);
// ColourN/ColorN, TitleN, FontSize, ShowAlways and Size of [ButtonScreen].
void ReadScreenConfig(ButtonScreen& s, const ProfileIo& io);
// Grid from the client size and the font's metrics, then the cells from the cell keys.
void LayoutScreen(ButtonScreen& s, int clientWidth, int clientHeight, int averageCharWidth, int lineHeight);
void ReadCells(ButtonScreen& s, const ProfileIo& io);

// One cell definition; *next is the next free virtual button number.
Cell ParseCell(std::string_view definition, int* next);

int PageCount(const ButtonScreen& s);
// The cell under a client position on the current page, or -1.
int CellAt(const ButtonScreen& s, int x, int y);
// The rectangle of a cell of the current page (left, top, right, bottom).
std::array<int, 4> CellRect(const ButtonScreen& s, int cell);

// What painting a cell of the current page takes.
struct CellPaint {
    bool draw = false;      // false: nothing but the frame
    int fill = kFillGrey;   // colour index, or kFillGrey
    bool whiteText = false;
    std::vector<std::string> lines;  // empty: no label
};
CellPaint PaintOf(const ButtonScreen& s, int cell, bool connected);

// Results of a touch or a command.
struct ScreenAction {
    bool repaintAll = false;
    int repaintCell = -1;
    int sendCell = -1;  // SendScreenButton for this cell with state sendOn
    bool sendOn = false;
    bool capture = false;
    bool release = false;
};
ScreenAction ButtonDown(ButtonScreen& s, int x, int y);
ScreenAction ButtonUp(ButtonScreen& s, int x, int y);
// A move while a push button is held: true when it must be let go (at heldX, heldY).
bool MoveReleases(const ButtonScreen& s, int x, int y, bool leftDown);

// WM_COMMAND with wParam 0x80000000 + button: result 1 when the cell is on the current page.
struct CommandResult {
    int result = 0;
    int cell = -1;
    bool send = false;
    bool on = false;
};
CommandResult ScreenCommand(ButtonScreen& s, uint32_t wParam, uint32_t lParam);

}  // namespace kovenet::client::buttons
