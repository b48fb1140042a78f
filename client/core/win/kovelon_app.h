// Kovelon's program state (keeps everything the main thread, the timing thread and the window procedure share).
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/client_log.h"
#include "client/core/client_settings.h"
#include "client/core/local_areas.h"
#include "client/core/request_engine.h"

namespace kovenet::client {

// Private messages of the main window.
constexpr UINT kMsgAnswer = 0x402;
constexpr UINT kMsgKeySendCheck = 0x403;
constexpr UINT kMsgButtonChange = 0x405;
constexpr UINT kMsgButtonScan = 0x406;
constexpr UINT kMsgButtonKey = 0x409;
constexpr UINT kMsgTimer = 0x40A;
constexpr UINT kMsgShutdownCode = 0x40B;
constexpr UINT kMsgLocalRequest = 0x40D;
constexpr UINT kMsgSound = 0x50E;
constexpr UINT kMsgValueDisplay = 0x50F;
constexpr UINT kMsgTextWindow = 0x510;

// Hidden test commands, sent to the main window as WM_APP + n from a test program; inert unless
// the program was started in unattended mode (see client/app/README.md).
// wParam: the place (TestFaultPlace) where the next pass faults with a write to address 0x10.
constexpr UINT kMsgTestFault = WM_APP + 0x7F0;
// wParam 0: MyReadStateData of 2 bytes at lParam, returns the value | result << 16;
// wParam 1: MyWriteStateData of 55 AA at lParam, returns the result.
constexpr UINT kMsgTestLocalCall = WM_APP + 0x7F1;

// Where the hidden test fault strikes: each is a guarded place of the error trap.
enum TestFaultPlace : int {
    kFaultTimer = 0,         // the main window's timer tick
    kFaultWinMain,           // the main message loop, outside the window procedure
    kFaultHotKey,            // the window procedure's hot key message
    kFaultClose,             // ... close
    kFaultDestroy,           // ... destroy
    kFaultPaint,             // ... paint
    kFaultSendThread,        // the SendReq thread's loop
    kFaultMakeSmallerRequest,
    kFaultProcessRead,
    kFaultScanResponse,
    kFaultGetRecv,
    kFaultSendRequestBlock,
    kFaultPlaces,
};

constexpr const char kCaption[] = "Kovelon FS98 Vantorix";
constexpr const char kErrorCaption[] = "Kovelon Error";

enum ExitCode : int {
    kExitOk = 0,
    kExitClassRegistration = 1,
    kExitWindowCreation = 2,
    kExitAlreadyRunning = 3,
    kExitMessageRegistration = 4,
};

// The network side's state (client/net/win/network_side_win.h).
struct NetworkSide;

struct SavedSoundMapper {
    std::array<std::string, 3> values;
    std::array<bool, 3> present{};
};

struct KovelonApp {
    HINSTANCE instance = nullptr;
    HWND main = nullptr;
    bool unattended = false;
    std::string programPath;
    std::string programFolder;
    std::string settingsPath;
    std::string computerName;
    std::string className;
    std::string baseTitle;
    std::string lastTitle;
    ClientSettings settings;
    ProfileIo profile;
    ClientLog log;
    std::unique_ptr<OffsetStore> store;
    std::unique_ptr<RequestEngine> engine;
    SavedSoundMapper soundMapper;
    uint32_t startTime = 0;

    // IPC front end.
    UINT ipcMessage = 0;
    UINT ipcMessage2 = 0;
    bool pacing = false;
    int unpaced = 0;
    std::atomic<int> mainNest{0};
    std::atomic<bool> refuseIpc{false};
    std::mutex localLock;
    std::vector<LocalArea> localAreas;

    // Connection state shared with the network side: -1 closing, 0 not connected, 3 transport up,
    // 2 identified but not yet recognised (UDP), 1 running.
    std::atomic<int> connection{0};
    std::atomic<bool> waiting{false};
    std::atomic<bool> baseDataRequested{false};
    std::atomic<uint32_t> connectionTime{0};
    // Set by the network thread when data arrives, cleared at every (re)connection.
    std::atomic<bool> dataSinceConnection{false};
    // The network side: created by StartNetworkThread, ended by StopNetworkAndButtons.
    NetworkSide* net = nullptr;
    // The network thread's window, for the timing thread's 50 ms tick (null until it exists).
    std::atomic<HWND> netWindow{nullptr};
    // Set by other threads when the status title should be redrawn; the main tick redraws it.
    std::atomic<bool> titleDirty{false};
    std::atomic<bool> immediateWrite{false};

