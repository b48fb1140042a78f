// Weather bridge (keeps the link between the weather offsets and the ASE program's window).
#include "client/weather/weather_bridge.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kovenet::weather {

namespace {

// Moves weather requests and replies between the shared offsets and the ASE window through the
// seams in WeatherBridge. WeatherDetect finds the ASE window and cuts the status to its requester
// bits when the window is missing or ignores the probe. WeatherRequestTick and
// WeatherNewRequestTick build the 20-byte record from the station and position offsets and send
// it. WeatherReply decodes ASE's text into status bits or the text offset. Each tick is guarded by
// Tick, and ase, lastSent and sentAny carry state from one call to the next.
void Log(WeatherBridge& b, const char* text)
{
    if (b.seams.log)
        b.seams.log(b.seams.ctx, text);
}

// Without an aseLog seam, the optional ASE lines are never logged.
bool AseLog(WeatherBridge& b)
{
    return b.seams.aseLog && b.seams.aseLog(b.seams.ctx);
}

// The read and write seams are called without a null check, so both have to be set before any tick
// runs.
uint8_t ReadStatus(WeatherBridge& b)
{
    uint8_t s = 0;
    b.seams.read(b.seams.ctx, kStatusOffset, 1, &s);
    return s;
}

void WriteStatus(WeatherBridge& b, uint8_t s)
{
    b.seams.write(b.seams.ctx, kStatusOffset, 1, &s);
}

// The record ASE is asked with: the station, or "0000" and the position for a position request.
std::array<uint8_t, kRecordSize> CurrentRecord(WeatherBridge& b)
{
    // Bytes 0-3 hold the station, and bytes 4-11 and 12-19 the raw 8 bytes at the latitude and
    // longitude offsets.
    std::array<uint8_t, kRecordSize> r{};
    b.seams.read(b.seams.ctx, kIcaoOffset, 4, r.data());
    if (std::memcmp(r.data(), "    ", 4) == 0)
        std::memcpy(r.data(), "0000", 4);
    b.seams.read(b.seams.ctx, kLatitudeOffset, 8, r.data() + 4);
    b.seams.read(b.seams.ctx, kLongitudeOffset, 8, r.data() + 12);
    return r;
}

bool IsPositionRequest(const std::array<uint8_t, kRecordSize>& r)
{
    return std::memcmp(r.data(), "0000", 4) == 0;
}

// A tick runs only once the status has come from the server, and never inside another.
struct Tick {
    WeatherBridge& b;
    bool run;
    // run is decided once, at construction, and statusKnown is called without a check. Only a Tick
    // that set busy clears it, so a refused nested tick leaves the outer flag alone.
    explicit Tick(WeatherBridge& bridge) : b(bridge), run(!bridge.busy && bridge.seams.statusKnown(bridge.seams.ctx))
    {
        if (run)
            b.busy = true;
    }
    ~Tick()
    {
        if (run)
            b.busy = false;
    }
};

// Sends the request when the status and the station allow one.
void MaybeRequest(WeatherBridge& b, uint8_t status)
{
    // Either bit of kStatusEnabled is enough; with no ASE window, nothing is sent.
    if (b.ase == 0 || (status & kStatusEnabled) == 0)
        return;
    // All bits of 0x12 or all bits of 0x31 have to be set. For example, 0x1E passes through 0x12,
    // while 0x0D fails both tests.
    if ((status & 0x12) != 0x12 && (status & 0x31) != 0x31)
        return;
    const std::array<uint8_t, kRecordSize> r = CurrentRecord(b);
    static const uint8_t kZero[4] = {};
    if (std::memcmp(r.data(), kZero, 4) == 0 || std::memcmp(r.data(), "<?\?>", 4) == 0 ||
        std::memcmp(r.data(), "????", 4) == 0 || std::memcmp(r.data(), "GLOB", 4) == 0)
        return;
    // lastSent and sentAny are updated whatever send returns.
    b.seams.send(b.seams.ctx, b.ase, kRequestData, r.data());
    b.lastSent = r;
    b.sentAny = true;
    if (!AseLog(b))
        return;
    char line[96];
    if (IsPositionRequest(r)) {
        double lat = 0;
        double lon = 0;
        // The coordinates are read back as doubles from the same 8-byte copies CurrentRecord made.
        std::memcpy(&lat, r.data() + 4, 8);
        std::memcpy(&lon, r.data() + 12, 8);
        std::snprintf(line, sizeof line, "Weather requested from ASE for Lat %.4f, Lon %.4f", lat, lon);
    } else {
        // %.4s prints the four station bytes without needing a terminator.
        std::snprintf(line, sizeof line, "Weather requested from ASE for %.4s", reinterpret_cast<const char*>(r.data()));
    }
    Log(b, line);
}

}  // namespace

