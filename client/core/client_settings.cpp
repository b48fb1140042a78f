// Client settings: the value rules of Kovelon.ini keys, the read order of start-up and the write-back.
#include "client/core/client_settings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

namespace kovenet::client {

namespace {

// Section names handed to the profile callbacks; Reader and Put take one per call, and PutInt
// always writes to Config.
constexpr const char kConfig[] = "Config";
constexpr const char kUser[] = "User";
// The buffer size for one value, so Text's default limit of 1023 characters keeps the whole of
// what the buffer can hold.
constexpr size_t kValueSize = 1024;

// The cast to unsigned char keeps bytes above 127 out of the negative range that std::tolower does
// not accept.
int Lower(char c)
{
    return std::tolower(static_cast<unsigned char>(c));
}

// Binds a profile and a section for a run of reads. Every helper changes its target only when Get
// succeeds, so an absent or empty key leaves the default in ClientSettings. The one value buffer
// is reused, so a View is good only until the next Get.
struct Reader {
    const ProfileIo& io;
    const char* section;
    char value[kValueSize];

    // True when the key holds a non-empty value, now in `value`.
    bool Get(const char* key)
    {
        // Cleared first so that after a failed Get, View reads an empty string rather than the
        // previous key's text.
        value[0] = '\0';
        // With no get callback, every key reads as absent.
        if (!io.get || !io.get(io.ctx, section, key, value, sizeof value))
            return false;
        // Forces a terminator even if the callback fills the whole buffer.
        value[sizeof value - 1] = '\0';
        return value[0] != '\0';
    }
    std::string_view View() const { return value; }
    // A present but non-numeric value such as "abc" still overwrites the target, with 0.
    void Int(const char* key, int& out)
    {
        if (Get(key))
            out = ParseDecimal(value);
    }
    // Only a value beginning "yes" in any case sets true, so "Yesterday" is true while "Y" or "1"
    // set false.
    void YesFlag(const char* key, bool& out)
    {
        if (Get(key))
            out = IsYes(value);
    }
    // Default on: only "No" switches it off.
    void NoFlag(const char* key, bool& out)
    {
        // The match is on two letters, so "Nope" also switches it off.
        if (Get(key))
            out = !IsNo(value);
    }
    // Keeps at most maxLength characters, e.g. 8 for TSRchecklist.
    void Text(const char* key, std::string& out, size_t maxLength = kValueSize - 1)
    {
        if (Get(key))
            out.assign(value, std::min(maxLength, View().size()));
    }
    // The cut comes before WithBackslash, so the result may be one character longer than
    // maxLength.
    void Folder(const char* key, std::string& out, size_t maxLength)
    {
        if (Get(key))
            out = WithBackslash(View().substr(0, maxLength));
    }
};

// With no put callback, every write is dropped; a null value goes through unchanged, which the
// callback treats as erase.
void Put(const ProfileIo& io, const char* section, const char* key, const char* value)
{
    if (io.put)
        io.put(io.ctx, section, key, value);
}

// 32 characters hold any long long in decimal, at most 20 with the sign.
void PutInt(const ProfileIo& io, const char* key, long long v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", v);
    Put(io, kConfig, key, text);
}

// Exactly one allow flag ends up true, so an explicit choice shuts out the other two protocols;
// serverFlags is left alone.
void Explicit(ProtocolChoice& p, int protocol)
{
    p.protocol = protocol;
    p.choice = kChoiceExplicit;
    p.allowUdp = protocol == kProtocolUdp;
    p.allowTcp = protocol == kProtocolTcp;
    p.allowSpx = protocol == kProtocolSpx;
}

// A configured server address implies TCP unless something already chose.
void ImplyTcp(ProtocolChoice& p)
{
    // An explicit or already implied choice is kept, so Protocol=UDP followed by ServerIPAddr
    // still means UDP.
    if (p.choice == kChoiceNone) {
        p.protocol = kProtocolTcp;
        p.choice = kChoiceImplied;
    }
}

// Only spaces and tabs count as blanks; an all-blank view returns its size.
size_t SkipBlanks(std::string_view v, size_t i)
{
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
        ++i;
    return i;
}

}  // namespace

// Positions past the end of either string compare as 0, and the match succeeds early when both end
// together. With n=2, "no" matches "No" and "Nothing", but "n" fails, because at position 1 its 0
// meets 'o'. An n longer than word demands that value end exactly there.
bool StartsWithWord(std::string_view value, std::string_view word, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const int a = i < value.size() ? Lower(value[i]) : 0;
        const int b = i < word.size() ? Lower(word[i]) : 0;
        if (a != b)
            return false;
        if (a == 0)
            return true;
    }
    return true;
}

