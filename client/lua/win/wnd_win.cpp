// Scripts' text windows (the "LuaExtWindow" class on the main thread, and the sends that drive it
// from the script threads).
#include "client/lua/win/wnd_win.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kovenet::lua {

namespace {

constexpr char kClassName[] = "LuaExtWindow";
constexpr char kSection[] = "ExtWindow";
// Sends from script threads give up after this many milliseconds, or at once when the main thread
// is hung (SMTO_ABORTIFHUNG), so a stalled UI cannot block a script for long.
constexpr UINT kSendTimeoutMs = 500;
// Cap on open windows, checked by WndOpenMessage before each create.
constexpr size_t kMaxWindows = 256;

// One window's state, owned by the window (freed when it is destroyed).
struct WndWindow {
    WndLines lines;
    // White background and black text until a script sends colour commands.
    COLORREF back = 0xFFFFFF;
    COLORREF text = 0;
    uint32_t font = kWndDefaultFont;
    // While set, Paint stretches this bitmap over the whole client area and draws no text lines.
    HBITMAP bitmap = nullptr;
    int bitmapWidth = 0;
    int bitmapHeight = 0;
    // The last size chosen for a line-count request, for this spec and client height.
    uint32_t fitSpec = 0;
    int fitHeight = -1;
    int fitTenths = 0;
};

// Process-wide state shared by the main thread and the script threads; lock guards windows and
// blocks, while main and iniPath are set once by InitWndWindows.
struct WndSide {
    HWND main = nullptr;
    std::string iniPath;
    bool classRegistered = false;
    WndBackend backend;
    std::mutex lock;
    std::vector<HWND> windows;
    // Blocks a script thread has handed to a window by pointer. A window reads a pointer only when
    // it is one of these: another process can send the same messages with any number in lParam.
    // A block whose send failed stays here for good, as the window may still read it later.
    std::vector<const void*> blocks;
};

WndSide side;

// A null pointer is never a known block.
bool KnownBlock(const void* p)
{
    std::lock_guard<std::mutex> hold(side.lock);
    return p && std::find(side.blocks.begin(), side.blocks.end(), p) != side.blocks.end();
}

void AddBlock(const void* p)
{
    std::lock_guard<std::mutex> hold(side.lock);
    side.blocks.push_back(p);
}

// Erases every copy of the pointer.
void RemoveBlock(const void* p)
{
    std::lock_guard<std::mutex> hold(side.lock);
    side.blocks.erase(std::remove(side.blocks.begin(), side.blocks.end(), p), side.blocks.end());
}

// A handle from a script is used only when it is one of our windows still open.
HWND Known(uint64_t handle)
{
    std::lock_guard<std::mutex> hold(side.lock);
    for (HWND w : side.windows)
        if (reinterpret_cast<uintptr_t>(w) == handle)
            return w;
    return nullptr;
}

// Null before WM_NCCREATE has stored the state and after WM_NCDESTROY has cleared it.
WndWindow* StateOf(HWND hwnd)
{
    return reinterpret_cast<WndWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

int ClientHeight(HWND hwnd)
{
    RECT rc{};
    GetClientRect(hwnd, &rc);
    return rc.bottom - rc.top;
}

// The height is in tenths of a point: -MulDiv(tenths, dpi, 720), so 120 tenths at 96 dpi gives
// -16, a 16-pixel character height. Style bit 1 is bold, 2 italic, 4 underline, 8 strikeout. The
// caller owns and must delete the font.
HFONT MakeFont(HDC dc, uint32_t spec, int tenths)
{
    const int style = WndFontStyle(spec);
    return CreateFontA(-MulDiv(tenths, GetDeviceCaps(dc, LOGPIXELSY), 720), 0, 0, 0, (style & 1) ? FW_BOLD : FW_NORMAL,
                       (style & 2) != 0, (style & 4) != 0, (style & 8) != 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, WndFontFace(WndFontFamily(spec)));
}

struct FitContext {
    HDC dc;
    uint32_t spec;
};

// Measures with a throwaway font: selects it, reads the metrics, restores the previous object and
// deletes the font, returning cell height plus external leading.
int LineHeightAt(HDC dc, uint32_t spec, int tenths)
{
    HFONT font = MakeFont(dc, spec, tenths);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    DeleteObject(font);
    return tm.tmHeight + tm.tmExternalLeading;
}

// The size in tenths a spec stands for in this window now.
int TenthsFor(HWND hwnd, WndWindow& w, HDC dc, uint32_t spec)
{
    const int size = WndFontSize(spec);
    if (size > 0)
        return size;
    const int lines = -size;
    const int height = ClientHeight(hwnd);
    if (w.fitSpec != spec || w.fitHeight != height) {
        FitContext fc{dc, spec};
        // A captureless lambda converts to a plain function pointer, so the DC and spec travel
        // through the ctx argument.
        w.fitTenths = WndFitFontTenths(lines, height, [](void* ctx, int tenths) {
            auto* f = static_cast<FitContext*>(ctx);
            return LineHeightAt(f->dc, f->spec, tenths);
        }, &fc);
        w.fitSpec = spec;
        w.fitHeight = height;
    }
    return w.fitTenths;
}

// Measures the line height with the window's current font and size, then hands the text, font,
// colour, height and client height to WndStoreLine; the repaint skips erasing because Paint fills
// the background itself.
void WriteText(HWND hwnd, WndWindow& w, const char* part)
{
    HDC dc = GetDC(hwnd);
    const int height = LineHeightAt(dc, w.font, TenthsFor(hwnd, w, dc, w.font));
    ReleaseDC(hwnd, dc);
    WndStoreLine(w.lines, part, w.font, w.text, height, ClientHeight(hwnd));
    InvalidateRect(hwnd, nullptr, FALSE);
}

struct MeasureContext {
    HDC dc;
};

// Rewrites text in place through WndWrapText, measuring with the current font selected into the
// DC; the width is the client width less 10, the 5-pixel left margin of TextOutA in Paint plus the
// same on the right.
void WrapText(HWND hwnd, WndWindow& w, char* text)
{
    HDC dc = GetDC(hwnd);
    HFONT font = MakeFont(dc, w.font, TenthsFor(hwnd, w, dc, w.font));
    HGDIOBJ old = SelectObject(dc, font);
    RECT rc{};
    GetClientRect(hwnd, &rc);
    MeasureContext mc{dc};
    WndWrapText(text, rc.right - rc.left - 10, [](void* ctx, const char* t, size_t n) {
        SIZE size{};
        GetTextExtentPoint32A(static_cast<MeasureContext*>(ctx)->dc, t, static_cast<int>(n), &size);
        return static_cast<int>(size.cx);
    }, &mc);
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(hwnd, dc);
}

// The old bitmap is dropped first, so a failed load leaves no bitmap and the window falls back to
// painting its text lines; returns whether the file loaded.
bool LoadPicture(HWND hwnd, WndWindow& w, const char* file)
{
    if (w.bitmap) {
        DeleteObject(w.bitmap);
        w.bitmap = nullptr;
    }
    w.bitmap = static_cast<HBITMAP>(LoadImageA(nullptr, file, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (w.bitmap) {
        BITMAP bm{};
        GetObjectA(w.bitmap, sizeof bm, &bm);
        w.bitmapWidth = bm.bmWidth;
        w.bitmapHeight = bm.bmHeight;
    }
    InvalidateRect(hwnd, nullptr, FALSE);
    return w.bitmap != nullptr;
}

void Paint(HWND hwnd, WndWindow& w)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT rc{};
    GetClientRect(hwnd, &rc);
    // The bitmap is scaled from its own size to the full client rectangle; COLORONCOLOR drops
    // eliminated rows rather than blending them.
    if (w.bitmap) {
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, w.bitmap);
        SetStretchBltMode(dc, COLORONCOLOR);
        StretchBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, w.bitmapWidth, w.bitmapHeight, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
        EndPaint(hwnd, &ps);
        return;
    }
    HBRUSH brush = CreateSolidBrush(w.back);
    FillRect(dc, &rc, brush);
    DeleteObject(brush);
    SetBkMode(dc, OPAQUE);
    SetBkColor(dc, w.back);
    HFONT font = nullptr;
    uint32_t fontSpec = 0;
    HGDIOBJ old = nullptr;
    // A font is created only when a line's spec differs from the previous line's, and the one it
    // replaces is deleted.
    for (int i = 0; i < w.lines.used; ++i) {
        const WndLine& line = w.lines.lines[static_cast<size_t>(i)];
        if (!font || line.fontSpec != fontSpec) {
            HFONT next = MakeFont(dc, line.fontSpec, TenthsFor(hwnd, w, dc, line.fontSpec));
            HGDIOBJ previous = SelectObject(dc, next);
            // Keeps the DC's original font from the first swap so it can be restored before the
            // last font is deleted.
            if (!old)
                old = previous;
            if (font)
                DeleteObject(font);
            font = next;
            fontSpec = line.fontSpec;
        }
        SetTextColor(dc, line.colour);
        TextOutA(dc, 5, line.top, line.text, static_cast<int>(std::strlen(line.text)));
    }
    if (font) {
        SelectObject(dc, old);
        DeleteObject(font);
    }
    EndPaint(hwnd, &ps);
}

std::string TitleOf(HWND hwnd)
{
    char title[1024] = {};
    // Titles longer than 1023 characters are cut off here, which also changes the key they are
    // saved under.
    GetWindowTextA(hwnd, title, sizeof title);
    return title;
}

// Does nothing when the title yields no key, when no ini path was given, or when the window
// rectangle cannot be read.
void SavePosition(HWND hwnd)
{
    const std::string key = WndIniKey(TitleOf(hwnd).c_str());
    RECT rc{};
    if (key.empty() || side.iniPath.empty() || !GetWindowRect(hwnd, &rc))
        return;
    const std::string value = WndFormatRect(rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
    WritePrivateProfileStringA(kSection, key.c_str(), value.c_str(), side.iniPath.c_str());
}

bool SavedPosition(const char* title, int rect[4])
{
    const std::string key = WndIniKey(title);
    if (key.empty() || side.iniPath.empty())
        return false;
    char value[128] = {};
    // An empty default means a missing entry reaches WndParseRect as an empty string; it is also
    // given the screen size, and false means no usable saved rectangle.
    GetPrivateProfileStringA(kSection, key.c_str(), "", value, sizeof value, side.iniPath.c_str());
    return WndParseRect(value, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), rect);
}

LRESULT OnCommand(HWND hwnd, WndWindow& w, WPARAM wParam, LPARAM lParam)
{
    // Commands in the first switch carry a plain number in lParam; colours keep only the low 24
    // bits (the COLORREF RGB part). A return of 1 means handled.
    const auto value = static_cast<uint32_t>(lParam);
    switch (LOWORD(wParam)) {
    case kWndBackColour:
        w.back = value & 0xFFFFFF;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 1;
    case kWndTextColour:
        w.text = value & 0xFFFFFF;
        return 1;
    case kWndFont:
        w.font = value;
        return 1;
    case kWndSelectLine:
        w.lines.current = static_cast<int32_t>(value);
        return 1;
    case kWndClear:
        WndClearLines(w.lines);
        InvalidateRect(hwnd, nullptr, FALSE);
        return 1;
    default:
        break;
    }
    // The remaining commands carry a pointer and are acted on only when it is a block a script
    // thread registered, so a number sent from another process is never dereferenced.
    auto* block = reinterpret_cast<char*>(lParam);
    if (!KnownBlock(block))
        return 0;
    switch (LOWORD(wParam)) {
    case kWndWriteText:
        WriteText(hwnd, w, block);
        return 1;
    case kWndLoadBitmap:
        // A failed load returns 0, which BackendTextCommand reports as false.
        return LoadPicture(hwnd, w, block) ? 1 : 0;
    case kWndWrapText:
        WrapText(hwnd, w, block);
        return 1;
    default:
        return 0;
    }
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // lpCreateParams points at the lines field of the WndPlace in WndOpenMessage; without it the
    // line store is set up with -1.
    if (msg == WM_NCCREATE) {
        // The state is the window's from here on: its WM_NCDESTROY frees it, whatever happens next.
        const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        auto* state = new WndWindow();
        const auto* lines = static_cast<const int32_t*>(cs->lpCreateParams);
        WndInitLines(state->lines, lines ? *lines : -1);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    }
    WndWindow* w = StateOf(hwnd);
    // Messages arriving before WM_NCCREATE have no state and go straight to the default procedure.
    if (!w)
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_COMMAND:
        return OnCommand(hwnd, *w, wParam, lParam);
    case WM_PAINT:
        Paint(hwnd, *w);
        return 0;
    // Paint fills the background itself, so skipping the erase avoids flicker.
    case WM_ERASEBKGND:
        return 1;
    case WM_CLOSE:
        // The title and rectangle are saved while the window still exists.
        SavePosition(hwnd);
        DestroyWindow(hwnd);
        return 0;
    // Removing the handle under the lock first makes Known reject it at once; clearing the user
    // data stops later messages from reaching the freed state.
    case WM_NCDESTROY: {
        {
            std::lock_guard<std::mutex> hold(side.lock);
            side.windows.erase(std::remove(side.windows.begin(), side.windows.end(), hwnd), side.windows.end());
        }
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        if (w->bitmap)
            DeleteObject(w->bitmap);
        delete w;
        break;
    }
    default:
        break;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

bool RegisterWindowClass()
{
    if (side.classRegistered)
        return true;
    WNDCLASSA wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = nullptr;
    wc.lpszClassName = kClassName;
    // An already registered class counts as success; no background brush is set because Paint
    // fills it.
    side.classRegistered = RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    return side.classRegistered;
}

// The script-thread side: everything but Open is a send with a time-out.

bool SendCommand(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD_PTR* result)
{
    DWORD_PTR r = 0;
    const bool ok = SendMessageTimeoutA(hwnd, msg, wParam, lParam, SMTO_NORMAL | SMTO_ABORTIFHUNG, kSendTimeoutMs,
                                        &r) != 0;
    if (result)
        *result = r;
    return ok;
}

// Runs on a script thread: copies the place and title to the heap, registers both as blocks and
// waits without limit while the main thread runs WndOpenMessage. The reply is the new HWND, or 0
// when none was created.
uint64_t BackendOpen(void*, const char* title, const WndPlace& place)
{
    HWND main = side.main;
    if (!main)
        return 0;
    // Blocks are leaked rather than freed when the main thread did not take them (see blocks).
    auto* request = new WndPlace(place);
    char* text = new char[std::strlen(title) + 1];
    std::memcpy(text, title, std::strlen(title) + 1);
    AddBlock(request);
    AddBlock(text);
    DWORD_PTR result = 0;
    const bool answered = SendMessageTimeoutA(main, kWndOpenMessage, reinterpret_cast<WPARAM>(text),
                                              reinterpret_cast<LPARAM>(request), SMTO_NORMAL, INFINITE, &result) != 0;
    if (!answered)
        return 0;
    RemoveBlock(request);
    RemoveBlock(text);
    delete request;
    delete[] text;
    return static_cast<uint64_t>(result);
}

bool BackendCommand(void*, uint64_t handle, uint32_t command, int32_t value)
{
    HWND hwnd = Known(handle);
    // The value passes through uint32_t so that, for example, -1 arrives as 0xFFFFFFFF,
    // zero-extended rather than sign-extended, matching the uint32_t cast in OnCommand.
    return hwnd && SendCommand(hwnd, WM_COMMAND, command, static_cast<LPARAM>(static_cast<uint32_t>(value)), nullptr);
}

bool BackendTextCommand(void*, uint64_t handle, uint32_t command, char* text)
{
    HWND hwnd = Known(handle);
    if (!hwnd)
        return false;
    // The text is copied into a fixed kWndTextSize block, truncated if longer; after a wrap the
    // whole block is copied back, so text must have room for kWndTextSize bytes.
    auto* block = new char[kWndTextSize];
    std::snprintf(block, kWndTextSize, "%s", text);
    AddBlock(block);
    DWORD_PTR result = 0;
    if (!SendCommand(hwnd, WM_COMMAND, command, reinterpret_cast<LPARAM>(block), &result))
        return false;
    RemoveBlock(block);
    if (command == kWndWrapText)
        std::memcpy(text, block, kWndTextSize);
    delete[] block;
    return command != kWndLoadBitmap || result != 0;
}

bool BackendSetTitle(void*, uint64_t handle, const char* title)
{
    HWND hwnd = Known(handle);
    if (!hwnd)
        return false;
    const size_t n = std::strlen(title) + 1;
    auto* block = new char[n];
    std::memcpy(block, title, n);
    // WM_SETTEXT is handled by DefWindowProcA, which reads lParam directly; a nonzero reply means
    // the title was set.
    DWORD_PTR result = 0;
    if (!SendCommand(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(block), &result))
        return false;
    delete[] block;
    return result != 0;
}

void BackendClose(void*, uint64_t handle)
{
    if (HWND hwnd = Known(handle))
        SendCommand(hwnd, WM_CLOSE, 0, 0, nullptr);
}

// Mode 1 maximises, 2 minimises, 3 restores, 4 makes the window topmost without activating it, and
// any other shows it. The async calls keep the script thread from waiting on the main thread.
void BackendShow(void*, uint64_t handle, int mode)
{
    HWND hwnd = Known(handle);
    if (!hwnd)
        return;
    switch (mode) {
    case 1:
        ShowWindowAsync(hwnd, SW_SHOWMAXIMIZED);
        break;
    case 2:
        ShowWindowAsync(hwnd, SW_SHOWMINIMIZED);
        break;
    case 3:
        ShowWindowAsync(hwnd, SW_RESTORE);
        break;
    case 4:
        SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
        break;
    default:
        ShowWindowAsync(hwnd, SW_SHOW);
        break;
    }
}

void BackendHide(void*, uint64_t handle)
{
    if (HWND hwnd = Known(handle))
        ShowWindowAsync(hwnd, SW_HIDE);
}

}  // namespace

// A null ini path becomes empty, which turns off saving and restoring positions. The returned
// table lives in static storage for the rest of the program.
const WndBackend* InitWndWindows(HWND mainWindow, const char* iniPath)
{
    side.main = mainWindow;
    side.iniPath = iniPath ? iniPath : "";
    WndBackend& b = side.backend;
    b.open = BackendOpen;
    b.command = BackendCommand;
    b.textCommand = BackendTextCommand;
    b.setTitle = BackendSetTitle;
    b.close = BackendClose;
    b.show = BackendShow;
    b.hide = BackendHide;
    return &b;
}

// Runs on the main thread for kWndOpenMessage; it acts only on pointers BackendOpen registered,
// and returns 0 when they are unknown, the class cannot be registered, the window cap is reached
// or creation fails.
LRESULT WndOpenMessage(HWND mainWindow, WPARAM wParam, LPARAM lParam)
{
    const auto* title = reinterpret_cast<const char*>(wParam);
    const auto* request = reinterpret_cast<const WndPlace*>(lParam);
    if (!KnownBlock(title) || !KnownBlock(request) || !RegisterWindowClass())
        return 0;
    {
        std::lock_guard<std::mutex> hold(side.lock);
        if (side.windows.size() >= kMaxWindows)
            return 0;
    }
    WndPlace place = *request;
    // A line count of 0 gives a captionless popup with a border, and only captioned windows use
    // saved positions.
    const bool caption = place.lines != 0;
    const DWORD style = caption ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_BORDER;
    int rect[4];
    if (caption && SavedPosition(title, rect)) {
        place.x = rect[0];
        place.y = rect[1];
        place.width = rect[2];
        place.height = rect[3];
    }
    HWND hwnd = CreateWindowExA(0, kClassName, title, style, place.x, place.y, place.width, place.height, mainWindow,
                                nullptr, GetModuleHandleA(nullptr), &place.lines);
    if (!hwnd)
        return 0;
    {
        std::lock_guard<std::mutex> hold(side.lock);
        side.windows.push_back(hwnd);
    }
    // The window is shown without taking focus from the main window.
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    UpdateWindow(hwnd);
    return reinterpret_cast<LRESULT>(hwnd);
}

// The returned pointer is only good until the window is destroyed.
const WndLines* WndLinesOf(HWND hwnd)
{
    if (!Known(reinterpret_cast<uintptr_t>(hwnd)))
        return nullptr;
    WndWindow* w = StateOf(hwnd);
    return w ? &w->lines : nullptr;
}

uint32_t WndBackColourOf(HWND hwnd)
{
    if (!Known(reinterpret_cast<uintptr_t>(hwnd)))
        return 0;
    WndWindow* w = StateOf(hwnd);
    return w ? w->back : 0;
}

}  // namespace kovenet::lua
