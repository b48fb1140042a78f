// Raw keyboards from what drivers and the INI hand us: [Keyboards] names, the device list with its
// names and handles, then key events from those devices and checklist hot keys.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/input/raw_keyboards.h"

using namespace kovenet::client;
using namespace kovenet::client::input;

namespace {

// Holds only the [Keyboards] values, keyed by slot number as text. The get callback refuses any
// other section.
struct Ini {
    std::map<std::string, std::string> keys;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Lines: the first 16 are [Keyboards] 1-16, then one device per line ("<handle byte><name>")
    // up to an empty line, then the rest is events of 4 bytes each.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Ini ini;
    std::vector<RawKeyboardDevice> devices;
    size_t at = 0;
    int line = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string v = text.substr(at, end - at);
        // After the break, `at` points just past the empty line, which is where the 4-byte events
        // begin.
        at = end + 1;
        if (line < kKeyboardSlots) {
            ini.keys[std::to_string(line + 1)] = v;
        } else if (v.empty()) {
            break;
        } else {
            // The first byte is the device handle and the rest is its name, so "\x05Pad" gives
            // handle 5 and name "Pad".
            devices.push_back({static_cast<uintptr_t>(static_cast<uint8_t>(v[0])), v.substr(1)});
        }
        ++line;
    }
    ProfileIo io;
    io.ctx = &ini;
    io.get = [](void* ctx, const char* section, const char* key, char* value, size_t valueSize) {
        auto& m = static_cast<Ini*>(ctx)->keys;
        auto it = m.find(key);
        if (std::string(section) != "Keyboards" || it == m.end() || it->second.empty())
            return false;
        std::snprintf(value, valueSize, "%s", it->second.c_str());
        return true;
    };
    io.put = [](void* ctx, const char*, const char* key, const char* value) {
        // A null value is stored as empty, which get then treats as absent.
        static_cast<Ini*>(ctx)->keys[key] = value ? value : "";
    };
    KeyboardTable table;
    const int n = ListKeyboards(table, devices, io);
    if (n < 0 || n > kKeyboardSlots)
        std::abort();
    for (size_t i = 0; i < table.slot.size(); ++i) {
        KeyboardSlot& s = table.slot[i];
        // Every slot name must stay within kKeyboardNameMax and hold no control characters.
        if (s.name.size() > kKeyboardNameMax)
            std::abort();
        for (char c : s.name)
            if (static_cast<unsigned char>(c) < 0x20)
                std::abort();
        // i % 4 - 2 cycles through -2, -1, 0 and 1, so every target kind is reached across the
        // slots.
        s.target = static_cast<int64_t>(i % 4) - 2;  // right CDU, left CDU, none, a thread
    }
    CduState cdu;
    ChecklistState checklist;
    // The input length's parity picks the checklist mode, so both modes get covered.
    checklist.mode = size & 1 ? kChecklistCdu : kChecklistRcdu;
    std::map<uint32_t, uint8_t> mem;
    ChecklistIo cio;
    cio.ctx = &mem;
    // The map's operator[] inserts zero for offsets never written, so unset memory reads as 0.
    cio.readByte = [](void* ctx, uint32_t off) { return (*static_cast<std::map<uint32_t, uint8_t>*>(ctx))[off]; };
    cio.readWord = [](void* ctx, uint32_t off) {
        // Only the byte at the offset is returned, so the high byte of every word is zero.
        return static_cast<uint16_t>((*static_cast<std::map<uint32_t, uint8_t>*>(ctx))[off]);
    };
    cio.writeByte = [](void* ctx, uint32_t off, uint8_t v) { (*static_cast<std::map<uint32_t, uint8_t>*>(ctx))[off] = v; };
    uint32_t now = 0;
    // Trailing bytes that are too few for a whole event are ignored.
    for (; at + 4 <= text.size(); at += 4) {
        const uint8_t* e = data + at;
        // The message is limited to 0x100 through 0x107 by the low three bits of e[3].
        RawKeyEvent ev{e[0], e[1], e[2], 0x100u + (e[3] & 7)};
        const RawKeyRoute r = RouteRawKey(table, ev);
        uint16_t word = 0;
        // A CDU key that yields a word must carry the event's virtual key in the word's low byte.
        if (r.kind == RawKeyRoute::kCdu && CduKey(cdu, r.rightCdu, ev.message, static_cast<uint8_t>(ev.vk), &word) &&
            (word & 0x00FF) != (ev.vk & 0xFF))
            std::abort();
        // Bit 7 of e[3] sets the checklist panel byte and bit 6 sets the CDU running byte before
        // each key.
        mem[kChecklistPanelOffset] = e[3] >> 7;
        mem[kCduRunningOffset] = (e[3] >> 6) & 1;
        now += e[1];
        // The time moves forward by e[1] per event, and the key codes run from 0xBAC0 to 0xBADF.
        OnChecklistKey(checklist, 0xBAC0u + (e[2] & 0x1F), now, cio);
        ChecklistPulseStep(checklist, now, cio);
    }
    return 0;
}
