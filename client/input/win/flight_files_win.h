// Flight and plan file dialogs on Windows (keeps the dialog each action shows and the seam a test replaces it through).
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <string>

namespace kovenet::client::input {

enum class FlightDialogKind { SaveFlight, LoadFlight, LoadPlan };

using FileDialogFn = BOOL(WINAPI*)(OPENFILENAMEA* ofn);

// The standard dialogs; a test puts its own functions here to choose the file itself.
struct FlightDialogs {
    FileDialogFn save = GetSaveFileNameA;
    FileDialogFn open = GetOpenFileNameA;
};

// ChooseFile: shows the dialog of `kind` starting in flightsPath (the current directory meanwhile,
// and restored after). True with *chosen holding the name; false when cancelled or failed.
bool ChooseFile(const FlightDialogs& dialogs, FlightDialogKind kind, const std::string& flightsPath,
                std::string* chosen);

}  // namespace kovenet::client::input
