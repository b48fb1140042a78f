// Kovehub's services around the socket server: service start and restarts, hot keys, KeySends,
// programs, shutdown requests, the stoppage watch, statistics, the title and the log's places.
#include <algorithm>
#include <cstring>

#include "kovenet_version.h"
#include "server/log_format.h"
#include "server/program_entry.h"
#include "server/win/hub.h"
#include "wire/block.h"
#include "wire/filecopy/filecopy_adapters.h"
#include "wire/filecopy/filecopy_service.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::hub {

using server::Format;

namespace {

// Runs the hub's services around the socket server from its window's messages and timers: starting
// and restarting the three servers, hot keys, KeySends written into a ring in Cordix's data block,
// start-up and requested programs, shutdown words, the stoppage watch, statistics, the simulator's
// title and the log file. Most of the deciding is done by server:: functions that work on copies
// of the hub's state, such as a StoppageWatch or TitleInputs. These wrappers read the Hub, the
// Cordix block and Win32, then write the results back. Restarts found during other work are posted
// as kMsgRestart and run later from the message loop.
constexpr WPARAM kHotKeyFirst = 0x5AF;  // Restart, Stop, Dump, ShutDown, CloseApps in order
// Time in ms after a program start before ReturnFocus gives the foreground back to the simulator's
// window.
constexpr DWORD kFocusReturnMs = 20000;
// Longest time in ms that CopyLogToLogPath polls a log copy job, looking every 50 ms.
constexpr DWORD kLogCopyWaitMs = 10000;

// Gives where the KeySend ring starts inside Cordix's data block. The counter's absolute offset
// less kDataBlockBase is an index into dataBlock. Null when Cordix or its block is absent.
uint8_t* KeySendRing(Hub& h)
{
    if (!h.cordix || !h.cordix->dataBlock) return nullptr;
    const uint32_t at = server::kKeySendCounterOffset - cordix::kDataBlockBase;
    // The byte at the counter offset plus the whole ring must fit inside dataBlockSize, or no ring
    // is given.
    if (at + 1 + server::kKeySendRingSize > h.cordix->dataBlockSize) return nullptr;
    return h.cordix->dataBlock + at;
}

// Starts the three servers after the sockets were closed; running when any started. quiet:
// a restart after a time without clients, which says nothing unless it fails.
void StartServers(Hub& h, bool restart, bool quiet = false)
{
    // Each "%s" of these texts is an empty detail.
    static const char* const kFailStart[] = {"Failed to start TCP/IP Server", "Failed to start IPX/SPX Server",
                                             "Failed to start UDP/IP Server"};
    static const char* const kFailRestart[] = {"Failed to restart TCP/IP Server!", "Failed to restart IPX/SPX Server!",
                                               "Failed to restart UDP/SPX Server!"};
    // Clients are dropped first, whether or not any server then starts.
    DropAllClients(h);
    // StartServer reads this count: after the second attempt, its "Initialising" lines appear only
    // with debug logging.
    ++h.serverStartAttempts;
    // Set only around the three starts below, so that StartServer can keep a lack-of-use restart's
    // lines quiet.
    h.quietRestart = quiet;
    bool any = false;
    for (int p = kProtoTcp; p <= kProtoUdp; ++p) {
        // Read before the start. StartServer may mark the protocol unavailable during this
        // attempt, and such a protocol still gets its failure line this once. Later starts skip it
        // without a line.
        const bool known = h.unavailable[static_cast<size_t>(p)];
        if (StartServer(h, restart, p)) {
            any = true;
        } else if (!known) {
            // A protocol the system does not have (IPX today) is said once, when found out.
            LogAt(h, 1, restart ? kFailRestart[p] : kFailStart[p]);
        }
    }
    h.quietRestart = false;
    // 1 when at least one server runs, -1 when none does. ServiceStartChecks then waits for a
    // restart instead of retrying.
    h.serviceState = any ? 1 : -1;
    // The idle clock for the lack-of-use restart counts from this start.
    h.lackOfUse.lastClientMs = GetTickCount();
}

// Gives the system's message text for a Win32 error code, with trailing CR, LF and spaces trimmed
// and the rest passed through Printable. A code with no message gives an empty string, because
// FormatMessageA then returns 0.
std::string SystemErrorText(int error)
{
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return server::Printable(s.data(), s.size());
}

// Keeps one previous log: the old previous file is deleted and the current one is renamed to it,
// with either step's failure ignored. The new file is then opened for writing up to three times, a
// second apart, and null comes back after the third failure.
FILE* CreateLogFile(const std::string& path, const std::string& previous)
{
    DeleteFileA(previous.c_str());
    MoveFileA(path.c_str(), previous.c_str());
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) Sleep(1000);
        if (FILE* f = std::fopen(path.c_str(), "wb")) return f;
    }
    return nullptr;
}