void WeatherDetect(WeatherBridge& b)
{
    Tick tick(b);
    if (!tick.run)
        return;
    const uint8_t status = ReadStatus(b);
    // Detection runs only while a requester bit is set.
    if ((status & kStatusRequester) == 0)
        return;
    const uintptr_t found = b.seams.findAse(b.seams.ctx);
    const int connection = b.seams.connection ? b.seams.connection(b.seams.ctx) : 0;
    // Logs when the window changes, and after the first detection also when the connection
    // changes, so a reconnect with the same window logs again.
    if (found != b.ase || (b.detectedOnce && connection != b.lastConnection))
        Log(b, found ? "ASE with WX requester detected" : "Lost contact with ASE WX requester");
    b.ase = found;
    b.lastConnection = connection;
    b.detectedOnce = true;
    uint8_t next = status;
    // With no window, or a 0 answer to the probe, the status keeps only its requester bits; for
    // example, 0xB3 becomes 0x03. The byte is written only when this changes it.
    if (!found) {
        next = status & kStatusRequester;
    } else {
        const std::array<uint8_t, kRecordSize> probe{};
        if (b.seams.send(b.seams.ctx, found, kProbeData, probe.data()) == 0)
            next = status & kStatusRequester;
    }
    if (next != status)
        WriteStatus(b, next);
}

void WeatherRequestTick(WeatherBridge& b)
{
    Tick tick(b);
    if (!tick.run)
        return;
    MaybeRequest(b, ReadStatus(b));
}

void WeatherNewRequestTick(WeatherBridge& b)
{
    Tick tick(b);
    // Does nothing until detection has found a window.
    if (!tick.run || b.ase == 0)
        return;
    uint8_t status = ReadStatus(b);
    if ((status & kStatusNewRequest) == 0)
        return;
    // The bit is cleared and written before anything else, so each raise of it is handled once,
    // even when no request follows.
    status &= static_cast<uint8_t>(~kStatusNewRequest);
    WriteStatus(b, status);
    const std::array<uint8_t, kRecordSize> r = CurrentRecord(b);
    // A request follows only for the first send, a different station, or a position request whose
    // 16 position bytes differ from lastSent. The same station again is left to
    // WeatherRequestTick's regular sends.
    const bool newStation = !b.sentAny || std::memcmp(r.data(), b.lastSent.data(), 4) != 0;
    const bool newPosition = IsPositionRequest(r) && std::memcmp(r.data() + 4, b.lastSent.data() + 4, 16) != 0;
    if (newStation || newPosition)
        MaybeRequest(b, status);
}

intptr_t WeatherReply(WeatherBridge& b, uintptr_t from, const uint8_t* data, size_t size)
{
    // Any message from the ASE window returns 1, even one too short to use. Messages from other
    // windows are ignored and return 0.
    if (from == 0 || from != b.ase || !data || size < kRecordSize)
        return from != 0 && from == b.ase ? 1 : 0;
    // The text follows the header; ASE's terminating zero is not relied on.
    const uint8_t* text = data + kRecordSize;
    size_t length = size - kRecordSize;
    // The text is capped at kTextMax bytes and cut at the first zero within them.
    if (length > kTextMax)
        length = kTextMax;
    const void* zero = std::memchr(text, 0, length);
    if (zero)
        length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - text);
    const std::string reply(reinterpret_cast<const char*>(text), length);

    const uint8_t status = ReadStatus(b);
    uint8_t next = status;
    const char* kind = nullptr;
    if (reply == "DWC ON") {
        // A Mode line is logged only when both kStatusDwcOn bits were not already set.
        next = status | kStatusDwcOn;
        if ((status & kStatusDwcOn) != kStatusDwcOn)
            kind = "Mode";
    } else if (reply == "DWC OFF") {
        // Clears bit 0x20 and sets kStatusDwcOff, so 0x3F becomes 0x1F. Mode is logged unless the
        // DWC bits were already exactly kStatusDwcOff.
        next = static_cast<uint8_t>((status & ~0x20) | kStatusDwcOff);
        if ((status & kStatusDwcOn) != kStatusDwcOff)
            kind = "Mode";
    } else if (reply == "Not ready" || reply == "Station Not Found" || reply == "Latitude/Longitude value invalid") {
        // The three error texts cut the status to its requester bits, just as a lost ASE window
        // does in WeatherDetect.
        next = status & kStatusRequester;
        kind = "Error";
    } else {
        // Zero-terminated when there is room, so that a shorter text does not show the end of a longer one.
        uint8_t copy[kTextMax];
        std::memcpy(copy, reply.data(), length);
        // For example, a 5-byte text writes 6 bytes, while a text of exactly kTextMax bytes writes
        // kTextMax bytes with no zero.
        const size_t written = length < kTextMax ? length + 1 : length;
        if (length < kTextMax)
            copy[length] = 0;
        b.seams.write(b.seams.ctx, kTextOffset, static_cast<uint32_t>(written), copy);
        // Any other reply counts as weather text and sets kStatusDelivered.
        next = status | kStatusDelivered;
        kind = "Weather";
    }
    if (kind && AseLog(b)) {
        std::string line = std::string(kind) + " received from ASE: \"" + reply + "\"";
        Log(b, line.c_str());
    }
    if (next != status)
        WriteStatus(b, next);
    return 1;
}

}  // namespace kovenet::weather
