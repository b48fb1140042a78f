// Server configuration (reads Kovehub.ini, clamps each value and writes the values in force back).
#include "server/config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "wire/block.h"

namespace kovenet::server {

namespace {

constexpr const char* kConfig = "Config";
constexpr const char* kUser = "User";

// A value made only of whitespace trims to empty.
std::string_view Trim(std::string_view v)
{
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
}

// Returns the trimmed text before the first comma and moves rest past that comma. When there is no
// comma, rest becomes empty. For "1, 2" the field is "1" and rest is " 2"; two commas in a row
// give an empty field.
std::string_view NextField(std::string_view& rest)
{
    const size_t comma = rest.find(',');
    std::string_view field = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    return Trim(field);
}

// The value is cleared first, so a key that is missing leaves an empty string rather than a
// previous value in a reused buffer.
bool Get(SettingsStore& s, const char* section, const char* key, std::string& value)
{
    value.clear();
    return s.Get(section, key, value);
}

// Both a missing key and a value that is neither yes nor no give the default.
bool GetYesNo(SettingsStore& s, const char* section, const char* key, bool def)
{
    std::string v;
    return Get(s, section, key, v) ? ParseYesNo(v, def) : def;
}

// Only a missing key gives the default; a key present but not numeric gives 0, as ParseInt does,
// so "abc" reads as 0.
int GetInt(SettingsStore& s, const char* section, const char* key, int def)
{
    std::string v;
    return Get(s, section, key, v) ? ParseInt(v) : def;
}

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

}  // namespace

// Compares the prefix only, so "Yessir" starts with "Yes"; an empty prefix always matches.
bool StartsWithNoCase(std::string_view value, std::string_view prefix)
{
    if (value.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Because the match is on a prefix, "Nope" reads as false, while "Y" is shorter than "Yes" and
// gets the default.
bool ParseYesNo(std::string_view value, bool defaultValue)
{
    value = Trim(value);
    if (StartsWithNoCase(value, "Yes")) return true;
    if (StartsWithNoCase(value, "No")) return false;
    return defaultValue;
}

// Reads an optional sign and then digits up to the first character that is not one: "12abc" gives
// 12, and an empty or signless non-numeric value gives 0.
int ParseInt(std::string_view value)
{
    value = Trim(value);
    bool negative = false;
    if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    int64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        // Capping after every digit keeps n at or below 0x7FFFFFFF, so n * 10 never overflows
        // int64; "-99999999999" gives -2147483647.
        if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;  // a huge number saturates instead of wrapping
    }
    return static_cast<int>(negative ? -n : n);
}

// Reads "vk,shifts". A vk outside 1 to 255 returns a default HotKey and ignores the shifts.
HotKey ParseHotKey(std::string_view value)
{
    HotKey k;
    std::string_view rest = value;
    const int vk = ParseInt(NextField(rest));
    const int shifts = ParseInt(NextField(rest));
    if (vk <= 0 || vk > 0xFF) return k;
    k.vk = static_cast<uint32_t>(vk);
    const uint32_t s = static_cast<uint32_t>(shifts) & 7;
    // Of the three shift bits, bit 1 stays in place while bits 0 and 2 swap. A shift of 1 becomes
    // 4, 3 becomes 6, and 5 stays 5.
    k.modifiers = (s & 2) | ((s & 1) << 2) | ((s & 4) >> 2);
    return k;
}

// Reads pairs of a hex offset and a decimal size. It stops at the array's size, at an empty
// offset, or at an offset with no leading hex digit. "0,65535,4000,100" gives offset 0 with size
// 65535 and offset 0x4000 with size 100.
int ParseMonitor(std::string_view value, std::array<MonitorRange, kMaxMonitorRanges>& out)
{
    int count = 0;
    std::string_view rest = value;
    while (!rest.empty() && count < kMaxMonitorRanges) {
        const std::string_view off = NextField(rest);
        const std::string_view size = NextField(rest);
        if (off.empty()) break;
        uint32_t o = 0;
        bool any = false;
        for (char c : off) {
            const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                                       : -1;
            if (d < 0) break;
            // Hex digits are read up to the first other character; past eight digits, the high
            // ones are shifted out of the 32 bits.
            o = (o << 4) | static_cast<uint32_t>(d);
            any = true;
        }
        if (!any) break;
        const int n = ParseInt(size);
        out[static_cast<size_t>(count)].offset = o;
        // A size that is missing, zero or negative becomes 1.
        out[static_cast<size_t>(count)].size = n <= 0 ? 1u : static_cast<uint32_t>(n);
        ++count;
    }
    return count;
}

namespace {

// A word of a list value compared as users abbreviate it: on its first three letters (two for
// No, Rx and Tx), without regard to case.
bool WordIs(std::string_view word, std::string_view name)
{
    const size_t n = (name.size() == 2) ? 2 : 3;
    // A word shorter than the compared length never matches, so "De" is not Debug.
    return word.size() >= n && StartsWithNoCase(word, name.substr(0, n));
}

}  // namespace

// Reads a comma list in which a later word overrides the level an earlier one set; the Debug,
// DebugS and Mailslot flags are only ever set, never cleared, and unknown words are ignored.
void ParseLogLevel(std::string_view value, ServerConfig& c)
{
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::string_view w = NextField(rest);
        // Words sharing their first letters are told apart by what follows: the longer ones first.
        if (StartsWithNoCase(w, "DebugS")) c.logDebugSend = true;
        else if (WordIs(w, "Debug")) { c.logLevel = kLogTxData | kLogRequests | kLogRxData; c.logDebug = true; }
        else if (WordIs(w, "Errors") && w.back() == '+') c.logLevel = kLogErrorsPlus;
        else if (WordIs(w, "Errors")) c.logLevel = kLogErrors;
        else if (WordIs(w, "TxData")) c.logLevel = kLogTxData;
        else if (WordIs(w, "RxData")) c.logLevel = kLogRxData;
        else if (WordIs(w, "Tx")) { c.logLevel = kLogRequests; c.logReads = false; c.logWrites = true; }
        else if (WordIs(w, "Rx")) { c.logLevel = kLogRequests; c.logReads = true; c.logWrites = false; }
        else if (WordIs(w, "No")) c.logLevel = 0;
        else if (WordIs(w, "Yes")) c.logLevel = kLogRequests;
        else if (WordIs(w, "All")) c.logLevel = kLogTxData | kLogRequests | kLogRxData;
        else if (WordIs(w, "Mailslot")) c.logMailslot = true;
    }
}

// Reads "button,mode" and returns -1 unless the button starts with a digit. The low 9 bits of the
// button and 2 bits of the mode go at bit 13, so "33,1" gives 33 + 8192 = 8225; any valid entry is
// 0 or more.
int32_t ParseKeySend(std::string_view value)
{
    std::string_view rest = value;
    const std::string_view button = NextField(rest);
    const std::string_view mode = NextField(rest);
    if (button.empty() || !std::isdigit(static_cast<unsigned char>(button.front()))) return -1;
    const int b = ParseInt(button);
    const int m = ParseInt(mode);
    return static_cast<int32_t>((static_cast<uint32_t>(b) & 0x1FF) | ((static_cast<uint32_t>(m) & 3) << 13));
}

// Reads each value with its default and clamps it, then writes the values in force back to the
// same store; the one buffer v is reused because Get clears it.
ServerConfig LoadConfigValues(SettingsStore& s)
{
    ServerConfig c;
    std::string v;

    // Config: read, then write back the values in force.
    if (Get(s, kConfig, "LogPath", v)) c.logPath = std::string(Trim(v));
    if (Get(s, kConfig, "ReceiveFolder", v)) c.receiveFolder = std::string(Trim(v));
    // These four keep whatever ParseInt gives, negatives included.
    c.receiveMaxTransfers = GetInt(s, kConfig, "ReceiveMaxTransfers", 0);
    c.receiveMaxPerPC = GetInt(s, kConfig, "ReceiveMaxPerPC", 0);
    c.receiveMaxFileMB = GetInt(s, kConfig, "ReceiveMaxFileMB", 0);
    c.receiveFolderMB = GetInt(s, kConfig, "ReceiveFolderMB", 0);
    if (Get(s, kConfig, "AdvertiseService", v)) {
        const std::string_view t = Trim(v);
        // Yes gives 1 and No gives 0; any other value is read as a number and clamped to 0 to 10.
        if (StartsWithNoCase(t, "Yes")) c.advertiseSeconds = 1;
        else if (StartsWithNoCase(t, "No")) c.advertiseSeconds = 0;
        else c.advertiseSeconds = std::min(std::max(ParseInt(t), 0), 10);
    }
    if (Get(s, kConfig, "ProtocolPreferred", v)) {
        const std::string_view t = Trim(v);
        // A value not recognised here keeps the default protocol.
        if (StartsWithNoCase(t, "TCP")) c.protocolPreferred = Protocol::Tcp;
        else if (StartsWithNoCase(t, "SPX") || StartsWithNoCase(t, "IPX")) c.protocolPreferred = Protocol::Spx;
        else if (StartsWithNoCase(t, "UDP")) c.protocolPreferred = Protocol::Udp;
    }
    c.tcpCoalesce = GetYesNo(s, kConfig, "TCPcoalesce", false);
    c.autoUpdateTime = std::max(GetInt(s, kConfig, "AutoUpdateTime", 13), 0);
    c.restartTime = std::max(GetInt(s, kConfig, "RestartTime", 10), 0);
    c.sendTimeout = std::max(GetInt(s, kConfig, "SendTimeout", 15), 0);
    c.autoRestart = std::max(GetInt(s, kConfig, "AutoRestart", 0), 0);
    // An AutoRestart of 1 to 4 is raised to 5, while 0 stays 0.
    if (c.autoRestart > 0 && c.autoRestart < 5) c.autoRestart = 5;
    c.noStoppedRestarts = GetYesNo(s, kConfig, "NoStoppedRestarts", true);
    c.maximumBlock = wire::BlockSizeGuide(GetInt(s, kConfig, "MaximumBlock", 4096));
    // A port the service cannot be found on (0, or beyond 16 bits) keeps the default.
    const int port = GetInt(s, kConfig, "Port", 8002);
    c.port = port > 0 && port <= 0xFFFF ? port : 8002;
    const int port2 = GetInt(s, kConfig, "Port2", 9002);
    c.port2 = port2 > 0 && port2 <= 0xFFFF ? port2 : 9002;
    // A blank address keeps the default.
    if (Get(s, kConfig, "AdvertiseAddress", v) && !Trim(v).empty()) c.advertiseAddress = std::string(Trim(v));
    const int advertisePort = GetInt(s, kConfig, "AdvertisePort", 8003);
    c.advertisePort = advertisePort > 0 && advertisePort <= 0xFFFF ? advertisePort : 8003;
    c.keepClientNamesAfter = std::min(std::max(GetInt(s, kConfig, "KeepClientNamesAfter", 60), 0), 3600);
    c.maxClientsPerAddress = std::min(std::max(GetInt(s, kConfig, "MaxClientsPerAddress", 8), 1), 256);

    s.Set(kConfig, "AdvertiseService",
          c.advertiseSeconds == 0 ? "No" : c.advertiseSeconds == 1 ? "Yes" : std::to_string(c.advertiseSeconds));
    s.Set(kConfig, "TCPcoalesce", YesNo(c.tcpCoalesce));
    s.Set(kConfig, "AutoUpdateTime", std::to_string(c.autoUpdateTime));
    s.Set(kConfig, "RestartTime", std::to_string(c.restartTime));
    s.Set(kConfig, "SendTimeout", std::to_string(c.sendTimeout));
    s.Set(kConfig, "AutoRestart", std::to_string(c.autoRestart));
    s.Set(kConfig, "NoStoppedRestarts", YesNo(c.noStoppedRestarts));
    s.Set(kConfig, "MaximumBlock", std::to_string(c.maximumBlock / 2));
    s.Set(kConfig, "Port", std::to_string(c.port));
    s.Set(kConfig, "Port2", std::to_string(c.port2));
    s.Set(kConfig, "AdvertiseAddress", c.advertiseAddress);
    s.Set(kConfig, "AdvertisePort", std::to_string(c.advertisePort));
    s.Set(kConfig, "KeepClientNamesAfter", std::to_string(c.keepClientNamesAfter));
    s.Set(kConfig, "MaxClientsPerAddress", std::to_string(c.maxClientsPerAddress));
    // These keys are removed from the store; nothing here reads them.
    s.Remove(kConfig, "UseTCPIP");
    s.Remove(kConfig, "UseThreadForNetwork");

    // User.
    static constexpr const char* kHotKeyNames[kHotKeyCount] = {"RestartHotKey", "StopHotKey", "DumpHotKey",
                                                                "ShutDownHotKey", "CloseAppsHotKey"};
    for (int i = 0; i < kHotKeyCount; ++i) {
        // A hot key that is missing keeps its default.
        if (Get(s, kUser, kHotKeyNames[i], v)) c.hotKeys[static_cast<size_t>(i)] = ParseHotKey(v);
    }
    if (Get(s, kUser, "AllowShutdown", v)) {
        const std::string_view t = Trim(v);
        // APP gives 2 and yes gives 1; anything else gives 0, including a value that is neither.
        c.allowShutdown = StartsWithNoCase(t, "APP") ? 2 : ParseYesNo(t, false) ? 1 : 0;
    }
    if (Get(s, kUser, "AutoShutdown", v)) {
        const std::string_view t = Trim(v);
        // Here APP gives -1 rather than 2.
        c.autoShutdown = StartsWithNoCase(t, "APP") ? -1 : ParseYesNo(t, false) ? 1 : 0;
    }
    c.acceptClientShutdown = GetYesNo(s, kUser, "AcceptClientShutdown", false);
    c.titleBarUpdate = GetYesNo(s, kUser, "TitleBarUpdate", true);
    c.ignoreSumcheck = GetYesNo(s, kUser, "IgnoreSumcheck", false);
    c.translateFS2000 = GetYesNo(s, kUser, "TranslateFS2000", true);
    s.Remove(kUser, "AnalogMapping");
    // monitorCount changes only when the key is present.
    if (Get(s, kUser, "Monitor", v)) c.monitorCount = ParseMonitor(v, c.monitor);
    if (Get(s, kUser, "LogPerf", v)) {
        const std::string_view t = Trim(v);
        c.logPerf = StartsWithNoCase(t, "LOW") ? 2 : ParseYesNo(t, false) ? 1 : 0;
    }
    if (Get(s, kUser, "Log", v)) ParseLogLevel(v, c);
    c.reportErrors = GetYesNo(s, kUser, "ReportErrors", false);
    c.showCounts = GetYesNo(s, kUser, "ShowCounts", false);
    c.showServerNode = GetYesNo(s, kUser, "ShowServerNode", false);

    // A value of -1 marks a KeySend entry as unset, and it is what an invalid entry stores too.
    c.keySend.fill(-1);
    for (int i = 0; i < kKeySendCount; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "KeySend%d", i + 1);
        if (!Get(s, kUser, key, v)) continue;
        const int32_t entry = ParseKeySend(v);
        c.keySend[static_cast<size_t>(i)] = entry;
        // Bits 5 to 8 of the entry pick which bit to set: button 33 sets bit 1, since 33 >> 5 is
        // 1.
        if (entry >= 0) c.watchedJoysticks = static_cast<uint16_t>(c.watchedJoysticks | (1u << ((entry >> 5) & 0xF)));
    }

