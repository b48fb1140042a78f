// ButtonScreen painting and its font: GDI over the portable layout.
#pragma once

#include <windows.h>

#include "client/buttons/button_screen.h"

namespace kovenet::client::buttons {

// Arial bold of the [ButtonScreen] FontSize (tenths of a point), or null for the window's font.
HFONT CreateScreenFont(HDC dc, const ScreenConfig& config);
// Measures the font in dc and lays the screen out for a client area of width x height.
void BuildScreenForDc(ButtonScreen& s, HDC dc, HFONT font, const ProfileIo& io, int width, int height);
// Paints the title bar and the current page's cells.
void PaintButtonScreen(HDC dc, const ButtonScreen& s, HFONT font, bool connected);

}  // namespace kovenet::client::buttons
