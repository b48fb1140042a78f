// Kovehub's Windows layer: the state of the loaded module and the calls between its files.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/config.h"
#include "server/cordix.h"
#include "server/ipx_node.h"
#include "server/seams.h"
#include "server/server_core.h"
#include "server/service_rules.h"
#include "server/socket_events.h"
#include "server/socket_rules.h"
#include "server/statistics.h"
#include "server/keysend.h"
#include "wire/block.h"

namespace kovenet::wire {
struct FileCopyService;
}

namespace kovenet::hub {

// Messages of the hidden window.
constexpr UINT kMsgAccept = 0x464;
constexpr UINT kMsgRead = 0x465;
constexpr UINT kMsgRunProgram = 0x466;
constexpr UINT kMsgSendNow = 0x467;
constexpr UINT kMsgSpecialKeySend = 0x482;
constexpr UINT kMsgTimer = 0x483;
constexpr UINT_PTR kAnswerTimerId = 3;  // window timer: a waiting read's answer is due
constexpr UINT_PTR kProgramTimerId = 4;  // window timer: the next program start may follow
constexpr UINT kMsgRestart = 0x484;
constexpr UINT kMsgSendTrigger = 0x485;
constexpr UINT kMsgExtraData = 0x486;

constexpr WPARAM kTimerService = 0x57C;
constexpr WPARAM kTimerFast = 0x57D;
constexpr WPARAM kTimerStart = 0x57E;

constexpr int kProtoTcp = server::kProtoTcp;
constexpr int kProtoSpx = server::kProtoSpx;
constexpr int kProtoUdp = server::kProtoUdp;
constexpr int kBufferCount = server::kPoolBuffers;

// The profile file the settings live in.
struct ProfileStore final : server::SettingsStore {
    std::string path;
    bool Get(const char* section, const char* key, std::string& value) override;
    void Set(const char* section, const char* key, const std::string& value) override;
    void Remove(const char* section, const char* key) override;
};

// Lines are collected and written at most once a second (on a later line or the timer), so
// that a busy log costs no file write per line on the simulator's thread, nor a network write
// with LogPath; error and fault lines are written at once.
struct HubLog final : server::ServerLog {
    FILE* file = nullptr;
    std::string pending;
    DWORD lastFlushMs = 0;
    // Set while the log is at LogPath: a failed write there moves the log to its default place.
    void (*onWriteFailure)(int error) = nullptr;
    std::string last;
    int lastSlot = -2;
    void Line(const std::string& text, int slot) override;
    void Raw(const std::string& text) override;
    // Writes out what is collected; FlushIfDue only once a second has passed since the last.
    void Flush();
    void FlushIfDue();

private:
    void Write(const std::string& text, bool urgent);
};

// The simulator and Cordix, as the loader handed them to the module.
struct SimPort final : server::SimulatorPort {
    uint32_t NowMs() override;
    bool HasDataArea() override;
    bool CordixPresent() override;
    uint32_t CordixVersion() override;
    const uint8_t* DataAt(uint32_t address, uint32_t size) override;
    bool DataRegion(uint32_t address, server::DataWindow& window) override;
    bool MapOffset(uint32_t offset, uint32_t& address, uint32_t& count) override;
    bool Contiguous(uint32_t address, uint32_t size) override;
    bool WriteGlobal(uint32_t offset, const uint8_t* data, uint32_t size) override;
    bool WriteOffset(uint32_t offset, const uint8_t* data, uint32_t size) override;
    void ClientButtons(int clientNumber, const uint8_t* data, uint32_t words) override;
    void ReportLowestClientVersion(uint16_t version) override;
    void RunAction(uint16_t number) override;
    bool WeatherWindow() override;
    void WeatherReadNotice(const uint8_t* record) override;
    bool WeatherWrite(const uint8_t* record) override;
    uint32_t FillWeatherRecord(uint8_t* header, size_t room) override;
    void WantWeatherArea(int area) override;
    void ExchangeWeatherWords() override;
};

using server::NetSlot;

// A program started from a Run or RunIf entry.
struct StartedProgram {
    DWORD threadId = 0;
    DWORD processId = 0;
    bool closeAtExit = false;
};

// EXTRA_DATA records on their way to clients (message 0x486 names them by number), and the
// file copy service's log lines until the simulator's thread writes them. Cordix may call from
// another thread, so both are kept under the lock.
struct Relay {
    std::mutex lock;
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    uint32_t nextId = 0;
    std::vector<std::string> fileCopyLines;
};

struct SoftTimer {
    DWORD interval = 0;
    DWORD last = 0;
    bool started = false;
};

// The socket side's state (serving sockets, client table, buffer pool) is the base.
struct Hub : server::SocketServer {
    HINSTANCE instance = nullptr;
    HWND simWindow = nullptr;
    int simVersion = 3;
    HWND window = nullptr;
    bool closing = false;
    bool closeBroadcastDone = false;
    bool chained = false;
    UINT_PTR chainTimer = 0;
    int chainTicks = 0;
    uint32_t cordixVersion = 0;
    DWORD startMs = 0;
    std::string computerName;
    std::string status = " with Kovehub: not serving yet ...";
    bool errorBoxShown = false;
    HWND weatherWindow = nullptr;  // Cordix's CRDXMAIN, looked for once
    bool weatherLooked = false;

