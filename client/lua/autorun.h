// Auto-run scan (which scripts of the program folder to start, with the file attributes behind a seam).
#pragma once

#include <cstdint>
#include <string>

namespace kovenet::lua {

constexpr uint32_t kAttributeArchive = 0x20;

// Wine reports the Archive attribute on every file, so the tests give fakes for these.
struct AutoRunSeams {
    void* ctx = nullptr;
    // Calls each(eachCtx, name, attributes) for every file matching "*.LUA" in folder.
    void (*list)(void* ctx, const std::string& folder, void (*each)(void* eachCtx, const char* name, uint32_t attributes),
                 void* eachCtx) = nullptr;
    void (*setNormal)(void* ctx, const std::string& path) = nullptr;
    bool (*start)(void* ctx, const std::string& path) = nullptr;
};

struct AutoRunState {
    bool forcePending = true;  // at program start
    bool scanned = false;      // a scan took place and its time is recorded
    bool firstDone = false;    // any scan since program start
    uint32_t lastScan = 0;
};

// Whether the scan runs on this tick: the status byte at 0x333C has bit 0 or 1, data with it
// arrived at least 1000 ms ago (firstDataTime 0 = never), and either a forced scan is pending or
// 5000 ms have passed since the previous scan.
bool AutoRunDue(const AutoRunState& state, uint8_t status, uint32_t firstDataTime, uint32_t now);

// Starts every "*.LUA" but "INITIAL.LUA" when forced or on the first scan, otherwise those with
// the Archive attribute, and sets each started file's attributes to Normal.
void ScanAutoRun(AutoRunState& state, const std::string& folder, const AutoRunSeams& seams, uint32_t now);

// A simulator close-down: a forced scan is pending again, and the 5-second scans stop until it.
void AutoRunForce(AutoRunState& state);
// A shutdown request: the 5-second scans stop until the next forced scan.
void AutoRunForget(AutoRunState& state);

}  // namespace kovenet::lua