bool IsYes(std::string_view value)
{
    return StartsWithWord(value, "yes", 3);
}

bool IsNo(std::string_view value)
{
    return StartsWithWord(value, "no", 2);
}

int ParseDecimal(std::string_view value)
{
    size_t i = SkipBlanks(value, 0);
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+'))
        negative = value[i++] == '-';
    long long n = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        n = n * 10 + (value[i] - '0');
        // The check after every digit keeps n far from overflowing long long; "-2147483648"
        // reaches 2147483648 here and returns INT_MIN, which is the exact value.
        if (n > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -n : n);
}

// Every field counts toward the result, even a blank one, but a blank field leaves its out slot
// untouched. "10,,3" with n=3 sets out[0]=10 and out[2]=3, keeps out[1] and returns 3; "5,"
// returns 2 because the loop also visits the empty field after the last comma.
int ParseNumberList(std::string_view value, int* out, int n)
{
    int given = 0;
    size_t i = 0;
    while (given < n && i <= value.size()) {
        const size_t comma = value.find(',', i);
        const std::string_view field = value.substr(i, comma == std::string_view::npos ? value.npos : comma - i);
        if (SkipBlanks(field, 0) < field.size())
            out[given] = ParseDecimal(field);
        ++given;
        if (comma == std::string_view::npos)
            break;
        i = comma + 1;
    }
    return given;
}

int ClassInstanceValue(int v)
{
    return v >= 0 && v <= 99 ? v : 0;
}

// For example, 5 becomes 10, 2000 becomes 1000 and -3 becomes 0 (off).
int ButtonScanValue(int v)
{
    return v <= 0 ? 0 : std::clamp(v, 10, 1000);
}

// The multiplication is done in long long so that a huge seconds value cannot overflow; 0 gives
// 1000, 18 gives 18000 and 30 gives 25000.
uint32_t ResponseTimeMs(int seconds)
{
    return static_cast<uint32_t>(std::clamp<long long>(seconds * 1000LL, 1000, 25000));
}

uint32_t ResponseTimeSeconds(uint32_t ms)
{
    // Rounds to the nearest second, so 1499 gives 1 and 1500 gives 2.
    return (ms + 500) / 1000;
}

uint32_t Word16(int v)
{
    return static_cast<uint32_t>(std::clamp(v, 0, 65535));
}

// Negative minutes give 0 and 5 gives 300000; the write-back divides by 60000, so the clamped
// minutes come back exactly.
uint32_t ReconnectMs(int minutes)
{
    // 71582 minutes is the most that still fits 32 bits of milliseconds.
    return static_cast<uint32_t>(std::clamp(minutes, 0, 71582)) * 60000u;
}

// A negative depth would warn at every block: 0..200.
int MaxSendQValue(int v)
{
    return std::clamp(v, 0, 200);
}

// The five-letter match means "Reconnect" reads as Recon; anything else, including "Log" or junk,
// reads as Log.
OnMaxSendQ OnMaxSendQValue(std::string_view value)
{
    if (StartsWithWord(value, "recon", 5))
        return OnMaxSendQ::Recon;
    if (StartsWithWord(value, "flush", 5))
        return OnMaxSendQ::Flush;
    return OnMaxSendQ::Log;
}

int PriorityLevel(int v)
{
    // For example, 7 gives 3, -1 gives 1 and 0 stays 0.
    return v < 0 ? 1 : std::min(v, 3);
}

