// Key sends: definitions from Kovelon.ini, the event rows of the shift codes, the EFIS commands and the ring walk.
#include "client/input/keysend.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kovenet::client::input {

namespace {

constexpr uint8_t kVkShift = 16;
constexpr uint8_t kVkControl = 17;
constexpr uint8_t kVkMenu = 18;
constexpr uint8_t kAltScan = 56;

// Event values: 1 key down, 5 key up, 2/6 Shift, 3/7 Ctrl, 8/12 Alt; bit 4 a release, bit 8 Alt.
constexpr uint8_t kShiftEventTable[32][16] = {
    {1, 5}, {2, 1, 5, 6}, {3, 1, 5, 7}, {2, 3, 1, 5, 6, 7},
    {8, 1, 5, 12}, {8, 2, 1, 5, 6, 12}, {8, 3, 1, 5, 7, 12}, {8, 2, 3, 1, 5, 6, 7, 12},
    {1, 5}, {2, 1, 5, 6}, {3, 1, 5, 7}, {2, 3, 1, 5, 6, 7},
    {8, 1, 5, 12}, {8, 2, 1, 5, 6, 12}, {8, 3, 1, 5, 7, 12}, {8, 2, 3, 1, 5, 6, 7, 12},
    {1}, {2, 1}, {3, 1}, {2, 3, 1}, {8, 1}, {8, 2, 1}, {8, 3, 1}, {8, 2, 3, 1},
    {5}, {5, 6}, {5, 7}, {5, 6, 7}, {5, 12}, {5, 6, 12}, {5, 7, 12}, {5, 6, 7, 12},
};

// Numbers first to last share one wParam. Each number takes the lParam at its distance from first.
struct EfisRange {
    int first;
    int last;
    uint32_t wParam;
    uint32_t lParams[15];
};

// Ranges are searched in order, and the first range that holds the number decides.
constexpr EfisRange kEfisCommandTable[] = {
    {61, 62, 1, {0, 1}},
    {63, 68, 2, {10, 20, 40, 80, 160, 320}},
    {69, 73, 3, {1, 2, 3, 4, 5}},
    {74, 88, 4, {1, 10, 11, 2, 20, 21, 3, 30, 31, 4, 40, 41, 5, 50, 51}},
    {89, 94, 5, {11, 12, 13, 21, 22, 23}},
    {95, 100, 6, {10, 11, 20, 21, 30, 31}},
    {101, 106, 7, {11, 10, 21, 20, 31, 30}},
    {107, 108, 8, {0, 1}},
    {109, 120, 9, {11, 12, 13, 14, 21, 22, 23, 24, 31, 32, 33, 34}},
    {121, 126, 10, {10, 11, 20, 21, 30, 31}},
    {127, 127, 0, {0}},
};

// The built-ins, as if the INI held them (259 and 260 are empty texts).
constexpr const char* kBuiltIns[kKeySendEntries - kKeySendFromIni] = {
    "RWON", "RWOFF", "", "", "PVTON", "PVTOFF", "CFWMON", "CFWMOFF", "IYPON", "IYPOFF",
};

// Only the text is upper-cased, so word must already be in upper case.
bool StartsWithNoCase(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    return true;
}

std::string_view SkipBlanks(std::string_view text)
{
    size_t i = 0;
    // Every character up to and including the space counts as a blank, control characters too.
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ')
        ++i;
    return text.substr(i);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Leading decimal digits (after blanks) as an unsigned value, saturating; *used: characters taken.
uint32_t LeadingNumber(std::string_view text, size_t* used)
{
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ')
        ++i;
    uint32_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        // The value is capped at 100000000 so that long digit runs cannot overflow. For example, "
        // 300,1" gives 300 with used 5.
        value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(text[i] - '0'), 100000000u);
        ++i;
    }
    *used = i;
    return value;
}

template <size_t N>
void CopyCut(std::array<char, N>& to, std::string_view from)
{
    // Input that is too long is cut to N-1 characters, and the array is always terminated.
    const size_t n = std::min(from.size(), N - 1);
    if (n != 0)
        std::memcpy(to.data(), from.data(), n);
    to[n] = '\0';
}

