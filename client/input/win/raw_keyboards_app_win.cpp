// Raw keyboards inside Kovelon: the CDU keyboards at start-up, program keyboards, WM_INPUT, and the
// TSR checklist keys with their pulses.
#include "client/input/win/raw_keyboards_app_win.h"

#include <cstring>
#include <string>

#include "client/core/win/kovelon_app.h"
#include "client/input/raw_keyboards.h"
#include "client/input/win/keysend_app_win.h"
#include "client/input/win/keysend_win.h"
#include "client/input/win/raw_keyboards_win.h"
#include "wire/le.h"

namespace kovenet::client {

namespace {

struct KeyboardSide {
    input::RawKeyboards keyboards;
    input::ChecklistState checklist;
    bool bound = false;
    // The checklist's own one-entry definition for a key it delivers to the foreground window.
    input::KeySendTable checklistTable{};
};

KeyboardSide& Side()
{
    static KeyboardSide side;
    return side;
}

// Stores the value as two bytes in the order wire::StoreU16 uses, then writes them at offset
// through MyWriteStateData. The context pointer is ignored. The raw keyboards use this as their
// CDU key word writer, and CheckIo hands it to the checklist as its word writer.
void WriteWord(void*, uint32_t offset, uint16_t value)
{
    uint8_t bytes[2];
    wire::StoreU16(bytes, value);
    MyWriteStateData(offset, sizeof bytes, bytes);
}

KeyboardSide& Bound(KovelonApp& app)
{
    KeyboardSide& side = Side();
    // The seams, profile and word writer are filled in only on the first call. Later calls keep
    // what was set then, even if they pass a different app.
    if (!side.bound) {
        side.bound = true;
        side.keyboards.api = input::RealRawInput();
        side.keyboards.profile = app.profile;
        side.keyboards.writeWord = WriteWord;
    }
    return side;
}

// ListRawKeyboards reads the devices only once per table; later calls work from the table already
// filled. The keyboard is then bound to target, with app.main as the window that receives
// WM_INPUT. The result of AttachKeyboard is not checked.
void Attach(KovelonApp& app, int n, int64_t target)
{
    KeyboardSide& side = Bound(app);
    input::ListRawKeyboards(side.keyboards);
    input::AttachKeyboard(side.keyboards, app.main, n, target);
}

// The local copy: the offsets the checklist looks at are the ones the CDU and panel programs keep.
uint8_t ReadByte(void*, uint32_t offset)
{
    KovelonApp& app = App();
    // An offset past the store reads as 0 instead of reading out of range.
    return offset < kStoreSize ? app.store->Data[offset] : 0;
}

uint16_t ReadWord(void*, uint32_t offset)
{
    KovelonApp& app = App();
    // Both bytes must lie inside the store: offset kStoreSize - 1 reads as 0.
    return offset + 2 <= kStoreSize ? wire::LoadU16(&app.store->Data[offset]) : 0;
}

void WriteByte(void*, uint32_t offset, uint8_t value)
{
    MyWriteStateData(offset, 1, &value);
}

// The one-entry table is rebuilt on every key (defined, key vk, its scan code, action 0) and sent
// as entry 0. No earlier key's settings carry over.
void DeliverKey(void*, uint8_t vk)
{
    KeyboardSide& side = Side();
    input::KeySendEntry& e = side.checklistTable[0];
    e = input::KeySendEntry{};
    e.defined = 1;
    e.key = vk;
    e.scan = input::ScanCodeOf(nullptr, vk);
    e.action = 0;
    PerformKeySendWith(App(), side.checklistTable, 0, true);
}

input::ChecklistIo CheckIo(KovelonApp& app)
{
    input::ChecklistIo io;
    io.readByte = ReadByte;
    io.readWord = ReadWord;
    io.writeByte = WriteByte;
    io.writeWord = WriteWord;
    io.deliverKey = DeliverKey;
    // Logging is attached only when key logging or debug is on; otherwise io.log keeps its
    // default.
    if (app.log.options.keys || app.log.options.debug != 0)
        io.log = [](void*, const std::string& line) { AppLog("%s", line.c_str()); };
    return io;
}

void RegisterChecklistKeys(KovelonApp& app, input::ChecklistState& c)
{
    c.mode = input::ChecklistMode(app.settings.tsrChecklist, c.mode);
    // ChecklistMode derives the mode from the setting and the previous mode. When it is off, no
    // hotkey is registered.
    if (c.mode == input::kChecklistOff)
        return;
    // Hotkeys get consecutive ids starting at kChecklistFirstId, with no modifiers. The first
    // failure logs and stops, so keys already registered stay registered.
    for (int i = 0; i < input::kChecklistKeyCount; ++i) {
        if (!RegisterHotKey(app.main, static_cast<int>(input::kChecklistFirstId) + i, 0,
                            input::kChecklistKeys[static_cast<size_t>(i)])) {
            AppLog("!! ERROR %08X on registering hotkeys for TSR checklist", static_cast<unsigned>(GetLastError()));
            return;
        }
    }
    AppLog("Okay, registered hotkeys for use with TSR checklist");
}

}  // namespace

void SetUpRawKeyboards(KovelonApp& app)
{
    // A keyboard number of 0 means that CDU has no keyboard.
    if (app.settings.keyboardCdu != 0)
        Attach(app, app.settings.keyboardCdu, input::kTargetLeftCdu);
    if (app.settings.keyboardRcdu != 0)
        Attach(app, app.settings.keyboardRcdu, input::kTargetRightCdu);
}

void AttachProgramKeyboard(KovelonApp& app, int n, DWORD thread)
{
    // An n outside 1 to kKeyboardSlots, or thread 0, is ignored without a log.
    if (n >= 1 && n <= input::kKeyboardSlots && thread != 0)
        Attach(app, n, static_cast<int64_t>(thread));
}

void RawInputMessage(KovelonApp& app, LPARAM lParam)
{
    // Bound sets the seams even when no keyboard was attached before the first WM_INPUT.
    input::OnRawInput(Bound(app).keyboards, reinterpret_cast<HRAWINPUT>(lParam));
}

bool ChecklistHotKey(KovelonApp& app, int id)
{
    // Ids outside the checklist range return false so the caller can handle other hotkeys. For
    // example, kChecklistFirstId + kChecklistKeyCount is outside.
    if (id < static_cast<int>(input::kChecklistFirstId) ||
        id >= static_cast<int>(input::kChecklistFirstId) + input::kChecklistKeyCount)
        return false;
    KeyboardSide& side = Side();
    input::OnChecklistKey(side.checklist, static_cast<uint32_t>(id), AppNow(), CheckIo(app));
    return true;
}

void ChecklistTick(KovelonApp& app, uint32_t now, bool connected)
{
    input::ChecklistState& c = Side().checklist;
    // Registration is tried once: when connected, not closing, and with a checklist setting. The
    // flag is set before trying, so a failed registration is not retried.
    if (!c.registrationTried && connected && !app.closing.load() && !app.settings.tsrChecklist.empty()) {
        c.registrationTried = true;
        RegisterChecklistKeys(app, c);
    }
    // The pulse step runs on every tick, whether or not the keys were registered.
    input::ChecklistPulseStep(c, now, CheckIo(app));
}

}  // namespace kovenet::client
