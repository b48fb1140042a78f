// Raw keyboards on Windows: the device list, registration, and WM_INPUT to a program or a CDU.
#include "client/input/win/raw_keyboards_win.h"

#include <cstddef>
#include <cstring>

namespace kovenet::client::input {

namespace {

// Device lists and names come from drivers: anything past these is not a keyboard worth keeping.
constexpr UINT kMaxDevices = 256;
constexpr UINT kMaxNameChars = 1024;

// The list is read in two calls: the count first, then the entries. Keyboards without a handle or
// a readable name are dropped.
std::vector<RawKeyboardDevice> ListRealKeyboards(void*)
{
    std::vector<RawKeyboardDevice> out;
    std::vector<RAWINPUTDEVICELIST> list;
    UINT count = 0;
    // Up to three attempts. If a device appears each time between the count and the read, the list
    // stays empty and no keyboard is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A nonzero return from the count query is a failure; none or zero devices gives an empty
        // result.
        if (GetRawInputDeviceList(nullptr, &count, sizeof(RAWINPUTDEVICELIST)) != 0)
            return out;
        if (count == 0)
            return out;
        if (count > kMaxDevices)
            count = kMaxDevices;
        list.assign(count, RAWINPUTDEVICELIST{});
        UINT got = count;
        const UINT n = GetRawInputDeviceList(list.data(), &got, sizeof(RAWINPUTDEVICELIST));
        // The second call returns how many entries it stored, or -1. The list is trimmed to that
        // number, never past the buffer.
        if (n != static_cast<UINT>(-1)) {
            list.resize(n <= count ? n : count);
            break;
        }
        // A device came between the two calls: ask again.
        list.clear();
        // Only a buffer that became too small is retried; any other error gives no keyboards.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return out;
    }
    for (const RAWINPUTDEVICELIST& d : list) {
        if (d.dwType != RIM_TYPEKEYBOARD || !d.hDevice)
            continue;
        UINT chars = 0;
        // The size query returns 0 on success with the name length in chars.
        if (GetRawInputDeviceInfoA(d.hDevice, RIDI_DEVICENAME, nullptr, &chars) != 0 || chars == 0)
            continue;
        if (chars > kMaxNameChars)
            chars = kMaxNameChars;
        // The buffer has one char more than the name's length, so name[chars] is a terminator even
        // when the driver writes none.
        std::vector<char> name(static_cast<size_t>(chars) + 1, '\0');
        UINT size = chars;
        const UINT got = GetRawInputDeviceInfoA(d.hDevice, RIDI_DEVICENAME, name.data(), &size);
        if (got == static_cast<UINT>(-1) || got == 0)
            continue;
        name[chars] = '\0';
        out.push_back({reinterpret_cast<uintptr_t>(d.hDevice), KeyboardNameFrom(name.data())});
    }
    return out;
}

// Usage page 1, usage 6 is the HID generic desktop keyboard. RIDEV_INPUTSINK delivers input while
// the window is in the background, and RIDEV_NOLEGACY stops the legacy keyboard messages for it.
bool RegisterRealSink(void*, HWND window)
{
    RAWINPUTDEVICE rid{};
    rid.usUsagePage = 1;
    rid.usUsage = 6;
    rid.dwFlags = RIDEV_INPUTSINK | RIDEV_NOLEGACY;
    rid.hwndTarget = window;
    return RegisterRawInputDevices(&rid, 1, sizeof rid) != FALSE;
}

bool ReadRealInput(void*, HRAWINPUT input, RawKeyEvent* event)
{
    RAWINPUT raw{};
    UINT size = sizeof raw;
    const UINT got = GetRawInputData(input, RID_INPUT, &raw, &size, sizeof(RAWINPUTHEADER));
    if (got == static_cast<UINT>(-1)) {
        OutputDebugStringA("GetRawInputData failed!\n");
        return false;
    }
    // The data must cover the header plus a RAWKEYBOARD and be of keyboard type; a mouse or short
    // read is unusable.
    if (got < offsetof(RAWINPUT, data) + sizeof(RAWKEYBOARD) || raw.header.dwType != RIM_TYPEKEYBOARD)
        return false;
    event->device = reinterpret_cast<uintptr_t>(raw.header.hDevice);
    event->makeCode = raw.data.keyboard.MakeCode;
    event->vk = raw.data.keyboard.VKey;
    event->message = raw.data.keyboard.Message;
    return true;
}

void RealLockKeysOff(void*)
{
    BYTE state[256] = {};
    if (!GetKeyboardState(state))
        return;
    for (BYTE vk : {BYTE{VK_NUMLOCK}, BYTE{VK_CAPITAL}, BYTE{VK_SCROLL}}) {
        // Bit 0 of a lock key's state is its toggle. Each lock key that is on gets a press and a
        // release, which turns it off.
        if ((state[vk] & 1) == 0)
            continue;
        keybd_event(vk, 0x45, KEYEVENTF_EXTENDEDKEY, 0);
        keybd_event(vk, 0x45, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
    }
}

struct FirstVisible {
    HWND found = nullptr;
};

BOOL CALLBACK TakeFirstVisible(HWND hwnd, LPARAM param)
{
    if (!IsWindowVisible(hwnd))
        return TRUE;
    reinterpret_cast<FirstVisible*>(param)->found = hwnd;
    // Returning FALSE ends the enumeration at the first visible window.
    return FALSE;
}

}  // namespace

RawInputApi RealRawInput()
{
    RawInputApi api;
    api.listKeyboards = ListRealKeyboards;
    api.registerSink = RegisterRealSink;
    api.read = ReadRealInput;
    api.lockKeysOff = RealLockKeysOff;
    return api;
}

int ListRawKeyboards(RawKeyboards& k)
{
    // Once listed, or with no list call, an empty device list is passed so ListKeyboards keeps the
    // table it has.
    if (k.table.listed || !k.api.listKeyboards)
        return ListKeyboards(k.table, {}, k.profile);
    return ListKeyboards(k.table, k.api.listKeyboards(k.api.ctx), k.profile);
}

bool AttachKeyboard(RawKeyboards& k, HWND window, int n, int64_t target)
{
    // Lock keys are switched off on every attach call, before n is checked.
    if (k.api.lockKeysOff)
        k.api.lockKeysOff(k.api.ctx);
    if (n < 1 || n > kKeyboardSlots)
        return false;
    KeyboardSlot& s = k.table.slot[static_cast<size_t>(n - 1)];
    // A device of 0 means no keyboard occupies slot n.
    if (s.device == 0)
        return false;
    s.target = target;
    // Raw input is registered once per table, for the window of the first successful attach.
    if (!k.table.registered) {
        if (!k.api.registerSink || !k.api.registerSink(k.api.ctx, window))
            return false;
        k.table.registered = true;
    }
    return true;
}

void OnRawInput(RawKeyboards& k, HRAWINPUT input)
{
    RawKeyEvent e;
    if (!k.api.read || !k.api.read(k.api.ctx, input, &e))
        return;
    const RawKeyRoute r = RouteRawKey(k.table, e);
    HWND target = nullptr;
    // A CDU key becomes a word written at kCduKeyOffset, and only when CduKey reports one. Nothing
    // is posted to a window.
    if (r.kind == RawKeyRoute::kCdu) {
        uint16_t word = 0;
        if (CduKey(k.cdu, r.rightCdu, e.message, static_cast<uint8_t>(e.vk), &word) && k.writeWord)
            k.writeWord(k.writeCtx, kCduKeyOffset, word);
        return;
    }
    // For a program, the key goes to the first visible window of its thread. Routes of any other
    // kind leave target null, and nothing is sent.
    if (r.kind == RawKeyRoute::kThread) {
        FirstVisible f;
        EnumThreadWindows(r.thread, TakeFirstVisible, reinterpret_cast<LPARAM>(&f));
        target = f.found;
    }
    // No message is posted when the target is the calling thread's focus window.
    if (target && target != GetFocus())
        PostMessageA(target, e.message, e.vk, static_cast<LPARAM>(r.lParam));
}

}  // namespace kovenet::client::input