    cordix::CordixTable* cordix = nullptr;
    uint8_t* globalData = nullptr;
    cordix::SimCore* simCore = nullptr;
    cordix::SimChains* simChains = nullptr;

    ProfileStore settings;
    HubLog log;
    SimPort port;
    server::ServerCore core;

    bool wsaStarted = false;
    std::array<bool, 3> unavailable{};
    int serviceState = 0;  // 1 running, 0 not started, -1 failed
    int stopState = 2;     // 2 getting ready, 1 stopped, 0 running, -1/-2 stoppage
    bool inSendLoop = false;
    bool inTimer = false;
    DWORD lastSendLoop = 0;
    DWORD lastIdleSweep = 0;

    Relay relay;
    wire::FileCopyService* fileCopy = nullptr;
    server::IpxNode serverNode;  // for the advertisements; read once, when SPX first starts
    bool ipxChecked = false;

    std::array<SoftTimer, 3> timers{};
    int frameCalls = 0;
    int ticksWithoutFrame = 0;

    // Services.
    bool firstStart = true;
    DWORD stoppedSince = 0;
    server::ShutdownWatch shutdown;
    bool shutDownAtExit = false;
    bool broadcastCounted = false;  // the running broadcast has restarted the counts it needs
    server::RunStatistics stats;
    server::ButtonWords buttons{};
    bool buttonsPrimed = false;
    std::array<StartedProgram, 6> programs{};
    DWORD focusReturnAt = 0;
    bool hotKeysRegistered = false;
    server::LackOfUseWatch lackOfUse;
    std::string titleBase, titleShown;
    bool titleBaseRead = false;

    // The log's places: where it is, and LogPath when it had to leave it.
    std::string logFile, defaultLog, defaultPreviousLog;
    std::string logPathToCopy;  // LogPath failed: the log goes there by file copy at close

