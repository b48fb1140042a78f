// Seams of the server core: the settings file, the log and the simulator with Cordix.
//
// The core never calls the platform; the module DLL implements these over profile files, its
// log file and the simulator's memory, and the tests implement them over plain buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovenet::server {

// A profile file: sections of key=value lines.
struct SettingsStore {
    virtual ~SettingsStore() = default;
    // false when the key is absent.
    virtual bool Get(const char* section, const char* key, std::string& value) = 0;
    virtual void Set(const char* section, const char* key, const std::string& value) = 0;
    virtual void Remove(const char* section, const char* key) = 0;
};

constexpr int kNoClient = -1;

// The module's log. The sink adds the time prefix and, for slot >= 0, the client suffix.
struct ServerLog {
    virtual ~ServerLog() = default;
    virtual void Line(const std::string& text, int slot) = 0;
    // Text written exactly as given: lines that carry their own time prefix and line end.
    virtual void Raw(const std::string& text) = 0;
};

// What the core needs of the simulator and of Cordix. Addresses below 0x1000000 are offsets
// into the simulator's global data area; others are tokens only Cordix can resolve.
// A stretch of readable memory: the data of every address a in [first, end) is at
// base + (a - first).
struct DataWindow {
    const uint8_t* base = nullptr;
    uint32_t first = 0;
    uint32_t end = 0;

    // The size bytes at address, when they all lie inside the window.
    const uint8_t* At(uint32_t address, uint32_t size) const
    {
        return address >= first && address < end && size <= end - address ? base + (address - first) : nullptr;
    }
};

struct SimulatorPort {
    virtual ~SimulatorPort() = default;
    virtual uint32_t NowMs() = 0;
    virtual bool HasDataArea() = 0;
    virtual bool CordixPresent() = 0;
    virtual uint32_t CordixVersion() = 0;  // 344 = 3.44; 0 when absent
    // Readable memory holding size bytes at address, or nullptr. Must never hand out a
    // pointer whose size bytes are not all readable.
    virtual const uint8_t* DataAt(uint32_t address, uint32_t size) = 0;
    // The readable window that holds address, for a caller that reads many addresses in one
    // go; it stays valid until the caller returns to the platform. false when the memory
    // there cannot be described so: the caller then asks DataAt for each range.
    virtual bool DataRegion(uint32_t address, DataWindow& window)
    {
        (void)address;
        (void)window;
        return false;
    }
    // Cordix's map call: address token for offset, and count (in: wanted, out: contiguous).
    // false when there is no Cordix to ask.
    virtual bool MapOffset(uint32_t offset, uint32_t& address, uint32_t& count) = 0;
    // Whether Cordix confirms the range is one contiguous piece of memory.
    virtual bool Contiguous(uint32_t address, uint32_t size) = 0;
    // Copy into the simulator's global data area; false when out of its bounds.
    virtual bool WriteGlobal(uint32_t offset, const uint8_t* data, uint32_t size) = 0;
    // Cordix's write call.
    virtual bool WriteOffset(uint32_t offset, const uint8_t* data, uint32_t size) = 0;
    // Cordix's client-button call with a client's 0x8000 write.
    virtual void ClientButtons(int clientNumber, const uint8_t* data, uint32_t words) = 0;
    // The word Cordix offers for the lowest client version seen.
    virtual void ReportLowestClientVersion(uint16_t version) = 0;
    // A special request: post the program entry "Action%d" for the service to run.
    virtual void RunAction(uint16_t number) = 0;

    // Cordix's weather window (FS2000 and later). Absent by default.
    virtual bool WeatherWindow() { return false; }
    // Message 0x47D with wParam 0: notice of a client's weather read record.
    virtual void WeatherReadNotice(const uint8_t* record) { (void)record; }
    // Message 0x47E: a client's weather write record; true when Cordix applied it.
    virtual bool WeatherWrite(const uint8_t* record) { (void)record; return false; }
    // Message 0x47D with wParam -1: Cordix fills size and data of an outgoing record in place.
    // On entry the size field holds room, the most data it may write. Returns the data size.
    virtual uint32_t FillWeatherRecord(uint8_t* header, size_t room) { (void)header; (void)room; return 0; }
    // Once per received read on FS2000 and later: when the simulator word 0x530 is non-zero
    // and 0x532 is 0, Cordix's window (message 0x47C) answers the words 0x534, 0x536 and 0x532.
    virtual void ExchangeWeatherWords() {}
    // Marks a weather area wanted in the simulator word 0x4DC.
    virtual void WantWeatherArea(int area) { (void)area; }
};

}  // namespace kovenet::server