int PriorityIndex(int mainLevel, int level)
{
    // A thread on the main thread's level lands on the middle entry 2. With mainLevel 3 and level
    // 1 the index is 0, and with mainLevel 1 and level 3 it is 4; larger gaps are clamped.
    return std::clamp(level + 2 - mainLevel, 0, 4);
}

// The order matters. "ontopmax" is tested before "ontop", whose five-letter test would also accept
// "OnTopMax". Unknown text keeps AsStarted.
Visibility VisibleValue(std::string_view value)
{
    if (StartsWithWord(value, "no", 2))
        return Visibility::Hidden;
    if (StartsWithWord(value, "max", 3))
        return Visibility::Maximised;
    if (StartsWithWord(value, "ontopmax", 8))
        return Visibility::OnTopMaximised;
    if (StartsWithWord(value, "ontop", 5))
        return Visibility::OnTop;
    if (StartsWithWord(value, "min", 3))
        return Visibility::Minimised;
    if (StartsWithWord(value, "yes", 3))
        return Visibility::Normal;
    return Visibility::AsStarted;
}

// "apponly" is tested before "app", whose three-letter test would also accept "AppOnly"; unknown
// text gives 0.
int AllowShutdownValue(std::string_view value)
{
    if (StartsWithWord(value, "yes", 3))
        return 1;
    if (StartsWithWord(value, "apponly", 7))
        return -2;
    if (StartsWithWord(value, "app", 3))
        return -1;
    return 0;
}

int TextFileMaxReadValue(int v)
{
    // Out-of-range values fall back to the maximum, not the nearest bound, so 80 gives 4096.
    return v >= 81 && v <= 4096 ? v : 4096;
}

int KeyboardValue(int v)
{
    return v >= 1 && v <= 16 ? v : 0;
}

std::string WithBackslash(std::string_view folder)
{
    std::string s(folder);
    // An empty folder stays empty rather than becoming a lone backslash, and a trailing forward
    // slash counts as an ending too.
    if (!s.empty() && s.back() != '\\' && s.back() != '/')
        s += '\\';
    return s;
}

// Any value other than the UDP or SPX constants is named TCP.
const char* ProtocolName(int protocol)
{
    switch (protocol) {
    case kProtocolUdp:
        return "UDP";
    case kProtocolSpx:
        return "SPX";
    default:
        return "TCP";
    }
}

void ParseMonitor(std::string_view value, ClientSettings& s)
{
    // Reset first, so the key's value replaces any earlier ranges. For "NOREAD,1A0,4,200,0" the
    // result is the flag set plus [0x1A0,0x1A4) and [0x200,0x201).
    s.monitorCount = 0;
    s.monitorNoRead = false;
    size_t i = SkipBlanks(value, 0);
    if (StartsWithWord(value.substr(i), "noread", 6)) {
        s.monitorNoRead = true;
        const size_t comma = value.find(',', i);
        // NOREAD with no comma after it gives no ranges at all.
        if (comma == std::string_view::npos)
            return;
        i = comma + 1;
    }
    // Ranges past the eighth are ignored.
    while (s.monitorCount < kMaxMonitorRanges && i < value.size()) {
        i = SkipBlanks(value, i);
        uint64_t start = 0;
        bool any = false;
        for (; i < value.size() && std::isxdigit(static_cast<unsigned char>(value[i])); ++i) {
            const int c = Lower(value[i]);
            // The cap applies at every digit, so a long hex string saturates at 0xFFFFFFFF instead
            // of wrapping the 64-bit sum.
            start = std::min<uint64_t>(start * 16 + static_cast<uint64_t>(std::isdigit(c) ? c - '0' : c - 'a' + 10),
                                       0xFFFFFFFFu);
            any = true;
        }
        const size_t comma = value.find(',', i);
        int length = 0;
        size_t next = value.size();
        if (comma != std::string_view::npos) {
            const size_t after = value.find(',', comma + 1);
            length = ParseDecimal(value.substr(comma + 1, after == std::string_view::npos ? value.npos : after - comma - 1));
            next = after == std::string_view::npos ? value.size() : after + 1;
        }
        // A range with no hex digits ends the whole parse, and any valid ranges after it are lost.
        if (!any)
            break;
        MonitorRange& r = s.monitor[static_cast<size_t>(s.monitorCount++)];
        r.start = static_cast<uint32_t>(start);
        // A missing or non-positive length covers one byte; the 64-bit sum is capped so that a
        // range near the top cannot wrap round.
        const uint64_t end = start + static_cast<uint64_t>(std::max(length, 1));
        r.end = static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
        i = next;
    }
}

