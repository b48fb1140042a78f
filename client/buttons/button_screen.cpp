// ButtonScreen layout: cell definitions, paging with PREV/NEXT, colours, touches and commands.
#include "client/buttons/button_screen.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "client/buttons/button_keys.h"

namespace kovenet::client::buttons {

namespace {

// Most characters kept from a quoted label, counting the '\r' line breaks.
constexpr size_t kMaxText = 274;

bool Get(const ProfileIo& io, const char* key, char* value, size_t size)
{
    return io.get && io.get(io.ctx, "ButtonScreen", key, value, size);
}

// Each channel is clamped to 0-255, and light is set for dark colours so text on them is drawn
// white.
Colour MakeColour(int r, int g, int b)
{
    Colour c;
    c.r = static_cast<uint8_t>(std::clamp(r, 0, 255));
    c.g = static_cast<uint8_t>(std::clamp(g, 0, 255));
    c.b = static_cast<uint8_t>(std::clamp(b, 0, 255));
    c.light = IsDark(c.r, c.g, c.b);
    return c;
}

// Prev, Next, or a GoTo value -1 to -1024, which holds the bitwise NOT of a key number 0 to 1023.
bool IsNavigation(int16_t value)
{
    return value == kCellPrev || value == kCellNext || (value <= -1 && value >= -kMaxCells);
}

bool IsButton(int16_t value)
{
    return value >= 0 && value < kVirtualButtons;
}

// Inserted navigation cells keep reference -1, so a GoTo never lands on them.
Cell NavigationCell(int16_t value)
{
    Cell c;
    c.value = value;
    c.text = value == kCellPrev ? "< PREV" : "NEXT >";
    c.flags = kCellLabel;
    return c;
}

// Splits at '\r' into at most three lines, and text after a third break is dropped. Empty text
// still gives one empty line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (lines.size() < 3) {
        const size_t cr = text.find('\r', at);
        lines.push_back(text.substr(at, cr == std::string::npos ? std::string::npos : cr - at));
        if (cr == std::string::npos)
            break;
        at = cr + 1;
    }
    return lines;
}

}  // namespace

// (128, 128, 64) sums to 320 and is dark. (128, 128, 128) sums to 384 and is not, and any channel
// above 128 is never dark.
bool IsDark(int r, int g, int b)
{
    return r <= 128 && g <= 128 && b <= 128 && r + g + b < 330;
}

// Indexes 4-7 repeat 0-3, 8-10 have fixed uses, and indexes from 11 on are left free for colours
// added by ScreenCommand.
void DefaultColours(ButtonScreen& s)
{
    s.colours = {};
    s.colours[0] = MakeColour(192, 192, 192);
    s.colours[0].stock = true;
    s.colours[1] = MakeColour(128, 128, 192);
    s.colours[2] = MakeColour(120, 150, 120);
    s.colours[3] = MakeColour(255, 80, 80);
    for (int i = 4; i < 8; ++i)
        s.colours[static_cast<size_t>(i)] = s.colours[static_cast<size_t>(i - 4)];
    s.colours[8] = MakeColour(120, 120, 255);
    s.colours[9] = MakeColour(120, 120, 255);
    s.colours[10] = MakeColour(128, 128, 128);
    s.known = 10;
}

// Starts from the default colours and an empty config on every call, so keys missing from the
// profile fall back. ColourN wins over ColorN, only indexes 0-9 are read, and numbers missing from
// a colour count as 0.
void ReadScreenConfig(ButtonScreen& s, const ProfileIo& io)
{
    DefaultColours(s);
    s.config = ScreenConfig{};
    char value[300];
    char key[16];
    for (int n = 0; n < 10; ++n) {
        std::snprintf(key, sizeof key, "Colour%d", n);
        bool have = Get(io, key, value, sizeof value);
        if (!have) {
            std::snprintf(key, sizeof key, "Color%d", n);
            have = Get(io, key, value, sizeof value);
        }
        if (!have)
            continue;
        int rgb[3] = {0, 0, 0};
        ParseNumberList(value, rgb, 3);
        s.colours[static_cast<size_t>(n)] = MakeColour(rgb[0], rgb[1], rgb[2]);
    }
    for (int n = 1; n <= kMaxTitles; ++n) {
        std::snprintf(key, sizeof key, "Title%d", n);
        if (Get(io, key, value, sizeof value)) {
            // Titles are cut to 63 characters, and any one title turns on the title bar.
            s.config.titles[static_cast<size_t>(n - 1)] = std::string(value).substr(0, 63);
            s.config.hasTitles = true;
        }
    }
    if (Get(io, "FontSize", value, sizeof value)) {
        int ab[2] = {0, 0};
        const int given = ParseNumberList(value, ab, 2);
        s.config.fontWidth = std::max(ab[0], 0);
        // A single FontSize number is used for both width and height, and negative values become
        // 0.
        s.config.fontHeight = std::max(given >= 2 ? ab[1] : ab[0], 0);
    }
    if (Get(io, "ShowAlways", value, sizeof value))
        s.config.showAlways = IsYes(value);
    if (Get(io, "Size", value, sizeof value)) {
        int cr[2] = {0, 0};
        ParseNumberList(value, cr, 2);
        // Size takes effect only when both numbers are non-zero, and each is raised to at least 2.
        if (cr[0] != 0 && cr[1] != 0) {
            s.config.sizeColumns = std::max(cr[0], 2);
            s.config.sizeRows = std::max(cr[1], 2);
        }
    }
}

