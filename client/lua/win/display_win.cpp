// The "Lua Value Display" dialogs (an in-memory dialog of sixteen read-only fields, 201 to 216).
#include "client/lua/win/display_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace kovenet::lua {

namespace {

// The creation message that Create sends to the main window and that ValueDisplayMessage answers.
constexpr UINT kMsgValueDisplay = 0x50F;
// A runaway script must not fill the screen and the window manager with dialogs.
constexpr size_t kMaxDisplays = 64;

// fullHeight is the dialog's height right after creation, before any geometry shrinks it, so a
// later height for fewer lines is always computed from the full size.
struct Display {
    HWND window;
    int32_t fullHeight;
};

struct DisplaySide {
    HWND mainWindow = nullptr;
    DisplayOps ops;
    CRITICAL_SECTION lock;  // the list of dialogs
    std::vector<Display> displays;
    // One creation or one field update in flight at a time. The messages carry pointers, and
    // other processes can send our windows the same message numbers: a pointer is used only when
    // it is the one the sender registered here, so nothing from outside is ever dereferenced.
    CRITICAL_SECTION sendLock;
    // Set only while Create's or ValueDisplayMessage's SendMessage is in flight, and null
    // otherwise, so a message carrying any other pointer is ignored.
    std::atomic<const void*> pendingCreate{nullptr};
    std::atomic<const char*> pendingTitle{nullptr};
    std::atomic<const void*> pendingGeometry{nullptr};
    std::atomic<const char*> pendingText{nullptr};
    HBRUSH brush = nullptr;
    // Built once and kept, because every CreateDialogIndirectParamA call reads the template from
    // this memory.
    std::vector<DWORD> dialogTemplate;
};

// Null until InitValueDisplays; the exported functions check it before any use.
DisplaySide* side = nullptr;

struct Lock {
    explicit Lock(CRITICAL_SECTION& c) : cs(c) { EnterCriticalSection(&cs); }
    ~Lock() { LeaveCriticalSection(&cs); }
    CRITICAL_SECTION& cs;
};

// Builds the dialog template: DWORD-aligned records of WORDs, strings as UTF-16.
class TemplateWriter {
public:
    void Word(WORD w) { words_.push_back(w); }
    void Dword(DWORD d)
    {
        Word(static_cast<WORD>(d & 0xFFFF));
        Word(static_cast<WORD>(d >> 16));
    }
    // Each byte is widened to one UTF-16 unit without conversion, so bytes 128 to 255 become
    // U+0080 to U+00FF.
    void Text(const char* s)
    {
        for (; *s; ++s)
            Word(static_cast<WORD>(static_cast<unsigned char>(*s)));
        Word(0);
    }
    // Pads to an even number of WORDs, which is a DWORD boundary, as each item template needs.
    void Align()
    {
        if (words_.size() % 2)
            Word(0);
    }
    // After Align the WORD count is even, so the raw bytes fill exactly size/2 DWORDs.
    std::vector<DWORD> Finish()
    {
        Align();
        std::vector<DWORD> out(words_.size() / 2);
        std::memcpy(out.data(), words_.data(), words_.size() * sizeof(WORD));
        return out;
    }

private:
    std::vector<WORD> words_;
};

constexpr short kFieldWidth = 150;
constexpr short kFieldHeight = 11;
constexpr short kFieldStep = 12;
constexpr short kMargin = 4;

// The header is style, extended style, item count, x, y, width and height, then menu, class and
// title, then, because of DS_SETFONT, point size and face. With 16 fields the size is 158 by 8 +
// 192 - 1 = 199 dialog units.
std::vector<DWORD> BuildTemplate()
{
    TemplateWriter t;
    t.Dword(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT);
    t.Dword(0);
    t.Word(kDisplayFields);
    t.Word(0);
    t.Word(0);
    t.Word(kFieldWidth + 2 * kMargin);
    t.Word(2 * kMargin + kDisplayFields * kFieldStep - (kFieldStep - kFieldHeight));
    t.Word(0);  // no menu
    t.Word(0);  // the standard dialog class
    t.Text("Lua Value Display");
    t.Word(8);
    t.Text("MS Shell Dlg");
    for (int i = 0; i < kDisplayFields; ++i) {
        // Field i sits at y = 4 + 12*i: the first at 4, the last of 16 at 184, ending at 195,
        // which leaves the 4-unit bottom margin.
        t.Align();
        t.Dword(WS_CHILD | WS_VISIBLE | WS_BORDER | ES_READONLY | ES_AUTOHSCROLL);
        t.Dword(0);
        t.Word(kMargin);
        t.Word(static_cast<WORD>(kMargin + i * kFieldStep));
        t.Word(kFieldWidth);
        t.Word(kFieldHeight);
        t.Word(static_cast<WORD>(kDisplayFirstControl + i));
        // 0xFFFF followed by an atom names a predefined class instead of a string.
        t.Word(0xFFFF);
        t.Word(0x0081);  // edit
        t.Word(0);       // no text
        t.Word(0);       // no creation data
    }
    return t.Finish();
}

// The caller must hold side->lock, and the returned pointer is valid only while the lock is held,
// since push_back or erase can move the entries.
Display* Find(HWND w)
{
    for (Display& d : side->displays)
        if (d.window == w)
            return &d;
    return nullptr;
}

// A handle from a script is used only when it is in the list and is still a window.
bool Known(HWND w)
{
    Lock hold(side->lock);
    return Find(w) != nullptr && IsWindow(w);
}

void Forget(HWND w)
{
    Lock hold(side->lock);
    auto& v = side->displays;
    v.erase(std::remove_if(v.begin(), v.end(), [w](const Display& d) { return d.window == w; }), v.end());
}

// (lines, x, y): moved to (x, y), width kept, height for the lines; the unused fields hidden.
void ApplyGeometry(HWND dlg, const int32_t* values)
{
    int32_t full = 0;
    {
        Lock hold(side->lock);
        if (Display* d = Find(dlg))
            full = d->fullHeight;
    }
    RECT r;
    GetWindowRect(dlg, &r);
    if (full == 0)
        full = r.bottom - r.top;
    const int32_t lines = std::clamp(values[0], 1, kDisplayFields);
    SetWindowPos(dlg, nullptr, values[1], values[2], r.right - r.left, DisplayHeight(full, lines),
                 SWP_NOZORDER | SWP_NOACTIVATE);
    for (int i = 0; i < kDisplayFields; ++i) {
        HWND field = GetDlgItem(dlg, kDisplayFirstControl + i);
        ShowWindow(field, i < lines ? SW_SHOW : SW_HIDE);
        SetWindowTextA(field, "");
    }
}

HBRUSH Brush()
{
    // Created on first use and dropped on WM_SYSCOLORCHANGE, so the next paint picks up the new
    // face colour.
    if (!side->brush)
        side->brush = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    return side->brush;
}

INT_PTR CALLBACK DialogProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND: {
        // The low 32 bits of wParam are read as a signed number: 0 applies geometry, 1 to
        // kDisplayFields sets that field's text, and -1 (0xFFFFFFFF) destroys the dialog.
        const int32_t first = static_cast<int32_t>(static_cast<uint32_t>(wParam));
        if (first == 0) {
            const void* values = side->pendingGeometry.load();
            if (values && reinterpret_cast<const void*>(lParam) == values)
                ApplyGeometry(dlg, static_cast<const int32_t*>(values));
            return TRUE;
        }
        if (first >= 1 && first <= kDisplayFields) {
            const char* text = side->pendingText.load();
            if (text && reinterpret_cast<const char*>(lParam) == text)
                SetDlgItemTextA(dlg, kDisplayFirstControl + first - 1, text);
            return TRUE;
        }
        if (first == -1) {
            DestroyWindow(dlg);
            return TRUE;
        }
        return FALSE;
    }
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<INT_PTR>(Brush());
    }
    case WM_SYSCOLORCHANGE:
        if (side->brush)
            DeleteObject(side->brush);
        side->brush = nullptr;
        return FALSE;
    case WM_CLOSE:
        DestroyWindow(dlg);
        return TRUE;
    case WM_DESTROY:
        // Removes the entry whichever way the dialog ends, so Known rejects its handle from then
        // on.
        Forget(dlg);
        return FALSE;
    default:
        return FALSE;
    }
}