// Each field is read as a decimal number and clamped to 16 bits, and a blank field reads as 0. At
// least one field is always read, and fields past the fifth are ignored.
void ParseServerNode(std::string_view value, std::array<uint32_t, 5>& node)
{
    std::array<uint32_t, 5> given{};
    size_t count = 0;
    size_t i = 0;
    while (count < given.size() && i <= value.size()) {
        const size_t dot = value.find('.', i);
        given[count++] = Word16(ParseDecimal(value.substr(i, dot == std::string_view::npos ? value.npos : dot - i)));
        if (dot == std::string_view::npos)
            break;
        i = dot + 1;
    }
    // Three numbers, e.g. "1.2.3", give {0,0,1,2,3}. Any other count overwrites only the leading
    // slots, so "7.8" changes node[0] and node[1] and keeps the rest.
    if (count == 3) {
        node = {0, 0, given[0], given[1], given[2]};
        return;
    }
    for (size_t k = 0; k < count; ++k)
        node[k] = given[k];
}

void ApplyProtocolValue(std::string_view value, ProtocolChoice& p)
{
    const size_t i = SkipBlanks(value, 0);
    value = value.substr(i);
    // With n=7 against the six-letter word, only a value that is exactly "server" in any case,
    // with nothing after it, leaves the choice alone; "Servers" or "Server " fall through to TCP.
    if (value.empty() || StartsWithWord(value, "server", 7))
        return;
    if (StartsWithWord(value, "udp", 3))
        Explicit(p, kProtocolUdp);
    else if (StartsWithWord(value, "spx", 3) || StartsWithWord(value, "ipx", 3))
        Explicit(p, kProtocolSpx);
    else
        Explicit(p, kProtocolTcp);
}

std::string WindowClassName(int classInstance)
{
    char name[16];
    // 16 bytes hold the name, two digits and the terminator; for example, 7 gives "FS98MAIN07".
    if (classInstance >= 1 && classInstance <= 99)
        std::snprintf(name, sizeof name, "FS98MAIN%02d", classInstance);
    else
        std::snprintf(name, sizeof name, "FS98MAIN");
    return name;
}