// Writes the log's opening block through Raw: version, block size guide, local date and time with
// the computer name, release, and the monitored ranges when there are any.
void WriteLogHeader(Hub& h)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::string text = Format("********* Kovehub.DLL Log [version %s] *********\r\n", "6.995");
    // kTextBlocksizeGuide is a format string that is given half of maximumBlock.
    text += Format(wire::kTextBlocksizeGuide, static_cast<int>(h.core.config.maximumBlock / 2)) + "\r\n";
    // wYear % 100 keeps two digits of the year.
    text += Format("Date (dmy): %02d/%02d/%02d, Time %02d:%02d:%02d.%03d: Server name is %s\r\n", t.wDay, t.wMonth,
                   t.wYear % 100, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, h.computerName.c_str());
    // The release the module came from; the header's own version is what Cordix and clients know.
    text += "Kovenet release " KOVENET_VERSION_TEXT "\r\n";
    const server::ServerConfig& c = h.core.config;
    if (c.monitorCount > 0) {
        std::string ranges;
        // Each range prints as a hex offset and a decimal size, the first led by a space and the
        // rest by a comma. For example, offsets 0x330 and 0xBC8 with sizes 2 and 8 give "
        // 0330,2,0BC8,8".
        for (int i = 0; i < c.monitorCount; ++i)
            ranges += Format("%c%04X,%d", i == 0 ? ' ' : ',', static_cast<unsigned>(c.monitor[static_cast<size_t>(i)].offset),
                             static_cast<int>(c.monitor[static_cast<size_t>(i)].size));
        text += Format("Monitoring%s\r\n", ranges.c_str());
    }
    h.log.Raw(text);
}

// The log at LogPath could not be opened or written: it restarts at its default place, and
// goes to LogPath by file copy at close.
void RestartLogAtDefault(Hub& h, int error)
{
    // The failed file is closed first, and its handle is replaced whether or not the new file
    // opens.
    if (h.log.file) std::fclose(h.log.file);
    h.log.file = CreateLogFile(h.defaultLog, h.defaultPreviousLog);
    // The hook is dropped so that a write failure at the default place does not come back here.
    h.log.onWriteFailure = nullptr;
    // With no file, core.log is null and the core logs nothing.
    h.core.log = h.log.file ? &h.log : nullptr;
    if (!h.log.file) return;
    h.logFile = h.defaultLog;
    // A non-empty logPathToCopy makes CopyLogToLogPath copy this default file to LogPath once the
    // log is closed.
    h.logPathToCopy = h.core.config.logPath;
    WriteLogHeader(h);
    h.log.Raw(Format("NOTE: Log re-started here because of LogPath failure (Error=%d [0x%08X]:)\r\n", error,
                     static_cast<unsigned>(error)));
    h.log.Raw(Format("LogPath=%s\r\n", h.core.config.logPath.c_str()));
    h.log.Raw("Error=" + SystemErrorText(error) + "\r\n");
}

// The write-failure hook for a log at LogPath. As a plain function pointer it carries no hub, so
// it reaches the hub through TheHub().
void LogPathWriteFailed(int error) { RestartLogAtDefault(TheHub(), error); }

}  // namespace

// Opens the log at LogPath when one is set, and at logFile otherwise. The default names are kept
// for RestartLogAtDefault. On success the core logs through h.log and the header is written.
void OpenLog(Hub& h, const std::string& logFile, const std::string& previous)
{
    h.defaultLog = logFile;
    h.defaultPreviousLog = previous;
    const std::string& logPath = h.core.config.logPath;
    if (!logPath.empty()) {
        const std::string atPath = server::LogPathFile(logPath, h.computerName);
        // The previous copy's name replaces the last four characters with "0.log", so "hub.log"
        // keeps "hub0.log".
        h.log.file = CreateLogFile(atPath, atPath.substr(0, atPath.size() - 4) + "0.log");
        // An open failure at LogPath falls back to the default place, with the error noted in that
        // log.
        if (!h.log.file) {
            RestartLogAtDefault(h, static_cast<int>(GetLastError()));
            return;
        }
        h.logFile = atPath;
        // Only a log at LogPath gets the hook, which moves the log to the default place on a later
        // write failure.
        h.log.onWriteFailure = LogPathWriteFailed;
    } else {
        h.log.file = CreateLogFile(logFile, previous);
        h.logFile = logFile;
    }
    if (!h.log.file) return;
    h.core.log = &h.log;
    WriteLogHeader(h);
}

