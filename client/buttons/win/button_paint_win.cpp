// ButtonScreen painting: title bar, frames, thick borders, fills and centred labels.
#include "client/buttons/win/button_paint_win.h"

#include <algorithm>
#include <string>

namespace kovenet::client::buttons {

namespace {

// Packs the colour's three channels into the COLORREF that GDI brushes and text colours take.
COLORREF RgbOf(const Colour& c)
{
    return RGB(c.r, c.g, c.b);
}

// A brush for a colour index or the stock grey; stock brushes are not to be deleted.
HBRUSH BrushFor(const ButtonScreen& s, int fill, bool* owned)
{
    *owned = false;
    // A negative fill index means the cell has no colour of its own: it gets the stock grey brush,
    // and *owned stays false so the caller does not delete it.
    if (fill < 0)
        return static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    // A non-negative fill is used as an index into s.colours without a bounds check, so callers
    // must pass an index that s.colours holds.
    const Colour& c = s.colours[static_cast<size_t>(fill)];
    if (c.stock)
        return static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
    *owned = true;
    // Only this path creates a GDI object. *owned is set so the caller deletes the brush once it
    // has filled with it.
    return CreateSolidBrush(RgbOf(c));
}

// Draws four nested one-pixel frames, moving only the flagged sides inward by 1 to 4 pixels. A
// flagged side builds up a solid black band, while unflagged sides are redrawn on the cell edge.
// With the cell frame already at the edge, a flagged top whose r.top is 10 is black on rows 10 to
// 14.
void FrameSides(HDC dc, RECT r, uint8_t flags)
{
    HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    for (int i = 1; i <= 4; ++i) {
        RECT in = r;
        if (flags & kCellTop)
            in.top += i;
        if (flags & kCellRight)
            in.right -= i;
        if (flags & kCellBottom)
            in.bottom -= i;
        if (flags & kCellLeft)
            in.left += i;
        FrameRect(dc, &in, black);
    }
}

}  // namespace

HFONT CreateScreenFont(HDC dc, const ScreenConfig& config)
{
    // A non-positive height gives no font, and callers then select nothing, so text uses whatever
    // font the DC already holds.
    if (config.fontHeight <= 0)
        return nullptr;
    // The config sizes are tenths of a point, so the pixel count is tenths × dpi / 720. For
    // example, 120 at 96 dpi gives 16. The sign makes GDI match the character height rather than
    // the cell height.
    const int height = -MulDiv(config.fontHeight, GetDeviceCaps(dc, LOGPIXELSY), 720);
    // The width uses the same scale without a sign. A fontWidth of 0 yields 0, which lets GDI pick
    // the width that suits the height.
    const int width = MulDiv(config.fontWidth, GetDeviceCaps(dc, LOGPIXELSX), 720);
    return CreateFontA(height, width, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
}

void BuildScreenForDc(ButtonScreen& s, HDC dc, HFONT font, const ProfileIo& io, int width, int height)
{
    // The font is selected only long enough to read its metrics, and the old object is put back so
    // the DC is left as it was found.
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    if (old)
        SelectObject(dc, old);
    // The layout gets the average character width and a line height that includes external
    // leading. The cells are read from the profile only after the layout is set.
    LayoutScreen(s, width, height, tm.tmAveCharWidth, tm.tmHeight + tm.tmExternalLeading);
    ReadCells(s, io);
}

void PaintButtonScreen(HDC dc, const ButtonScreen& s, HFONT font, bool connected)
{
    const ScreenLayout& l = s.layout;
    HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
    // With a transparent background, text is drawn over the title bar and cell fills without
    // painting its own background boxes.
    SetBkMode(dc, TRANSPARENT);
    // A title height of 0 means there is no title bar, and the cells start at the top.
    if (l.titleHeight > 0) {
        RECT bar{0, 0, l.width, l.titleHeight};
        bool owned = false;
        HBRUSH b = BrushFor(s, kColourTitle, &owned);
        FillRect(dc, &bar, b);
        if (owned)
            DeleteObject(b);
        // A page number past the title table gets an empty title instead of an index beyond
        // config.titles.
        const std::string title = s.page < kMaxTitles ? s.config.titles[static_cast<size_t>(s.page)] : std::string();
        // A title colour marked light gets white text; any other gets black.
        SetTextColor(dc, s.colours[kColourTitle].light ? RGB(255, 255, 255) : RGB(0, 0, 0));
        DrawTextA(dc, title.c_str(), static_cast<int>(title.size()), &bar, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    const int first = s.page * l.perPage;
    // The page holds perPage cells starting at page × perPage, and the last page is clipped to the
    // cells that exist. For example, perPage 12, page 2 and 30 cells give cells 24 to 29.
    const int last = std::min(first + l.perPage, static_cast<int>(s.cells.size()));
    for (int i = first; i < last; ++i) {
        const Cell& c = s.cells[static_cast<size_t>(i)];
        const auto rc = CellRect(s, i);
        RECT r{rc[0], rc[1], rc[2], rc[3]};
        // Every cell slot on the page gets its one-pixel frame before PaintOf decides whether the
        // cell is drawn, so empty slots still show as outlines.
        FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        const CellPaint p = PaintOf(s, i, connected);
        if (!p.draw)
            continue;
        // The fill starts one pixel inside the frame, so the fill never covers the outline.
        RECT inner{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
        // Thick sides are drawn only when showAlways is set or the client is connected; otherwise
        // the flags are ignored and the cell gets a plain fill.
        if ((c.flags & (kCellTop | kCellRight | kCellBottom | kCellLeft)) && (s.config.showAlways || connected)) {
            FrameSides(dc, r, c.flags);
            // Each thick side moves the fill in by 4 more pixels, so the fill does not paint over
            // the black band drawn by FrameSides.
            if (c.flags & kCellTop)
                inner.top += 4;
            if (c.flags & kCellRight)
                inner.right -= 4;
            if (c.flags & kCellBottom)
                inner.bottom -= 4;
            if (c.flags & kCellLeft)
                inner.left += 4;
        }
        bool owned = false;
        // The fill comes from PaintOf, not from the cell, so the same cell can show different
        // colours depending on the connection.
        HBRUSH b = BrushFor(s, p.fill, &owned);
        FillRect(dc, &inner, b);
        if (owned)
            DeleteObject(b);
        SetTextColor(dc, p.whiteText ? RGB(255, 255, 255) : RGB(0, 0, 0));
        const int n = static_cast<int>(p.lines.size());
        const int middle = (r.top + r.bottom) / 2;
        // Lines are centred on the whole cell rectangle, not on the fill. For example, with two
        // lines and lineHeight 20, the line centres sit at middle − 10 and middle + 10.
        for (int k = 0; k < n; ++k) {
            // One line on the middle, two half a line above and below it, three a line apart.
            const int centre = middle + (2 * k - (n - 1)) * l.lineHeight / 2;
            // Each line gets a box one lineHeight tall, as wide as the fill. DT_NOPREFIX makes an
            // ampersand in a label print as itself.
            RECT line{inner.left, centre - l.lineHeight / 2, inner.right, centre - l.lineHeight / 2 + l.lineHeight};
            const std::string& text = p.lines[static_cast<size_t>(k)];
            DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &line,
                      DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        }
    }
    if (oldFont)
        SelectObject(dc, oldFont);
}

}  // namespace kovenet::client::buttons