    // Service starts: the "Initialising ... server" lines are written for the first two only,
    // and never for the quiet restarts after a time without clients.
    int serverStartAttempts = 0;
    bool quietRestart = false;
    // Program starts, one at a time without blocking the thread: the start-up entries
    // (startupRun counts through them), then clients' special requests.
    int startupRun = 0;
    bool programMessagePosted = false;  // at most one message 0x466 waits in the queue
    bool shutdownFromHotKey = false;    // the pending shutdown code came from a hot key
};

Hub& TheHub();
void ReleaseHub();

// Sockets (sockets.cpp).
bool StartSockets(Hub& hub);
int StartServer(Hub& hub, bool restart, int protocol);
void StartAllServers(Hub& hub, bool restart);
void CloseServers(Hub& hub);
void DropAllClients(Hub& hub);
void RemoveClient(Hub& hub, int slot);
void OnAcceptMessage(Hub& hub, WPARAM wParam, LPARAM lParam);
void OnReadMessage(Hub& hub, WPARAM wParam, LPARAM lParam);
void SendLoop(Hub& hub);
// Sends their answers to clients with reads waiting, each as soon as its send interval allows.
void AnswerReads(Hub& hub);
void IdleSweep(Hub& hub, DWORD now);
// Drops partial blocks whose rest did not arrive within 500 ms (timer messages).
void ExpirePartials(Hub& hub);
int ClientCount(const Hub& hub);
bool TakeBuffer(Hub& hub, bool read);
void ReturnBuffer(Hub& hub, bool read);
// Words of Cordix's data block by IPC offset; nothing outside it.
void CordixWord(Hub& hub, uint32_t offset, uint16_t value);
uint16_t CordixWordAt(Hub& hub, uint32_t offset);

// A processor fault caught by the error trap (fault_trap.cpp).
struct FaultInfo {
    DWORD code = 0;
    uintptr_t at = 0;
    bool accessViolation = false;
    bool write = false;
    uintptr_t target = 0;
    std::array<uint64_t, 6> registers{};  // ax, bx, cx, dx, di, si
};
void StartFaultTrap();
void StopFaultTrap();
// Runs call(context); false, with info filled, when a processor fault ended it.
bool RunTrapped(void (*call)(void*), void* context, FaultInfo& info);
// The fault report lines; record is the one being processed, when known.
void LogFault(Hub& hub, const FaultInfo& fault, const char* doing, int ul, const server::OffsetRecord* record);

// The IPX node check after the SPX socket is first bound (ipx.cpp).
void CheckIpxNode(Hub& hub, SOCKET s);

// Sends a ready block (header and records) to one client as an event block (sockets.cpp).
void SendEventBlock(Hub& hub, int slot, const uint8_t* block, size_t length);

// The Cordix entry and the remote file copy service (linkage.cpp).
int CordixLinkage(Hub& hub, int type, void* data, uint32_t length);
void OnExtraDataMessage(Hub& hub, WPARAM wParam, LPARAM lParam);
void StartFileCopy(Hub& hub);
void StopFileCopy(Hub& hub);
void FlushFileCopyLog(Hub& hub);
void ReleaseRelay(Hub& hub);

// Services and statistics (services.cpp).
// true when a program was started.
bool RunProgramEntry(Hub& hub, int index, int number);
// Starts the next waiting program (start-up entries, then special requests) when the gap after
// the last start has passed, and sets the program timer for the next.
void ServeProgramStarts(Hub& hub);
void RequestRestart(Hub& hub, int cause);
void RestartService(Hub& hub, int cause);
void OnHotKey(Hub& hub, WPARAM id);
void RegisterHotKeys(Hub& hub);
void UnregisterHotKeys(Hub& hub);
void SpecialKeySend(Hub& hub, WPARAM n);
void DumpClientsToLog(Hub& hub);
void ReturnFocus(Hub& hub);
void CloseStartedPrograms(Hub& hub);
// At deinit when a shutdown of this PC was asked for: the privilege first (logged), then,
// once the log is closed, the shutdown itself.
void PrepareShutdown(Hub& hub);
void ShutDownThisPc(Hub& hub);
// The log: opened at start (LogPath first), moved when LogPath fails, copied there at close.
void OpenLog(Hub& hub, const std::string& logFile, const std::string& previous);
void CopyLogToLogPath(Hub& hub);
void StartAdvertisement(Hub& hub);
void StopAdvertisement(Hub& hub);
void LogStatistics(Hub& hub);
void UpdateTitle(Hub& hub);
void CheckShutdownRequest(Hub& hub);
void ScanKeySendButtons(Hub& hub);
void CopyWeatherChange(Hub& hub);
void CheckStoppage(Hub& hub);
void ServiceStartChecks(Hub& hub);
void BroadcastStep(Hub& hub, int slot);
void LogClose(Hub& hub);

// Log lines at a level ("log level 3 and above" and so on).
bool LogLevelAtLeast(const Hub& hub, int level);
void LogAt(Hub& hub, int level, const std::string& text, int slot = server::kNoClient);
void LogDebug(Hub& hub, const std::string& text, int slot = server::kNoClient);
void LogSend(Hub& hub, const std::string& text);
// Error report: Winsock texts appended; box once per run when asked or marked; logged.
void ReportError(Hub& hub, const std::string& text, int error, bool withError);
// As ReportError, with its message box whatever ReportErrors says (still once per run).
void ReportErrorWithBox(Hub& hub, const std::string& text);

}  // namespace kovenet::hub
