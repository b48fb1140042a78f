// kvipc: reads, writes and watches simulator offsets through an "FS98MAIN" window with the standard IPC protocol.
//
//   kvipc [--instance N] [--timeout MS] read OFFSET SIZE
//   kvipc ... read64 OFFSET SIZE          (the 64-bit read record)
//   kvipc ... write OFFSET HEXBYTES       (for example: write 5000 1122)
//   kvipc ... watch OFFSET SIZE [COUNT [INTERVAL_MS]]
//   kvipc ... time OFFSET SIZE COUNT      (COUNT reads in a row; prints the time they took)
//   kvipc ... flight [COUNT [INTERVAL_MS]] (clock, position, altitude, heading and speed, decoded)
//
// OFFSET is hexadecimal (with or without 0x), SIZE and COUNT decimal. Exit codes: 0 done, 1 bad
// command line, 2 no window, 3 the window refused the request, 4 the window did not answer in time,
// 5 the request area could not be set up.
#include <windows.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/ipcclient/ipc_session.h"

namespace {

using namespace kovenet::ipc;

// The exit codes listed in the header. Open and Send return these, and main passes them on
// unchanged.
enum Exit : int { kOk = 0, kUsage = 1, kNoWindow = 2, kRefused = 3, kNoAnswer = 4, kSetup = 5 };

// Defaults when no option is given: instance 0, which is the plain class name, and a 5 s wait per
// request.
struct Options {
    int instance = 0;
    DWORD timeoutMs = 5000;
};

// The request area, set up for the window of the chosen class instance.
struct Ipc : Session {
    // Returns kOk, kNoWindow or kSetup. Instance 3 looks for class "FS98MAIN03" and instance 0 for
    // "FS98MAIN"; the first window of that class is used.
    int Open(const Options& o)
    {
        tool = "kvipc";
        char cls[16];
        if (o.instance > 0)
            std::snprintf(cls, sizeof cls, "FS98MAIN%02d", o.instance);
        else
            std::snprintf(cls, sizeof cls, "FS98MAIN");
        HWND found = FindWindowExA(nullptr, nullptr, cls, nullptr);
        if (!found) {
            std::fprintf(stderr, "kvipc: no %s window found (is the simulator or Kovelon running?)\n", cls);
            return kNoWindow;
        }
        return Attach(found, o.timeoutMs) ? kOk : kSetup;
    }

    // Hides Session::Send with an int version, so callers can return any non-zero result directly
    // as the exit code.
    int Send()
    {
        switch (Session::Send()) {
        case SendResult::Ok: return kOk;
        case SendResult::Refused: return kRefused;
        case SendResult::NoAnswer: break;
        }
        return kNoAnswer;
    }

