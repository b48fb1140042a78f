// Client settings (keeps every value read from Kovelon.ini, the rules that turn its text into values, and the write-back).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovenet::client {

// What the settings code needs of a profile file. An empty value counts as absent: the setting
// keeps its default.
struct ProfileIo {
    void* ctx = nullptr;
    // Returns false when the key is absent or empty; value holds at most valueSize - 1 characters.
    bool (*get)(void* ctx, const char* section, const char* key, char* value, size_t valueSize) = nullptr;
    // A null value erases the key.
    void (*put)(void* ctx, const char* section, const char* key, const char* value) = nullptr;
};

constexpr int kProtocolUdp = -1;
constexpr int kProtocolTcp = 0;
constexpr int kProtocolSpx = 1;

constexpr int kChoiceNone = 0;      // the server's broadcast decides
constexpr int kChoiceImplied = 1;   // a configured server address implies TCP
constexpr int kChoiceExplicit = -1; // the settings chose

constexpr unsigned kServerNameGiven = 1;
constexpr unsigned kServerNodeGiven = 2;
constexpr unsigned kServerIpGiven = 4;

constexpr int kMaxMonitorRanges = 8;

enum class OnMaxSendQ : uint8_t { Log, Recon, Flush };
enum class Visibility : uint8_t { AsStarted, Hidden, Maximised, OnTopMaximised, OnTop, Minimised, Normal };

struct MonitorRange {
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
};

struct ProtocolChoice {
    int protocol = kProtocolTcp;
    int choice = kChoiceNone;
    bool allowUdp = true;
    bool allowTcp = true;
    bool allowSpx = true;
    unsigned serverFlags = 0;
};

struct ClientSettings {
    // [Config]
    bool connect = true;
    std::string logPath;
    std::string luaLogPath;
    int classInstance = 0;
    ProtocolChoice protocol;
    bool tcpCoalesce = false;
    bool actionKeyThread = false;
    int buttonScanInterval = 20;
    uint32_t applicationDelay = 0;
    std::array<int, 2> networkTiming{5, 1};
    std::array<int, 2> mailslotTiming{1000, 1000};
    // UDP ports on which the advertisement and the close request are heard beside the mailslots;
    // 0 opens no socket.
    uint32_t advertisePort = 8003;
    uint32_t closerPort = 8004;
    // Lua globals by UDP beside the mailslots: heard on luaGlobalsPort (0: no UDP at all), sent to
    // luaGlobalsAddress at luaGlobalsSendPort (0: the same port).
    uint32_t luaGlobalsPort = 8005;
    std::string luaGlobalsAddress = "255.255.255.255";
    uint32_t luaGlobalsSendPort = 0;
    uint32_t waitForNewData = 500;
    uint32_t responseTimeMs = 18000;
    int pollInterval = 2000;
    uint32_t port = 8002;
    uint32_t port2 = 9002;
    std::string receiveFolder;  // files copied to this PC land beneath it; empty: the default
    // Receiver limits as written; 0 keeps the default (16, 4, 256 MB, 1024 MB).
    int receiveMaxTransfers = 0;
    int receiveMaxPerPC = 0;
    int receiveMaxFileMB = 0;
    int receiveFolderMB = 0;
    std::array<uint32_t, 5> serverNode{0, 0, 65535, 65535, 65535};
    uint32_t reconnectMs = 0;
    std::string serverIpAddr;
    std::string serverName;
    int maxSendQ = 100;
    OnMaxSendQ onMaxSendQ = OnMaxSendQ::Log;
    int newSendScanTime = 50;
    std::array<int, 3> priority{3, 1, 2};
    Visibility visible = Visibility::AsStarted;
    bool windowGiven = false;
    std::array<int, 4> window{};  // x, y, w, h