// Runs only after the log file is closed, and only when the log had fallen back to its default
// place. It starts a file copy job to LogPath, then polls until the job stops running or
// kLogCopyWaitMs pass.
void CopyLogToLogPath(Hub& h)
{
    if (h.logPathToCopy.empty() || !h.fileCopy || h.log.file) return;
    const uint32_t job = wire::FileCopyStartLogCopy(wire::FileCopyServiceOps(h.fileCopy), h.logFile.c_str(),
                                                    h.logPathToCopy.c_str(), "Kovehub", h.computerName.c_str());
    // A job number at or above kFileCopyRefusedJob means the copy did not start.
    if (job >= wire::kFileCopyRefusedJob) return;
    // The copy needs the service, which stops next: it is given a while to finish.
    const DWORD start = GetTickCount();
    // The unsigned tick difference stays right across the tick counter's wrap.
    while (wire::FileCopyStatus(h.fileCopy, job) == wire::kFileCopyRunning && GetTickCount() - start < kLogCopyWaitMs)
        Sleep(50);
}

// Posts the restart to the hub's window with the cause in lParam, so it runs from the message loop
// after the caller returns. Nothing is posted when there is no window.
void RequestRestart(Hub& h, int cause)
{
    if (h.window) PostMessageA(h.window, kMsgRestart, kHotKeyFirst, static_cast<LPARAM>(cause));
}

// Logs the cause, closes the servers, clears the error box mark and both states, then starts all
// three servers as a logged restart. Does nothing while closing.
void RestartService(Hub& h, int cause)
{
    if (h.closing) return;
    LogAt(h, 1, server::RestartText(cause));
    CloseServers(h);
    h.errorBoxShown = false;
    h.serviceState = 0;
    // Setting stopState to 0 also ends a stop made by hot key.
    h.stopState = 0;
    StartServers(h, true);
    UpdateTitle(h);
}

// Starts the service while it is neither running nor failed. Once it runs, it restarts the service
// after a time without clients, as CheckLackOfUse decides from restartTime.
void ServiceStartChecks(Hub& h)
{
    // A stop made by hot key (1), or any other non-zero stopState, holds the service down.
    if (h.closing || h.stopState != 0) return;
    const DWORD now = GetTickCount();
    // A service that failed to start waits for a restart (hot key or automatic): trying again
    // every second would only repeat its failure lines.
    if (h.serviceState == -1) return;
    // serviceState 0, the state at first start or after CloseServers, starts the servers as a
    // first start rather than a restart.
    if (h.serviceState != 1) {
        LogDebug(h, "Starting service in 'MYTIMER' call");
        StartServers(h, false);
        UpdateTitle(h);
        return;
    }
    const server::LackOfUse idle = server::CheckLackOfUse(h.lackOfUse, ClientCount(h), now, h.core.config.restartTime);
    // CheckLackOfUse decides both whether to restart and whether the restart gets a normal log
    // line or only a debug line.
    if (idle == server::LackOfUse::None) return;
    CloseServers(h);
    if (idle == server::LackOfUse::RestartLogged) LogAt(h, 1, "Restarting service due to total lack of use");
    else LogDebug(h, "Restarting service due to total lack of use");
    // Quiet: StartServer logs nothing about a successful start.
    StartServers(h, true, true);
    UpdateTitle(h);
}

// Hot key i gets the id kHotKeyFirst + i, which OnHotKey switches on. A key with vk 0 is unset and
// skipped. A failed registration is logged and the remaining keys are still registered, and
// hotKeysRegistered is set even then.
void RegisterHotKeys(Hub& h)
{
    if (!h.window) return;
    for (int i = 0; i < server::kHotKeyCount; ++i) {
        const server::HotKey& k = h.core.config.hotKeys[static_cast<size_t>(i)];
        if (k.vk == 0) continue;
        if (!RegisterHotKey(h.window, static_cast<int>(kHotKeyFirst + i), k.modifiers, k.vk))
            LogAt(h, 1, Format("Hot key %d could not be registered [Error=%d]", static_cast<int>(kHotKeyFirst + i),
                               static_cast<int>(GetLastError())));
    }
    h.hotKeysRegistered = true;
}