// The default cell is 12 average characters wide and 3 lines high. That size gives the grid count,
// and the cells are then stretched to fill the area. For example, width 800 with 8-pixel
// characters gives 96-pixel cells, so 8 columns of 100 pixels. ReadCells depends on perPage, so
// this runs before it.
void LayoutScreen(ButtonScreen& s, int clientWidth, int clientHeight, int averageCharWidth, int lineHeight)
{
    ScreenLayout& l = s.layout;
    l = ScreenLayout{};
    l.lineHeight = std::max(lineHeight, 1);
    l.width = std::max(clientWidth, 1);
    // The title bar takes 1.5 lines, and only when titles exist.
    l.titleHeight = s.config.hasTitles ? l.lineHeight * 3 / 2 : 0;
    l.height = std::max(clientHeight - l.titleHeight, 1);
    l.cellWidth = std::max(12 * averageCharWidth, 1);
    l.cellHeight = 3 * l.lineHeight;
    if (s.config.sizeColumns > 0 && s.config.sizeRows > 0) {
        l.columns = s.config.sizeColumns;
        l.rows = s.config.sizeRows;
    } else {
        l.columns = std::max(l.width / l.cellWidth, 1);
        l.rows = std::max(l.height / l.cellHeight, 1);
    }
    l.cellWidth = std::max(l.width / l.columns, 1);
    l.cellHeight = std::max(l.height / l.rows, 1);
    l.perPage = l.columns * l.rows;
}