// The window part: class and optional title.
void ParseWindowPart(std::string_view part, const KeySendParseOptions& options, KeySendEntry& e)
{
    part = SkipBlanks(part);
    if (part.empty()) {
        // With no window part, the class defaults to FS98MAIN, except when keys are posted or sent
        // through SendInput, where it stays empty.
        CopyCut(e.windowClass, options.postKeys || options.useSendInput ? "" : "FS98MAIN");
        CopyCut(e.title, "");
        return;
    }
    std::string_view cls;
    std::string_view rest;
    bool hasTitle = false;
    // A quoted class may contain commas. A title follows only when a comma comes directly after
    // the closing quote. For example, "A,B",Title gives class A,B and title Title.
    if (part[0] == '"') {
        const size_t close = part.find('"', 1);
        if (close == std::string_view::npos) {
            cls = part.substr(1);  // no closing quote: the rest is the class
        } else {
            cls = part.substr(1, close - 1);
            if (close + 1 < part.size() && part[close + 1] == ',') {
                rest = part.substr(close + 2);
                hasTitle = true;
            }
        }
    } else {
        const size_t comma = part.find(',');
        cls = part.substr(0, comma);
        if (comma != std::string_view::npos) {
            rest = part.substr(comma + 1);
            hasTitle = true;
        }
    }
    std::string_view title;
    if (hasTitle) {
        title = rest;
        // The title is everything after that comma, with no blanks skipped. Surrounding quotes are
        // removed, and a title with no closing quote runs to the end.
        if (!title.empty() && title[0] == '"') {
            const size_t close = title.find('"', 1);
            title = title.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        }
    }
    CopyCut(e.windowClass, cls);
    CopyCut(e.title, title);
}

// The ON/OFF word actions of a key code 0, tested in this order.
struct WordAction {
    const char* word;
    int32_t on;
    int32_t off;
};
// The first word that prefixes the text wins. If ON follows the word the on action is taken, and
// anything else takes off, so RWOFF and RWX both switch off.
constexpr WordAction kWordActions[] = {
    {"RW", kActionRwOn, kActionRwOff},
    {"PVT", kActionPvtOn, kActionPvtOff},
    {"IYP", kActionIypOn, kActionIypOff},
    {"CFWM", kActionCfwmOn, kActionCfwmOff},
};

// After "RUN" or "CLOSE": optional "READY" or "KEY", then the digit 1-9. *digitAt: where the
// digit stands (or would stand).
int SlotAfterWord(std::string_view text, size_t at, size_t* digitAt)
{
    // The digit picks 0 to 8, and READY adds 9 while KEY adds 18. For example, RUNKEY3 gives 2 +
    // 18 = 20. *digitAt is set even when the digit is missing and -1 is returned.
    int group = 0;
    if (StartsWithNoCase(text.substr(at), "READY")) {
        at += 5;
        group = 9;
    } else if (StartsWithNoCase(text.substr(at), "KEY")) {
        at += 3;
        group = 18;
    }
    if (digitAt)
        *digitAt = at;
    if (at >= text.size() || text[at] < '1' || text[at] > '9')
        return -1;
    return text[at] - '1' + group;
}

}  // namespace

int ProgramSlotFromName(std::string_view text, size_t* used)
{
    // Only RUN names a program slot here. CLOSE is not accepted.
    if (!StartsWithNoCase(text, "RUN"))
        return -1;
    return SlotAfterWord(text, 3, used);
}

KeySendEntry ParseKeySend(std::string_view text, const KeySendParseOptions& options)
{
    KeySendEntry e;
    text = SkipBlanks(text);
    int32_t prefix = 0;
    if (StartsWithNoCase(text, "FOCUS"))
        prefix = kActionFocus;
    else if (StartsWithNoCase(text, "SHOW"))
        prefix = kActionShow;
    else if (StartsWithNoCase(text, "HIDE"))
        prefix = kActionHide;
    // FOCUS, SHOW and HIDE need a comma and a RUN part after it. Every early return leaves defined
    // at 0.
    if (prefix != 0) {
        const size_t comma = text.find(',');
        if (comma == std::string_view::npos)
            return e;  // a window action needs the RUN part that names its program
        text = SkipBlanks(text.substr(comma + 1));
    }

    const bool run = StartsWithNoCase(text, "RUN");
    const bool close = !run && StartsWithNoCase(text, "CLOSE");
    if (run || close) {
        if (close && prefix != 0)
            return e;
        size_t used = 0;
        const int slot = SlotAfterWord(text, run ? 3 : 5, &used);
        if (slot < 0)
            return e;
        // For RUN and CLOSE, key holds the slot, and the window part begins right after the digit.
        e.key = static_cast<uint8_t>(slot);
        e.action = prefix != 0 ? prefix : (run ? kActionRun : kActionClose);
        ParseWindowPart(text.substr(used), options, e);
        e.defined = 1;
        return e;
    }
    if (prefix != 0)
        return e;

    size_t used = 0;
    const uint32_t code = LeadingNumber(text, &used);
    // Only the low byte of the number becomes the key. For example, 300 gives 44.
    e.key = static_cast<uint8_t>(code & 0xFF);
    e.scan = options.scanOf ? options.scanOf(options.ctx, e.key) : 0;
    // A key of 0 is accepted only when a word action such as RWON follows.
    if (e.key == 0) {
        for (const WordAction& w : kWordActions) {
            if (!StartsWithNoCase(text, w.word))
                continue;
            e.action = StartsWithNoCase(text.substr(std::strlen(w.word)), "ON") ? w.on : w.off;
            break;
        }
        if (e.action == 0)
            return e;  // neither a key nor a word: nothing to do
    }
    std::string_view rest = SkipBlanks(text.substr(used));
    std::string_view window;
    if (!rest.empty() && rest[0] == ',') {
        rest = rest.substr(1);
        size_t shiftUsed = 0;
        const uint32_t shift = LeadingNumber(rest, &shiftUsed);
        // The low five bits of the second number become the action, unless a word action already
        // set it. For example, "65,9" gives action 9. The window part follows a second comma.
        if (e.action == 0)
            e.action = static_cast<int32_t>(shift & 0x1F);
        const size_t comma = rest.find(',', shiftUsed);
        if (comma != std::string_view::npos)
            window = rest.substr(comma + 1);
    }
    ParseWindowPart(window, options, e);
    e.defined = 1;
    return e;
}

