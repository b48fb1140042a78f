// Raw keyboards: the [Keyboards] numbering, raw key routing, the CDU key word and the TSR checklist.
#include "client/input/raw_keyboards.h"

#include <cctype>
#include <cstdio>

namespace kovenet::client::input {

namespace {

// Numbers raw keyboards into 16 slots kept under [Keyboards], routes each raw key event from a
// numbered keyboard to a CDU or a program thread, builds the CDU key word, and handles the TSR
// checklist hot keys. ListKeyboards fills the table's names and devices, once per table, before
// RouteRawKey can match a device; the slot targets are set elsewhere. CduKey keeps modifier and
// toggle bits per CDU between calls. OnChecklistKey and ChecklistPulseStep share ChecklistState: a
// key press starts a panel pulse that the timer step then counts down.
constexpr char kKeyboards[] = "Keyboards";
constexpr uint32_t kWmKeyDown = 0x100;
constexpr uint32_t kWmKeyUp = 0x101;
constexpr uint32_t kWmSysKeyDown = 0x104;
constexpr uint32_t kWmSysKeyUp = 0x105;
constexpr uint8_t kVkShift = 0x10;
constexpr uint8_t kVkControl = 0x11;
constexpr uint8_t kVkMenu = 0x12;
// Within this many ms, Backspace and Delete together count as one press of the edit key.
constexpr uint32_t kEditPairMs = 500;
constexpr uint32_t kPulseMs = 50;

bool IsRelease(uint32_t message)
{
    return message == kWmKeyUp || message == kWmSysKeyUp;
}

bool IsPress(uint32_t message)
{
    return message == kWmKeyDown || message == kWmSysKeyDown;
}

bool StartsWithNoCase(std::string_view value, std::string_view word)
{
    if (value.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(value[i])) != std::toupper(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

}  // namespace

std::string KeyboardNameFrom(std::string_view raw)
{
    std::string name;
    for (char ch : raw) {
        // The zero that ends a fixed buffer also stops the copy; a 300-character name keeps its
        // first 259.
        if (static_cast<unsigned char>(ch) < 0x20 || name.size() >= kKeyboardNameMax)
            break;
        name += ch;
    }
    return name;
}

int ListKeyboards(KeyboardTable& table, const std::vector<RawKeyboardDevice>& devices, const ProfileIo& io)
{
    // The count is taken again on each call, because matching devices changes it.
    auto assigned = [&] {
        int n = 0;
        for (const KeyboardSlot& s : table.slot)
            n += s.device != 0 ? 1 : 0;
        return n;
    };
    // A second call returns the count without reading the INI or the device list again.
    if (table.listed)
        return assigned();
    table.listed = true;
    for (int i = 0; i < kKeyboardSlots; ++i) {
        char key[4];
        // Slot i is key i + 1, so the keys are "1" to "16"; four bytes hold "16" and its zero.
        std::snprintf(key, sizeof key, "%d", i + 1);
        char value[kKeyboardNameMax + 1] = {};
        KeyboardSlot& s = table.slot[static_cast<size_t>(i)];
        // Names are cleared first, so a key the INI lacks leaves the slot free for a new keyboard.
        s.name.clear();
        if (io.get && io.get(io.ctx, kKeyboards, key, value, sizeof value))
            s.name = KeyboardNameFrom(value);
    }
    for (const RawKeyboardDevice& d : devices) {
        if (assigned() >= kKeyboardSlots)
            break;
        const std::string name = KeyboardNameFrom(d.name);
        if (d.handle == 0 || name.empty())
            continue;
        // A slot already given a device this run is not taken again: two keyboards of one make
        // that report the same name still get a number each.
        KeyboardSlot* match = nullptr;
        for (KeyboardSlot& s : table.slot)
            if (s.device == 0 && !s.name.empty() && s.name == name) {
                match = &s;
                break;
            }
        if (match) {
            match->device = d.handle;
            continue;
        }
        // With no name match, the first unnamed slot is taken. When all 16 slots are named, the
        // device gets no slot.
        for (int i = 0; i < kKeyboardSlots; ++i) {
            KeyboardSlot& s = table.slot[static_cast<size_t>(i)];
            if (!s.name.empty())
                continue;
            s.name = name;
            s.device = d.handle;
            char key[4];
            std::snprintf(key, sizeof key, "%d", i + 1);
            if (io.put)
                io.put(io.ctx, kKeyboards, key, name.c_str());
            break;
        }
    }
    return assigned();
}

uint32_t RawKeyLParam(const RawKeyEvent& e)
{
    // Bit 0 is a repeat count of 1; a release adds bits 30 and 31. For make code 0x1E, a press
    // gives 0x001E0001 and a release 0xC01E0001.
    uint32_t lParam = (uint32_t{e.makeCode} << 16) | 1u;
    if (IsRelease(e.message))
        lParam |= 0xC0000000u;
    return lParam;
}

RawKeyRoute RouteRawKey(const KeyboardTable& table, const RawKeyEvent& e)
{
    RawKeyRoute r;
    // Events from no device, and messages that are neither key presses nor releases, are dropped.
    if (e.device == 0 || (!IsPress(e.message) && !IsRelease(e.message)))
        return r;
    for (const KeyboardSlot& s : table.slot) {
        if (s.device != e.device)
            continue;
        if (s.target == kTargetLeftCdu || s.target == kTargetRightCdu) {
            r.kind = RawKeyRoute::kCdu;
            r.rightCdu = s.target == kTargetRightCdu;
        } else if (s.target > 0 && s.target <= 0xFFFFFFFF) {
            r.kind = RawKeyRoute::kThread;
            r.thread = static_cast<uint32_t>(s.target);
        }
        if (r.kind != RawKeyRoute::kDrop)
            r.lParam = RawKeyLParam(e);
        // The first slot holding the device decides, even when it drops the event.
        return r;
    }
    return r;
}

bool CduKey(CduState& cdu, bool right, uint32_t message, uint8_t vk, uint16_t* word)
{
    // Bits 8, 9 and 10 hold Shift, Control and Alt, bit 14 marks the right CDU, and bit 15 is the
    // toggle.
    uint16_t& kept = cdu.remembered[right ? 1 : 0];
    // A release only clears a modifier's bit; it never yields a word.
    if (IsRelease(message)) {
        if (vk == kVkMenu)
            kept = static_cast<uint16_t>(kept & ~0x0400u);
        else if (vk == kVkShift)
            kept = static_cast<uint16_t>(kept & ~0x0100u);
        else if (vk == kVkControl)
            kept = static_cast<uint16_t>(kept & ~0x0200u);
        return false;
    }
    if (!IsPress(message))
        return false;
    // Shift and Control presses only set their bit. An Alt press sets its bit and also yields a
    // word.
    if (vk == kVkShift) {
        kept = static_cast<uint16_t>(kept | 0x0100u);
        return false;
    }
    if (vk == kVkControl) {
        kept = static_cast<uint16_t>(kept | 0x0200u);
        return false;
    }
    if (vk == kVkMenu)
        kept = static_cast<uint16_t>(kept | 0x0400u);
    // The flipped top bit makes a repeated key a change for a program that watches the word.
    const uint16_t w = static_cast<uint16_t>((kept | vk) ^ 0x8000u);
    // The high byte is kept for the next call. With Shift held, left CDU, 'A' (0x41) gives 0x8141
    // and keeps 0x8100; a second 'A' gives 0x0141.
    kept = static_cast<uint16_t>(w & 0xFF00u);
    *word = w;
    return true;
}

uint32_t ChecklistMode(std::string_view value, uint32_t current)
{
    // The prefix match ignores case, so "rcdu" and "Cdu2" both match.
    if (StartsWithNoCase(value, "RCDU"))
        return kChecklistRcdu;
    if (StartsWithNoCase(value, "CDU"))
        return kChecklistCdu;
    return current;
}

void OnChecklistKey(ChecklistState& c, uint32_t id, uint32_t now, const ChecklistIo& io)
{
    // The low four bits give the key index: 0xBAD0 to 0xBAD4 map to 0 to 4.
    const int i = static_cast<int>(id & 0x0F);
    if (id < kChecklistFirstId || i >= kChecklistKeyCount)
        return;
    const uint8_t key = kChecklistKeys[static_cast<size_t>(i)];
    const bool edit = i == 3 || i == 4;
    // Bit 0 of the panel byte set: edit keys write 8 to the pulse byte. Other keys give their
    // counter two steps, with the start set back one interval so the next timer step acts at once.
    if (io.readByte && (io.readByte(io.ctx, kChecklistPanelOffset) & 1) != 0) {
        if (edit) {
            if (io.writeByte)
                io.writeByte(io.ctx, kChecklistPulseOffset, 8);
        } else {
            c.counters[static_cast<size_t>(i)] = 2;
            c.pulsing = true;
            c.pulseStart = now - kPulseMs;
        }
        c.lastEditKey = -1;
        return;
    }
    if (edit) {
        // One press of the edit key can arrive as both Backspace and Delete: take only the first.
        if (c.lastEditKey >= 0 && c.lastEditKey != i && now - c.lastEditTime < kEditPairMs) {
            c.lastEditKey = -1;
            if (io.writeByte)
                io.writeByte(io.ctx, kChecklistPulseOffset, 0);
            return;
        }
        c.lastEditKey = i;
        c.lastEditTime = now;
    }
    // The mode picks which program to check; kChecklistOff is never running, so the key goes to
    // the focus window.
    const bool running = c.mode == kChecklistCdu   ? io.readWord && io.readWord(io.ctx, kCduRunningOffset) != 0
                         : c.mode == kChecklistRcdu ? io.readByte && io.readByte(io.ctx, kRcduRunningOffset) != 0
                                                     : false;
    if (running) {
        // For RCDU, Enter gives 0x400D the first time and 0xC00D the next.
        const uint16_t word = static_cast<uint16_t>(key | c.toggle | c.mode);
        if (io.writeWord)
            io.writeWord(io.ctx, kCduKeyOffset, word);
        if (io.log) {
            char line[64];
            std::snprintf(line, sizeof line, "To %sCDU via 5428: %04X", c.mode == kChecklistRcdu ? "R" : "",
                          static_cast<unsigned>(word));
            io.log(io.ctx, line);
        }
        c.toggle ^= 0x8000;
        return;
    }
    if (io.deliverKey)
        io.deliverKey(io.ctx, key);
}

void ChecklistPulseStep(ChecklistState& c, uint32_t now, const ChecklistIo& io)
{
    // Acts only while pulsing, and only after more than kPulseMs since the last step.
    if (!c.pulsing || now - c.pulseStart <= kPulseMs)
        return;
    uint8_t bits = 0;
    // A counter of 2 flips its bit twice, setting it and then clearing it. For Enter, bit 2 goes
    // on, then off, and the third step finds no bits, stops pulsing and writes 0.
    for (size_t i = 0; i < c.counters.size(); ++i)
        if (c.counters[i] != 0) {
            --c.counters[i];
            bits = static_cast<uint8_t>(bits | (1u << i));
        }
    if (bits == 0) {
        c.pulsing = false;
        if (io.writeByte)
            io.writeByte(io.ctx, kChecklistPulseOffset, 0);
        return;
    }
    const uint8_t byte = static_cast<uint8_t>((io.readByte ? io.readByte(io.ctx, kChecklistPulseOffset) : 0) ^ bits);
    if (io.writeByte)
        io.writeByte(io.ctx, kChecklistPulseOffset, byte);
    // When the XOR leaves 0, the start is not moved, so the next call acts without waiting.
    if (byte != 0)
        c.pulseStart = now;
}

}  // namespace kovenet::client::input
