// ButtonKeys: the [ButtonKeys] section, the older bare keys, and what each kind of key does.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/buttons/button_keys.h"

namespace {

using namespace kovenet::client;
using namespace kovenet::client::buttons;

// Profile keys held in memory, each keyed as section, a slash, then the key name.
struct Ini {
    std::map<std::string, std::string> keys;  // "Section/Key"
};

// get fails for a missing or empty key and otherwise copies the value, cut to size. put with a
// null value erases the key. Together these let ReadButtonKeys move keys and let the test see the
// result in ini.keys.
ProfileIo IoOf(Ini& ini)
{
    ProfileIo io;
    io.ctx = &ini;
    io.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
        auto& m = static_cast<Ini*>(ctx)->keys;
        auto it = m.find(std::string(section) + "/" + key);
        if (it == m.end() || it->second.empty())
            return false;
        std::snprintf(value, size, "%s", it->second.c_str());
        return true;
    };
    io.put = [](void* ctx, const char* section, const char* key, const char* value) {
        auto& m = static_cast<Ini*>(ctx)->keys;
        if (value)
            m[std::string(section) + "/" + key] = value;
        else
            m.erase(std::string(section) + "/" + key);
    };
    return io;
}

// A value is a key code, optionally followed by a comma and a shifts number that defaults to 8.
// Shifts 9 (8+1) gives Shift, 2 gives Control, 63 gives all four modifiers, and 8 and 24 (8+16)
// give none, so the 8 and 16 bits add no modifier.
TEST(ButtonKeys, ValuesAndModifiers)
{
    const struct {
        const char* value;
        bool ok;
        int vk, shifts;
        unsigned modifiers;
    } cases[] = {
        {"65,9", true, 65, 9, kModShift},
        {"65", true, 65, 8, 0},
        {"112,2", true, 112, 2, kModControl},
        {"49,63", true, 49, 63, kModShift | kModControl | kModAlt | kModWin},
        {"49,24", true, 49, 24, 0},
        {"", false, 0, 0, 0},
        {"x", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int vk = 0, shifts = 0;
        EXPECT_EQ(ParseButtonKeyValue(c.value, &vk, &shifts), c.ok) << c.value;
        if (!c.ok)
            continue;
        EXPECT_EQ(vk, c.vk) << c.value;
        EXPECT_EQ(shifts, c.shifts) << c.value;
        EXPECT_EQ(ButtonKeyModifiers(shifts), c.modifiers) << c.value;
    }
}

// Only [ButtonKeys] is read, so Config/T6 is skipped. P300 is dropped while R287 is kept. The bare
// key "3" is read as T3 and rewritten under that name. Ids are 10000, 20000 or 30000 plus the
// number for T, P and R, and the result is ordered T3, T5, P5, R287.
TEST(ButtonKeys, SectionInOrderWithBareKeysMoved)
{
    Ini ini;
    ini.keys = {{"ButtonKeys/T5", "65,9"}, {"ButtonKeys/P5", "66"}, {"ButtonKeys/R287", "67,2"},
                {"ButtonKeys/3", "68,1"},  {"ButtonKeys/P300", "69"}, {"Config/T6", "70"}};
    const std::vector<ButtonKeyDef> keys = ReadButtonKeys(IoOf(ini));
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].name, "T3");
    EXPECT_EQ(keys[0].id, 10003);
    EXPECT_EQ(keys[0].modifiers, kModShift);
    EXPECT_EQ(keys[1].name, "T5");
    EXPECT_EQ(keys[2].name, "P5");
    EXPECT_EQ(keys[2].id, 20005);
    EXPECT_EQ(keys[3].name, "R287");
    EXPECT_EQ(keys[3].id, 30287);
    EXPECT_EQ(ini.keys.count("ButtonKeys/3"), 0u);
    EXPECT_EQ(ini.keys["ButtonKeys/T3"], "68,1");
}

// Button n's byte is at offset 0x3340 + n/8 and its bit is 1 << (n%8), so button 5 is bit 0x20 at
// 0x3340. The value written is the server byte 0x01 with that bit changed: T toggles it, P sets
// it, and R clears it.
TEST(ButtonKeys, ToggleSetClearOfOneBit)
{
    std::array<uint8_t, kVirtualButtonBytes> own{};
    // T5 twice, then P5, P5, R5; the server's byte has bit 0 set by someone else.
    const struct {
        int id;
        uint8_t value;
    } steps[] = {{10005, 0x21}, {10005, 0x01}, {20005, 0x21}, {20005, 0x21}, {30005, 0x01}};
    for (const auto& s : steps) {
        const VirtualButtonWrite w = ApplyButtonKey(own, s.id, 0x01);
        ASSERT_TRUE(w.valid);
        EXPECT_EQ(w.offset, 0x3340u);
        EXPECT_EQ(w.value, s.value) << s.id;
    }
    // The toggle follows the client's own copy, not the server's byte.
    EXPECT_EQ(ApplyButtonKey(own, 10005, 0xFF).value, 0xFF);
    EXPECT_EQ(ApplyButtonKey(own, 10005, 0xFF).value, 0xDF);
    // Button 287: 287/8 = 35 = 0x23, giving offset 0x3363, and 287%8 = 7, giving bit 0x80.
    const VirtualButtonWrite last = ApplyButtonKey(own, 20287, 0);
    EXPECT_EQ(last.offset, 0x3363u);
    EXPECT_EQ(last.value, 0x80);
    // Number 288 and an id in the 40000 range give no write.
    EXPECT_FALSE(ApplyButtonKey(own, 10288, 0).valid);
    EXPECT_FALSE(ApplyButtonKey(own, 40001, 0).valid);
}

}  // namespace
