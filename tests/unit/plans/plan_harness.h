// Test harness for plan conversion: in-memory files, captured log lines, data file builders.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/plans/plan_files.h"
#include "client/plans/plans.h"

namespace kovenet::plans::test {

// Each folder ends in a backslash because paths are formed by plain concatenation, as in PutExe.
constexpr const char kExe[] = "C:\\Kovelon\\";
constexpr const char kPlans[] = "C:\\Plans\\";
constexpr const char kPlans2[] = "D:\\Shared\\";
constexpr const char kProgram[] = "C:\\RC4\\";

// The constructor stores this in every callback's ctx, so a Harness must stay where it was built.
// A copy's conv would still report to the original.
struct Harness {
    MemoryFiles fs;
    std::vector<std::string> log;
    std::vector<uint32_t> randoms;  // handed out in turn, then 0
    size_t nextRandom = 0;
    bool haveAircraft = false;
    int64_t aircraftLat = 0;
    int64_t aircraftLon = 0;
    PlanConverter conv;

    Harness()
    {
        conv.log.ctx = this;
        // Log lines are kept in the order the converter emits them, so back() is the last one.
        conv.log.log = [](void* ctx, const char* line) { static_cast<Harness*>(ctx)->log.push_back(line); };
        conv.files = MemoryPlanFiles(&fs);
        conv.random.ctx = this;
        conv.random.next = [](void* ctx) {
            auto* h = static_cast<Harness*>(ctx);
            // For example, with randoms = {1}, the first call returns 1 and every later call
            // returns 0.
            return h->nextRandom < h->randoms.size() ? h->randoms[h->nextRandom++] : 0u;
        };
        conv.aircraft.ctx = this;
        conv.aircraft.read = [](void* ctx, int64_t* lat, int64_t* lon) {
            auto* h = static_cast<Harness*>(ctx);
            *lat = h->aircraftLat;
            *lon = h->aircraftLon;
            // Without SetAircraft this reports no aircraft and leaves the position at zero.
            return h->haveAircraft;
        };
        conv.folders.exeFolder = kExe;
        conv.folders.programFolder = kProgram;
        conv.folders.planPath = kPlans;
    }

    // The scaled integers are what the aircraft callback hands the converter.
    void SetAircraft(double latDeg, double lonDeg)
    {
        haveAircraft = true;
        // The latitude is scaled so that 90 degrees becomes 10001750 times 2^32. For example, 45
        // degrees gives 5000875 times 2^32.
        aircraftLat = static_cast<int64_t>(latDeg * (10001750.0 * 65536.0 * 65536.0) / 90.0);
        // The longitude is scaled so that 360 degrees spans 2^64. For example, 90 degrees gives
        // 2^62.
        aircraftLon = static_cast<int64_t>(lonDeg * (65536.0 * 65536.0 * 65536.0 * 65536.0) / 360.0);
    }

    // Overwrites any file already at that path.
    void Put(const std::string& path, const std::string& bytes) { fs.files[path] = bytes; }
    void PutExe(const std::string& name, const std::string& bytes) { Put(std::string(kExe) + name, bytes); }
    bool Has(const std::string& path) const { return fs.files.count(path) != 0; }
    std::string Get(const std::string& path) const
    {
        auto it = fs.files.find(path);
        // A missing file and an empty file both give "". Has tells them apart.
        return it == fs.files.end() ? std::string() : it->second;
    }
    bool Logged(const std::string& line) const
    {
        for (const std::string& l : log)
            if (l == line)
                return true;
        return false;
    }
    size_t CountLogged(const std::string& line) const
    {
        size_t n = 0;
        for (const std::string& l : log)
            n += l == line ? 1 : 0;
        return n;
    }
};

// Low byte first. 0x01020304 is appended as 04 03 02 01.
inline void PutLe32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void PutF32(std::string& s, float f)
{
    // memcpy copies the float's bit pattern without an aliasing cast.
    uint32_t u = 0;
    std::memcpy(&u, &f, sizeof u);
    PutLe32(s, u);
}

// One 18-byte Airports.fsm record; callers add them in code order.
inline std::string AirportRecord(const char* code, float lat, float lon, int32_t elevation)
{
    // The record is 4 code bytes, float latitude, float longitude, 32-bit elevation and 2 zero
    // bytes, which makes 18. code must have at least four characters, since exactly four are
    // copied.
    std::string r(code, 4);
    PutF32(r, lat);
    PutF32(r, lon);
    PutLe32(r, static_cast<uint32_t>(elevation));
    r.append(2, '\0');
    return r;
}

// One 40-byte Rwydat.rws record; designator digit '0' none, '1' L, '2' R, '3' C, '4' H.
inline std::string RunwayRecord(const char* code, const char* ident, float lat, float lon, int32_t altitude,
                                uint16_t length, uint8_t surface, uint16_t heading, const char* freq = "")
{
    // The record is 4 + 4 + 4 + 4 + 4 + 2 + 1 + 1 + 2 + 6 + 8 = 40 bytes. Length and heading go
    // low byte first, with a zero byte after the surface.
    std::string r(code, 4);
    r.append(ident, 4);
    PutF32(r, lat);
    PutF32(r, lon);
    PutLe32(r, static_cast<uint32_t>(altitude));
    r.push_back(static_cast<char>(length & 0xFF));
    r.push_back(static_cast<char>(length >> 8));
    r.push_back(static_cast<char>(surface));
    r.push_back('\0');
    r.push_back(static_cast<char>(heading & 0xFF));
    r.push_back(static_cast<char>(heading >> 8));
    std::string f(freq);
    // The frequency text is padded with NULs, or cut, to exactly 6 bytes.
    f.resize(6, '\0');
    r += f;
    r.append(8, '\0');
    return r;
}

}  // namespace kovenet::plans::test
