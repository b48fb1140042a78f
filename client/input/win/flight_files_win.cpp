// Flight and plan file dialogs on Windows (keeps the dialog each action shows and the seam a test replaces it through).
#include "client/input/win/flight_files_win.h"

#include <array>
#include <cstring>

#include "client/input/flight_files.h"

namespace kovenet::client::input {

namespace {

// The structure's own size: the dialog library tells versions apart by it, and on 64-bit Windows
// it is not the 88 bytes a 32-bit program passes.
static_assert(sizeof(void*) != 4 || sizeof(OPENFILENAMEA) == 88, "32-bit OPENFILENAMEA is 88 bytes");

constexpr DWORD kLoadFlags = OFN_NOCHANGEDIR | OFN_NOREADONLYRETURN | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST |
                             OFN_EXPLORER;

struct DialogKind {
    bool save;
    const char* filter;  // pairs of zero-ended texts, closed by a further zero
    const char* title;
    DWORD flags;
};

const char kFlightFilter[] = "Flight files\0*.FLT;*.FXML\0";
const char kPlanFilter[] = "Plan file\0*.PLN\0";

const DialogKind kKinds[] = {
    {true, kFlightFilter, "Kovenet Flight Saving Facility", OFN_NOCHANGEDIR | OFN_NOREADONLYRETURN},
    {false, kFlightFilter, "Kovenet Flight Loading Facility", kLoadFlags},
    {false, kPlanFilter, "Kovenet Plan Loading Facility", kLoadFlags},
};

}  // namespace

bool ChooseFile(const FlightDialogs& dialogs, FlightDialogKind kind, const std::string& flightsPath,
                std::string* chosen)
{
    const DialogKind& k = kKinds[static_cast<int>(kind)];
    FileDialogFn show = k.save ? dialogs.save : dialogs.open;
    if (!show)
        return false;

    std::array<char, MAX_PATH + 1> previous{};
    const DWORD had = GetCurrentDirectoryA(MAX_PATH, previous.data());
    const bool restore = had > 0 && had < MAX_PATH;
    if (!flightsPath.empty())
        SetCurrentDirectoryA(flightsPath.c_str());

    std::array<char, kFlightNameChars + 1> name{};
    OPENFILENAMEA ofn;
    std::memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = k.filter;
    ofn.lpstrFile = name.data();
    ofn.nMaxFile = static_cast<DWORD>(name.size());
    ofn.lpstrInitialDir = flightsPath.empty() ? nullptr : flightsPath.c_str();
    ofn.lpstrTitle = k.title;
    ofn.Flags = k.flags;
    const BOOL ok = show(&ofn);

    if (restore)
        SetCurrentDirectoryA(previous.data());
    if (!ok)
        return false;
    // Whatever the dialog did to the buffer, the name ends inside it.
    name.back() = '\0';
    chosen->assign(name.data());
    return !chosen->empty();
}

}  // namespace kovenet::client::input
