// Flight and plan files inside Kovelon (the main window's entry for the four file hot keys).
#include "client/input/win/flight_files_win_app.h"

#include <string>
#include <vector>

#include "client/core/win/kovelon_app.h"
#include "client/input/flight_files.h"
#include "client/input/win/flight_files_win.h"

namespace kovenet::client {

namespace {

bool Connected(const KovelonApp& app)
{
    // The same gate as the main window's own sends: a connection that has had data from the server.
    return app.connection.load() != 0 && !app.waiting.load() && app.dataSinceConnection.load();
}

// SendOffsetWrite: one write record in a block of its own, straight to the send queue.
void SendOffsetWrite(KovelonApp& app, const input::OffsetWrite& write)
{
    // The dialog is modal: the connection may have gone while it was open.
    if (!Connected(app))
        return;
    std::vector<uint8_t> block = input::BuildOffsetWriteBlock(write);
    if (block.empty())
        return;
    if (app.log.options.keys)
        ClientBlockDump(app.log, block.data(), 2, block.size(), static_cast<long>(block.size()));
    if (NetSendBytes(app, std::move(block)) && ((app.log.options.level & 1) || app.log.options.keys))
        AppLog("LoadSave block sent");
}

// Set while a dialog is open: its modal loop still delivers hot keys to the main window, and a
// second press must not stack a second dialog on the first.
bool dialogOpen = false;

void FileAction(KovelonApp& app, input::FlightDialogKind kind, bool (*record)(std::string_view, input::OffsetWrite*))
{
    if (dialogOpen)
        return;
    std::string chosen;
    dialogOpen = true;
    const bool ok = input::ChooseFile(input::FlightDialogs{}, kind, app.settings.flightsPath, &chosen);
    dialogOpen = false;
    if (!ok)
        return;
    input::OffsetWrite write;
    if (!record(chosen, &write)) {
        AppLog("!! ERROR: file name not usable: \"%s\"", chosen.c_str());
        return;
    }
    SendOffsetWrite(app, write);
}

}  // namespace

bool FlightFilesHotKey(KovelonApp& app, int id)
{
    input::FlightKeys keys;
    keys.saveFlight = app.settings.saveFlightKey;
    keys.loadFlight = app.settings.loadFlightKey;
    keys.loadPlan = app.settings.loadPlanKey;
    keys.closeSession = app.settings.closeSessionKey;
    const input::FlightAction action = input::FlightActionFor(keys, id);
    if (action == input::FlightAction::None)
        return false;
    if (!Connected(app))
        return true;
    switch (action) {
    case input::FlightAction::SaveFlight:
        FileAction(app, input::FlightDialogKind::SaveFlight, input::SaveFlightRecord);
        break;
    case input::FlightAction::LoadFlight:
        FileAction(app, input::FlightDialogKind::LoadFlight, input::LoadFlightRecord);
        break;
    case input::FlightAction::LoadPlan:
        FileAction(app, input::FlightDialogKind::LoadPlan, input::LoadPlanRecord);
        break;
    default:
        SendOffsetWrite(app, input::CloseSessionRecord());
        break;
    }
    return true;
}

}  // namespace kovenet::client