// The order is load-bearing. ClassInstance decides whether the protocol keys are read at all.
// Protocol is read after UseTCPIP, so it overrides it. ServerNode needs the explicit SPX choice
// made before it. ServerIPAddr and ServerName come after the protocol keys, so their ImplyTcp
// cannot override an explicit choice.
void ReadConfigSettings(const ProfileIo& io, ClientSettings& s)
{
    Reader r{io, kConfig, {}};
    // Any value except one beginning "no" keeps connecting.
    if (r.Get("Connect"))
        s.connect = !IsNo(r.View());
    r.Text("LogPath", s.logPath, 259);
    r.Text("ReceiveFolder", s.receiveFolder, 259);
    r.Int("ReceiveMaxTransfers", s.receiveMaxTransfers);
    r.Int("ReceiveMaxPerPC", s.receiveMaxPerPC);
    r.Int("ReceiveMaxFileMB", s.receiveMaxFileMB);
    r.Int("ReceiveFolderMB", s.receiveFolderMB);
    r.Folder("LuaLogPath", s.luaLogPath, 259);
    int instance = 0;
    r.Int("ClassInstance", instance);
    s.classInstance = ClassInstanceValue(instance);
    ProtocolChoice& p = s.protocol;
    if (s.classInstance != 0) {
        // A numbered instance always talks TCP; the choice is implied, so Protocol stays as the
        // user wrote it.
        p = ProtocolChoice{};
        p.protocol = kProtocolTcp;
        p.choice = kChoiceImplied;
        // allowTcp stays true from the reset, so TCP is the only protocol allowed.
        p.allowUdp = p.allowSpx = false;
    } else {
        // UseTCPIP=No selects SPX, and only then can UseUDP=Yes turn it into UDP; a UseTCPIP value
        // that is neither yes nor no changes nothing.
        if (r.Get("UseTCPIP")) {
            if (IsNo(r.View())) {
                Explicit(p, kProtocolSpx);
                if (r.Get("UseUDP") && IsYes(r.View()))
                    Explicit(p, kProtocolUdp);
            } else if (IsYes(r.View())) {
                Explicit(p, kProtocolTcp);
            }
        }
        if (r.Get("Protocol"))
            ApplyProtocolValue(r.View(), p);
    }
    r.YesFlag("TCPcoalesce", s.tcpCoalesce);
    r.YesFlag("ActionKeyThread", s.actionKeyThread);
    if (r.Get("ButtonScanInterval"))
        s.buttonScanInterval = ButtonScanValue(ParseDecimal(r.View()));
    if (r.Get("ApplicationDelay"))
        s.applicationDelay = Word16(ParseDecimal(r.View()));
    if (r.Get("NetworkTiming"))
        ParseNumberList(r.View(), s.networkTiming.data(), 2);
    if (r.Get("MailslotTiming"))
        ParseNumberList(r.View(), s.mailslotTiming.data(), 2);
    if (r.Get("AdvertisePort"))
        s.advertisePort = Word16(ParseDecimal(r.View()));
    if (r.Get("CloserPort"))
        s.closerPort = Word16(ParseDecimal(r.View()));
    if (r.Get("LuaGlobalsPort"))
        s.luaGlobalsPort = Word16(ParseDecimal(r.View()));
    r.Text("LuaGlobalsAddress", s.luaGlobalsAddress, 63);
    if (r.Get("LuaGlobalsSendPort"))
        s.luaGlobalsSendPort = Word16(ParseDecimal(r.View()));
    if (r.Get("WaitForNewData"))
        s.waitForNewData = Word16(ParseDecimal(r.View()));
    if (r.Get("ResponseTime"))
        s.responseTimeMs = ResponseTimeMs(ParseDecimal(r.View()));
    r.Int("PollInterval", s.pollInterval);
    if (r.Get("Port"))
        s.port = Word16(ParseDecimal(r.View()));
    if (r.Get("Port2"))
        s.port2 = Word16(ParseDecimal(r.View()));
    // ServerNode is read only when SPX was chosen explicitly, through UseTCPIP=No or
    // Protocol=SPX/IPX.
    if (p.choice == kChoiceExplicit && p.protocol == kProtocolSpx && r.Get("ServerNode")) {
        ParseServerNode(r.View(), s.serverNode);
        p.serverFlags |= kServerNodeGiven;
    }
    if (r.Get("ReconnectMinutes"))
        s.reconnectMs = ReconnectMs(ParseDecimal(r.View()));
    if (r.Get("ServerIPAddr")) {
        s.serverIpAddr.assign(r.View().substr(0, 63));
        p.serverFlags |= kServerIpGiven;
        ImplyTcp(p);
    }
    if (r.Get("ServerName")) {
        s.serverName.assign(r.View().substr(0, 259));
        p.serverFlags |= kServerNameGiven;
        ImplyTcp(p);
    }
    if (r.Get("MaxSendQ"))
        s.maxSendQ = MaxSendQValue(ParseDecimal(r.View()));
    if (r.Get("OnMaxSendQ"))
        s.onMaxSendQ = OnMaxSendQValue(r.View());
    r.Int("NewSendScanTime", s.newSendScanTime);
    if (r.Get("Priority")) {
        // Parsing into a copy of the current levels lets blank fields keep them: "0,,5" over the
        // defaults {3,1,2} gives {0,1,3} once each level passes through PriorityLevel.
        std::array<int, 3> given = s.priority;
        ParseNumberList(r.View(), given.data(), 3);
        for (size_t k = 0; k < given.size(); ++k)
            s.priority[k] = PriorityLevel(given[k]);
    }
}

