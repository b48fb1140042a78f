// Program slots on Windows (keeps the 27 started programs: threads, close modes, Show and focus, and the runner's shared state).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include "client/input/keysend.h"
#include "client/input/program_runner.h"
#include "client/input/win/keysend_win.h"

namespace kovenet::client {
struct KovelonApp;
}

namespace kovenet::client::input {

struct ProgramSlot {
    DWORD thread = 0;
    DWORD process = 0;
    HANDLE processHandle = nullptr;  // kept for KILL and LAST only
    std::string command;
    int closeMode = kCloseNone;
    std::string closeName;
    bool windowSeen = false;
    int runState = 0;  // 0 not started or failed, 1 started, 2 closed by us, 3 closed and the simulator closed since
    uint32_t lastStart = 0;
    uint32_t showFlags = 0;
    uint32_t showDue = 0;
    DWORD showThread = 0;
    HWND window = nullptr;
};

struct ProgramSlots {
    std::array<ProgramSlot, kProgramSlots> slot{};
    KovelonApp* app = nullptr;

    int64_t focusHolder = 0;  // 0 none, -1 the client window, else a program's thread
    bool focusRestore = false;
    uint32_t lastFocus = 0;
    uint32_t focusInterval = 5000;
    HWND focusWindow = nullptr;

    int readyCounter = 0;  // RunReady slots started this connection (0-9)
    uint32_t nextReady = 0;
    int lastAttempt = -1;  // slot of the most recent start attempt
    uint32_t soundChangeTime = 0;  // 0: no Sound Mapper change pending
    std::array<std::string, 3> savedSound;
    bool errorBoxOpen = false;
    bool sawClosing = false;  // the simulator-closing notice already moved slots to state 3
};

// The one slot table of the running Kovelon.
ProgramSlots& TheProgramSlots();

void BindProgramSlots(ProgramSlots& slots, KovelonApp& app);
// Delay in ms before the next start of the group; -1 when nothing was done; 0 when suspended.
int RunProgram(ProgramSlots& slots, int slot);
void CloseProgram(ProgramSlots& slots, int slot);
// all: slots 0-26 then the [User] Close classes; otherwise slots 9-26. True when anything was closed.
bool CloseAllPrograms(ProgramSlots& slots, bool all);
void RestoreSoundMapper(ProgramSlots& slots, int slot);
// The main timer's steps: RunReady, Show and focus.
void ProgramTimerSteps(ProgramSlots& slots, uint32_t now);
ProgramRunnerApi ProgramSlotsRunner(ProgramSlots& slots);

}  // namespace kovenet::client::input
