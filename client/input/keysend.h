// Key sends (keeps the definition table read from Kovelon.ini, the shift-code event rows, the EFIS
// command table and the walk of the server's key-send ring).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/client_settings.h"
#include "client/core/offset_store.h"

namespace kovenet::client::input {

constexpr int kKeySendEntries = 266;    // KeySend1-256 from the INI, 257-266 built in
constexpr int kKeySendFromIni = 256;
constexpr int kProgramSlots = 27;       // Run1-9, RunReady1-9, RunKey1-9
constexpr uint32_t kKeySendCounter = 0x330F;
constexpr uint32_t kKeySendRing = 0x3310;
constexpr uint32_t kEfisMessage = 0xBD0;
constexpr const char kEfisClass[] = "TfrmEFISmain";

// Negative action codes; 0-31 are shift codes of a keystroke.
enum KeySendAction : int32_t {
    kActionRwOn = -1,
    kActionRwOff = -2,
    kActionRun = -3,
    kActionClose = -4,
    kActionPvtOn = -5,
    kActionPvtOff = -6,
    kActionCfwmOn = -7,
    kActionCfwmOff = -8,
    kActionIypOn = -9,
    kActionIypOff = -10,
    kActionFocus = -11,
    kActionShow = -12,
    kActionHide = -13,
};

struct KeySendEntry {
    uintptr_t target = 0;   // the window chosen when the action is performed
    uint32_t defined = 0;
    int32_t step = -1;      // journal playback position; -1 idle
    uint8_t key = 0;        // virtual key, or the program slot of RUN/CLOSE/FOCUS/SHOW/HIDE
    uint8_t scan = 0;
    int32_t action = 0;
    std::array<char, 128> windowClass{};
    std::array<char, 256> title{};
    uint32_t found = 0;     // 1: the target was found by class or program slot
};

using KeySendTable = std::array<KeySendEntry, kKeySendEntries>;

// What parsing needs from outside: the defaults PostKeys and UseSendInput give an empty window
// part, and the keyboard layout's scan codes (MapVirtualKeyA on Windows).
struct KeySendParseOptions {
    bool postKeys = false;
    bool useSendInput = false;
    void* ctx = nullptr;
    uint8_t (*scanOf)(void* ctx, uint8_t vk) = nullptr;
};

// One definition text as a table entry (defined = 0 when the text is not a valid definition).
KeySendEntry ParseKeySend(std::string_view text, const KeySendParseOptions& options);

// "RUN", "RUNREADY3", "runkey9": the program slot named at the start of text (0-26), or -1.
// *used, when given, receives the characters taken up to and excluding the digit.
int ProgramSlotFromName(std::string_view text, size_t* used = nullptr);

// Fills the table: KeySend1-256 from [User], then the built-ins. log receives the "KeyHook added"
// lines (when wanted) and one line per definition that could not be understood.
struct KeySendLog {
    void* ctx = nullptr;
    void (*line)(void* ctx, const std::string& text) = nullptr;
    bool added = false;  // key-send or verbose logging: the "KeyHook added" lines
};
void BuildKeySendTable(KeySendTable& table, const ProfileIo& io, const KeySendParseOptions& options,
                       const KeySendLog& log);

// One keyboard message of a keystroke action.
struct KeyStroke {
    uint32_t message = 0;  // WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN or WM_SYSKEYUP
    uint8_t vk = 0;
    uint8_t scan = 0;
    uint32_t lParam = 0;
    bool release = false;
};
constexpr uint32_t kWmKeyDown = 0x100;
constexpr uint32_t kWmKeyUp = 0x101;
constexpr uint32_t kWmSysKeyDown = 0x104;
constexpr uint32_t kWmSysKeyUp = 0x105;
constexpr int kMaxStrokes = 8;

// The messages of shift code `shiftCode` (0-31) for key/scan, in order; returns how many (0-8).
int KeyStrokesFor(int shiftCode, uint8_t key, uint8_t scan, uint8_t shiftScan, uint8_t ctrlScan,
                  std::array<KeyStroke, kMaxStrokes>& out);
const char* KeyMessageName(uint32_t message);  // "KEYDOWN", "KEYUP", "SYSKEYDOWN", "SYSKEYUP"

// The keyboard INPUT record a stroke becomes when it goes through SendInput.
constexpr uint32_t kKeyEventExtendedKey = 0x0001;
constexpr uint32_t kKeyEventKeyUp = 0x0002;
struct KeyInput {
    uint16_t vk = 0;
    uint16_t scan = 0;
    uint32_t flags = 0;
};
KeyInput KeyInputFor(const KeyStroke& stroke);

// The EFIS program's command for an undefined key send 61-127; false outside that range.
bool EfisCommand(int number, uint32_t* wParam, uint32_t* lParam);

// The ring walk. The read index is the store's keySendPos (0xFF until the first sync).
struct KeySendSeams {
    void* ctx = nullptr;
    bool (*hookActive)(void* ctx) = nullptr;  // a journal playback is running: leave the ring
    void (*efis)(void* ctx, uint32_t wParam, uint32_t lParam) = nullptr;
    void (*perform)(void* ctx, int row) = nullptr;
    void (*log)(void* ctx, const std::string& text) = nullptr;  // null: no "Checked KeySend" lines
};

// Whether the ring holds entries this client has not consumed.
bool KeySendCheckDue(const OffsetStore& store, bool passRunning);

// Consumes the ring from the read index up to the server's write index, performing each number
// (or passing it to the EFIS program). passRunning keeps nested calls out.
void ProcessKeySends(OffsetStore& store, const KeySendTable& table, bool& passRunning, const KeySendSeams& seams);

// An Actions menu command: WM_COMMAND's wParam with high word 0 and equal bytes.
struct ActionsCommand {
    enum Kind { kNone, kServer, kLocal } kind = kNone;
    int number = 0;  // kServer: the item number for the server; kLocal: the key-send table row
};
ActionsCommand DecodeActionsCommand(uint32_t wParam);

}  // namespace kovenet::client::input