Cell ParseCell(std::string_view d, int* next)
{
    Cell c;
    size_t at = 0;
    // The layout is: optional spaces, an optional colour digit, a type letter, type modifiers and
    // edge letters, then a quoted label.
    while (at < d.size() && d[at] == ' ')
        ++at;
    if (at < d.size() && std::isdigit(static_cast<unsigned char>(d[at])))
        c.colour = static_cast<int16_t>(d[at++] - '0');
    const char type = at < d.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(d[at]))) : 'U';
    // The type letter is consumed unless it is the label's opening quote, which then counts as an
    // unknown type.
    if (at < d.size() && d[at] != '"')
        ++at;
    // Gives the next free button, advancing *next only when use is set. Once all 288 buttons are
    // taken it yields 0.
    auto nextButton = [&](bool use) {
        const int n = *next;
        if (n >= kVirtualButtons)
            return int16_t{0};
        if (use)
            ++*next;
        return static_cast<int16_t>(n);
    };
    switch (type) {
    case 'B':
        c.value = nextButton(true);
        break;
    case 'T':
        c.value = nextButton(true);
        c.flags |= kCellToggle;
        // "TN" makes a toggle that starts on.
        if (at < d.size() && std::toupper(static_cast<unsigned char>(d[at])) == 'N') {
            c.flags |= kCellOn;
            ++at;
        }
        break;
    case 'G': {
        int n = 0;
        // "G12" makes value ~12 = -13. Digits stop being read once the number passes 1024, and it
        // is then held to 1024.
        while (at < d.size() && std::isdigit(static_cast<unsigned char>(d[at])) && n <= kMaxCells)
            n = n * 10 + (d[at++] - '0');
        n = std::min(n, kMaxCells);
        c.value = static_cast<int16_t>(~n);
        break;
    }
    case 'N':
        c.value = kCellNext;
        break;
    case 'P':
        c.value = kCellPrev;
        break;
    case 'U':
        c.value = kCellBlank;
        break;
    default:
        // An unknown letter shows the next free button without using it up, and marks the cell
        // plain.
        c.value = nextButton(false);
        c.plain = true;
        break;
    }
    // Edge letters run up to the quote; 'A' sets all four edges and other characters are ignored.
    for (; at < d.size() && d[at] != '"'; ++at) {
        switch (std::toupper(static_cast<unsigned char>(d[at]))) {
        case 'T': c.flags |= kCellTop; break;
        case 'R': c.flags |= kCellRight; break;
        case 'B': c.flags |= kCellBottom; break;
        case 'L': c.flags |= kCellLeft; break;
        case 'A': c.flags |= kCellTop | kCellRight | kCellBottom | kCellLeft; break;
        default: break;
        }
    }
    if (at < d.size()) {
        const size_t close = d.find('"', at + 1);
        // The label runs to the closing quote, or to the end of the text when no quote closes it.
        std::string_view label = d.substr(at + 1, close == std::string_view::npos ? std::string_view::npos : close - at - 1);
        std::string text;
        int lines = 1;
        for (size_t i = 0; i < label.size() && text.size() < kMaxText; ++i) {
            // A backslash followed by r or R becomes a line break, and a third break ends the
            // label.
            if (label[i] == '\\' && i + 1 < label.size() && (label[i + 1] == 'r' || label[i + 1] == 'R')) {
                ++i;
                if (++lines > 3)
                    break;
                text += '\r';
                continue;
            }
            text += label[i];
        }
        // A label of one space marks the cell blank-labelled, and an empty label leaves kCellLabel
        // clear.
        if (text == " ")
            c.flags |= kCellLabel | kCellBlankLabel;
        else if (!text.empty())
            c.flags |= kCellLabel;
        if (!text.empty())
            c.text = text;
    }
    if (!(c.flags & kCellLabel)) {
        if (c.value == kCellNext || c.value == kCellPrev) {
            c.text = c.value == kCellPrev ? "< PREV" : "NEXT >";
            c.flags |= kCellLabel;
        } else if (c.value <= -1 && c.value >= -kMaxCells) {
            char text[32];
            // An unlabelled GoTo cell for key 12 reads "GoTo", "Ref 12".
            std::snprintf(text, sizeof text, "GoTo\rRef %d", ~c.value);
            c.text = text;
            c.flags |= kCellLabel;
        }
    }
    return c;
}

// Cells come from keys "0", "1" and so on until 1024 cells exist. A missing key becomes the next
// unused button with an empty label while buttons remain. After that, a missing key ends reading
// at a page start, or else pads the page with blank cells.
void ReadCells(ButtonScreen& s, const ProfileIo& io)
{
    s.cells.clear();
    s.page = 0;
    s.held = -1;
    const int perPage = s.layout.perPage;
    int next = 0;
    bool pageHasNavigation = false;
    char value[600];
    for (int key = 0; static_cast<int>(s.cells.size()) < kMaxCells; ++key) {
        char name[16];
        std::snprintf(name, sizeof name, "%d", key);
        const bool atPageStart = s.cells.size() % static_cast<size_t>(perPage) == 0;
        Cell c;
        if (Get(io, name, value, sizeof value)) {
            c = ParseCell(value, &next);
        } else if (next < kVirtualButtons) {
            c = ParseCell("B\"\"", &next);
        } else if (atPageStart) {
            break;
        } else {
            c = ParseCell("U", &next);  // the rest of a page after the last key
        }
        c.reference = static_cast<int16_t>(key);
        if (IsNavigation(c.value))
            pageHasNavigation = true;
        s.cells.push_back(c);
        if (s.cells.size() % static_cast<size_t>(perPage) != 0)
            continue;
        // Example with 12 cells per page: once the 12th cell fills a page that has no navigation
        // cell, cells 11 and 12 move to the next page and PREV and NEXT take their places. This is
        // skipped when the move would pass 1024 cells.
        if (!pageHasNavigation && perPage >= 3 && s.cells.size() + 2 <= kMaxCells) {
            // A full page without navigation gives its last two cells to the next page.
            const Cell a = s.cells[s.cells.size() - 2];
            const Cell b = s.cells.back();
            s.cells.resize(s.cells.size() - 2);
            s.cells.push_back(NavigationCell(kCellPrev));
            s.cells.push_back(NavigationCell(kCellNext));
            s.cells.push_back(a);
            s.cells.push_back(b);
        }
        pageHasNavigation = false;
    }
}