void BuildKeySendTable(KeySendTable& table, const ProfileIo& io, const KeySendParseOptions& options,
                       const KeySendLog& log)
{
    auto say = [&](const std::string& text) {
        if (log.line)
            log.line(log.ctx, text);
    };
    char line[512];
    for (int i = 0; i < kKeySendEntries; ++i) {
        const int number = i + 1;
        std::string text;
        if (i < kKeySendFromIni) {
            char key[16];
            std::snprintf(key, sizeof key, "KeySend%d", number);
            char value[1024] = {};
            // A missing KeySend value clears the entry silently.
            if (!io.get || !io.get(io.ctx, "User", key, value, sizeof value)) {
                table[static_cast<size_t>(i)] = KeySendEntry{};
                continue;
            }
            // The last byte is forced to zero in case the reader filled the buffer.
            value[sizeof value - 1] = '\0';
            text = value;
        } else {
            text = kBuiltIns[i - kKeySendFromIni];
        }
        KeySendEntry& e = table[static_cast<size_t>(i)];
        e = ParseKeySend(text, options);
        if (!e.defined) {
            // 259 and 260 are empty on purpose: no line for them.
            if (i < kKeySendFromIni) {
                // The text is cut to 200 characters so the message fits the 512-byte line.
                std::snprintf(line, sizeof line, "KeySend%d=%s not understood: ignored", number,
                              text.substr(0, 200).c_str());
                say(line);
            }
            continue;
        }
        // Entries with a negative action are not reported as added.
        if (log.added && e.action >= 0) {
            std::snprintf(line, sizeof line, "KeyHook added: %d=%d,%d,%s,%s", number, e.key, e.action,
                          e.windowClass.data(), e.title.data());
            say(line);
        }
    }
}

int KeyStrokesFor(int shiftCode, uint8_t key, uint8_t scan, uint8_t shiftScan, uint8_t ctrlScan,
                  std::array<KeyStroke, kMaxStrokes>& out)
{
    // The shift code is masked to pick one of the 32 rows.
    shiftCode &= 0x1F;
    const bool altCode = (shiftCode & 4) != 0;
    int n = 0;
    for (int i = 0; i < kMaxStrokes; ++i) {
        const uint8_t event = kShiftEventTable[shiftCode][i];
        if (event == 0)
            break;
        KeyStroke& s = out[static_cast<size_t>(n++)];
        s.release = (event & 4) != 0;
        // Clearing the release bit maps 5, 6, 7 and 12 back to 1, 2, 3 and 8.
        switch (event & ~4 & 0xFF) {
        case 1:
            s.vk = key;
            s.scan = scan;
            break;
        case 2:
            s.vk = kVkShift;
            s.scan = shiftScan;
            break;
        case 3:
            s.vk = kVkControl;
            s.scan = ctrlScan;
            break;
        default:  // 8: Alt
            s.vk = kVkMenu;
            s.scan = kAltScan;
            break;
        }
        // With an Alt shift code, every stroke except the Alt release is a system message. For
        // example, code 4 gives Alt SYSKEYDOWN, key SYSKEYDOWN, key SYSKEYUP and then Alt KEYUP.
        const bool system = (altCode || (event & 8) != 0) && event != 12;
        if (s.release)
            s.message = system ? kWmSysKeyUp : kWmKeyUp;
        else
            s.message = system ? kWmSysKeyDown : kWmKeyDown;
        // The scan code goes in bits 16 to 23 with a repeat count of 1. A release also sets the
        // previous-state and transition bits.
        s.lParam = (uint32_t{s.scan} << 16) | 1u;
        if (s.release)
            s.lParam |= 0xC0000000u;
    }
    return n;
}