void UnregisterHotKeys(Hub& h)
{
    if (!h.hotKeysRegistered || !h.window) return;
    // Every one of the kHotKeyCount ids is released, including keys that were skipped or failed at
    // registration.
    for (int i = 0; i < server::kHotKeyCount; ++i) UnregisterHotKey(h.window, static_cast<int>(kHotKeyFirst + i));
    h.hotKeysRegistered = false;
}

void OnHotKey(Hub& h, WPARAM id)
{
    // The ids, in order from kHotKeyFirst, are restart, stop, dump, shutdown and close-apps.
    switch (id) {
    case kHotKeyFirst:
        RestartService(h, server::kRestartByHotKey);
        break;
    case kHotKeyFirst + 1:
        LogAt(h, 1, "Stop requested by hotkey!");
        CloseServers(h);
        h.serviceState = 0;
        // stopState 1 is the hand stop. ServiceStartChecks and CheckStoppage leave it alone, and
        // SendLoop sends nothing until a restart unless the hub is closing.
        h.stopState = 1;
        UpdateTitle(h);
        break;
    case kHotKeyFirst + 2:
        LogAt(h, 1, "Dump requested by hotkey!");
        DumpClientsToLog(h);
        break;
    case kHotKeyFirst + 3:
    case kHotKeyFirst + 4: {
        LogAt(h, 1, "Shutdown broadcast requested by hotkey!");
        // Both keys write their code into the shutdown word as a program on this PC would, and
        // mark it pending so that SendLoop broadcasts it. The flag lets CheckShutdownRequest name
        // the hot key as the sender.
        const uint16_t code = id == kHotKeyFirst + 3 ? wire::kEventShutDown : wire::kEventCloseApps;
        CordixWord(h, cordix::kOffsetShutdownWord, code);
        h.shutdown.pending = code;
        h.shutdownFromHotKey = true;
        break;
    }
    default:
        break;
    }
}

// Puts a special KeySend from 1 to 16 into the ring as two entries, a 0 and then the number. Other
// values, or a missing ring, are ignored. The log shows the index PutKeySend returned for the 0.
void SpecialKeySend(Hub& h, WPARAM n)
{
    if (n < 1 || n > 16) return;
    uint8_t* ring = KeySendRing(h);
    if (!ring) return;
    const int at = server::PutKeySend(ring, 0);
    server::PutKeySend(ring, static_cast<uint8_t>(n));
    LogDebug(h, Format("SendKey buffer[%d] = (0,%d) (SPECIAL)", at, static_cast<int>(n)));
}

// Compares the watched joysticks' button words with the last ones seen, and puts into the ring
// each KeySend that KeySendsToFire finds for the change. Unwatched joysticks keep their old words,
// so they never count as changed.
void ScanKeySendButtons(Hub& h)
{
    if (h.core.config.watchedJoysticks == 0 || !h.cordix || !h.cordix->buttonStates) return;
    std::array<uint32_t, server::kJoysticks> words{}, flags{};
    // A zero return from buttonStates means there are no states this time, so nothing is compared.
    if (h.cordix->buttonStates(words.data(), flags.data()) == 0) return;
    server::ButtonWords now = h.buttons;
    for (int j = 0; j < server::kJoysticks; ++j)
        if ((h.core.config.watchedJoysticks >> j) & 1) now[static_cast<size_t>(j)] = words[static_cast<size_t>(j)];
    if (!h.buttonsPrimed) {
        // Buttons already held when the module starts are not presses.
        h.buttonsPrimed = true;
        h.buttons = now;
        return;
    }
    if (now == h.buttons) return;
    LogDebug(h, "Button Press Detected ...");
    const std::vector<int> fired = server::KeySendsToFire(h.core.config, h.buttons, now);
    // The new words are kept even when there is no ring, so the same change does not fire later.
    h.buttons = now;
    uint8_t* ring = KeySendRing(h);
    if (!ring) return;
    for (int number : fired) {
        const int at = server::PutKeySend(ring, static_cast<uint8_t>(number));
        LogDebug(h, Format("SendKey buffer[%d] = %d", at, number));
    }
}