    // Closing.
    std::atomic<bool> closing{false};
    std::atomic<bool> quitting{false};
    std::atomic<bool> boxShown{false};
    std::atomic<bool> trapBoxShown{false};
    bool shutDownDone = false;

    // Main window and timers.
    HBRUSH brush = nullptr;
    HANDLE timingThread = nullptr;
    std::atomic<bool> timingRun{false};
    uint32_t lastTimerOkLog = 0;
    uint32_t lastPerfStep = 0;
    uint16_t lastShutdownCode = 0;
    // Read by the network thread (no connection attempt for 18 s after the server's closing).
    std::atomic<uint32_t> closingDownTime{0};
    std::atomic<bool> fsClosingDown{false};
    // When the last shutdown or close-applications action on the server's word started (0: none);
    // the network thread takes it and holds the next connection attempt until 18 s after it.
    std::atomic<uint32_t> shutdownActionTime{0};
    // Identifiers of the hot keys registered (their key numbers), 0 for none.
    std::array<int, 5> hotKeyIds{};
    uint32_t lastMailslotCheck = 0;
    bool pcShutdownPending = false;
    uint32_t pcShutdownAskedAt = 0;
    HBITMAP background = nullptr;
    HMENU actionsMenu = nullptr;
    uint32_t lastFocusChange = 0;
    bool focusChangedOnce = false;
    bool shiftHeld = false;
    bool ctrlHeld = false;
    uint64_t backgroundStamp = 0;  // the bitmap file's time and size when loaded
};

// The one program state of this process (the window procedure has no other way to reach it
// during window creation).
KovelonApp& App();

uint32_t AppNow();

ProfileIo WinProfileIo(const std::string* settingsPath);
LogPlatform WinLogPlatform();

// Program entry: the start-up order, the message loop and the shut-down; returns the exit code.
int KovelonMain(HINSTANCE instance, const char* commandLine, int show);

// Error report: logs the text (control characters as blanks) and shows it in a box at most once
// per run; in unattended mode the box is only a log line.
void ErrorReport(const char* format, const char* text, int number, int kind, bool showBox);
// A message box unless unattended; returns IDOK when not shown.
int AppMessageBox(const char* text, const char* caption, UINT type);

// Logging through the program's log.
void AppLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
bool AppDebug();

// Main window (main_window_win.cpp).
bool RegisterMainClass(KovelonApp& app);
HWND CreateMainWindow(KovelonApp& app);
void UpdateStatusTitle(KovelonApp& app);
void StopTimingThread(KovelonApp& app);
void RegisterHotKeys(KovelonApp& app);
// Frees the hot keys RegisterHotKeys took (by the identifiers they were registered with).
void UnregisterHotKeys(KovelonApp& app);

// IPC front end (ipc_front_win.cpp).
LRESULT AcceptRequestMessage(KovelonApp& app, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
int MessageLoop(HWND hwnd, int mode);
int MyReadStateData(uint32_t offset, uint32_t length, void* destination);
int MyWriteStateData(uint32_t offset, uint32_t length, const void* source);
// A request list of our own (ending in a zero DWORD) as one local request; 1 when processed.
int MyLocalRequest(uint8_t* records, size_t size, uint32_t timeoutMs);
// An Actions menu item for the server: a SPECIALREQUEST of item `number` through ProcessRequest.
int ActionsMenuRequest(uint16_t number);
void InstallEngineSeams(KovelonApp& app);

// Error trap (error_trap_win.cpp).
void InstallErrorTrap(KovelonApp& app);
// Runs op under the trap named `name`; returns op's result, or failValue after a fault.
int Guarded(const char* name, bool fatal, uintptr_t a1, uintptr_t a2, uintptr_t a3, int (*op)(void* ctx), void* ctx,
            int failValue);
// Guarded as the portable code's trap seam.
TrapSeam WinTrapSeam();
// Unattended mode only: the next pass through `place` faults.
void ArmTestFault(KovelonApp& app, int place);
// Faults (a write to address 0x10) when the test fault is armed for this place, and disarms it.
void TestFaultPoint(int place);

// Subsystems of later issues: named entry points that do nothing yet (later_subsystems_win.cpp).
void StartSerialPassthrough(KovelonApp& app);
void StartActionKeys(KovelonApp& app);
void RunProgramStartSlots(KovelonApp& app);
void StartNetworkThread(KovelonApp& app);
void StartSoundPlayer(KovelonApp& app);
void StartInitialScript(KovelonApp& app);
void BuildActionsMenu(KovelonApp& app);
void ReadKeySendDefinitions(KovelonApp& app);
void CreateWeatherBridgeWindow(KovelonApp& app);
void SetUpRawKeyboards(KovelonApp& app);
void CheckCloserMailslot(KovelonApp& app);
void PostCloseToNetworkThread(KovelonApp& app);
// True when any started program was asked to close.
bool CloseStartedPrograms(KovelonApp& app);
void StopNetworkAndButtons(KovelonApp& app);
void EndLuaScripts(KovelonApp& app);
void StopSounds(KovelonApp& app);
void ReleaseLuaAndHid(KovelonApp& app);
// WM_DEVICECHANGE of the main window: HID arrivals and removals for the log.
void HidDeviceChangeMessage(WPARAM wParam, LPARAM lParam);
// Lua scripts' auto-run scan, on the main window's timer (client/lua/win/lua_app_win.cpp).
void ScanLuaAutoRun(KovelonApp& app);
// The display library's creation message (kMsgValueDisplay) on the main thread (lua_app_win.cpp).
LRESULT OnValueDisplayMessage(WPARAM wParam, LPARAM lParam);
// Script events from text records, the text-file monitor and shutdown requests
// (client/lua/win/lua_events_app_win.cpp): set up with the engine, a round on the scan's timer,
// and CLOSE with its grace time when a shutdown request or code arrives.
void StartLuaEventProducers(KovelonApp& app);
void LuaEventProducersTick(KovelonApp& app);
void RaiseLuaCloseOnShutdown(KovelonApp& app);
void CloseSerialPorts(KovelonApp& app);
// The serial passthrough (client/serial/win/serial_app_win.cpp): the main timer's read, send and
// reopen; the network thread's queue push and server data; the base-data request.
void SerialTimerTick(KovelonApp& app);
void SerialNetworkTick(KovelonApp& app);
void SerialServerData(KovelonApp& app, uint32_t extraType, const uint8_t* data, uint32_t length);
void SerialBaseDataRequested(KovelonApp& app);
void StopFileCopyService(KovelonApp& app);
// Starts the receiver and the job table (from the network window's creation); filecopy_win.cpp.
void StartFileCopyService(KovelonApp& app);
// Points the copy offsets (job start, status reads) at the service.
void InstallFileCopySeams(KovelonApp& app);
void BaseDataAndPolling(KovelonApp& app);
// The engine's way into the send queue (client/net/win): the queue takes a copy and the block goes
// back to the engine's pool at once; without a network side the block is dropped.
void NetSendBlock(KovelonApp& app, uint8_t* block, uint32_t length);
bool NetSendQueueEmpty(const KovelonApp& app);
// Whether the connection uses UDP; whether the receive path is still in its post-reconnection
// sequence check; sets the waiting-for-recognition flag (all false / nothing without a network side).
// Queues a block built here (the queue owns it); false without a network side.
bool NetSendBytes(KovelonApp& app, std::vector<uint8_t> block);
bool NetUsesUdp(const KovelonApp& app);
// Nesting count of the network window procedure (0 without a network side).
int NetLanNest(const KovelonApp& app);
bool NetInSequenceCheck(const KovelonApp& app);
void NetSetWaiting(KovelonApp& app);
// Starts the SendReq thread again when it has stopped; true when it tried (*started: it runs).
bool RestartSendThreadIfStopped(KovelonApp& app, bool* started);
int64_t NetSendQueueBytes(const KovelonApp& app);

}  // namespace kovenet::client
