// Server configuration: the values of Kovehub.ini, how each is read, clamped and written back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/seams.h"

namespace kovenet::server {

constexpr int kMaxMonitorRanges = 8;
constexpr int kKeySendCount = 255;
constexpr int kMaxCloseClasses = 3;
constexpr size_t kMaxCloseClassLength = 127;
constexpr int kHotKeyCount = 5;  // Restart, Stop, Dump, ShutDown, CloseApps

// Log level bits (the level is also compared as a number).
constexpr int kLogErrors = 2;
constexpr int kLogErrorsPlus = 3;
constexpr int kLogTxData = 4;
constexpr int kLogRequests = 8;
constexpr int kLogRxData = 16;

enum class Protocol : uint8_t { None = 0, Tcp = 1, Spx = 2, Udp = 3 };

struct HotKey {
    uint32_t vk = 0;         // 0: not configured
    uint32_t modifiers = 0;  // platform hot-key mask (Alt 1, Ctrl 2, Shift 4)
};

struct MonitorRange {
    uint32_t offset = 0;
    uint32_t size = 0;
};

struct ServerConfig {
    // Config section.
    std::string logPath;
    int advertiseSeconds = 1;  // 0: no advertisement
    Protocol protocolPreferred = Protocol::None;
    bool tcpCoalesce = false;
    int autoUpdateTime = 13;  // ms
    int restartTime = 10;     // s, 0 disables
    int sendTimeout = 15;     // s, 0 disables
    int autoRestart = 0;      // s, 0 disables
    bool noStoppedRestarts = true;
    uint32_t maximumBlock = 8192;  // held doubled: the block-size guide
    int port = 8002;
    int port2 = 9002;
    std::string receiveFolder;  // files copied to this PC land beneath it; empty: the default
    // Receiver limits as written; 0 keeps the default (16, 4, 256 MB, 1024 MB).
    int receiveMaxTransfers = 0;
    int receiveMaxPerPC = 0;
    int receiveMaxFileMB = 0;
    int receiveFolderMB = 0;
    // Where the advertisement's UDP datagram goes (the mailslot broadcast has no address).
    std::string advertiseAddress = "255.255.255.255";
    int advertisePort = 8003;
    // Seconds a client must stay connected before its new name is kept in ClientNames (and its
    // number across runs); 0 keeps every name at once.
    int keepClientNamesAfter = 60;
    // Connections and UDP senders one network address may hold in the client table at once, so
    // that one host cannot take every slot.
    int maxClientsPerAddress = 8;

    // User section.
    std::array<HotKey, kHotKeyCount> hotKeys{};
    int allowShutdown = 0;  // 0 No, 1 Yes, 2 APP
    int autoShutdown = 0;   // 0 No, 1 Yes, -1 APPS
    // Whether a client's write may put a shutdown or close-apps code into the word 0x3320;
    // programs and hot keys on the server PC always may.
    bool acceptClientShutdown = false;
    bool titleBarUpdate = true;
    bool ignoreSumcheck = false;
    bool translateFS2000 = true;
    std::array<MonitorRange, kMaxMonitorRanges> monitor{};
    int monitorCount = 0;
    int logPerf = 0;  // 0 No, 1 Yes, 2 LOW
    int logLevel = kLogErrorsPlus;
    bool logDebug = false;
    bool logDebugSend = false;
    bool logMailslot = false;
    bool logReads = true;   // with level bit 8: which request lines are written
    bool logWrites = true;
    bool reportErrors = false;
    bool showCounts = false;
    bool showServerNode = false;
    std::array<int32_t, kKeySendCount> keySend{};  // -1 empty; button | mode << 13
    uint16_t watchedJoysticks = 0;                 // bit per joystick with a KeySend entry
    std::array<std::string, kMaxCloseClasses> closeClasses{};
    int closeClassCount = 0;
    // The numbers of the Action<n> entries, sorted, when the settings could list them
    // (actionsListed): a special request for another number is ignored without a file read.
    std::vector<uint16_t> actionNumbers;
    bool actionsListed = false;

    // Payload bytes a single offset record or read chunk may carry.
    uint32_t ChunkLimit() const { return maximumBlock - 27; }
};

// "Yes"/"No" recognised by the first three (Yes) or two (No) letters without regard to case;
// anything else keeps the default.
bool ParseYesNo(std::string_view value, bool defaultValue);
// Leading decimal integer, as a profile reader takes it; unparseable text reads as 0.
int ParseInt(std::string_view value);
bool StartsWithNoCase(std::string_view value, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);

// "key,shifts" with shifts 1 Shift, 2 Ctrl, 4 Alt -> the platform mask (bits 0 and 2 swapped).
HotKey ParseHotKey(std::string_view value);
// Up to 8 "hexoffset,size" pairs; a size of 0 counts as 1.
int ParseMonitor(std::string_view value, std::array<MonitorRange, kMaxMonitorRanges>& out);
// The Log key: comma-separated level words.
void ParseLogLevel(std::string_view value, ServerConfig& config);
// "button,mode" -> button AND 0x1FF plus (mode AND 3) << 13; -1 when absent or malformed.
int32_t ParseKeySend(std::string_view value);

// Steps 3-7 of LoadConfiguration: reads every key of Config and User, writes the Config
// values in force back and removes the obsolete keys.
ServerConfig LoadConfigValues(SettingsStore& store);

// Where the settings and the log live.
struct ConfigPaths {
    std::string settings;     // full path of Kovehub.ini
    std::string log;          // full path of the log
    std::string previousLog;  // where the previous run's log is kept
    std::string moduleSettings;  // beside the module (moved to settings when that is elsewhere)
    std::string moduleLog;
};

// modulePath: the DLL's full path. documentsFolder: empty when the settings stay beside the
// module; otherwise the user's documents folder and fsFolder the simulator's subfolder name
// ("\\Flight Simulator Files\\" when the language library gives none).
ConfigPaths ComputeConfigPaths(const std::string& modulePath, const std::string& documentsFolder,
                               const std::string& fsFolder);
// The log name under LogPath: "Kovehub_" + computer name + ".Log" in that folder.
std::string LogPathFile(const std::string& logPath, const std::string& computerName);

}  // namespace kovenet::server
