// Test doubles of the server core's seams: a simulator with Cordix over plain buffers, a
// settings file in memory and a log that keeps its lines.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/seams.h"

namespace kovenet::server::testing {

// Offsets below 0x2000 live in the simulator's 8 KB global area; 0x2000-0xFFFF in Cordix's
// space, reached through tokens with bit 30 set, as the host stand-in maps them.
struct FakeSim final : SimulatorPort {
    static constexpr uint32_t kGlobalSize = 0x2000;
    static constexpr uint32_t kSpaceSize = 0x10000;
    static constexpr uint32_t kToken = 0x40000000;

    // Milliseconds returned by NowMs. Tests move it forward by hand.
    uint32_t now = 100000;
    bool dataArea = true;
    bool cordix = true;
    uint32_t version = 344;
    std::vector<uint8_t> global = std::vector<uint8_t>(kGlobalSize);
    std::vector<uint8_t> space = std::vector<uint8_t>(kSpaceSize);
    // Each write that succeeded, in order, with its offset and a copy of its bytes.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> writes;  // as they reached the simulator
    std::vector<uint32_t> cordixWriteAsks;  // every offset handed to Cordix to write, taken or not
    std::vector<uint16_t> actions;
    std::vector<std::pair<int, uint32_t>> buttons;
    int lowestReports = 0;
    uint16_t lowestVersion = 0xFFFF;

    // Below 0x2000 this indexes global; otherwise it indexes space by the full offset, so space's
    // first 0x2000 bytes are never reached here. There is no bounds check, so the offset must stay
    // below 0x10000.
    uint8_t* At(uint32_t offset) { return offset < kGlobalSize ? &global[offset] : &space[offset]; }
    void Set(uint32_t offset, const std::vector<uint8_t>& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) *At(offset + static_cast<uint32_t>(i)) = bytes[i];
    }

    uint32_t NowMs() override { return now; }
    bool HasDataArea() override { return dataArea; }
    bool CordixPresent() override { return cordix; }
    uint32_t CordixVersion() override { return cordix ? version : 0; }
    // Addresses below 0x1000000 are global offsets. Token addresses use their low 24 bits as a
    // space offset: 0x40003300 with size 16 gives &space[0x3300]. The 64-bit sum keeps offset plus
    // size from wrapping past the bound.
    const uint8_t* DataAt(uint32_t address, uint32_t size) override
    {
        if (address < 0x1000000) return uint64_t{address} + size <= kGlobalSize ? &global[address] : nullptr;
        if ((address & kToken) != 0) {
            const uint32_t off = address & 0xFFFFFF;
            return uint64_t{off} + size <= kSpaceSize ? &space[off] : nullptr;
        }
        return nullptr;
    }
    // Windows of memory as a platform describes them: the global area, and Cordix's space
    // behind its tokens. Off, every range is read through DataAt.
    bool regions = true;
    // The global window covers [0, 0x2000) and the space window covers [kToken, kToken|0x10000).
    // The last test rejects a token address with any other high bit set.
    bool DataRegion(uint32_t address, DataWindow& window) override
    {
        if (!regions) return false;
        if (address < kGlobalSize) {
            window = DataWindow{global.data(), 0, kGlobalSize};
            return true;
        }
        if ((address & kToken) != 0 && (address & 0xFFFFFF) < kSpaceSize && (address & ~(kToken | 0xFFFFFFu)) == 0) {
            window = DataWindow{space.data(), kToken, kToken | kSpaceSize};
            return true;
        }
        return false;
    }
    // Returns false only without Cordix. Offset 0x3300 with count 100 maps to 0x40003300 with
    // count 100. Offset 0x1FF0 with count 100 keeps its address, but the count is cut to 16. Past
    // the space, the result is true with address 0xFFFFFFFF and count 0.
    bool MapOffset(uint32_t offset, uint32_t& address, uint32_t& count) override
    {
        if (!cordix) return false;
        if (offset < kGlobalSize) {
            address = offset;
            count = std::min(count, kGlobalSize - offset);
        } else if (offset < kSpaceSize) {
            address = kToken | offset;
            count = std::min(count, kSpaceSize - offset);
        } else {
            address = 0xFFFFFFFF;
            count = 0;
        }
        return true;
    }
    bool Contiguous(uint32_t, uint32_t) override { return true; }
    bool WriteGlobal(uint32_t offset, const uint8_t* data, uint32_t size) override
    {
        if (uint64_t{offset} + size > kGlobalSize) return false;
        std::memcpy(&global[offset], data, size);
        writes.emplace_back(offset, std::vector<uint8_t>(data, data + size));
        return true;
    }
    // The offset is logged before the bounds check, so refused writes show up too. Writing goes
    // through At, so an offset below 0x2000 lands in global.
    bool WriteOffset(uint32_t offset, const uint8_t* data, uint32_t size) override
    {
        cordixWriteAsks.push_back(offset);
        if (uint64_t{offset} + size > kSpaceSize) return false;
        for (uint32_t i = 0; i < size; ++i) *At(offset + i) = data[i];
        writes.emplace_back(offset, std::vector<uint8_t>(data, data + size));
        return true;
    }
    void ClientButtons(int clientNumber, const uint8_t*, uint32_t words) override
    {
        buttons.emplace_back(clientNumber, words);
    }
    void ReportLowestClientVersion(uint16_t v) override
    {
        ++lowestReports;
        lowestVersion = v;
    }
    void RunAction(uint16_t number) override { actions.push_back(number); }

    // Cordix's weather window: fills each weather record with weatherFill.
    bool weatherWindow = false;
    std::vector<uint8_t> weatherFill;
    std::vector<int> wantedAreas;
    bool WeatherWindow() override { return weatherWindow; }
    void WantWeatherArea(int area) override { wantedAreas.push_back(area); }
    // Copies up to room bytes of weatherFill to header+16 and stores the count's low byte at
    // header[8].
    uint32_t FillWeatherRecord(uint8_t* header, size_t room) override
    {
        const uint32_t n = static_cast<uint32_t>(std::min(room, weatherFill.size()));
        std::memcpy(header + 16, weatherFill.data(), n);
        header[8] = static_cast<uint8_t>(n);
        return n;
    }
};

// Keys are held as "Section/Key" in one map. Has and At let tests inspect the store without the
// SettingsStore calls, and At gives an empty string for a missing key.
struct FakeSettings final : SettingsStore {
    std::map<std::string, std::string> values;  // "Section/Key"

    static std::string Name(const char* section, const char* key) { return std::string(section) + "/" + key; }
    bool Get(const char* section, const char* key, std::string& value) override
    {
        const auto it = values.find(Name(section, key));
        if (it == values.end()) return false;
        value = it->second;
        return true;
    }
    void Set(const char* section, const char* key, const std::string& value) override
    {
        values[Name(section, key)] = value;
    }
    void Remove(const char* section, const char* key) override { values.erase(Name(section, key)); }
    bool Has(const char* section, const char* key) const { return values.count(Name(section, key)) != 0; }
    std::string At(const char* section, const char* key) const
    {
        const auto it = values.find(Name(section, key));
        return it == values.end() ? std::string() : it->second;
    }
};

// Keeps every line in order, whether from Line or Raw, and drops the level.
struct FakeLog final : ServerLog {
    std::vector<std::string> lines;
    void Line(const std::string& text, int) override { lines.push_back(text); }
    void Raw(const std::string& text) override { lines.push_back(text); }
    // True when any kept line contains part as a substring.
    bool Contains(const std::string& part) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
};

}  // namespace kovenet::server::testing