namespace {

// True for an existing path that is not a directory. ParseProgramEntry is given this to test
// paths.
bool IsFile(const std::string& path)
{
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The start-up entries in the order they run: Run1, RunIf1, Run2, RunIf2, Run3, RunIf3.
constexpr int kRunOrder[] = {0, 3, 1, 4, 2, 5};
// Length of kRunOrder; startupRun counts up to it.
constexpr int kRunOrderCount = 6;

}  // namespace

// Reads the "User" setting named by ProgramKey(index, number), parses it and starts the program.
// Index 3 to 5 are RunIf entries, and index -1 with a number is a queued request. Returns true
// only when a process was created.
bool RunProgramEntry(Hub& h, int index, int number)
{
    const std::string key = server::ProgramKey(index, number);
    std::string value;
    if (!h.settings.Get("User", key.c_str(), value)) return false;
    const bool runIf = index >= 3 && index <= 5;
    server::ProgramEntry e;
    if (!server::ParseProgramEntry(value, runIf, e, IsFile)) {
        LogAt(h, 1, Format("Couldn't run: \"%s\" [Error=%d]", server::Printable(value.data(), value.size()).c_str(),
                           static_cast<int>(ERROR_BAD_FORMAT)));
        return false;
    }
    // A RunIf entry whose window class already has a window is not started and counts as not
    // started.
    if (runIf && FindWindowA(e.windowClass.c_str(), nullptr)) return false;

    // The program is started by name, its own file: never through a command interpreter, and
    // quoted so that spaces in its path cannot make another program of it.
    std::string commandLine = "\"" + e.program + "\"";
    // Arguments follow unquoted, as written in the setting.
    if (!e.arguments.empty()) commandLine += " " + e.arguments;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(e.hidden ? SW_HIDE : SW_SHOWNORMAL);
    PROCESS_INFORMATION pi{};
    // An empty folder passes null, so the child starts in this process's current directory.
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, e.high ? HIGH_PRIORITY_CLASS : 0, nullptr,
                        e.folder.empty() ? nullptr : e.folder.c_str(), &si, &pi)) {
        MessageBeep(MB_ICONEXCLAMATION);
        LogAt(h, 1, Format("Couldn't run: \"%s\" [Error=%d]", server::Printable(e.program.data(), e.program.size()).c_str(),
                           static_cast<int>(GetLastError())));
        return false;
    }
    LogDebug(h, Format("Program started: \"%s\"", server::Printable(commandLine.data(), commandLine.size()).c_str()));
    // Only the six start-up entries are remembered for closing at exit; queued requests (index -1)
    // are not.
    if (index >= 0 && index < 6) {
        StartedProgram& p = h.programs[static_cast<size_t>(index)];
        p.threadId = pi.dwThreadId;
        p.processId = pi.dwProcessId;
        std::string close;
        // closeAtExit comes from the entry's Close setting and is false when that setting is
        // absent.
        p.closeAtExit = h.settings.Get("User", server::CloseKey(index).c_str(), close) && server::ParseYesNo(close, false);
    }
    // Only the ids are kept: closing at exit finds windows by process id.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    h.focusReturnAt = GetTickCount();
    // 0 means that no focus return is due, so a tick count of exactly 0 is moved to 1.
    if (h.focusReturnAt == 0) h.focusReturnAt = 1;
    return true;
}

// Starts programs one at a time: first the six start-up entries in kRunOrder, then the requests in
// the core's action queue. Each start is recorded by ProgramStarted, so the next start waits out
// its gap. While a gap remains, this sets kProgramTimerId and returns, and the timer's call
// carries on.
void ServeProgramStarts(Hub& h)
{
    h.programMessagePosted = false;
    if (h.closing) return;
    server::ActionQueue& q = h.core.actions;
    for (;;) {
        const DWORD now = GetTickCount();
        // A program gets a second to come up before the next starts (a RunIf entry may look
        // for its window); the wait is a timer, never a sleep on the simulator's thread.
        // Without the window there is no timer either: the start-up entries go without a pause.
        const uint32_t gap = h.window ? server::ActionGapLeft(q, now) : 0;
        // Every start-up entry has been tried and the queue is empty, so there is nothing left to
        // do.
        if (h.startupRun >= kRunOrderCount && q.count == 0) return;
        if (gap > 0) {
            SetTimer(h.window, kProgramTimerId, gap, nullptr);
            return;
        }
        int number = -1;
        bool started = false;
        if (h.startupRun < kRunOrderCount) {
            // startupRun moves on whether or not the entry started, so a missing or failed entry
            // is not tried again.
            started = RunProgramEntry(h, kRunOrder[h.startupRun++], 0);
        } else {
            uint16_t n = 0;
            uint32_t wait = 0;
            // TakeAction gives false when no action is due, and this call ends.
            if (!server::TakeAction(q, now, n, wait)) return;
            number = n;
            started = RunProgramEntry(h, -1, n);
        }
        // A start-up entry reports the number -1. Only a program that actually started opens a
        // gap.
        if (started) server::ProgramStarted(q, number, now);
    }
}

