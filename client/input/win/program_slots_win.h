// Program slots on Windows (keeps the programs RUN key sends started: their threads, windows and start times).
//
// Only what key sends need lives here yet: starting a slot's Run command and closing it with
// WM_CLOSE. The rest of the program runner (start-up and RunReady groups, sound devices, Show,
// Focus, Close modes, plan placeholders) fills these slots in later.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include "client/input/keysend.h"
#include "client/input/win/keysend_win.h"

namespace kovenet::client {
struct KovelonApp;
}

namespace kovenet::client::input {

struct ProgramSlot {
    DWORD thread = 0;
    DWORD process = 0;
    std::string command;
    bool windowSeen = false;
    int runState = 0;  // 0 not started or failed, 1 started, 2 closed by us
    uint32_t lastStart = 0;
    HWND window = nullptr;
};

struct ProgramSlots {
    std::array<ProgramSlot, kProgramSlots> slot{};
    KovelonApp* app = nullptr;
};

void BindProgramSlots(ProgramSlots& slots, KovelonApp& app);
// RunProgram for one slot: -1 when nothing was started (still running, no Run key, a failure).
int RunProgram(ProgramSlots& slots, int slot);
void CloseProgram(ProgramSlots& slots, int slot);
ProgramRunnerApi ProgramSlotsRunner(ProgramSlots& slots);

}  // namespace kovenet::client::input
