// The flight and plan file dialogs: what each kind asks of the standard dialog, the folder it starts
// in and gives back, names bounded to the buffer, and the real dialog answered as a user would.
#include <windows.h>
#include <commdlg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "client/input/win/flight_files_win.h"
#include "tests/win/client_input/flight_dialog_driver.h"

namespace kovenet::client::input {
namespace {

// What the last dialog call was given, and what it answers.
struct Recorded {
    bool called = false;
    bool save = false;
    // The structure size the dialog was handed; the first test expects exactly
    // sizeof(OPENFILENAMEA).
    DWORD size = 0;
    // Each entry keeps its terminating zero, so two filters compare equal only if every name and
    // pattern matches.
    std::string filter;  // with its zeros
    std::string title;
    std::string initialDir;
    // Read inside the call, so a test can check that ChooseFile moved into the flights folder
    // before the dialog opened.
    std::string currentDir;  // during the call
    HWND owner = nullptr;
    DWORD flags = 0;
    DWORD maxFile = 0;
    // True only when lpstrFile is non-null and its first byte is zero, meaning ChooseFile cleared
    // the name before asking.
    bool emptyBuffer = false;
    std::string answer;      // written into the buffer; empty: the user cancels
    // When set, Record returns TRUE with no terminator anywhere, so ChooseFile must bound the name
    // by nMaxFile itself.
    bool overfill = false;   // fill every byte of the buffer, no zero
} rec;

// Copies a double-zero-ended filter list up to, but not including, the final zero. For "Plan
// file\0*.PLN\0\0" that gives 10 + 6 = 16 bytes, the length kPlans is built with.
std::string Filter(const char* f)
{
    std::string out;
    while (*f) {
        const size_t n = std::strlen(f) + 1;
        out.append(f, n);
        f += n;
    }
    return out;
}

// Acts as the dialog. It records what ChooseFile passed in, then answers: an overfilled buffer,
// FALSE when no answer is set (a cancel), or the answer copied into the buffer.
BOOL Record(OPENFILENAMEA* o, bool save)
{
    rec.called = true;
    rec.save = save;
    rec.size = o->lStructSize;
    rec.filter = o->lpstrFilter ? Filter(o->lpstrFilter) : "";
    rec.title = o->lpstrTitle ? o->lpstrTitle : "";
    rec.initialDir = o->lpstrInitialDir ? o->lpstrInitialDir : "";
    char dir[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, dir);
    rec.currentDir = dir;
    rec.owner = o->hwndOwner;
    rec.flags = o->Flags;
    rec.maxFile = o->nMaxFile;
    rec.emptyBuffer = o->lpstrFile && o->lpstrFile[0] == '\0';
    if (rec.overfill) {
        // Writes all nMaxFile bytes. With the usual 260 this is what makes ChooseFile return 259
        // 'x' characters in the cancel test.
        std::memset(o->lpstrFile, 'x', o->nMaxFile);
        return TRUE;
    }
    if (rec.answer.empty())
        return FALSE;
    // Copies at most nMaxFile - 1 bytes, so the last byte of the buffer stays as ChooseFile left
    // it.
    std::strncpy(o->lpstrFile, rec.answer.c_str(), o->nMaxFile - 1);
    return TRUE;
}

// WINAPI wrappers give Record the calling convention of the dialog functions that FlightDialogs
// holds; save first, then open.
BOOL WINAPI RecordSave(OPENFILENAMEA* o) { return Record(o, true); }
BOOL WINAPI RecordOpen(OPENFILENAMEA* o) { return Record(o, false); }

// The process id in the name keeps parallel runs apart. GetTempPathA ends with a backslash, so the
// name is appended directly and the result has no trailing one. CreateDirectoryA failing on an
// existing folder is ignored.
std::string TempFolder(const char* name)
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string folder = std::string(temp) + name + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

std::string CurrentDir()
{
    char dir[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, dir);
    return dir;
}

// Both load kinds expect these flags; saving expects only OFN_NOCHANGEDIR | OFN_NOREADONLYRETURN.
const DWORD kLoad = OFN_NOCHANGEDIR | OFN_NOREADONLYRETURN | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_EXPLORER;
// The explicit length keeps the embedded zeros; without it the string would end after "Flight
// files".
const std::string kFlights("Flight files\0*.FLT;*.FXML\0", 26);
const std::string kPlans("Plan file\0*.PLN\0", 16);

struct KindCase {
    FlightDialogKind kind;
    bool save;
    const std::string* filter;
    const char* title;
    DWORD flags;
};

TEST(FlightFilesWin, EachKindShowsItsDialogInTheFlightsFolder)
{
    const KindCase cases[] = {
        {FlightDialogKind::SaveFlight, true, &kFlights, "Kovenet Flight Saving Facility",
         OFN_NOCHANGEDIR | OFN_NOREADONLYRETURN},
        {FlightDialogKind::LoadFlight, false, &kFlights, "Kovenet Flight Loading Facility", kLoad},
        {FlightDialogKind::LoadPlan, false, &kPlans, "Kovenet Plan Loading Facility", kLoad},
    };
    const std::string flights = TempFolder("kvflights");
    const std::string before = CurrentDir();
    const FlightDialogs dialogs{RecordSave, RecordOpen};
    for (const KindCase& c : cases) {
        rec = Recorded{};
        // The same answer serves every kind, since only the returned string is checked, not its
        // extension.
        rec.answer = flights + "\\Chosen.FLT";
        std::string chosen;
        ASSERT_TRUE(ChooseFile(dialogs, c.kind, flights, &chosen)) << c.title;
        EXPECT_EQ(chosen, rec.answer);
        EXPECT_EQ(rec.save, c.save) << c.title;
        EXPECT_EQ(rec.size, sizeof(OPENFILENAMEA)) << c.title;
        EXPECT_EQ(rec.filter, *c.filter) << c.title;
        EXPECT_EQ(rec.title, c.title);
        EXPECT_EQ(rec.flags, c.flags) << c.title;
        EXPECT_EQ(rec.owner, nullptr) << c.title;
        // 260 is MAX_PATH, the buffer size ChooseFile is expected to offer.
        EXPECT_EQ(rec.maxFile, 260u) << c.title;
        EXPECT_TRUE(rec.emptyBuffer) << c.title;
        EXPECT_EQ(rec.initialDir, flights) << c.title;
        // Compared without regard to case, since Windows may report the folder's letters
        // differently.
        EXPECT_EQ(_stricmp(rec.currentDir.c_str(), flights.c_str()), 0) << rec.currentDir;
        // ChooseFile must restore the current folder it changed for the dialog.
        EXPECT_EQ(CurrentDir(), before) << c.title << ": the current folder was not given back";
    }
    RemoveDirectoryA(flights.c_str());
}

TEST(FlightFilesWin, CancelEndsTheActionAndOverfullNamesStayInTheBuffer)
{
    const FlightDialogs dialogs{RecordSave, RecordOpen};
    const std::string before = CurrentDir();
    rec = Recorded{};
    std::string chosen = "untouched";
    // An empty flights folder gives no initial folder; Record's FALSE must make ChooseFile return
    // false.
    EXPECT_FALSE(ChooseFile(dialogs, FlightDialogKind::LoadPlan, "", &chosen));
    EXPECT_TRUE(rec.called);
    EXPECT_EQ(rec.initialDir, "");
    EXPECT_EQ(CurrentDir(), before);

    rec = Recorded{};
    rec.overfill = true;
    ASSERT_TRUE(ChooseFile(dialogs, FlightDialogKind::SaveFlight, "", &chosen));
    // 260 bytes filled leave room for 259 characters once the last is taken for the terminator.
    EXPECT_EQ(chosen, std::string(259, 'x'));

    // A flights folder that is not there: the dialog still comes, from the current folder.
    rec = Recorded{};
    rec.answer = "C:\\a.flt";
    // A missing folder must not stop the dialog or leave the current folder changed.
    EXPECT_TRUE(ChooseFile(dialogs, FlightDialogKind::LoadFlight, "C:\\no such folder\\", &chosen));
    EXPECT_EQ(CurrentDir(), before);
}

// The real dialog, answered through its window as a user would type a name and press Save.
TEST(FlightFilesWin, TheStandardDialogReturnsTheTypedName)
{
    const std::string flights = TempFolder("kvflights_real");
    std::string chosen;
    bool answered = false;
    // Started before ChooseFile because the modal dialog blocks this thread; the helper finds the
    // window by title within 15000 ms, types the name and presses Save.
    std::thread user([&] { answered = wintest::AnswerFileDialog("Kovenet Flight Saving Facility", "Typed.flt", 15000); });
    // Default FlightDialogs, so the standard dialog is shown here rather than Record.
    const bool ok = ChooseFile(FlightDialogs{}, FlightDialogKind::SaveFlight, flights, &chosen);
    user.join();
    // Checked before ok, so a dialog that never appeared is reported as such rather than as a
    // cancel.
    ASSERT_TRUE(answered) << "no dialog window came";
    ASSERT_TRUE(ok);
    EXPECT_EQ(_stricmp(chosen.c_str(), (flights + "\\Typed.flt").c_str()), 0) << chosen;
    RemoveDirectoryA(flights.c_str());
}

}  // namespace
}  // namespace kovenet::client::input