// Once kFocusReturnMs have passed since the last program start, gives the foreground and the focus
// back to the simulator's window, once for each start.
void ReturnFocus(Hub& h)
{
    if (h.focusReturnAt == 0 || GetTickCount() - h.focusReturnAt < kFocusReturnMs) return;
    h.focusReturnAt = 0;
    if (!h.simWindow) return;
    SetForegroundWindow(h.simWindow);
    SetFocus(h.simWindow);
}

namespace {

// EnumWindows callback: posts WM_CLOSE to each top-level window of the process whose id is carried
// in lp, and returns TRUE to go on through every window.
BOOL CALLBACK CloseProcessWindows(HWND w, LPARAM lp)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == static_cast<DWORD>(lp)) PostMessageA(w, WM_CLOSE, 0, 0);
    return TRUE;
}

}  // namespace

// Asks each window of every start-up program marked closeAtExit to close, then every window of
// each class in closeClasses. Nothing waits for them to go.
void CloseStartedPrograms(Hub& h)
{
    for (const StartedProgram& p : h.programs)
        if (p.closeAtExit && p.processId != 0) EnumWindows(CloseProcessWindows, static_cast<LPARAM>(p.processId));
    for (int i = 0; i < h.core.config.closeClassCount; ++i) {
        const std::string& cls = h.core.config.closeClasses[static_cast<size_t>(i)];
        // Every window of the class, not just the first.
        for (HWND w = FindWindowExA(nullptr, nullptr, cls.c_str(), nullptr); w;
             w = FindWindowExA(nullptr, w, cls.c_str(), nullptr))
            PostMessageA(w, WM_CLOSE, 0, 0);
    }
}

// Reads the shutdown word from Cordix's block and lets CheckShutdownWord decide, from the time and
// allowShutdown, whether to log it, shut down this PC at exit, close the simulator and clear the
// word.
void CheckShutdownRequest(Hub& h)
{
    if (!h.cordix || !h.cordix->dataBlock) return;
    const uint16_t word = CordixWordAt(h, cordix::kOffsetShutdownWord);
    const server::ShutdownAction a =
        server::CheckShutdownWord(h.shutdown, word, GetTickCount(), h.core.config.allowShutdown);
    if (a.logReceived) {
        LogAt(h, 1, "Shutdown request received!");
        // The sender is the core's shutdownWriter when it recorded one, else the hot key when it
        // set the word, else a program on this PC. Both marks are cleared after the line.
        const std::string by = !h.core.shutdownWriter.empty() ? h.core.shutdownWriter
                               : h.shutdownFromHotKey         ? std::string("the shutdown hot key")
                                                              : std::string("a program on this PC");
        LogAt(h, 1, "Shutdown request came from " + by);
        h.core.shutdownWriter.clear();
        h.shutdownFromHotKey = false;
    }
    // Only a flag is set here; the shutdown itself comes at exit.
    if (a.shutDownPc) h.shutDownAtExit = true;
    if (a.closeSimulator && h.simWindow) PostMessageA(h.simWindow, WM_CLOSE, 0, 0);
    if (a.clearWord) CordixWord(h, cordix::kOffsetShutdownWord, 0);
}

// The NT family needs the shutdown privilege and can power off; the 95 family only shuts down.
bool NtFamily()
{
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExA(&v);
#pragma GCC diagnostic pop
    // VER_PLATFORM_WIN32_NT in dwPlatformId marks the NT family.
    return v.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// On the NT family, enables SeShutdownPrivilege in this process's token, which ExitWindowsEx needs
// there. Each failure is logged and nothing else is done about it.
void PrepareShutdown(Hub& h)
{
    if (!NtFamily()) {
        LogAt(h, 1, "Running on Win95/98/ME, no need for Privilege");
        return;
    }
    LogAt(h, 1, "Need to set shutdown privilege ...");
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    LogAt(h, 1, "Got ProcessToken ready to set privilege ...");
    TOKEN_PRIVILEGES tp{};
    if (!LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &tp.Privileges[0].Luid)) {
        LogAt(h, 1, "BUT failed to even look up the privileges!");
    } else {
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        // AdjustTokenPrivileges can succeed without assigning the privilege and report that
        // through GetLastError, so both results are checked.
        if (!AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) || GetLastError() != ERROR_SUCCESS)
            LogAt(h, 1, "BUT failed to adjust the Privileges!");
    }
    CloseHandle(token);
}

