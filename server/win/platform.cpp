// Kovehub's platform seams: the profile file, the log file, the simulator and Cordix.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "server/log_format.h"
#include "server/win/hub.h"
#include "wire/le.h"

namespace kovenet::hub {

namespace {

constexpr char kAbsent[] = "\x7F<absent>\x7F";
constexpr DWORD kLogFlushMs = 1000;
constexpr size_t kLogHoldBytes = 32768;  // collected beyond this, the lines go out at once

}  // namespace

// A value is cut to 1023 characters to fit buf. The sentinel default is what lets Get tell a
// missing key from one set to an empty string.
bool ProfileStore::Get(const char* section, const char* key, std::string& value)
{
    char buf[1024] = {};
    GetPrivateProfileStringA(section, key, kAbsent, buf, sizeof buf, path.c_str());
    if (std::strcmp(buf, kAbsent) == 0) return false;
    value = buf;
    return true;
}

void ProfileStore::Set(const char* section, const char* key, const std::string& value)
{
    WritePrivateProfileStringA(section, key, value.c_str(), path.c_str());
}

void ProfileStore::Remove(const char* section, const char* key)
{
    // Passing a null value to WritePrivateProfileStringA deletes the key.
    WritePrivateProfileStringA(section, key, nullptr, path.c_str());
}

// A line is dropped when its first 127 characters and its slot match the previous line's. For
// example, slot 2 on TCP with socket 412 gives "    12345 Client connected (skt=412) TCP", led by
// the milliseconds since start.
void HubLog::Line(const std::string& text, int slot)
{
    if (!file) return;
    const std::string head = text.substr(0, 127);
    if (head == last && slot == lastSlot) return;
    last = head;
    lastSlot = slot;
    Hub& h = TheHub();
    std::string line = server::Format("%9lu %s", static_cast<unsigned long>(GetTickCount() - h.startMs), text.c_str());
    if (slot >= 0 && slot < server::kMaxClients) {
        const NetSlot& n = h.net[static_cast<size_t>(slot)];
        static const char* kNames[] = {"TCP", "SPX", "UDP"};
        if (n.protocol == kProtoUdp) {
            // For UDP clients the four bytes of ip are printed in the order they lie in memory.
            const uint8_t* a = reinterpret_cast<const uint8_t*>(&n.address.ip);
            line += server::Format(" (IP=%d.%d.%d.%d) %s", a[0], a[1], a[2], a[3], kNames[n.protocol]);
        } else {
            line += server::Format(" (skt=%d) %s", static_cast<int>(n.socket), kNames[n.protocol]);
        }
    }
    line += "\r\n";
    // Fault reports ("***ERROR ...") may be the last lines before the process goes.
    Write(line, text.compare(0, 3, "***") == 0);
}

void HubLog::Raw(const std::string& text)
{
    if (!file) return;
    // Clearing last means the next Line can never be dropped as a repeat of the text that came
    // before this raw text.
    last.clear();
    Write(text, false);
}

void HubLog::Write(const std::string& text, bool urgent)
{
    pending += text;
    // Text is held until it is urgent, until 32768 bytes wait, or until 1000 ms have passed since
    // the last flush.
    if (urgent || pending.size() >= kLogHoldBytes || GetTickCount() - lastFlushMs >= kLogFlushMs) Flush();
}

void HubLog::FlushIfDue()
{
    if (!pending.empty() && GetTickCount() - lastFlushMs >= kLogFlushMs) Flush();
}

void HubLog::Flush()
{
    // The stamp is set even when nothing is written, so FlushIfDue's interval restarts from here.
    lastFlushMs = GetTickCount();
    if (!file || pending.empty()) return;
    std::string out;
    out.swap(pending);
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    const bool flushed = std::fflush(file) == 0;
    if ((written && flushed) || !onWriteFailure) return;
    // The failure handler reopens the log elsewhere (its header collected first); the lines
    // that could not be written follow it there.
    const DWORD error = GetLastError();
    void (*failed)(int) = onWriteFailure;
    // The handler is cleared before it is called, so it runs at most once. If the reopened file
    // also fails, the recursive Flush finds no handler and returns, and the lines are lost.
    onWriteFailure = nullptr;
    // An error of 0 is replaced by ERROR_WRITE_FAULT, so the handler always receives a nonzero
    // code.
    failed(static_cast<int>(error != 0 ? error : ERROR_WRITE_FAULT));
    if (!file) return;
    pending += out;
    Flush();
}

void CordixWord(Hub& h, uint32_t offset, uint16_t value)
{
    // The write is skipped unless the offset is at or above kDataBlockBase and both bytes fit
    // inside dataBlockSize.
    if (h.cordix && h.cordix->dataBlock && offset >= cordix::kDataBlockBase &&
        offset - cordix::kDataBlockBase + 2 <= h.cordix->dataBlockSize)
        wire::StoreU16(h.cordix->dataBlock + (offset - cordix::kDataBlockBase), value);
}

uint16_t CordixWordAt(Hub& h, uint32_t offset)
{
    if (h.cordix && h.cordix->dataBlock && offset >= cordix::kDataBlockBase &&
        offset - cordix::kDataBlockBase + 2 <= h.cordix->dataBlockSize)
        return wire::LoadU16(h.cordix->dataBlock + (offset - cordix::kDataBlockBase));
    // An offset out of range reads as 0, which cannot be told apart from a stored 0.
    return 0;
}

uint32_t SimPort::NowMs() { return GetTickCount(); }
bool SimPort::HasDataArea() { return TheHub().globalData != nullptr; }
bool SimPort::CordixPresent() { return TheHub().cordix != nullptr; }
uint32_t SimPort::CordixVersion() { return TheHub().cordixVersion; }

const uint8_t* SimPort::DataAt(uint32_t address, uint32_t size)
{
    Hub& h = TheHub();
    // Addresses below 0x1000000 are offsets into globalData. The sum is taken in 64 bits so that a
    // large size cannot wrap past the bound. Higher addresses go to Cordix's resolve.
    if (address < 0x1000000) {
        // The simulator's area is only known to hold the IPC offsets below 0x2000.
        if (!h.globalData || uint64_t{address} + size > cordix::kGlobalDataSize) return nullptr;
        return h.globalData + address;
    }
    if (!h.cordix || !h.cordix->resolve) return nullptr;
    return h.cordix->resolve(address, size);
}

bool SimPort::DataRegion(uint32_t address, server::DataWindow& window)
{
    Hub& h = TheHub();
    if (address < 0x1000000) {
        if (!h.globalData || address >= cordix::kGlobalDataSize) return false;
        window = server::DataWindow{h.globalData, 0, cordix::kGlobalDataSize};
        return true;
    }
    // Older tables end before the entry: their size says so.
    constexpr size_t kNeeded = offsetof(cordix::CordixTable, resolveRegion) + sizeof(cordix::CordixTable::resolveRegion);
    // A table too short to hold resolveRegion fails here. A returned range that does not contain
    // the address is refused as well.
    if (!h.cordix || h.cordix->size < kNeeded || !h.cordix->resolveRegion) return false;
    uint32_t first = 0, end = 0;
    const uint8_t* base = h.cordix->resolveRegion(address, &first, &end);
    if (!base || first > address || address >= end) return false;
    // The window covers the range from first up to, but not including, end, with base as its
    // start.
    window = server::DataWindow{base, first, end};
    return true;
}

bool SimPort::MapOffset(uint32_t offset, uint32_t& address, uint32_t& count)
{
    Hub& h = TheHub();
    if (!h.cordix || !h.cordix->mapOffset) return false;
    // count is passed in and out: Cordix may change it, and the changed value is handed back to
    // the caller.
    uint32_t n = count;
    address = h.cordix->mapOffset(offset, &n);
    count = n;
    return true;
}

bool SimPort::Contiguous(uint32_t address, uint32_t size)
{
    Hub& h = TheHub();
    return h.cordix && h.cordix->resolve && h.cordix->resolve(address, size) != nullptr;
}

bool SimPort::WriteGlobal(uint32_t offset, const uint8_t* data, uint32_t size)
{
    Hub& h = TheHub();
    if (!h.globalData || uint64_t{offset} + size > cordix::kGlobalDataSize) return false;
    std::memcpy(h.globalData + offset, data, size);
    return true;
}

bool SimPort::WriteOffset(uint32_t offset, const uint8_t* data, uint32_t size)
{
    Hub& h = TheHub();
    return h.cordix && h.cordix->writeOffset && h.cordix->writeOffset(offset, size, data) != 0;
}

void SimPort::ClientButtons(int clientNumber, const uint8_t* data, uint32_t words)
{
    Hub& h = TheHub();
    if (h.cordix && h.cordix->clientButtons) h.cordix->clientButtons(clientNumber, clientNumber, words, data);
}

void SimPort::ReportLowestClientVersion(uint16_t version)
{
    Hub& h = TheHub();
    // The offset is used directly as an index into dataBlock and is not reduced by kDataBlockBase,
    // unlike CordixWord.
    if (h.cordix && h.cordix->dataBlock && h.cordix->dataBlockSize >= cordix::kBlockLowestClientVersion + 2)
        wire::StoreU16(h.cordix->dataBlock + cordix::kBlockLowestClientVersion, version);
}

void SimPort::RunAction(uint16_t number)
{
    // One message at most waits for the queue, whatever a block holds: a flood of posted
    // messages would crowd out the socket notifications of the same thread.
    Hub& h = TheHub();
    if (!h.window || h.programMessagePosted) return;
    // The flag stays set only after a successful post. While it is set, later requests return here
    // without posting.
    h.programMessagePosted = PostMessageA(h.window, kMsgRunProgram, server::kSpecialRequestWParam, number) != 0;
}

bool SimPort::WeatherWindow()
{
    Hub& h = TheHub();
    return h.simVersion != 0 && h.weatherWindow != nullptr;
}

void SimPort::WeatherReadNotice(const uint8_t* record)
{
    SendMessageA(TheHub().weatherWindow, 0x47D, 0, reinterpret_cast<LPARAM>(record));
}

bool SimPort::WeatherWrite(const uint8_t* record)
{
    return SendMessageA(TheHub().weatherWindow, 0x47E, 0, reinterpret_cast<LPARAM>(record)) != 0;
}

uint32_t SimPort::FillWeatherRecord(uint8_t* header, size_t room)
{
    SendMessageA(TheHub().weatherWindow, 0x47D, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(header));
    // The length is read from header bytes 8 to 11 and capped to room.
    return std::min<uint32_t>(wire::LoadU32(header + 8), static_cast<uint32_t>(room));
}

void SimPort::WantWeatherArea(int area)
{
    Hub& h = TheHub();
    if (!h.globalData || area < 1 || area > 6) return;
    uint8_t* word = h.globalData + cordix::kWeatherWantedWord;
    // Areas 1 to 6 each set bit area - 1 and keep the others, e.g. area 3 ORs in 0x0004.
    wire::StoreU16(word, static_cast<uint16_t>(wire::LoadU16(word) | (1u << (area - 1))));
}

// The exchange runs only when word 0x530 is nonzero and word 0x532 is zero. Setting 0x532 to
// 0xFFFF afterwards keeps it from running again until that word is cleared.
void SimPort::ExchangeWeatherWords()
{
    Hub& h = TheHub();
    if (!h.globalData || !h.weatherWindow) return;
    uint8_t* g = h.globalData;
    const uint16_t w530 = wire::LoadU16(g + 0x530);
    if (w530 == 0 || wire::LoadU16(g + 0x532) != 0) return;
    const LRESULT r = SendMessageA(h.weatherWindow, 0x47C, static_cast<WPARAM>(w530) * 100, 0);
    if (r == 0) return;
    float values[5];
    // The nonzero result is used as the address of five floats, of which only values[2] and
    // values[4] are kept.
    std::memcpy(values, reinterpret_cast<const void*>(r), sizeof values);
    // A value outside a word's range (or not a number) cannot be converted: it reads as 0.
    auto word = [](float v) { return v >= -32768.0f && v <= 65535.0f ? static_cast<uint16_t>(static_cast<int32_t>(v)) : uint16_t{0}; };
    wire::StoreU16(g + 0x536, word(values[2]));
    wire::StoreU16(g + 0x534, word(values[4]));
    wire::StoreU16(g + 0x532, 0xFFFF);
}

// With core.log null this and both functions below write nothing, whatever the configured levels
// are.
bool LogLevelAtLeast(const Hub& hub, int level) { return hub.core.log != nullptr && hub.core.config.logLevel >= level; }

void LogAt(Hub& hub, int level, const std::string& text, int slot)
{
    if (LogLevelAtLeast(hub, level)) hub.log.Line(text, slot);
}

void LogDebug(Hub& hub, const std::string& text, int slot)
{
    if (hub.core.log != nullptr && hub.core.config.logDebug) hub.log.Line(text, slot);
}

void LogSend(Hub& hub, const std::string& text)
{
    if (hub.core.log != nullptr && hub.core.config.logDebugSend) hub.log.Line(text, server::kNoClient);
}

namespace {

struct WsaText {
    int error;
    const char* text;
    bool box;
};

// Each entry pairs a Winsock error code with its text. The box flag decides whether that error
// alone forces a message box.
const WsaText kWsaTexts[] = {
    {10004, "Interrupted system call", true}, {10009, "Bad file number", true}, {10013, "Permission denied", true},
    {10014, "Bad address", false}, {10022, "Invalid argument", true}, {10024, "Too many open files", false},
    {10035, "Operation would block", false}, {10036, "Operation now in progress", false},
    {10037, "Operation already in progress", false}, {10038, "Socket operation on nonsocket", false},
    {10039, "Destination address required", true}, {10040, "Message too long", true},
    {10041, "Protocol wrong type for socket", false}, {10042, "Protocol not available", false},
    {10043, "Protocol not supported", false}, {10044, "Socket type not supported", false},
    {10045, "Operation not supported on socket", false}, {10046, "Protocol family not supported", false},
    {10047, "Address family not supported by protocol family", false}, {10048, "Address already in use", false},
    {10049, "Can't assign requested address", false}, {10050, "Network is down", true},
    {10051, "Network is unreachable", true}, {10052, "Network dropped connectin on reset", false},
    {10053, "Software caused connection abort", false}, {10054, "Connection reset by peer", false},
    {10055, "No buffer space available", false}, {10056, "Socket is already connected", false},
    {10057, "Socket is not connected", false}, {10058, "Can't send after socket shutdown", false},
    {10059, "Too many references: can't splice", true}, {10060, "Connection timed out", false},
    {10061, "Connection refused", false}, {10062, "Too many levels of symbolic links", true},
    {10063, "File name too long", true}, {10064, "Host is down", true}, {10065, "No route to host", true},
    {10066, "Directory not empty", true}, {10067, "Too many processes", true}, {10068, "Too many users", true},
    {10069, "Disk quota exceeded", true}, {10070, "Stale NFS file handle", true},
    {10071, "Too many levels of remote in path", true}, {10091, "Network subsystem is unusable", true},
    {10092, "WINSOCK cannot support this application", true}, {10093, "WINSOCK not initialised", true},
    {10101, "Disconnect", false}, {11001, "Host not found", true}, {11002, "Nonauthoritative host not found", true},
    {11003, "Nonrecoverable error", true}, {11004, "Valid name, no data record of requested type", true},
};

}  // namespace

namespace {

void ReportErrorText(Hub& hub, const std::string& text, int error, bool withError, bool forceBox)
{
    std::string message = text;
    // A box appears when reportErrors is set, when it is forced, or when the matched table entry
    // asks for one.
    bool box = hub.core.config.reportErrors || forceBox;
    if (withError) {
        for (const WsaText& t : kWsaTexts) {
            if (t.error != error) continue;
            message += "\n";
            message += t.text;
            box = box || t.box;
            break;
        }
    }
    const std::string clean = server::Printable(message.data(), message.size());
    if (hub.log.file) {
        hub.log.Line(clean, server::kNoClient);
        // The report is flushed at once, so it reaches the file even if the process ends soon
        // after.
        hub.log.Flush();
    }
    hub.status = server::kTextNotAbleToServe;
    // errorBoxShown allows only one box per run. Later errors only reach the log and set the
    // status.
    if (box && !hub.errorBoxShown) {
        hub.errorBoxShown = true;
        // A box waits for a person; automated runs (KOVENET_NO_BOXES=1) have only the log.
        char quiet[4] = {};
        // The length must be exactly 1: "10" returns 2, and "1234" returns the needed size 5, so
        // either still shows the box.
        if (GetEnvironmentVariableA("KOVENET_NO_BOXES", quiet, sizeof quiet) == 1 && quiet[0] == '1')
            LogDebug(hub, "(error box not shown: KOVENET_NO_BOXES)");
        else
            MessageBoxA(nullptr, message.c_str(), "Kovehub Error", MB_OK | MB_ICONWARNING | MB_TOPMOST);
    }
}

}  // namespace

void ReportError(Hub& hub, const std::string& text, int error, bool withError)
{
    // No box is forced here. Whether one appears depends on reportErrors and on the error's table
    // entry.
    ReportErrorText(hub, text, error, withError, false);
}

// This variant always asks for a box, shown once per run, and adds no error text.
void ReportErrorWithBox(Hub& hub, const std::string& text) { ReportErrorText(hub, text, 0, false, true); }

}  // namespace kovenet::hub