// Rounds up and never goes below 1: 25 cells at 12 per page gives 3.
int PageCount(const ButtonScreen& s)
{
    const int per = std::max(s.layout.perPage, 1);
    return std::max(1, (static_cast<int>(s.cells.size()) + per - 1) / per);
}

int CellAt(const ButtonScreen& s, int x, int y)
{
    const ScreenLayout& l = s.layout;
    // Points above the title bar or left of the grid hit nothing.
    if (x < 0 || y < l.titleHeight)
        return -1;
    const int column = x / l.cellWidth;
    const int row = (y - l.titleHeight) / l.cellHeight;
    if (column >= l.columns || row >= l.rows)
        return -1;
    // Returns an index into all cells, offset by the current page, and -1 past the last cell.
    const int cell = s.page * l.perPage + row * l.columns + column;
    return cell < static_cast<int>(s.cells.size()) ? cell : -1;
}

std::array<int, 4> CellRect(const ButtonScreen& s, int cell)
{
    const ScreenLayout& l = s.layout;
    // Assumes the cell is on the current page; other cells give rectangles outside the grid.
    const int inPage = cell - s.page * l.perPage;
    const int x = (inPage % l.columns) * l.cellWidth;
    const int y = l.titleHeight + (inPage / l.columns) * l.cellHeight;
    return {x, y, x + l.cellWidth, y + l.cellHeight};
}

CellPaint PaintOf(const ButtonScreen& s, int index, bool connected)
{
    CellPaint p;
    if (index < 0 || index >= static_cast<int>(s.cells.size()))
        return p;
    const Cell& c = s.cells[static_cast<size_t>(index)];
    // Blank cells are not drawn, nor is a value-0 cell on any page other than the first.
    if (c.value == kCellBlank || (c.value == 0 && s.page != 0))
        return p;
    p.draw = true;
    // When disconnected and ShowAlways is off, the cell is drawn grey with no label.
    if (!s.config.showAlways && !connected)
        return p;  // grey, no label
    auto colourOf = [&](int i) { return s.colours[static_cast<size_t>(i)]; };
    if (IsNavigation(c.value)) {
        const size_t nextFirst = static_cast<size_t>((s.page + 1) * s.layout.perPage);
        // PREV is hidden on the first page. NEXT is hidden when the next page has no cells or
        // starts with a blank.
        if ((c.value == kCellPrev && s.page == 0) ||
            (c.value == kCellNext && (nextFirst >= s.cells.size() || s.cells[nextFirst].value == kCellBlank))) {
            p.draw = false;
            return p;
        }
        p.fill = c.colour >= 0 ? c.colour : kFillGrey;
    } else if (IsButton(c.value)) {
        if (c.colour >= 0)
            p.fill = (c.flags & kCellOn) ? kFillGrey : c.colour;
        else if (c.flags & kCellBlankLabel)
            p.fill = kColourBlankLabel;
        else if (c.plain && c.flags == 0)
            p.fill = kFillGrey;
        else
            p.fill = c.flags & 3;
    }
    p.whiteText = p.fill >= 0 && colourOf(p.fill).light;
    if (!IsButton(c.value) && !IsNavigation(c.value))
        return p;
    if ((c.flags & kCellLabel) && !(c.flags & kCellBlankLabel)) {
        p.lines = Lines(c.text);
    } else if (IsButton(c.value) && !(c.flags & kCellBlankLabel)) {
        char text[48];
        // The default label gives the button number and then (64 + n / 32, n % 32): button 40
        // reads "Button 40", "(65,8)".
        std::snprintf(text, sizeof text, "Button %d\r(%d,%d)", c.value, 64 + c.value / 32, c.value % 32);
        p.lines = Lines(text);
    }
    return p;
}