const char* KeyMessageName(uint32_t message)
{
    switch (message) {
    case kWmKeyDown:
        return "KEYDOWN";
    case kWmKeyUp:
        return "KEYUP";
    case kWmSysKeyDown:
        return "SYSKEYDOWN";
    // Any message not matched above is reported as SYSKEYUP.
    default:
        return "SYSKEYUP";
    }
}

KeyInput KeyInputFor(const KeyStroke& stroke)
{
    KeyInput in;
    in.vk = stroke.vk;
    // The scan code is read back from the stroke's lParam, not from its scan field.
    in.scan = static_cast<uint16_t>(stroke.lParam >> 16);
    // VK_NEXT to VK_DELETE sit on the extended keys; VK_PRIOR is left unmarked.
    if (stroke.vk >= 0x22 && stroke.vk <= 0x2E)
        in.flags |= kKeyEventExtendedKey;
    if (stroke.message == kWmKeyUp || stroke.message == kWmSysKeyUp)
        in.flags |= kKeyEventKeyUp;
    return in;
}

bool EfisCommand(int number, uint32_t* wParam, uint32_t* lParam)
{
    // For example, 65 falls in the range 63 to 68 and gives wParam 2 with lParams[2], which is 40.
    // A number outside 61 to 127 gives false.
    for (const EfisRange& r : kEfisCommandTable) {
        if (number < r.first || number > r.last)
            continue;
        *wParam = r.wParam;
        *lParam = r.lParams[number - r.first];
        return true;
    }
    return false;
}

bool KeySendCheckDue(const OffsetStore& store, bool passRunning)
{
    const uint8_t index = store.keySendPos;
    // A check is due when a position is set, no pass is running, and the low nibbles of the
    // counter and the position differ. For example, counter 0x25 and position 3 differ.
    return index != kKeySendNone && !passRunning && ((store.Data[kKeySendCounter] ^ index) & 0x0F) != 0;
}

void ProcessKeySends(OffsetStore& store, const KeySendTable& table, bool& passRunning, const KeySendSeams& seams)
{
    if (passRunning || (seams.hookActive && seams.hookActive(seams.ctx)))
        return;
    uint8_t index = store.keySendPos;
    if (index == kKeySendNone)
        return;
    // The flag is set for the whole pass, so a nested call returns at once.
    passRunning = true;
    bool escape = false;
    // One ring's worth per pass: a server that keeps writing cannot hold the main thread here;
    // the next trigger goes on where this pass stopped.
    for (int taken = 0; taken < 16 && ((store.Data[kKeySendCounter] ^ index) & 0x0F) != 0; ++taken) {
        index &= 0x0F;
        const uint8_t c = store.Data[kKeySendRing + index];
        int number = 0;
        // A zero byte escapes the next one: values 1 to 15 then give entries 257 to 271, and
        // anything else gives 0. The escape lasts only within this pass.
        if (c == 0) {
            escape = true;
        } else {
            number = escape ? (c < 16 ? 256 + c : 0) : c;
            escape = false;
        }
        const bool defined = number > 0 && number <= kKeySendEntries && table[static_cast<size_t>(number - 1)].defined != 0;
        uint32_t wParam = 0;
        uint32_t lParam = 0;
        // Numbers 61 to 127 go to the EFIS handler only when the table leaves them undefined.
        // perform receives the zero-based index.
        if (number >= 61 && number <= 127 && !defined) {
            if (EfisCommand(number, &wParam, &lParam) && seams.efis)
                seams.efis(seams.ctx, wParam, lParam);
        } else if (defined && seams.perform) {
            seams.perform(seams.ctx, number - 1);
        }
        if (seams.log) {
            char line[64];
            std::snprintf(line, sizeof line, "Checked KeySend[%d]=%d", index, number);
            seams.log(seams.ctx, line);
        }
        index = static_cast<uint8_t>((index + 1) & 0x0F);
        // The position is saved after each item, so the next pass resumes where this one stopped.
        store.keySendPos = index;
    }
    passRunning = false;
}

ActionsCommand DecodeActionsCommand(uint32_t wParam)
{
    ActionsCommand c;
    const uint32_t low = wParam & 0xFF;
    // wParam must have the form 0x0000XYXY, with both bytes equal and nonzero. Otherwise kind
    // keeps its default.
    if ((wParam >> 16) != 0 || ((wParam >> 8) & 0xFF) != low || low == 0)
        return c;
    // Bit 7 selects a local command, and the low seven bits give the number. For example, 0x8585
    // is local 5 and 0x0505 is server 5.
    if (low & 0x80) {
        c.kind = ActionsCommand::kLocal;
        c.number = static_cast<int>(low & 0x7F);
    } else {
        c.kind = ActionsCommand::kServer;
        c.number = static_cast<int>(low & 0x7F);
    }
    return c;
}

}  // namespace kovenet::client::input