    // [User]
    std::string planPath;
    std::string planPath2;
    int allowShutdown = 0;  // 1 YES, -1 APP, -2 APPONLY
    std::array<MonitorRange, kMaxMonitorRanges> monitor{};
    int monitorCount = 0;
    bool monitorNoRead = false;
    bool pollGftq6 = true;
    int luaGfdOptions = -1;
    std::string deny;
    bool logMem = false;
    bool logApp = false;
    int logPerf = 0;  // 1 Yes, -1 Low
    int fiddleRcv4 = 0;
    int loadFlightKey = 0;
    int saveFlightKey = 0;
    int loadPlanKey = 0;
    int closeSessionKey = 0;
    std::string flightsPath;
    bool noLocalCopy = false;
    bool logDeny = false;
    std::string log;  // the Log option value; LogOptions turns it into level and switches
    bool showCounts = false;
    bool showRxFrameRate = false;
    bool sendKeyPresses = false;
    bool postKeys = false;
    bool useSendInput = false;
    bool keepFocus = false;
    int keyboardCdu = 0;
    int keyboardRcdu = 0;
    std::string actions;
    bool efisKbFocus = false;
    std::string closeList;
    std::string background;
    bool buttonScreen = false;
    std::string textFileForDisplay;
    int textFileMaxRead = 4096;
    bool textFileNumbers = true;
    bool textFilePhonetics = true;
    bool hotKeysLocal = true;
    std::string tsrChecklist;
};

// "Yes" by its first three letters, "No" by its first two, without regard to case.
bool IsYes(std::string_view value);
bool IsNo(std::string_view value);
// Case-insensitive: the first n characters of value equal those of word (a word shorter than n
// must then match the whole value).
bool StartsWithWord(std::string_view value, std::string_view word, size_t n);
// A decimal integer with an optional sign; digits stop at the first other character; saturates
// at the int range. Blank or no digits read as 0.
int ParseDecimal(std::string_view value);
// Up to n comma-separated decimal numbers into out; returns how many were given.
int ParseNumberList(std::string_view value, int* out, int n);

// The rules of single keys, as pure functions so that they can be checked one by one.
int ClassInstanceValue(int v);          // 0-99, else 0
int ButtonScanValue(int v);             // <= 0 off, else 10-1000
uint32_t ResponseTimeMs(int seconds);   // 1000-25000
uint32_t ResponseTimeSeconds(uint32_t ms);
uint32_t Word16(int v);                 // 0-65535
uint32_t ReconnectMs(int minutes);
int MaxSendQValue(int v);
OnMaxSendQ OnMaxSendQValue(std::string_view value);
int PriorityLevel(int v);               // 0-3; negative reads as 1
// Index into the five-entry priority table (0 highest ... 4 lowest) of a thread whose Priority
// level is `level` when the main thread's is `mainLevel`.
int PriorityIndex(int mainLevel, int level);
Visibility VisibleValue(std::string_view value);
int AllowShutdownValue(std::string_view value);
int TextFileMaxReadValue(int v);
int KeyboardValue(int v);               // 1-16, else 0
std::string WithBackslash(std::string_view folder);
const char* ProtocolName(int protocol);

// Monitor=[NOREAD,]hex,len,hex,len,...: up to 8 ranges.
void ParseMonitor(std::string_view value, ClientSettings& s);
// ServerNode: up to five dot-separated 16-bit numbers; three numbers fill the last three places.
void ParseServerNode(std::string_view value, std::array<uint32_t, 5>& node);
// Protocol, UseTCPIP/UseUDP and server addresses: the choice the [Config] keys make.
void ApplyProtocolValue(std::string_view value, ProtocolChoice& p);

// The window class: "FS98MAIN", or with ClassInstance 1-99 "FS98MAIN" and two digits.
std::string WindowClassName(int classInstance);

// Start-up step 4: the [Config] keys in table order, then the write-back that normalises the file.
void ReadConfigSettings(const ProfileIo& io, ClientSettings& s);
void WriteBackConfigSettings(const ProfileIo& io, const ClientSettings& s);
// Step 5: the [User] keys up to Log.
void ReadUserSettings(const ProfileIo& io, ClientSettings& s);
// The later reads: step 8, window creation, step 10, step 13 and step 16.
void ReadDisplaySettings(const ProfileIo& io, ClientSettings& s);
void ReadCreationSettings(const ProfileIo& io, ClientSettings& s);
void ReadFocusSettings(const ProfileIo& io, ClientSettings& s);
void ReadPlacementSettings(const ProfileIo& io, ClientSettings& s);
void ReadInputSettings(const ProfileIo& io, ClientSettings& s);

// The window placement of step 13: off-screen positions come back to 0, tiny sizes grow.
struct WindowPlacement {
    int x, y, w, h;
};
WindowPlacement PlaceWindow(const std::array<int, 4>& window);
// "%d,%d,%d,%d" into [Config] Window (at close).
void WriteWindowSetting(const ProfileIo& io, int x, int y, int w, int h);

}  // namespace kovenet::client