    void PrepareWrite(uint32_t offset, const std::vector<uint8_t>& data) { Session::PrepareWrite(offset, data.data(), data.size()); }
};

// Accepts hex after an optional 0x. "0x" alone, trailing characters, or a value that does not fit
// in 32 bits all fail.
bool ParseHex32(const char* text, uint32_t* out)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 16);
    if (!*text || *end || errno || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Zero is rejected along with anything over max, so every count, size and interval parsed here is
// at least 1.
bool ParseCount(const char* text, uint32_t max, uint32_t* out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!*text || *end || errno || v == 0 || v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Spaces and commas are ignored, so "11 22" and "1122" both give the bytes 11 22. An odd number of
// digits fails, as does more data than the area holds less 64 bytes.
bool ParseBytes(const char* text, std::vector<uint8_t>* out)
{
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (*p != ' ' && *p != ',')
            digits += *p;
    if (digits.empty() || digits.size() % 2 != 0 || digits.size() / 2 > kAreaSize - 64)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char* end = nullptr;
        const unsigned long v = std::strtoul(pair, &end, 16);
        // A pair that is not hex stops strtoul early, which fails the parse.
        if (*end)
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// "5000 (2 bytes): 11 22 = 8721 (u16), 8721 (s16)"
void PrintValue(uint32_t offset, const uint8_t* p, uint32_t size)
{
    std::printf("%04X (%u bytes):", offset, size);
    for (uint32_t i = 0; i < size; ++i)
        std::printf(" %02X", p[i]);
    // Little-endian, like the window's data: bytes 11 22 give 0x2211, which is 8721. Other sizes
    // print only the bytes.
    uint64_t u = 0;
    if (size == 1 || size == 2 || size == 4 || size == 8)
        for (uint32_t i = 0; i < size; ++i)
            u |= uint64_t{p[i]} << (8 * i);
    switch (size) {
    case 1:
        std::printf(" = %u (u8), %d (s8)", static_cast<unsigned>(u), static_cast<int>(static_cast<int8_t>(u)));
        break;
    case 2:
        std::printf(" = %u (u16), %d (s16)", static_cast<unsigned>(u), static_cast<int>(static_cast<int16_t>(u)));
        break;
    case 4: {
        float f;
        const uint32_t w = static_cast<uint32_t>(u);
        // memcpy reinterprets the bits as a float without breaking aliasing rules.
        std::memcpy(&f, &w, 4);
        std::printf(" = %" PRIu32 " (u32), %" PRId32 " (s32), %g (f32)", w, static_cast<int32_t>(w), static_cast<double>(f));
        break;
    }
    case 8: {
        double d;
        std::memcpy(&d, &u, 8);
        std::printf(" = %" PRIu64 " (u64), %" PRId64 " (s64), %g (f64)", u, static_cast<int64_t>(u), d);
        break;
    }
    default:
        break;
    }
    std::printf("\n");
    std::fflush(stdout);
}

// The aircraft's state as the standard offsets hold it, read in one request.
struct FlightField {
    uint32_t offset;
    uint32_t size;
};
// Order matters, because ReadFlight indexes these fields as at[0] to at[5].
constexpr FlightField kFlightFields[] = {
    {0x0238, 3},  // hour, minute, second
    {0x0560, 8},  // latitude
    {0x0568, 8},  // longitude
    {0x0570, 8},  // altitude, metres * 2^32
    {0x0580, 4},  // heading, 360 degrees = 2^32
    {0x02BC, 4},  // indicated airspeed, knots * 128
};

// Little-endian, matching the other multi-byte reads.
int64_t Load64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return static_cast<int64_t>(v);
}

int ReadFlight(Ipc& ipc, uint32_t count, uint32_t interval)
{
    for (uint32_t n = 0; n < count; ++n) {
        // The whole area is cleared each round, so the record headers and the end marker are
        // rebuilt from zero.
        std::memset(ipc.view, 0, kAreaSize);
        size_t pos = 0;
        size_t at[6] = {};
        // All six reads go in one list, so a single request returns them together.
        for (size_t f = 0; f < 6; ++f) at[f] = ipc.AddRead(pos, kRead, kFlightFields[f].offset, kFlightFields[f].size);
        ipc.EndList(pos);
        if (const int rc = ipc.Send())
            return rc;
        const uint8_t* v = ipc.view;
        const double lat = static_cast<double>(Load64(v + at[1])) / (10001750.0 * 65536.0 * 65536.0) * 90.0;
        const double lon = static_cast<double>(Load64(v + at[2])) / (65536.0 * 65536.0 * 65536.0 * 65536.0) * 360.0;
        const double altFt = static_cast<double>(Load64(v + at[3])) / (65536.0 * 65536.0) / 0.3048;
        uint32_t heading = 0, ias = 0;
        // Builds heading and speed from little-endian bytes, highest byte first. For example,
        // heading bytes 00 00 00 40 give 0x40000000, a quarter of 2^32, which prints as 90.0.
        for (int i = 3; i >= 0; --i) {
            heading = heading << 8 | v[at[4] + i];
            ias = ias << 8 | v[at[5] + i];
        }
        std::printf("%02u:%02u:%02u  lat %9.5f  lon %10.5f  alt %6.0f ft  hdg %5.1f  ias %5.1f kt\n", v[at[0]],
                    v[at[0] + 1], v[at[0] + 2], lat, lon, altFt, heading / 4294967296.0 * 360.0, ias / 128.0);
        std::fflush(stdout);
        // No pause after the last sample.
        if (n + 1 < count)
            Sleep(interval);
    }
    return kOk;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: kvipc [--instance N] [--timeout MS] read OFFSET SIZE\n"
                 "       kvipc ... read64 OFFSET SIZE\n"
                 "       kvipc ... write OFFSET HEXBYTES\n"
                 "       kvipc ... watch OFFSET SIZE [COUNT [INTERVAL_MS]]\n"
                 "       kvipc ... time OFFSET SIZE COUNT\n"
                 "       kvipc ... flight [COUNT [INTERVAL_MS]]\n"
                 "OFFSET is hexadecimal; SIZE, COUNT and MS are decimal.\n");
    return kUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int i = 1;
    // Options must come before the command. Each takes its value from the next argument, which the
    // ++i at the end of the body skips; an unknown or unparseable option stops with usage.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        uint32_t v = 0;
        if (std::strcmp(argv[i], "--instance") == 0 && i + 1 < argc && ParseCount(argv[i + 1], 99, &v))
            o.instance = static_cast<int>(v);
        else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc && ParseCount(argv[i + 1], 600000, &v))
            o.timeoutMs = v;
        else
            return Usage();
        ++i;
    }
    // flight takes no offset, so it is handled before the offset parsing below, which requires
    // one.
    if (i < argc && std::strcmp(argv[i], "flight") == 0) {
        uint32_t count = 1, interval = 1000;
        if (i + 1 < argc && !ParseCount(argv[i + 1], 1000000, &count))
            return Usage();
        if (i + 2 < argc && !ParseCount(argv[i + 2], 600000, &interval))
            return Usage();
        if (i + 3 < argc)
            return Usage();
        Ipc ipc;
        if (const int rc = ipc.Open(o))
            return rc;
        return ReadFlight(ipc, count, interval);
    }
    // Every other command needs an offset and at least one more argument.
    if (i + 2 >= argc)
        return Usage();
    const std::string command = argv[i];
    uint32_t offset = 0;
    if (!ParseHex32(argv[i + 1], &offset))
        return Usage();
    // Leaves 64 bytes of the area for the record header and the end marker.
    const uint32_t maxSize = kAreaSize - 64;

    Ipc ipc;
    if (command == "write") {
        std::vector<uint8_t> data;
        // All bytes in one argument: "write 5000 11 22" would otherwise write 11 alone and look fine.
        if (i + 3 != argc || !ParseBytes(argv[i + 2], &data))
            return Usage();
        // The window is looked up only after the command line is fully checked, so a usage error
        // returns 1 even with no simulator running.
        if (const int rc = ipc.Open(o))
            return rc;
        ipc.PrepareWrite(offset, data);
        if (const int rc = ipc.Send())
            return rc;
        std::printf("wrote %zu bytes at %04X\n", data.size(), offset);
        return kOk;
    }

    // read, read64, watch and time all take a decimal size next.
    uint32_t size = 0;
    if (!ParseCount(argv[i + 2], maxSize, &size))
        return Usage();
    if (command == "read" || command == "read64") {
        if (i + 3 != argc)
            return Usage();
        if (const int rc = ipc.Open(o))
            return rc;
        // read64 uses the 20-byte record header; the data position that is returned accounts for
        // it.
        const size_t at = ipc.PrepareRead(command == "read" ? kRead : kRead64, offset, size);
        if (const int rc = ipc.Send())
            return rc;
        PrintValue(offset, ipc.view + at, size);
        return kOk;
    }
    if (command == "watch" || command == "time") {
        // watch defaults to 10 samples. time has no default, so a missing COUNT reaches the zero
        // check and prints usage.
        uint32_t count = command == "watch" ? 10 : 0;
        uint32_t interval = 250;
        if (i + 3 < argc && !ParseCount(argv[i + 3], 1000000, &count))
            return Usage();
        if (command == "watch" && i + 4 < argc && !ParseCount(argv[i + 4], 600000, &interval))
            return Usage();
        if (count == 0)
            return Usage();
        if (const int rc = ipc.Open(o))
            return rc;
        // Starts empty, so the first watch sample always prints; later samples print only when the
        // bytes change.
        std::vector<uint8_t> last;
        LARGE_INTEGER frequency, start, end;
        QueryPerformanceFrequency(&frequency);
        // Timing starts after the window is found and the area is set up, so it covers only the
        // requests and, for watch, its pauses.
        QueryPerformanceCounter(&start);
        for (uint32_t n = 0; n < count; ++n) {
            const size_t at = ipc.PrepareRead(kRead, offset, size);
            if (const int rc = ipc.Send())
                return rc;
            if (command == "watch") {
                std::vector<uint8_t> now(ipc.view + at, ipc.view + at + size);
                if (now != last)
                    PrintValue(offset, now.data(), size);
                last = now;
                if (n + 1 < count)
                    Sleep(interval);
            }
        }
        QueryPerformanceCounter(&end);
        // For example, 100 reads taking 250 ms print "100 reads in 250 ms (2.5 ms each)".
        if (command == "time") {
            const double ms = static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
                              static_cast<double>(frequency.QuadPart);
            std::printf("%u reads in %.0f ms (%.1f ms each)\n", count, ms, ms / count);
        }
        return kOk;
    }
    return Usage();
}