    if (Get(s, kUser, "Close", v)) {
        std::string_view rest = v;
        while (!rest.empty() && c.closeClassCount < kMaxCloseClasses) {
            std::string_view name = NextField(rest);
            // An empty name is skipped; rest still shrinks at each step, so the loop ends.
            if (name.empty()) continue;
            // A longer name is cut to kMaxCloseClassLength characters.
            if (name.size() > kMaxCloseClassLength) name = name.substr(0, kMaxCloseClassLength);
            c.closeClasses[static_cast<size_t>(c.closeClassCount++)] = std::string(name);
        }
    }
    return c;
}

namespace {

// Returns the path up to and including its last slash of either kind, or an empty string when
// there is none.
std::string Folder(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Drops the folder and everything from the last dot on, so "a.b.dll" gives "a.b".
std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

// Leaves exactly one separator between the two parts and one at the end: "C:\Docs" and "\Flight
// Simulator Files\" give "C:\Docs\Flight Simulator Files\".
std::string JoinFolder(std::string a, std::string b)
{
    if (!a.empty() && a.back() != '\\' && a.back() != '/') a += '\\';
    while (!b.empty() && (b.front() == '\\' || b.front() == '/')) b.erase(0, 1);
    if (!b.empty() && b.back() != '\\' && b.back() != '/') b += '\\';
    return a + b;
}

}  // namespace

ConfigPaths ComputeConfigPaths(const std::string& modulePath, const std::string& documentsFolder,
                               const std::string& fsFolder)
{
    ConfigPaths p;
    const std::string base = BaseName(modulePath);
    const std::string here = Folder(modulePath);
    p.moduleSettings = here + base + ".ini";
    p.moduleLog = here + base + ".log";
    // Without a documents folder, the settings and logs sit beside the module; otherwise they go
    // in its subfolder, with a default name when fsFolder is empty.
    const std::string folder =
        documentsFolder.empty() ? here
                                : JoinFolder(documentsFolder, fsFolder.empty() ? "\\Flight Simulator Files\\" : fsFolder);
    p.settings = folder + base + ".ini";
    p.log = folder + base + ".log";
    p.previousLog = folder + base + "0.log";
    return p;
}

// An empty logPath yields just the file name, with no folder in front.
std::string LogPathFile(const std::string& logPath, const std::string& computerName)
{
    std::string folder = logPath;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder + "Kovehub_" + computerName + ".Log";
}

}  // namespace kovenet::server
