// The real joystick calls with no joystick attached, and the EPIC buffer's place in memory.
#include <windows.h>

#include <gtest/gtest.h>

#include "client/buttons/win/joystick_win.h"

namespace {

using namespace kovenet::client::buttons;

// Context for the counting seam below: it counts how many times the scanner probes a joystick.
struct Counted {
    int calls = 0;
};

// Forwards to the real call with no context, counting each probe, so the test sees how often a
// scan touches the joysticks.
uint32_t CountedGetPosEx(void* ctx, uint32_t id, JoyInfo* info)
{
    ++static_cast<Counted*>(ctx)->calls;
    return WinJoyGetPosEx(nullptr, id, info);
}

TEST(RealJoysticks, NoneAnswersAndScansStayQuiet)
{
    // With no joystick attached, every id below kJoysticks answers with a nonzero result.
    for (uint32_t id = 0; id < kJoysticks; ++id) {
        JoyInfo info;
        info.dwSize = sizeof info;
        info.dwFlags = kJoyReturnButtons | kJoyReturnPovCts;
        EXPECT_NE(WinJoyGetPosEx(nullptr, id, &info), 0u) << id;
    }
    Counted counted;
    JoySeams seams;
    seams.ctx = &counted;
    seams.getPosEx = CountedGetPosEx;
    std::string why;
    ASSERT_TRUE(AllocEpicBuffer(seams, &why)) << why;
    ScannerState state;
    const uint32_t t0 = GetTickCount();
    // Neither scan reports a change when no joystick answers. The first one probes at least 16
    // times; the second comes 20 ms later.
    EXPECT_FALSE(ScanJoysticks(state, seams, t0).changed);
    EXPECT_EQ(state.epicIndex, -1);
    EXPECT_FALSE(state.answered);
    const int first = counted.calls;
    EXPECT_GE(first, 16);
    EXPECT_FALSE(ScanJoysticks(state, seams, t0 + 20).changed);
    EXPECT_EQ(counted.calls, first);  // nothing in between probes
    FreeEpicBuffer(seams);
    // Freeing a second time, after the buffer is already gone, is part of what this test
    // exercises.
    FreeEpicBuffer(seams);
}

TEST(EpicBuffer, LiesBelowFourGigabytesAndIsWritable)
{
    JoySeams seams;
    std::string why;
    ASSERT_TRUE(AllocEpicBuffer(seams, &why)) << why;
    ASSERT_NE(seams.epicBuffer, nullptr);
    // The buffer's pointer and its recorded address are the same value; epicAddress brace-converts
    // to uintptr_t.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(seams.epicBuffer), uintptr_t{seams.epicAddress});
    // The buffer's end lies at or below 0x100000000, so every word of it has a 32-bit address.
    EXPECT_LE(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(seams.epicBuffer + kEpicWords)), 0x100000000ull);
    seams.epicBuffer[kEpicWords - 1] = 0x43495045;
    // A word written through the pointer is read back through the recorded address, so both name
    // the same memory.
    EXPECT_EQ(reinterpret_cast<volatile uint32_t*>(uintptr_t{seams.epicAddress})[kEpicWords - 1], 0x43495045u);
    FreeEpicBuffer(seams);
    // Freeing also clears the pointer.
    EXPECT_EQ(seams.epicBuffer, nullptr);
}

}  // namespace
