// Key sends inside Kovelon: the table read at start-up, the ring pass, local Actions items, EFIS focus, and the program slots RUN and CLOSE use.
#include "client/input/win/keysend_app_win.h"

#include <array>
#include <cstring>
#include <string>

#include "client/core/win/kovelon_app.h"
#include "client/input/win/keysend_win.h"
#include "client/input/win/program_slots_win.h"

namespace kovenet::client {

namespace {

struct KeySendSide {
    input::KeyDelivery delivery;
};

KeySendSide& Side()
{
    static KeySendSide side;
    return side;
}

// The log switches follow the Log option, which the Log hot key can change while running.
void Refresh(KovelonApp& app)
{
    input::KeyDelivery& d = Side().delivery;
    d.logKeySend = app.log.options.keySend;
    d.logKeys = app.log.options.keys;
    d.logVerbose = app.log.options.debug != 0;
}

}  // namespace

void ReadKeySendDefinitions(KovelonApp& app)
{
    KeySendSide& side = Side();
    input::KeyDelivery& d = side.delivery;
    d.postKeys = app.settings.postKeys;
    d.useSendInput = app.settings.useSendInput;
    d.log = [](void*, const std::string& line) { AppLog("%s", line.c_str()); };
    input::BindProgramSlots(input::TheProgramSlots(), app);
    d.runner = input::ProgramSlotsRunner(input::TheProgramSlots());
    Refresh(app);
    input::ReadKeySendTable(d, app.profile);
}

void ProcessKeySendsMessage(KovelonApp& app)
{
    Refresh(app);
    input::ProcessKeySendRing(Side().delivery, *app.store);
}

bool KeySendCheckWanted(KovelonApp& app)
{
    return input::KeySendCheckDue(*app.store, Side().delivery.passRunning);
}

void PerformActionsItem(KovelonApp& app, int row)
{
    Refresh(app);
    input::KeyDelivery& d = Side().delivery;
    input::PerformKeySend(d, d.table, row, false);
}

input::KeyDelivery& AppKeyDelivery()
{
    return Side().delivery;
}

void PerformKeySendWith(KovelonApp& app, input::KeySendTable& table, int row, bool focused)
{
    Refresh(app);
    input::PerformKeySend(Side().delivery, table, row, focused);
}

void EfisFocusChanged(KovelonApp& app, bool gained)
{
    if (app.settings.efisKbFocus)
        input::PostEfisCommand(1, gained ? 1 : 0);
}

}  // namespace kovenet::client
