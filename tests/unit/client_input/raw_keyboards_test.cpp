// Raw keyboards: stable [Keyboards] numbers, routing of raw key events, the CDU key word and the
// TSR checklist keys with their pulses.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client/input/raw_keyboards.h"

namespace kovenet::client::input {
namespace {

// Serves and stores only the [Keyboards] section. Puts counts every stored name, so a test can
// prove which names were written.
struct FakeIni {
    std::map<std::string, std::string> keyboards;
    int puts = 0;
    ProfileIo Io()
    {
        ProfileIo p;
        p.ctx = this;
        p.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto* f = static_cast<FakeIni*>(ctx);
            auto it = f->keyboards.find(key);
            if (std::string(section) != "Keyboards" || it == f->keyboards.end() || it->second.empty())
                return false;
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        p.put = [](void* ctx, const char* section, const char* key, const char* value) {
            auto* f = static_cast<FakeIni*>(ctx);
            if (std::string(section) == "Keyboards" && value) {
                f->keyboards[key] = value;
                ++f->puts;
            }
        };
        return p;
    }
};

// Gives the one-based [Keyboards] number of the slot holding this device handle, or 0 if no slot
// holds it.
int SlotOf(const KeyboardTable& t, uintptr_t handle)
{
    for (int i = 0; i < kKeyboardSlots; ++i)
        if (t.slot[static_cast<size_t>(i)].device == handle)
            return i + 1;
    return 0;
}

TEST(RawKeyboards, NumbersStayWithTheirKeyboardsAcrossRuns)
{
    FakeIni ini;
    const std::string a = "\\\\?\\HID#VID_1&PID_A#1", b = "\\\\?\\HID#VID_1&PID_B#1", c = "\\\\?\\HID#VID_2&PID_C#7";
    struct Run {
        const char* what;
        std::vector<RawKeyboardDevice> devices;
        std::map<uintptr_t, int> numbers;  // handle -> [Keyboards] number
    };
    // Numbers follow device names, not handles. A known name gets back its stored number, and a
    // new name takes the lowest number with no stored name; in the third run a is away but 1 stays
    // its number, so c gets 3.
    const Run runs[] = {
        {"first run: numbered in list order", {{11, a}, {12, b}}, {{11, 1}, {12, 2}}},
        {"listed the other way round, new handles", {{22, b}, {21, a}}, {{21, 1}, {22, 2}}},
        {"a unplugged, c plugged: c takes the first free number", {{32, b}, {33, c}}, {{32, 2}, {33, 3}}},
        {"all three", {{43, c}, {41, a}, {42, b}}, {{41, 1}, {42, 2}, {43, 3}}},
    };
    for (const Run& r : runs) {
        KeyboardTable t;
        EXPECT_EQ(ListKeyboards(t, r.devices, ini.Io()), static_cast<int>(r.devices.size())) << r.what;
        for (const auto& [handle, number] : r.numbers)
            EXPECT_EQ(SlotOf(t, handle), number) << r.what << " handle " << handle;
    }
    // After all four runs the INI holds the three names. Each name was written only once, on its
    // first run.
    EXPECT_EQ(ini.keyboards, (std::map<std::string, std::string>{{"1", a}, {"2", b}, {"3", c}}));
    EXPECT_EQ(ini.puts, 3);  // each name written once, when first seen
}

TEST(RawKeyboards, ListedOnceAndBoundedAgainstOddDevices)
{
    FakeIni ini;
    ini.keyboards["1"] = "\\\\?\\kept";
    std::vector<RawKeyboardDevice> devices;
    // Handle 0 and an empty name are skipped. The 5000-character name is cut to kKeyboardNameMax,
    // the name with CR LF is cut at the break, two devices with one name get separate numbers, and
    // the 40 extra devices overflow the 16 slots.
    devices.push_back({0, "\\\\?\\no handle"});
    devices.push_back({5, ""});
    devices.push_back({6, std::string(5000, 'x')});
    devices.push_back({7, "\\\\?\\line\r\nInjected=1"});
    devices.push_back({8, "\\\\?\\same"});
    devices.push_back({9, "\\\\?\\same"});
    for (uintptr_t h = 100; h < 140; ++h)
        devices.push_back({h, "\\\\?\\kbd" + std::to_string(h)});
    KeyboardTable t;
    // Slot 1 keeps its absent keyboard's name: fifteen are left for the plugged ones.
    EXPECT_EQ(ListKeyboards(t, devices, ini.Io()), kKeyboardSlots - 1);
    EXPECT_EQ(t.slot[0].name, "\\\\?\\kept");
    // An absent keyboard's slot keeps its stored name and a zero handle, and is never given to
    // another device.
    EXPECT_EQ(t.slot[0].device, 0u);  // not plugged in: keeps its number, takes no other keyboard
    EXPECT_EQ(t.slot[1].name, std::string(kKeyboardNameMax, 'x'));
    EXPECT_EQ(t.slot[2].name, "\\\\?\\line");
    EXPECT_NE(SlotOf(t, 8), SlotOf(t, 9));  // one make twice: two numbers
    EXPECT_EQ(ini.keyboards.size(), 16u);
    for (const auto& [key, value] : ini.keyboards)
        EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << key;
    // The work is done once per run: a second call neither reads nor writes.
    const int puts = ini.puts;
    // A second call changes nothing and writes no name. It returns the count from the first call
    // and ignores the late device.
    EXPECT_EQ(ListKeyboards(t, {{200, "\\\\?\\late"}}, ini.Io()), kKeyboardSlots - 1);
    EXPECT_EQ(ini.puts, puts);
}

TEST(RawKeyboards, EventsGoToTheirKeyboardsTarget)
{
    KeyboardTable t;
    // Each slot holds a name, a device handle and a target. The two CDU targets route to the CDU,
    // kTargetNone drops the key, and any other value is taken as a thread id.
    t.slot[0] = {"k1", 0x10, kTargetLeftCdu};
    t.slot[1] = {"k2", 0x20, kTargetRightCdu};
    t.slot[2] = {"k3", 0x30, 4242};
    t.slot[3] = {"k4", 0x40, kTargetNone};
    t.slot[4] = {"k5", 0, 777};  // absent
    struct Case {
        uintptr_t device;
        uint32_t message;
        RawKeyRoute::Kind kind;
        bool right;
        uint32_t thread;
        uint32_t lParam;
    };
    // The lParam follows the Windows key-message layout: repeat count 1, scan code 0x1E in bits 16
    // to 23, and bits 30 and 31 set for key-up and sys-key-up (0x101, 0x105). A dropped key has a
    // zero lParam and thread, and a character message such as 0x102 is dropped.
    const Case cases[] = {
        {0x10, 0x100, RawKeyRoute::kCdu, false, 0, 0x001E0001},
        {0x20, 0x101, RawKeyRoute::kCdu, true, 0, 0xC01E0001},
        {0x30, 0x104, RawKeyRoute::kThread, false, 4242, 0x001E0001},
        {0x30, 0x105, RawKeyRoute::kThread, false, 4242, 0xC01E0001},
        {0x40, 0x100, RawKeyRoute::kDrop, false, 0, 0},  // no target
        {0x50, 0x100, RawKeyRoute::kDrop, false, 0, 0},  // no slot
        {0, 0x100, RawKeyRoute::kDrop, false, 0, 0},     // never matches an absent keyboard
        {0x30, 0x102, RawKeyRoute::kDrop, false, 0, 0},  // not a key message
    };
    for (const Case& c : cases) {
        const RawKeyRoute r = RouteRawKey(t, RawKeyEvent{c.device, 0x1E, 'A', c.message});
        EXPECT_EQ(r.kind, c.kind) << c.device << " " << c.message;
        EXPECT_EQ(r.rightCdu, c.right);
        EXPECT_EQ(r.thread, c.thread);
        EXPECT_EQ(r.lParam, c.lParam);
    }
}

TEST(RawKeyboards, CduKeyWord)
{
    struct Step {
        uint32_t message;
        uint8_t vk;
        int word;  // -1: nothing written
    };
    struct Case {
        const char* what;
        bool right;
        std::vector<Step> steps;
    };
    // The word holds the key code in the low byte, bit 8 for a held shift, bit 10 for a held alt
    // and bit 14 for the right CDU. Bit 15 starts set and flips with every word sent: 0x8141 and
    // then 0x0141 for two A presses. Key-ups and shift or ctrl presses on their own send nothing,
    // but an alt press is sent.
    const Case cases[] = {
        {"shift then A twice", false, {{0x100, 0x10, -1}, {0x100, 'A', 0x8141}, {0x100, 'A', 0x0141}, {0x101, 'A', -1}}},
        {"right CDU", true, {{0x100, 0x10, -1}, {0x100, 'A', 0xC141}, {0x100, 'A', 0x4141}}},
        {"ctrl, released before the key", false, {{0x100, 0x11, -1}, {0x101, 0x11, -1}, {0x100, 'B', 0x8042}}},
        {"alt is sent and marks later keys", false, {{0x104, 0x12, 0x8412}, {0x104, 'C', 0x0443}, {0x101, 0x12, -1},
                                                      {0x100, 'C', 0x8043}}},
        {"shift up clears bit 8", false, {{0x100, 0x10, -1}, {0x101, 0x10, -1}, {0x100, 'A', 0x8041}}},
    };
    for (const Case& c : cases) {
        CduState cdu;
        for (const Step& s : c.steps) {
            uint16_t word = 0;
            const bool sent = CduKey(cdu, c.right, s.message, s.vk, &word);
            EXPECT_EQ(sent, s.word >= 0) << c.what << " vk " << int{s.vk};
            if (sent) {
                EXPECT_EQ(word, s.word) << c.what << " vk " << int{s.vk};
            }
        }
    }
}

// Fake simulator memory. Byte writes update the map and are logged as "bOFFSET=value", while word
// writes are only logged, as "wOFFSET=hex". Delivered keys show as "key N", and log lines are
// optional.
struct FakeChecklist {
    std::map<uint32_t, uint8_t> mem;
    std::vector<std::string> events;
    ChecklistIo Io(bool log = true)
    {
        ChecklistIo io;
        io.ctx = this;
        io.readByte = [](void* ctx, uint32_t off) { return static_cast<FakeChecklist*>(ctx)->mem[off]; };
        io.readWord = [](void* ctx, uint32_t off) {
            auto* f = static_cast<FakeChecklist*>(ctx);
            // Words are read little-endian from two consecutive bytes.
            return static_cast<uint16_t>(f->mem[off] | f->mem[off + 1] << 8);
        };
        io.writeByte = [](void* ctx, uint32_t off, uint8_t v) {
            auto* f = static_cast<FakeChecklist*>(ctx);
            f->mem[off] = v;
            char t[32];
            std::snprintf(t, sizeof t, "b%04X=%u", static_cast<unsigned>(off), static_cast<unsigned>(v));
            f->events.push_back(t);
        };
        io.writeWord = [](void* ctx, uint32_t off, uint16_t v) {
            char t[32];
            std::snprintf(t, sizeof t, "w%04X=%04X", static_cast<unsigned>(off), static_cast<unsigned>(v));
            static_cast<FakeChecklist*>(ctx)->events.push_back(t);
        };
        io.deliverKey = [](void* ctx, uint8_t vk) {
            static_cast<FakeChecklist*>(ctx)->events.push_back("key " + std::to_string(vk));
        };
        if (log)
            io.log = [](void* ctx, const std::string& line) { static_cast<FakeChecklist*>(ctx)->events.push_back(line); };
        return io;
    }
};

TEST(RawKeyboards, ChecklistModeFromSetting)
{
    // The setting is matched by prefix without regard to case, so "cdux" still means CDU. Shorter
    // or empty text gives the default passed in.
    EXPECT_EQ(ChecklistMode("CDU", kChecklistOff), kChecklistCdu);
    EXPECT_EQ(ChecklistMode("rcdu", kChecklistOff), kChecklistRcdu);
    EXPECT_EQ(ChecklistMode("cdux", kChecklistOff), kChecklistCdu);
    EXPECT_EQ(ChecklistMode("CD", kChecklistOff), kChecklistOff);
    EXPECT_EQ(ChecklistMode("", kChecklistOff), kChecklistOff);
}

TEST(RawKeyboards, ChecklistKeysGoToTheCduOrTheForegroundWindow)
{
    struct Press {
        uint32_t id;
        uint32_t at;
    };
    struct Case {
        const char* what;
        uint32_t mode;
        bool cduRunning;
        std::vector<Press> presses;
        std::vector<std::string> events;
    };
    // Keys 0xBAD0 to 0xBAD4 are handled and any other id is ignored. With no CDU running, a key is
    // delivered as a virtual key: 0xBAD1 becomes 34, 0xBAD3 becomes 8 and 0xBAD4 becomes 46. With
    // a CDU running, a word goes to 0x5428 instead, with bit 15 alternating and bit 14 set for the
    // right CDU. A delete less than 500 ms after a backspace is swallowed, with 0 written to
    // 0x6DB3; at 500 ms it is delivered.
    const Case cases[] = {
        {"no CDU running: page down is a key press", kChecklistCdu, false, {{0xBAD1, 1000}}, {"key 34"}},
        {"left CDU, toggling", kChecklistCdu, true, {{0xBAD0, 1000}, {0xBAD2, 1100}},
         {"w5428=0021", "To CDU via 5428: 0021", "w5428=800D", "To CDU via 5428: 800D"}},
        {"right CDU", kChecklistRcdu, true, {{0xBAD1, 1000}}, {"w5428=4022", "To RCDU via 5428: 4022"}},
        {"backspace then delete within 500 ms: delete swallowed", kChecklistCdu, false,
         {{0xBAD3, 1000}, {0xBAD4, 1400}, {0xBAD4, 1500}}, {"key 8", "b6DB3=0", "key 46"}},
        {"backspace then delete after 500 ms", kChecklistCdu, false, {{0xBAD3, 1000}, {0xBAD4, 1500}},
         {"key 8", "key 46"}},
        {"backspace twice", kChecklistCdu, false, {{0xBAD3, 1000}, {0xBAD3, 1100}}, {"key 8", "key 8"}},
        {"identifiers outside the five", kChecklistCdu, false, {{0xBAD5, 1000}, {0xBACF, 1000}, {0x0BAD, 1000}}, {}},
    };
    for (const Case& c : cases) {
        FakeChecklist f;
        if (c.cduRunning) {
            // Both running flags are set, so either mode sees its CDU running.
            f.mem[kCduRunningOffset + 1] = 1;
            f.mem[kRcduRunningOffset] = 1;
        }
        ChecklistState s;
        s.mode = c.mode;
        for (const Press& p : c.presses)
            OnChecklistKey(s, p.id, p.at, f.Io());
        EXPECT_EQ(f.events, c.events) << c.what;
    }
}

TEST(RawKeyboards, ChecklistPanelKeysPulseTheirBits)
{
    FakeChecklist f;
    // With the panel byte set, keys send nothing at once and instead pulse bits of 0x6DB3 on the
    // 250 ms timer.
    f.mem[kChecklistPanelOffset] = 1;
    ChecklistState s;
    s.mode = kChecklistCdu;
    OnChecklistKey(s, 0xBAD1, 10000, f.Io());
    EXPECT_TRUE(f.events.empty());
    uint32_t now = 10000;
    // Timer ticks every 250 ms: the bit is set for one tick, then cleared, then the pulse ends.
    for (int tick = 0; tick < 5; ++tick, now += 250)
        ChecklistPulseStep(s, now, f.Io());
    // 0xBAD1 sets bit value 2 on the first tick. The two following ticks write 0, and the
    // remaining ticks write nothing once pulsing has ended.
    EXPECT_EQ(f.events, (std::vector<std::string>{"b6DB3=2", "b6DB3=0", "b6DB3=0"}));
    EXPECT_FALSE(s.pulsing);

    // Two keys in one tick: both bits together; an edit key sets 8 at once.
    f.events.clear();
    OnChecklistKey(s, 0xBAD0, now, f.Io());
    OnChecklistKey(s, 0xBAD2, now, f.Io());
    ChecklistPulseStep(s, now + 10, f.Io());  // within 50 ms of nothing: the pulse began 50 ms back
    ChecklistPulseStep(s, now + 250, f.Io());
    OnChecklistKey(s, 0xBAD4, now + 300, f.Io());
    // 0xBAD0 and 0xBAD2 in one tick merge into 1 | 4 = 5. The edit key 0xBAD4 writes 8 straight
    // away, without waiting for a tick.
    EXPECT_EQ(f.events, (std::vector<std::string>{"b6DB3=5", "b6DB3=0", "b6DB3=8"}));
}

}  // namespace
}  // namespace kovenet::client::input