void ShutDownThisPc(Hub& h)
{
    // What a test, or a user's own tooling, can have instead of a shutdown: the request noted
    // in a file (KOVENET_SHUTDOWN_NOTE).
    char note[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("KOVENET_SHUTDOWN_NOTE", note, sizeof note);
    // A value too long for the buffer returns its needed size, at least sizeof note, and so falls
    // through to the real shutdown.
    if (n > 0 && n < sizeof note) {
        if (FILE* f = std::fopen(note, "ab")) {
            std::fputs("SHUTDOWN\n", f);
            std::fclose(f);
        }
        return;
    }
    Sleep(5000);
    // The NT family is asked to power off as well; the 95 family gets a plain shutdown.
    ExitWindowsEx(NtFamily() ? (EWX_SHUTDOWN | EWX_POWEROFF) : EWX_SHUTDOWN, SHTDN_REASON_MAJOR_OTHER);
    if (h.simWindow) PostMessageA(h.simWindow, WM_CLOSE, 0, 0);
}

// Runs only with a known simulator version and its global data, and only when a weather window was
// found at the first look, which is never repeated. The word at kWeatherWantedWord goes to the
// core, which may change it, and is then written back.
void CopyWeatherChange(Hub& h)
{
    if (h.simVersion == 0 || !h.globalData) return;
    if (!h.weatherLooked) {
        h.weatherLooked = true;
        h.weatherWindow = FindWindowA(cordix::kWeatherWindowClass, nullptr);
    }
    if (!h.weatherWindow) return;
    uint8_t* at = h.globalData + cordix::kWeatherWantedWord;
    uint16_t word = wire::LoadU16(at);
    server::CopyWeatherChange(h.core, word);
    wire::StoreU16(at, word);
}

// Decides whether the simulator counts as running, and lets server::CheckStoppage track stoppages
// in a StoppageWatch copy of the hub's fields. The fields are copied back, and a restart is posted
// for any cause of 0 or more.
void CheckStoppage(Hub& h)
{
    // Stop states 1 and 2 are not watched.
    if (h.stopState == 1 || h.stopState == 2) return;
    bool running = h.globalData != nullptr && h.cordix && h.cordix->running && *h.cordix->running != 0;
    // For simVersion 0 to 2, running also needs a non-zero word in global data at 0x11D4.
    if (running && h.simVersion >= 0 && h.simVersion < 3) running = wire::LoadU32(h.globalData + 0x11D4) != 0;
    const bool readyZero = h.simVersion == 3 && h.cordix && h.cordix->dataBlock &&
                           h.cordix->dataBlock[cordix::kOffsetReadyToFly - cordix::kDataBlockBase] == 0;
    // With version 3, a ready-to-fly byte of 0 also counts as running, and readyZero is passed on
    // so that CheckStoppage can tell this case apart.
    running = running || (h.globalData != nullptr && readyZero);
    server::StoppageWatch w;
    w.stopState = h.stopState;
    w.firstStart = h.firstStart;
    w.stoppedSinceMs = h.stoppedSince;
    const int cause = server::CheckStoppage(w, running, readyZero, GetTickCount(), h.core.config.noStoppedRestarts);
    h.stopState = w.stopState;
    h.firstStart = w.firstStart;
    h.stoppedSince = w.stoppedSinceMs;
    if (cause >= 0) RequestRestart(h, cause);
}

// On every call it keeps client names and reports suppressed lines; the first call only starts the
// clock. Each used slot's network counters go into SlotCounts, server::LogStatistics writes its
// lines and may change those counts, and the counts are copied back to the NetSlots.
void LogStatistics(Hub& h)
{
    const DWORD now = GetTickCount();
    server::KeepClientNames(h.core, now);
    server::ReportSuppressedLines(h.core, now);
    if (h.stats.lastMs == 0) {
        h.stats.lastMs = now;
        h.stats.lastGoodMs = now;
        return;
    }
    std::array<server::SlotCounts, server::kMaxClients> counts{};
    bool anyRecords = false;
    for (int i = 0; i < h.highWater; ++i) {
        const server::ClientSlot& c = h.core.clients[static_cast<size_t>(i)];
        if (!c.used) continue;
        const NetSlot& n = h.net[static_cast<size_t>(i)];
        counts[static_cast<size_t>(i)] = {true, static_cast<int>(n.socket), n.frames, n.bytes, n.busy, n.noBuffer};
        anyRecords = anyRecords || !c.data.records.empty();
    }
    // autoRestart is in seconds: 30 gives 30000 ms.
    const uint32_t autoRestartMs = static_cast<uint32_t>(h.core.config.autoRestart) * 1000;
    const server::StatisticsResult r = server::LogStatistics(h.stats, counts, anyRecords, now, h.core.config.logPerf,
                                                             h.readBuffers, h.writeBuffers, autoRestartMs, h.stopState);
    for (int i = 0; i < h.highWater; ++i) {
        NetSlot& n = h.net[static_cast<size_t>(i)];
        const server::SlotCounts& c = counts[static_cast<size_t>(i)];
        if (!c.used) continue;
        n.frames = c.frames;
        n.bytes = c.bytes;
        n.busy = c.busy;
        n.noBuffer = c.noBuffer;
    }
    for (const std::string& line : r.lines) {
        // A line already ending in CRLF goes out raw; other lines go through Line with kNoClient.
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) h.log.Raw(line);
        else h.log.Line(line, server::kNoClient);
    }
    // The statistics asked for a restart, which is posted as a low frame rate restart.
    if (r.restart) RequestRestart(h, server::kRestartLowFrameRate);
}