// Writes the normalised values back, so clamped numbers replace what the user typed. Puts with a
// null value erase the keys listed. Three ints fit in the 64-byte text with room to spare.
void WriteBackConfigSettings(const ProfileIo& io, const ClientSettings& s)
{
    char text[64];
    PutInt(io, "ButtonScanInterval", s.buttonScanInterval);
    PutInt(io, "ClassInstance", s.classInstance);
    std::snprintf(text, sizeof text, "%d,%d", s.networkTiming[0], s.networkTiming[1]);
    Put(io, kConfig, "NetworkTiming", text);
    std::snprintf(text, sizeof text, "%d,%d", s.mailslotTiming[0], s.mailslotTiming[1]);
    Put(io, kConfig, "MailslotTiming", text);
    PutInt(io, "AdvertisePort", s.advertisePort);
    PutInt(io, "CloserPort", s.closerPort);
    PutInt(io, "PollInterval", s.pollInterval);
    PutInt(io, "Port", s.port);
    PutInt(io, "Port2", s.port2);
    PutInt(io, "ReconnectMinutes", s.reconnectMs / 60000);
    PutInt(io, "ResponseTime", ResponseTimeSeconds(s.responseTimeMs));
    PutInt(io, "ApplicationDelay", s.applicationDelay);
    Put(io, kConfig, "Timeout", nullptr);
    Put(io, kConfig, "TCPcoalesce", s.tcpCoalesce ? "Yes" : "No");
    // UseTCPIP and UseUDP are erased every time; an explicit choice they made survives as the
    // Protocol line written next. An implied or absent choice writes no Protocol line, so an
    // existing one, such as "Server", stays as it is.
    Put(io, kConfig, "UseTCPIP", nullptr);
    Put(io, kConfig, "UseUDP", nullptr);
    if (s.protocol.choice == kChoiceExplicit)
        Put(io, kConfig, "Protocol", ProtocolName(s.protocol.protocol));
    PutInt(io, "WaitForNewData", s.waitForNewData);
    Put(io, kConfig, "WriteLocalDirect", nullptr);
    PutInt(io, "MaxSendQ", s.maxSendQ);
    Put(io, kConfig, "OnMaxSendQ",
        s.onMaxSendQ == OnMaxSendQ::Flush ? "Flush" : s.onMaxSendQ == OnMaxSendQ::Recon ? "Recon" : "Log");
    Put(io, kConfig, "WhenMaxSendQ", nullptr);
    Put(io, kConfig, "FlushMaxSendQ", nullptr);
    PutInt(io, "NewSendScanTime", s.newSendScanTime);
    Put(io, kConfig, "SendScanTime", nullptr);
    std::snprintf(text, sizeof text, "%d,%d,%d", s.priority[0], s.priority[1], s.priority[2]);
    Put(io, kConfig, "Priority", text);
    // The one key erased outside Config, so Put is called directly with the User section.
    Put(io, kUser, "ActionKeys", nullptr);
}

void ReadUserSettings(const ProfileIo& io, ClientSettings& s)
{
    Reader r{io, kUser, {}};
    // Cut to 243 characters before the backslash is added.
    r.Folder("PlanPath", s.planPath, 243);
    r.Folder("PlanPath2", s.planPath2, 243);
    if (r.Get("AllowShutdown"))
        s.allowShutdown = AllowShutdownValue(r.View());
    if (r.Get("Monitor"))
        ParseMonitor(r.View(), s);
    r.NoFlag("PollGFTQ6", s.pollGftq6);
    if (r.Get("LuaGFDoptions"))
        s.luaGfdOptions = IsNo(r.View()) ? 0 : IsYes(r.View()) ? -1 : ParseDecimal(r.View());
    r.Text("Deny", s.deny);
    r.YesFlag("LogMem", s.logMem);
    r.YesFlag("LogApp", s.logApp);
    if (r.Get("LogPerf"))
        s.logPerf = IsYes(r.View()) ? 1 : StartsWithWord(r.View(), "low", 3) ? -1 : 0;
    if (r.Get("FiddleRCV4"))
        s.fiddleRcv4 = IsYes(r.View()) ? 1 : 0;
    r.Int("LoadFlight", s.loadFlightKey);
    r.Int("SaveFlight", s.saveFlightKey);
    r.Int("LoadPlan", s.loadPlanKey);
    r.Int("CloseSession", s.closeSessionKey);
    r.Text("FlightsPath", s.flightsPath, 260);
    r.YesFlag("NoLocalCopy", s.noLocalCopy);
    r.YesFlag("LogDeny", s.logDeny);
    r.Text("Log", s.log);
}

