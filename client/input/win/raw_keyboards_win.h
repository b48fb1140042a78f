// Raw keyboards on Windows (keeps the keyboard table's devices, the raw input registration and the
// delivery of each keyboard's keys to its program or CDU).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/input/raw_keyboards.h"

namespace kovenet::client::input {

// The raw input calls, as one seam: tests simulate several keyboards through it (Wine has one).
struct RawInputApi {
    void* ctx = nullptr;
    std::vector<RawKeyboardDevice> (*listKeyboards)(void* ctx) = nullptr;
    bool (*registerSink)(void* ctx, HWND window) = nullptr;  // usage page 1, usage 6, input sink, no legacy
    bool (*read)(void* ctx, HRAWINPUT input, RawKeyEvent* event) = nullptr;  // false: nothing usable
    void (*lockKeysOff)(void* ctx) = nullptr;  // Num, Caps and Scroll Lock switched off
};

// The real calls: GetRawInputDeviceList and friends, RegisterRawInputDevices, GetRawInputData.
RawInputApi RealRawInput();

struct RawKeyboards {
    KeyboardTable table;
    CduState cdu;
    RawInputApi api;
    ProfileIo profile;
    void* writeCtx = nullptr;
    void (*writeWord)(void* ctx, uint32_t offset, uint16_t value) = nullptr;  // the CDU key word
};

// The keyboard list, once per run; returns how many keyboards have a slot.
int ListRawKeyboards(RawKeyboards& k);
// Keyboard n (1-16) to target (a thread identifier or a CDU target); true when that keyboard is
// present and raw input is registered for window.
bool AttachKeyboard(RawKeyboards& k, HWND window, int n, int64_t target);
// WM_INPUT on the client window.
void OnRawInput(RawKeyboards& k, HRAWINPUT input);

}  // namespace kovenet::client::input
