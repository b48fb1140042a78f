// HID devices for scripts: finding, opening and decoding, over the device layer of the com library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/lua/com_lib.h"

struct lua_State;

namespace kovenet::lua {

constexpr uint32_t kHidValueSlots = 16;
constexpr uint32_t kHidStringSize = 128;
constexpr uint32_t kHidPathSize = 261;
constexpr uint32_t kHidMaxButtonUsages = 512;
constexpr uint32_t kHidMaxValueCaps = 64;
constexpr uint32_t kHidMaxButtonCaps = 32;

enum HidReportType : int { kHidInput = 0, kHidOutput = 1, kHidFeature = 2 };

// One input value usage as the device describes it.
struct HidValueCaps {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    int32_t logicalMin = 0;
    int32_t logicalMax = 0;
    uint16_t bitSize = 0;
    uint16_t reportCount = 0;
    uint16_t dataIndex = 0;
};

// One input button capability of usage page 9: a range, or a single usage when min == max.
struct HidButtonCaps {
    uint16_t usagePage = 9;
    uint16_t usageMin = 0;
    uint16_t usageMax = 0;
};

// What the system tells about one present HID device.
struct HidDeviceInfo {
    char path[kHidPathSize] = {};
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t version = 0;
    char manufacturer[kHidStringSize] = {};
    char productName[kHidStringSize] = {};
    char serial[kHidStringSize] = {};
    uint32_t inputLength = 0;
    uint32_t featureLength = 0;
    uint32_t outputLength = 0;
    // Filled by the backend up to these counts.
    HidValueCaps values[kHidMaxValueCaps] = {};
    uint32_t valueCount = 0;
    HidButtonCaps buttons[kHidMaxButtonCaps] = {};
    uint32_t buttonCount = 0;
};

// What the HID layer needs from the operating system. A device is an opaque pointer holding the
// write side (and, after openReader, the read side) and the device's parsing data.
struct HidOps {
    void* ctx = nullptr;
    // Reads and writes whole reports of an open device (read: returns at once with 0 when none came).
    DevicePortOps port;
    // The present HID interface at index (system order): false when there is none. *device gets
    // the interface opened for reading and writing, or null when it could not be opened.
    bool (*describe)(void* ctx, uint32_t index, HidDeviceInfo* info, void** device) = nullptr;
    bool (*openReader)(void* ctx, void* device) = nullptr;
    // Closes a device that was described but not kept (port.close closes a kept one).
    void (*close)(void* ctx, void* device) = nullptr;
    // Report requests; buffer[0] holds the report id. False with *error on failure.
    bool (*getInputReport)(void* ctx, void* device, uint8_t* buffer, uint32_t length, uint32_t* error) = nullptr;
    bool (*getFeature)(void* ctx, void* device, uint8_t* buffer, uint32_t length, uint32_t* error) = nullptr;
    bool (*setFeature)(void* ctx, void* device, const uint8_t* buffer, uint32_t length, uint32_t* error) = nullptr;
    // The device's own report parsing.
    bool (*usageValue)(void* ctx, void* device, int type, uint16_t page, uint16_t usage, const uint8_t* report,
                       uint32_t length, uint32_t* value) = nullptr;
    bool (*usageValueArray)(void* ctx, void* device, int type, uint16_t page, uint16_t usage, const uint8_t* report,
                            uint32_t length, uint8_t* out, uint32_t outBytes) = nullptr;
    bool (*scaledUsageValue)(void* ctx, void* device, int type, uint16_t page, uint16_t usage, const uint8_t* report,
                             uint32_t length, int32_t* value) = nullptr;
    // The pressed button usages of page 9: how many were put into usages (at most max).
    uint32_t (*buttonUsages)(void* ctx, void* device, int type, const uint8_t* report, uint32_t length,
                             uint16_t* usages, uint32_t max) = nullptr;
    void (*log)(void* ctx, const char* line) = nullptr;
    bool logging = false;  // HID logging on
};

// One value slot of a device: usages 0x30-0x39 and 0xBA-0xBF, slot = usage & 0x0F.
struct HidSlot {
    bool present = false;
    int32_t logicalMin = 0;
    int32_t logicalMax = 0;
    uint16_t bitSize = 0;
    uint16_t reportCount = 0;
    uint16_t dataIndex = 0;
    uint32_t byteOffset = 0;
    uint32_t bitOffset = 0;
};

// What an open HID device's record carries besides the rings (the record's port points here).
struct HidDevice {
    const HidOps* ops = nullptr;
    void* device = nullptr;
    HidDeviceInfo info;
    uint8_t reportId = 1;
    uint32_t buttonCount = 0;
    HidSlot slots[kHidValueSlots];
    DevicePortOps recordOps;  // the device record's operations, with this as their context
};

// A usage name (any case) or 0.
uint16_t HidUsageByName(const char* name);
bool HidUsageValid(uint32_t usage);
uint16_t HidUsagePage(uint32_t usage);

// Fills the button count and the value slots from the device's capabilities.
void LayOutHidDevice(HidDevice& h);
// The description lines logged for a device.
void LogHidDevice(const HidOps& ops, const HidDeviceInfo& info);

struct HidFind {
    uint16_t vendor = 0;
    uint16_t product = 0;
    const char* manufacturer = nullptr;
    const char* productText = nullptr;
    uint32_t instance = 0;
};
bool HidMatches(const HidFind& find, const HidDeviceInfo& info);

struct HidOpened {
    uint32_t handle = 0;
    uint32_t inputLength = 0;
    uint32_t featureLength = 0;
    uint32_t outputLength = 0;
    uint8_t initial[kRingSize] = {};
    uint32_t initialLength = 0;  // 0 when the first byte was zero
};
// Finds a present device without keeping it open; false when none matched.
bool FindHidDevice(const HidOps& ops, const HidFind& find, HidDeviceInfo* info);
// The vendor and product ids of an open device (a serial port has none: 0); false when the
// handle is not open.
bool OpenDeviceIds(DeviceLayer& layer, uint32_t handle, uint16_t* vendor, uint16_t* product);
// The device named by a script's arguments 1-3: vendor and product ids, or manufacturer and
// product texts (kept in the strings given), then the instance.
HidFind HidFindArgs(lua_State* L, std::string& manufacturer, std::string& product);
// The HID devices of the script's host (null: none is found).
const HidOps* HidOpsOf(lua_State* L);
// Finds and opens a device; result.handle is 0 when none matched.
HidOpened OpenHid(DeviceLayer& layer, const HidOps& ops, ScriptState* owner, const HidFind& find, uint8_t reportId);
// Logs every present device (at start-up, with HID logging on).
void LogHidDevices(const HidOps& ops);
// A device interface that came or went at path (with HID logging on): an arrival is described
// like the devices at start-up when it can be found, a removal names its path.
void LogHidArrival(const HidOps& ops, const char* path);
void LogHidRemoval(const HidOps& ops, const char* path);

// Decoding (on a device's fixed data and a report). 16 values, or false for a missing device/report.
uint32_t HidValues(const HidDevice& h, uint32_t usage, int type, const uint8_t* report, uint32_t length,
                   int64_t values[16]);
void HidButtons(const HidDevice& h, int type, const uint8_t* report, uint32_t length, uint32_t words[8]);

// Adds the hid functions to the com table.
void OpenHidFunctions(lua_State* L);

}  // namespace kovenet::lua
