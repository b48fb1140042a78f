// GoFlight panels in Kovelon: loading with the button scanning, the trace written before each change block.
#include "client/goflight/win/goflight_app_win.h"

#include <string>

#include "client/core/win/kovelon_app.h"
#include "client/goflight/goflight.h"
#include "client/goflight/win/goflight_win.h"

namespace kovenet::client {

void StartGoFlight(KovelonApp& app)
{
    // A second start while the library is loaded returns here, before any setup is rebuilt, so the
    // first load's settings stay in force.
    if (goflight::GoFlightLoaded())
        return;
    goflight::GfWinSetup setup;
    setup.window = app.main;
    setup.luaGfdOptions = app.settings.luaGfdOptions;
    setup.pollTq6 = app.settings.pollGftq6;
    setup.ctx = &app;
    setup.log = [](void*, const char* line) { AppLog("%s", line); };
    // Trace collection follows bit 0 of the log level, checked again on each call rather than
    // fixed at load.
    setup.basicLog = [](void* ctx) { return (static_cast<KovelonApp*>(ctx)->log.options.level & 1) != 0; };
    setup.logMs = [](void* ctx) { return AppNow() - static_cast<KovelonApp*>(ctx)->log.startTime; };
    goflight::LoadGoFlight(setup);
}

void StopGoFlight()
{
    goflight::UnloadGoFlight();
}

void WriteGoFlightTrace(KovelonApp& app)
{
    const std::string trace = goflight::GfTakeTrace(goflight::ProgramGoFlight());
    // An empty trace writes nothing to the log.
    if (!trace.empty())
        ClientLogWrite(app.log, trace.data(), trace.size());
}

}  // namespace kovenet::client
