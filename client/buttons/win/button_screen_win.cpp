// The ButtonScreen in Kovelon's main window: built from the window size, painted, touched, and
// driven by the scripts' WM_COMMAND requests.
#include "client/buttons/win/button_screen_win.h"

#include <windowsx.h>

#include "client/buttons/button_keys.h"
#include "client/buttons/win/button_paint_win.h"
#include "client/core/win/kovelon_app.h"

namespace kovenet::client {

namespace {

// One instance per process, reached through Side(). active gates every message the screen handles,
// and font is owned here and replaced on each build.
struct ScreenSide {
    bool active = false;
    buttons::ButtonScreen screen;
    HFONT font = nullptr;
};

ScreenSide& Side()
{
    static ScreenSide side;
    return side;
}

bool Connected(const KovelonApp& app)
{
    // The client counts as connected only with a non-zero connection that is not also waiting.
    return app.connection.load() != 0 && !app.waiting.load();
}

void BuildButtonScreen(KovelonApp& app, HWND hwnd, int width, int height)
{
    ScreenSide& s = Side();
    // The screen configuration is reread from the profile on every build, including each resize.
    buttons::ReadScreenConfig(s.screen, app.profile);
    HDC dc = GetDC(hwnd);
    // The previous font is deleted before a new one is made; the new one may be null, and painting
    // then keeps the DC's font.
    if (s.font)
        DeleteObject(s.font);
    s.font = buttons::CreateScreenFont(dc, s.screen.config);
    buttons::BuildScreenForDc(s.screen, dc, s.font, app.profile, width, height);
    ReleaseDC(hwnd, dc);
}

// The virtual button of a cell in the server's byte, sent as a ButtonKey's byte is.
void SendScreenButton(KovelonApp& app, int cell, bool on)
{
    const auto& cells = Side().screen.cells;
    // Out-of-range cells and cell values outside the virtual buttons are ignored, so nothing is
    // written to the store.
    if (cell < 0 || cell >= static_cast<int>(cells.size()))
        return;
    const int n = cells[static_cast<size_t>(cell)].value;
    if (n < 0 || n >= buttons::kVirtualButtons)
        return;
    // Eight virtual buttons share each byte; for example, button 13 lives in the second byte. The
    // current byte is passed in so that only this button's bit changes.
    const uint32_t offset = buttons::kOffsetVirtualButtons + static_cast<uint32_t>(n / 8);
    const buttons::VirtualButtonWrite w = buttons::VirtualButtonByte(n, on, app.store->Data[offset]);
    app.store->Data[w.offset] = w.value;
    // The store is updated at once, then the byte and its offset are posted as kMsgButtonKey, the
    // same message a ButtonKey sends. That message is turned into a block by SendButtonKeyBlock.
    PostMessageA(app.main, kMsgButtonKey, w.value, static_cast<LPARAM>(w.offset));
}

void RepaintCell(HWND hwnd, int cell)
{
    const auto r = buttons::CellRect(Side().screen, cell);
    RECT rc{r[0], r[1], r[2], r[3]};
    // Only the cell's rectangle is invalidated, with its background erased, so a press does not
    // repaint the whole screen.
    InvalidateRect(hwnd, &rc, TRUE);
}

void Act(KovelonApp& app, HWND hwnd, const buttons::ScreenAction& a)
{
    if (a.repaintAll)
        InvalidateRect(hwnd, nullptr, TRUE);
    if (a.repaintCell >= 0)
        RepaintCell(hwnd, a.repaintCell);
    if (a.capture)
        SetCapture(hwnd);
    // Capture is released only when this window holds it, so another window's capture is left
    // alone.
    if (a.release && GetCapture() == hwnd)
        ReleaseCapture();
    if (a.sendCell >= 0)
        SendScreenButton(app, a.sendCell, a.sendOn);
}

}  // namespace

void StartButtonScreen(KovelonApp& app)
{
    if (!app.settings.buttonScreen || !app.main)
        return;
    ScreenSide& s = Side();
    s.active = true;
    RECT rc{};
    GetClientRect(app.main, &rc);
    BuildButtonScreen(app, app.main, rc.right, rc.bottom);
    InvalidateRect(app.main, nullptr, TRUE);
}

bool ButtonScreenMessage(KovelonApp& app, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    ScreenSide& s = Side();
    // While the screen is off, every message falls back to the window's other handling.
    if (!s.active)
        return false;
    *result = 0;
    switch (msg) {
    case WM_SIZE:
        // A minimised window reports a zero size, so the layout keeps its last real size.
        if (wParam != SIZE_MINIMIZED) {
            BuildButtonScreen(app, hwnd, LOWORD(lParam), HIWORD(lParam));
            InvalidateRect(hwnd, nullptr, TRUE);
        }
        return true;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        buttons::PaintButtonScreen(dc, s.screen, s.font, Connected(app));
        EndPaint(hwnd, &ps);
        return true;
    }
    case WM_LBUTTONDOWN:
        Act(app, hwnd, buttons::ButtonDown(s.screen, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
        return true;
    case WM_LBUTTONUP:
        Act(app, hwnd, buttons::ButtonUp(s.screen, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
        return true;
    case WM_MOUSEMOVE:
        // When MoveReleases says the held button is let go, a button-up is sent at the held
        // position. The release then goes through ButtonUp exactly as a real release would.
        if (buttons::MoveReleases(s.screen, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), (wParam & MK_LBUTTON) != 0))
            SendMessageA(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(s.screen.heldX, s.screen.heldY));
        return true;
    case WM_COMMAND: {
        const uint32_t first = static_cast<uint32_t>(wParam);
        // Only command words with the top bit set are screen commands; other WM_COMMANDs are left
        // to the window.
        if (!(first & 0x80000000u))
            return false;
        const buttons::CommandResult r = buttons::ScreenCommand(s.screen, first, static_cast<uint32_t>(lParam));
        // A non-zero result repaints the cell, and that result goes back to the sender as the
        // message's return value.
        if (r.result)
            RepaintCell(hwnd, r.cell);
        if (r.send)
            SendScreenButton(app, r.cell, r.on);
        *result = r.result;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace kovenet::client
