// Action keys inside Kovelon: the playback bound to the key delivery at start-up, and the action
// request thread when [Config] ActionKeyThread asks for it.
#include "client/input/win/action_keys_app_win.h"

#include "client/core/win/kovelon_app.h"
#include "client/input/win/action_keys_win.h"
#include "client/input/win/keysend_app_win.h"

namespace kovenet::client {

namespace {

// Binds the one client-wide ActionKeys, a function-local static, to the app's key delivery at
// start-up. It copies the log options into both and starts the action request thread only when the
// settings ask for it. The message loop, the timer and shutdown then act on that same object;
// without a thread, the timer checks for a stalled playback.
input::ActionKeys& Keys()
{
    static input::ActionKeys keys;
    return keys;
}

struct TrapCall {
    void (*body)(void* arg);
    void* arg;
};

// Runs the thread loop through Guarded, passing body and arg in a TrapCall on the stack that lives
// until Guarded returns.
void UnderTrap(void*, void (*body)(void* arg), void* arg)
{
    TrapCall call{body, arg};
    Guarded("ActionRequestThread", false, 0, 0, 0,
            [](void* ctx) {
                auto& c = *static_cast<TrapCall*>(ctx);
                c.body(c.arg);
                return 0;
            },
            &call, 0);
}

}  // namespace

void StartActionKeys(KovelonApp& app)
{
    input::ActionKeys& a = Keys();
    input::KeyDelivery& d = AppKeyDelivery();
    input::BindActionKeys(a, d, app.instance, app.main);
    a.logBasic = (app.log.options.level & 1) != 0;
    d.logKeySend = app.log.options.keySend;
    d.logKeys = app.log.options.keys;
    d.logVerbose = app.log.options.debug != 0;
    a.trap = UnderTrap;
    if (app.settings.actionKeyThread)
        input::StartActionThread(a);
}

void JournalCancelled(KovelonApp&)
{
    input::CancelJournal(Keys());
}

void ActionKeysTick(KovelonApp&)
{
    input::ActionKeys& a = Keys();
    if (!a.thread)
        input::CheckStalledPlayback(a, GetTickCount());
}

void StopActionKeys(KovelonApp& app)
{
    input::ActionKeys& a = Keys();
    // The log level is read again so that the stop message follows the current options.
    a.logBasic = (app.log.options.level & 1) != 0;
    input::StopActionThread(a);
}

}  // namespace kovenet::client
