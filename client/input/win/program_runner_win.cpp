// Program runner inside Kovelon: the start group, the main timer's steps and closing at the end.
#include "client/input/win/program_runner_win.h"

#include "client/core/win/kovelon_app.h"
#include "client/input/win/program_slots_win.h"

namespace kovenet::client {

void RunProgramStartSlots(KovelonApp& app)
{
    input::ProgramSlots& slots = input::TheProgramSlots();
    input::BindProgramSlots(slots, app);
    if (app.engine) {
        // Deny entries of a started program name it by slot + 1; the engine asks for its process.
        app.engine->seams.programPid = [](void*, int programIndex) -> uint32_t {
            const input::ProgramSlots& s = input::TheProgramSlots();
            if (programIndex < 1 || programIndex > input::kProgramSlots)
                return 0;
            const input::ProgramSlot& p = s.slot[static_cast<size_t>(programIndex - 1)];
            return p.runState == 1 ? p.process : 0;
        };
    }
    for (int slot = 0; slot < 9; ++slot) {
        const int delay = input::RunProgram(slots, slot);
        if (delay > 0)
            Sleep(static_cast<DWORD>(delay));
        // The Sound Mapper goes back once the program has had its delay to open its devices.
        if (slots.soundChangeTime != 0)
            input::RestoreSoundMapper(slots, slot);
    }
}

bool CloseStartedPrograms(KovelonApp& app)
{
    input::ProgramSlots& slots = input::TheProgramSlots();
    if (!slots.app)
        input::BindProgramSlots(slots, app);
    // Kovelon's own close marks itself closing first; a server shutdown request does not.
    return input::CloseAllPrograms(slots, app.closing.load());
}

void ProgramRunnerTick(KovelonApp& app, uint32_t now)
{
    input::ProgramSlots& slots = input::TheProgramSlots();
    if (slots.app == &app)
        input::ProgramTimerSteps(slots, now);
}

}  // namespace kovenet::client