ScreenAction ButtonDown(ButtonScreen& s, int x, int y)
{
    ScreenAction a;
    const int index = CellAt(s, x, y);
    if (index < 0)
        return a;
    Cell& c = s.cells[static_cast<size_t>(index)];
    // PREV and NEXT move one page within the page count. A GoTo shows the page of the cell whose
    // reference is the key it names, and does nothing if no cell has it.
    if (IsNavigation(c.value)) {
        if (c.value == kCellPrev) {
            s.page = std::max(s.page - 1, 0);
        } else if (c.value == kCellNext) {
            s.page = std::min(s.page + 1, PageCount(s) - 1);
        } else {
            const int ref = ~c.value;
            const auto it = std::find_if(s.cells.begin(), s.cells.end(), [&](const Cell& o) { return o.reference == ref; });
            if (it == s.cells.end())
                return a;
            s.page = static_cast<int>(it - s.cells.begin()) / s.layout.perPage;
        }
        a.repaintAll = true;
        return a;
    }
    if (!IsButton(c.value))
        return a;
    // A toggle flips state at once. A push button turns on and is held, with mouse capture, until
    // ButtonUp.
    if (c.flags & kCellToggle) {
        c.flags ^= kCellOn;
    } else {
        c.flags |= kCellOn;
        s.held = index;
        s.heldX = x;
        s.heldY = y;
        a.capture = true;
    }
    a.repaintCell = index;
    // A state change is sent only for a cell with a label that is not blank.
    if ((c.flags & kCellLabel) && !(c.flags & kCellBlankLabel)) {
        a.sendCell = index;
        a.sendOn = (c.flags & kCellOn) != 0;
    }
    return a;
}

ScreenAction ButtonUp(ButtonScreen& s, int x, int y)
{
    ScreenAction a;
    int index = CellAt(s, x, y);
    // While a push button is held, the release goes to it and ends the hold, wherever the pointer
    // is.
    if (s.held >= 0) {
        index = s.held;  // the release belongs to the button pressed, wherever it ends
        s.held = -1;
        a.release = true;
    }
    if (index < 0 || index >= static_cast<int>(s.cells.size()))
        return a;
    Cell& c = s.cells[static_cast<size_t>(index)];
    // Only a push button that is on gets turned off here.
    if (!IsButton(c.value) || (c.flags & kCellToggle) || !(c.flags & kCellOn))
        return a;
    c.flags &= static_cast<uint8_t>(~kCellOn);
    a.repaintCell = index;
    if ((c.flags & kCellLabel) && !(c.flags & kCellBlankLabel)) {
        a.sendCell = index;
        a.sendOn = false;
    }
    return a;
}

bool MoveReleases(const ButtonScreen& s, int x, int y, bool leftDown)
{
    // The hold ends when the left button is no longer down or the pointer leaves the held cell.
    return s.held >= 0 && (!leftDown || CellAt(s, x, y) != s.held);
}

CommandResult ScreenCommand(ButtonScreen& s, uint32_t wParam, uint32_t lParam)
{
    CommandResult r;
    // Only commands with the top bit set carry a button number, and the first cell showing that
    // button is the one changed.
    if (!(wParam & 0x80000000u))
        return r;
    const uint32_t button = wParam & 0x7FFFFFFFu;
    if (button >= kVirtualButtons)
        return r;
    const auto it = std::find_if(s.cells.begin(), s.cells.end(),
                                 [&](const Cell& c) { return c.value == static_cast<int16_t>(button) && IsButton(c.value); });
    if (it == s.cells.end())
        return r;
    Cell& c = *it;
    const int index = static_cast<int>(it - s.cells.begin());
    // A zero top byte gives a colour: lParam 0x00FF8000 is red 255, green 128, blue 0. It reuses a
    // matching colour from index 11 up, or else adds a new one.
    if ((lParam >> 24) == 0) {
        const int red = static_cast<int>(lParam >> 16 & 0xFF), green = static_cast<int>(lParam >> 8 & 0xFF),
                  blue = static_cast<int>(lParam & 0xFF);
        int found = -1;
        for (int i = 11; i <= s.known && found < 0; ++i) {
            const Colour& k = s.colours[static_cast<size_t>(i)];
            if (k.r == red && k.g == green && k.b == blue)
                found = i;
        }
        if (found < 0) {
            if (s.known >= kColours - 1)
                return r;  // the table is full: the cell keeps its colour
            found = ++s.known;
            s.colours[static_cast<size_t>(found)] = MakeColour(red, green, blue);
        }
        c.colour = static_cast<int16_t>(found);
    } else {
        if (!(c.flags & kCellToggle))
            return r;
        // A toggle turns on when any of lParam bits 25-30 is set. Forms 0x01 and 0x7E update the
        // cell without asking for a send.
        const bool on = (lParam & 0x7E000000u) != 0;
        c.flags = static_cast<uint8_t>(on ? (c.flags | kCellOn) : (c.flags & ~kCellOn));
        const uint32_t form = lParam >> 24 & 0x7F;
        r.send = form != 0x01 && form != 0x7E;
        r.on = on;
    }
    r.cell = index;
    // Result 1 tells the caller the cell is on the page now shown.
    r.result = index / s.layout.perPage == s.page ? 1 : 0;
    return r;
}

}  // namespace kovenet::client::buttons