void ReadDisplaySettings(const ProfileIo& io, ClientSettings& s)
{
    Reader r{io, kUser, {}};
    r.YesFlag("ShowCounts", s.showCounts);
    r.YesFlag("ShowRxFrameRate", s.showRxFrameRate);
    r.YesFlag("SendKeyPresses", s.sendKeyPresses);
    r.YesFlag("PostKeys", s.postKeys);
    r.YesFlag("UseSendInput", s.useSendInput);
}

void ReadCreationSettings(const ProfileIo& io, ClientSettings& s)
{
    Reader r{io, kUser, {}};
    r.Text("Background", s.background, 259);
    r.YesFlag("ButtonScreen", s.buttonScreen);
    r.Text("TextFileforDisplay", s.textFileForDisplay, 259);
    if (r.Get("TextFileMaxRead"))
        s.textFileMaxRead = TextFileMaxReadValue(ParseDecimal(r.View()));
    r.NoFlag("TextFileNumbers", s.textFileNumbers);
    r.NoFlag("TextFilePhonetics", s.textFilePhonetics);
    r.NoFlag("HotKeysLocal", s.hotKeysLocal);
}

void ReadFocusSettings(const ProfileIo& io, ClientSettings& s)
{
    Reader r{io, kUser, {}};
    r.YesFlag("KeepFocus", s.keepFocus);
    if (r.Get("KeyboardCDU"))
        s.keyboardCdu = KeyboardValue(ParseDecimal(r.View()));
    if (r.Get("KeyboardRCDU"))
        s.keyboardRcdu = KeyboardValue(ParseDecimal(r.View()));
    r.Text("TSRchecklist", s.tsrChecklist, 8);
}

void ReadPlacementSettings(const ProfileIo& io, ClientSettings& s)
{
    Reader r{io, kConfig, {}};
    if (r.Get("Visible"))
        s.visible = VisibleValue(r.View());
    if (r.Get("Window")) {
        std::array<int, 4> w{};
        // Only a full four fields set the window; fewer clear windowGiven and keep the old window.
        // Blank fields read as 0 because w starts zeroed, so "10,,300,200" gives {10,0,300,200},
        // and a fifth field is ignored.
        s.windowGiven = ParseNumberList(r.View(), w.data(), 4) == 4;
        if (s.windowGiven)
            s.window = w;
    }
}

void ReadInputSettings(const ProfileIo& io, ClientSettings& s)
{
    Reader r{io, kUser, {}};
    r.YesFlag("EFISkbfocus", s.efisKbFocus);
    r.Text("Actions", s.actions);
    // The Close list is capped at 384 characters.
    r.Text("Close", s.closeList, 3 * 128);
}

WindowPlacement PlaceWindow(const std::array<int, 4>& window)
{
    // For example, {-32000,100,20,10} comes back as {0,100,50,25}.
    WindowPlacement p{window[0], window[1], window[2], window[3]};
    if (p.x <= -32000)
        p.x = 0;
    if (p.y <= -32000)
        p.y = 0;
    p.w = std::max(p.w, 50);
    p.h = std::max(p.h, 25);
    return p;
}

void WriteWindowSetting(const ProfileIo& io, int x, int y, int w, int h)
{
    char text[64];
    // Writes the numbers as given; PlaceWindow's limits are not applied here.
    std::snprintf(text, sizeof text, "%d,%d,%d,%d", x, y, w, h);
    Put(io, kConfig, "Window", text);
}

}  // namespace kovenet::client