// Runs on a script thread. SendMessageA blocks until the main thread's ValueDisplayMessage
// returns, so the stack array and title outlive every use. sendLock keeps the pending pointers
// owned by one call at a time. Returns 0 when there is no main window or the creation was refused.
uintptr_t Create(void*, const char* title, int32_t lines, int32_t x, int32_t y)
{
    if (!side->mainWindow)
        return 0;
    const int32_t values[3] = {lines, x, y};
    Lock hold(side->sendLock);
    side->pendingCreate.store(values);
    side->pendingTitle.store(title);
    const LRESULT w = SendMessageA(side->mainWindow, kMsgValueDisplay, reinterpret_cast<WPARAM>(title),
                                   reinterpret_cast<LPARAM>(values));
    side->pendingCreate.store(nullptr);
    side->pendingTitle.store(nullptr);
    return static_cast<uintptr_t>(w);
}

void Topmost(void*, uintptr_t w)
{
    HWND dlg = reinterpret_cast<HWND>(w);
    if (Known(dlg))
        SetWindowPos(dlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

// field is 1-based, and -1 closes the dialog. The text pointer is read only during the
// SendMessageA, and pendingText is cleared after it.
void Command(void*, uintptr_t w, int32_t field, const char* text)
{
    HWND dlg = reinterpret_cast<HWND>(w);
    if (!Known(dlg))
        return;
    Lock hold(side->sendLock);
    side->pendingText.store(text);
    SendMessageA(dlg, WM_COMMAND, static_cast<WPARAM>(static_cast<uint32_t>(field)), reinterpret_cast<LPARAM>(text));
    side->pendingText.store(nullptr);
}

}  // namespace

void InitValueDisplays(HWND mainWindow)
{
    // A second call returns without changing anything; the first main window stays in use.
    if (side)
        return;
    side = new DisplaySide();
    InitializeCriticalSection(&side->lock);
    InitializeCriticalSection(&side->sendLock);
    side->mainWindow = mainWindow;
    side->dialogTemplate = BuildTemplate();
    side->ops.ctx = side;
    side->ops.create = Create;
    side->ops.topmost = Topmost;
    side->ops.command = Command;
}

const DisplayOps* DisplayWinOps()
{
    return side ? &side->ops : nullptr;
}

// Runs inside Create's SendMessageA, so values and title still point at live data. The geometry
// goes through the same pointer-matching WM_COMMAND 0 that DialogProc checks, and the window is
// shown only after it is placed and sized.
LRESULT ValueDisplayMessage(WPARAM wParam, LPARAM lParam)
{
    if (!side)
        return 0;
    const void* values = side->pendingCreate.load();
    if (!values || reinterpret_cast<const void*>(lParam) != values)
        return 0;
    const char* title = side->pendingTitle.load();
    if (reinterpret_cast<const char*>(wParam) != title)
        return 0;
    {
        Lock hold(side->lock);
        if (side->displays.size() >= kMaxDisplays)
            return 0;
    }
    HWND dlg = CreateDialogIndirectParamA(GetModuleHandleA(nullptr),
                                          reinterpret_cast<LPCDLGTEMPLATEA>(side->dialogTemplate.data()), nullptr,
                                          DialogProc, 0);
    if (!dlg)
        return 0;
    RECT r;
    GetWindowRect(dlg, &r);
    {
        Lock hold(side->lock);
        // Stored before the geometry shrinks the dialog, so fullHeight is the full template
        // height.
        side->displays.push_back({dlg, r.bottom - r.top});
    }
    if (title && *title)
        SetWindowTextA(dlg, title);
    side->pendingGeometry.store(values);
    SendMessageA(dlg, WM_COMMAND, 0, reinterpret_cast<LPARAM>(values));
    side->pendingGeometry.store(nullptr);
    ShowWindow(dlg, SW_SHOW);
    return reinterpret_cast<LRESULT>(dlg);
}

int OpenValueDisplays()
{
    if (!side)
        return 0;
    Lock hold(side->lock);
    return static_cast<int>(side->displays.size());
}

}  // namespace kovenet::lua