// Gives every slot's socket as its id, used or not, and says whether the service is stopped by hot
// key. stopped is passed all false.
void DumpClientsToLog(Hub& h)
{
    std::array<int, server::kMaxClients> ids{};
    std::array<bool, server::kMaxClients> stopped{};
    for (int i = 0; i < server::kMaxClients; ++i) ids[static_cast<size_t>(i)] = static_cast<int>(h.net[static_cast<size_t>(i)].socket);
    h.log.Raw(server::DumpClients(h.core, ids, h.stopState == 1, stopped));
}

// Sets the value-2 bit of the service flags word while any client is connected and clears it
// otherwise. It then builds the status with TitleStatus and, when the status changed, shows it
// after the title the simulator window had at the first update.
void UpdateTitle(Hub& h)
{
    const int clients = ClientCount(h);
    if (h.cordix && h.cordix->dataBlock) {
        const uint16_t word = CordixWordAt(h, cordix::kOffsetServiceFlags);
        CordixWord(h, cordix::kOffsetServiceFlags, static_cast<uint16_t>(clients > 0 ? (word | 2u) : (word & ~2u)));
    }
    server::TitleInputs in;
    in.clients = clients;
    in.showServerNode = h.core.config.showServerNode;
    // A node whose words are all zero counts as unknown.
    in.nodeKnown = std::any_of(h.serverNode.words.begin(), h.serverNode.words.end(), [](uint16_t w) { return w != 0; });
    for (size_t i = 0; i < in.node.size() && i < h.serverNode.words.size(); ++i) in.node[i] = h.serverNode.words[i];
    in.stopState = h.stopState;
    // The first-start flag only holds the title while a stoppage of that first start lasts:
    // a simulator that never stops would otherwise say "getting ready" for ever.
    in.firstStart = h.firstStart && h.stopState < 0;
    in.serviceRunning = h.serviceState == 1;
    in.standing = h.status;
    in.showCounts = h.core.config.showCounts;
    in.bytesReceived = h.bytesReceived;
    in.bytesSent = h.bytesSent;
    const std::string status = server::TitleStatus(in);
    // Comparing with titleShown keeps the same text from being set on every call.
    if (!h.simWindow || !h.core.config.titleBarUpdate || h.stopState == 2 || status == h.titleShown) return;
    // The base title is read once, before the first change, so that status text is not added onto
    // earlier status text.
    if (!h.titleBaseRead) {
        char title[256] = {};
        GetWindowTextA(h.simWindow, title, sizeof title);
        h.titleBase = title;
        h.titleBaseRead = true;
    }
    h.titleShown = status;
    SetWindowTextA(h.simWindow, (h.titleBase + status).c_str());
}

// Writes the closing line, adding the status only when it is the not-able-to-serve text, then
// CloseSummary's summary and the closed marker. Without an open log it writes nothing.
void LogClose(Hub& h)
{
    if (!h.log.file) return;
    h.log.Line("Closing down now ..." + (h.status == server::kTextNotAbleToServe ? h.status : std::string()),
               server::kNoClient);
    // The names as held in memory: a client that came and went early has none in the file.
    const std::array<std::string, server::kMaxClientNumbers + 1>& names = h.core.clientNames;
    h.log.Raw(server::CloseSummary(h.core, h.stats, GetTickCount(), h.startMs, h.readBuffers, h.writeBuffers, names));
    h.log.Raw("********* Log file closed *********\r\n");
}

}  // namespace kovenet::hub
