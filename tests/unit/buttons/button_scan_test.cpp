// Joystick scanning against a scripted joystick source: change records, rescans, EPIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/buttons/button_scan.h"
#include "wire/le.h"

namespace {

using namespace kovenet::client::buttons;

// Joysticks as a test scripts them; counts every call.
struct Script {
    // Maps each joystick id to the buttons word and POV value it reports.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> sticks;  // id -> {buttons, pov}
    int calls = 0;
    // EPIC card at this index (-1 none), with its 16 words and 16 hats.
    int epic = -1;
    std::array<uint32_t, 16> epicWords{};
    std::array<uint32_t, 16> epicHats{};
    // The EPIC buffer and address the script expects. An EPIC call whose dwReserved2 is not this
    // address returns 165.
    uint32_t* buffer = nullptr;
    uint32_t address = 0;
    std::vector<std::string> log;
};

// Every call is counted and must carry dwSize 52. With kEpicFlags, it answers only for the EPIC
// index at the expected address and acts on the command in buffer[0]: 0xFFFFFFFF writes the
// signature, 0xFFFFFFFE the 16 words and 0xFFFFFFFD the 16 hats, each starting at buffer[1]. An
// ordinary read of the EPIC index succeeds with nothing filled in. An id missing from sticks
// returns 167.
uint32_t ScriptGetPosEx(void* ctx, uint32_t id, JoyInfo* info)
{
    auto& s = *static_cast<Script*>(ctx);
    ++s.calls;
    EXPECT_EQ(info->dwSize, 52u);
    if (info->dwFlags == kEpicFlags) {
        if (static_cast<int>(id) != s.epic || info->dwReserved2 != s.address)
            return 165;
        const uint32_t command = s.buffer[0];
        if (command == 0xFFFFFFFFu)
            s.buffer[1] = kEpicSignature;
        else if (command == 0xFFFFFFFEu)
            std::copy(s.epicWords.begin(), s.epicWords.end(), s.buffer + 1);
        else if (command == 0xFFFFFFFDu)
            std::copy(s.epicHats.begin(), s.epicHats.end(), s.buffer + 1);
        return 0;
    }
    if (static_cast<int>(id) == s.epic)
        return 0;
    auto it = s.sticks.find(id);
    if (it == s.sticks.end())
        return 167;
    EXPECT_TRUE(info->dwFlags == 0x280u || info->dwFlags == kJoyReturnAll) << info->dwFlags;
    info->dwButtons = it->second.first;
    info->dwPOV = it->second.second;
    return 0;
}

// script.buffer and script.address must match seams.epicBuffer and seams.epicAddress, or every
// EPIC read fails.
struct Rig {
    Script script;
    ScannerState state;
    JoySeams seams;
    std::array<uint32_t, kEpicWords> buffer{};
    Rig()
    {
        seams.ctx = &script;
        seams.getPosEx = ScriptGetPosEx;
        seams.basicLog = true;
        seams.log = [](void* ctx, const char* text) { static_cast<Script*>(ctx)->log.push_back(text); };
        seams.epicBuffer = buffer.data();
        seams.epicAddress = 0x12340000;
        script.buffer = buffer.data();
        script.address = seams.epicAddress;
    }
};

// Centred (0xFFFFFFFF) gives 0. Codes 32 to 39 cover sectors with boundaries at 2250 + 4500k, so
// 2249 gives 32, 2250 gives 33 and 9000 gives 34. Values from 33750 up, including 65535, give 0.
TEST(HatCode, TableOfPovValues)
{
    const struct {
        uint32_t pov;
        uint8_t code;
    } cases[] = {{0xFFFFFFFFu, 0}, {0, 32}, {2249, 32}, {2250, 33}, {4500, 33}, {9000, 34}, {31500, 39},
                 {33749, 39},  {33750, 0}, {35999, 0}, {65535, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(HatCode(c.pov), c.code) << c.pov;
}

// One scan after the previous: the message parameter and the record the block carries.
TEST(ScanJoysticks, ChangeRecordsForATableOfChanges)
{
    // wParam counts the 16 hat bytes plus 4 bytes for each joystick from 0 to the highest one
    // whose buttons changed, that is 4n+20. A change to joystick 0 or to a hat alone gives 20, and
    // joysticks 1 and 5 give 40.
    const struct {
        const char* what;
        std::map<uint32_t, std::pair<uint32_t, uint32_t>> sticks;
        bool changed;
        uint32_t wParam;
    } steps[] = {
        {"first scan sees joysticks 0 and 3", {{0, {0x1, 0xFFFF}}, {3, {0, 0xFFFF}}}, true, 20},
        {"nothing moved", {{0, {0x1, 0xFFFF}}, {3, {0, 0xFFFF}}}, false, 0},
        {"only joystick 3's hat", {{0, {0x1, 0xFFFF}}, {3, {0, 9000}}}, true, 20},
        {"buttons on 1 and 5", {{0, {0x1, 0xFFFF}}, {1, {0x80000000u, 0xFFFF}}, {3, {0, 9000}}, {5, {0x10, 0}}},
         true, 40},
        {"joystick 0 released", {{0, {0, 0xFFFF}}, {1, {0x80000000u, 0xFFFF}}, {3, {0, 9000}}, {5, {0x10, 0}}},
         true, 20},
    };
    Rig rig;
    uint32_t now = 100;
    for (const auto& step : steps) {
        rig.script.sticks = step.sticks;
        const ScanResult r = ScanJoysticks(rig.state, rig.seams, now);
        now += 20;
        EXPECT_EQ(r.changed, step.changed) << step.what;
        EXPECT_EQ(r.wParam, step.wParam) << step.what;
    }
    // The last block: 16 hats, then the words of joysticks 0 to 0.
    const std::vector<uint8_t> block = BuildButtonChangeBlock(rig.state.snapshot, 20, 0);
    ASSERT_EQ(block.size(), 11u + 12u + 24u);
    EXPECT_EQ(kovenet::wire::LoadU32(&block[11]), 2u);
    EXPECT_EQ(kovenet::wire::LoadU32(&block[15]), 0x8000u);
    EXPECT_EQ(kovenet::wire::LoadU32(&block[19]), 24u);
    const uint8_t* data = &block[23];
    EXPECT_EQ(kovenet::wire::LoadU32(data), 0u);
    const uint8_t hats[16] = {0, 0, 0, 34, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(data + 4, data + 20), std::vector<uint8_t>(hats, hats + 16));
    EXPECT_EQ(kovenet::wire::LoadU32(data + 20), 0u);
    // With joysticks up to 5: words 1 and 5 in place.
    const std::vector<uint8_t> wide = BuildButtonChangeBlock(rig.state.snapshot, 40, 0);
    ASSERT_EQ(wide.size(), 11u + 12u + 44u);
    EXPECT_EQ(kovenet::wire::LoadU32(&wide[23 + 4 + 16 + 4]), 0x80000000u);
    EXPECT_EQ(kovenet::wire::LoadU32(&wide[23 + 4 + 16 + 20]), 0x10u);
    // Four of the five scans changed something, and each of them logs the line once.
    EXPECT_EQ(std::count(rig.script.log.begin(), rig.script.log.end(), "Sending Button Changes ..."), 4);
}

// Without joysticks, a scan makes no calls until a rescan is due. Probes at 5020 and then 10040,
// not 10020, show the gap must exceed 5000 ms. Once a joystick is present, every scan makes all 16
// calls.
TEST(ScanJoysticks, NoJoystickIsProbedOnlyEveryFiveSeconds)
{
    Rig rig;
    rig.seams.epicBuffer = nullptr;  // EPIC off: only the 16 ordinary probes count
    uint32_t now = 1000;
    ScanJoysticks(rig.state, rig.seams, now);
    EXPECT_EQ(rig.script.calls, 16);
    // 20 ms scans for 10 s: probes at the first scan more than 5 s after the last rescan.
    std::vector<uint32_t> probedAt;
    for (int i = 0; i < 500; ++i) {
        now += 20;
        const int before = rig.script.calls;
        EXPECT_FALSE(ScanJoysticks(rig.state, rig.seams, now).changed);
        if (rig.script.calls != before) {
            EXPECT_EQ(rig.script.calls - before, 16);
            probedAt.push_back(now);
        }
    }
    EXPECT_EQ(probedAt, (std::vector<uint32_t>{5020, 10040}));
    // A joystick plugged in is found by the next probe and read at every scan from then on.
    rig.script.sticks[7] = {0x4, 0xFFFF};
    now = 16061;
    const ScanResult r = ScanJoysticks(rig.state, rig.seams, now);
    EXPECT_TRUE(r.changed);
    // Joystick 7's word changed: 4 × 7 + 20 = 48.
    EXPECT_EQ(r.wParam, 4u * 7 + 20);
    const int before = rig.script.calls;
    ScanJoysticks(rig.state, rig.seams, now + 20);
    EXPECT_EQ(rig.script.calls - before, 16);
}

// One EPIC card at index 2 supplies all 16 words and hats. epicIndex records where it was found,
// word 9 gives wParam 56, hat 4500 gives 33, and 0xFFFFFFFF gives 0.
TEST(ScanJoysticks, EpicCardAnswersForAllSixteen)
{
    Rig rig;
    rig.script.epic = 2;
    rig.script.epicWords[0] = 0x3;
    rig.script.epicWords[9] = 0x100;
    rig.script.epicHats[4] = 4500;
    rig.script.epicHats[5] = 0xFFFFFFFFu;
    const ScanResult r = ScanJoysticks(rig.state, rig.seams, 50);
    EXPECT_EQ(rig.state.epicIndex, 2);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.wParam, 4u * 9 + 20);
    EXPECT_EQ(rig.state.snapshot.buttons[0], 0x3u);
    EXPECT_EQ(rig.state.snapshot.hat[4], 33);
    EXPECT_EQ(rig.state.snapshot.hat[5], 0);
    // A failing EPIC read ends the scan without touching the snapshot.
    rig.script.address = 0;
    rig.script.epicWords[0] = 0;
    EXPECT_FALSE(ScanJoysticks(rig.state, rig.seams, 70).changed);
    EXPECT_EQ(rig.state.snapshot.buttons[0], 0x3u);
}

// With unit word 101, the data holds that word and then the second argument as a 4-byte value, 8
// bytes in all. With unit 0, the second argument is a byte count, which is held to kSnapshotBytes.
TEST(ButtonChangeBlock, UnitWordAndHeldLength)
{
    JoySnapshot snap;
    const std::vector<uint8_t> unit = BuildButtonChangeBlock(snap, 0xA5A5A5A5u, 101);
    ASSERT_EQ(unit.size(), 11u + 12u + 8u);
    EXPECT_EQ(kovenet::wire::LoadU32(&unit[23]), 101u);
    EXPECT_EQ(kovenet::wire::LoadU32(&unit[27]), 0xA5A5A5A5u);
    // A byte count beyond the snapshot is held to it.
    EXPECT_EQ(BuildButtonChangeBlock(snap, 100000, 0).size(), 11u + 12u + 4u + kSnapshotBytes);
    // A key block carries the offset at byte 15 and its single data byte, here 0x20, at byte 23.
    const std::vector<uint8_t> key = BuildButtonKeyBlock(0x3340, 0x20);
    ASSERT_EQ(key.size(), 11u + 12u + 1u);
    EXPECT_EQ(kovenet::wire::LoadU32(&key[15]), 0x3340u);
    EXPECT_EQ(key[23], 0x20);
}

}  // namespace
