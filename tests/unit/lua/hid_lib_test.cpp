// HID functions of the com table over a scripted backend: finding devices by ids and by strings,
// the value slots and their decoding, buttons, report requests, and whole reports through the
// device layer's rings.
#include <lua.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/com_lib.h"
#include "client/lua/event_traps.h"
#include "client/lua/hid_lib.h"
#include "client/lua/script_setup.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

// Where a value sits in the scripted reports (the backend's own parsing).
struct Field {
    // Where one value sits in a report: its usage page and usage, its first bit, its width in
    // bits, and how many items of that width follow one another.
    uint16_t page;
    uint16_t usage;
    uint32_t bitPos;
    uint32_t bits;
    uint32_t count;
};

// Report layout of the scripted stick (input length 8):
// id | X (8, -127..127) | Throttle (16, 0..1023) | Hat (4, 0..7) | 3 x Slider (4, 0..15) | buttons 1-16
const Field kFields[] = {
    {1, 0x30, 8, 8, 1}, {2, 0xBB, 16, 16, 1}, {1, 0x39, 32, 4, 1}, {1, 0x36, 36, 4, 3},
};

// Reads bits low bit first from a start bit; bits past the report's length read as 0. For example,
// the hat is 4 bits from bit 32, the low nibble of byte 4.
uint32_t Bits(const uint8_t* report, uint32_t length, uint32_t pos, uint32_t bits)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < bits; ++i)
        if ((pos + i) / 8 < length && (report[(pos + i) / 8] >> ((pos + i) % 8)) & 1)
            v |= 1u << i;
    return v;
}

// One scripted device: opens false makes describe give no handle, and the other fields record what
// the library did to it.
struct FakeDevice {
    HidDeviceInfo info;
    bool opens = true;
    // State while open.
    bool open = false;
    // Set by openReader, cleared by the port's close.
    bool reader = false;
    // Each entry is handed to one port read whole, in order.
    std::deque<std::string> reports;  // what the device sends, whole
    // Each block the port's write received, one entry per call.
    std::vector<std::string> written;
    std::string feature;
    // Counts purges that touched the output side.
    int purgedOutput = 0;
};

// Builds a stick with input, feature and output lengths 8, 5 and 4, version 0x0102 (logged as
// 1.2), the serial "SN-" plus the path, and the four values and three button groups that kFields
// lays out.
HidDeviceInfo Stick(const char* path, const char* manufacturer, const char* product, uint16_t vendor,
                    uint16_t productId)
{
    HidDeviceInfo info;
    std::snprintf(info.path, sizeof info.path, "%s", path);
    std::snprintf(info.manufacturer, sizeof info.manufacturer, "%s", manufacturer);
    std::snprintf(info.productName, sizeof info.productName, "%s", product);
    std::snprintf(info.serial, sizeof info.serial, "SN-%s", path);
    info.vendor = vendor;
    info.product = productId;
    info.version = 0x0102;
    info.inputLength = 8;
    info.featureLength = 5;
    info.outputLength = 4;
    // Listed out of data-index order on purpose.
    info.values[0] = HidValueCaps{1, 0x36, 0, 15, 4, 3, 3};
    info.values[1] = HidValueCaps{1, 0x39, 0, 7, 4, 1, 2};
    info.values[2] = HidValueCaps{1, 0x30, -127, 127, 8, 1, 0};
    info.values[3] = HidValueCaps{2, 0xBB, 0, 1023, 16, 1, 1};
    info.valueCount = 4;
    // Usages 1-12, 13 alone and 14-16 on page 9 make the 16 buttons counted in HidLayout.
    info.buttons[0] = HidButtonCaps{9, 1, 12};
    info.buttons[1] = HidButtonCaps{9, 13, 13};
    info.buttons[2] = HidButtonCaps{9, 14, 16};
    info.buttonCount = 3;
    return info;
}

// The scripted backend behind HidOps. The port's read, write and close take the lock because the
// tests wait on them from the test thread while they work, and the test takes the same lock to
// queue reports.
struct FakeHid {
    std::mutex lock;
    std::vector<FakeDevice> devices;
    // Counts describe calls, so a test can show a lookup never looked at a device.
    int describes = 0;
    // Makes usageValueArray fail, so both outcomes can be checked to give the same values.
    bool arrayFails = false;
    // Makes input, get-feature and set-feature requests fail with a fixed error code each.
    bool requestsFail = false;
    std::vector<std::string> log;
    HidOps ops;

    FakeHid()
    {
        // Devices 0 and 2 share ids and strings, so only the match index tells them apart; the
        // path's last letter tells which one answered.
        devices.resize(3);
        devices[0].info = Stick("\\\\?\\hid#a", "Acme Controls", "Pro Throttle Quadrant", 0x1234, 0x5678);
        devices[1].info = Stick("\\\\?\\hid#b", "Other Maker", "Yoke", 0x0F0F, 0x0001);
        devices[2].info = Stick("\\\\?\\hid#c", "Acme Controls", "Pro Throttle Quadrant", 0x1234, 0x5678);
        ops.ctx = this;
        ops.logging = true;
        ops.log = [](void* ctx, const char* line) { static_cast<FakeHid*>(ctx)->log.push_back(line); };
        ops.describe = [](void* ctx, uint32_t index, HidDeviceInfo* info, void** device) {
            auto* f = static_cast<FakeHid*>(ctx);
            std::lock_guard<std::mutex> hold(f->lock);
            ++f->describes;
            // An index past the list returns false, which ends the device walk.
            if (index >= f->devices.size())
                return false;
            FakeDevice& d = f->devices[index];
            *info = d.info;
            *device = d.opens ? &d : nullptr;
            d.open = d.opens;
            return true;
        };
        ops.openReader = [](void*, void* device) { return static_cast<FakeDevice*>(device)->reader = true; };
        ops.close = [](void*, void* device) { static_cast<FakeDevice*>(device)->open = false; };
        ops.port.ctx = this;
        // Hands over one whole report per call, or 0 when none waits or the next doesn't fit in
        // size.
        ops.port.read = [](void* ctx, void* device, uint8_t* destination, uint32_t size, uint32_t*) -> int32_t {
            std::lock_guard<std::mutex> hold(static_cast<FakeHid*>(ctx)->lock);
            auto* d = static_cast<FakeDevice*>(device);
            if (d->reports.empty() || d->reports.front().size() > size)
                return 0;
            const std::string r = d->reports.front();
            d->reports.pop_front();
            std::memcpy(destination, r.data(), r.size());
            return static_cast<int32_t>(r.size());
        };
        ops.port.write = [](void* ctx, void* device, const uint8_t* source, uint32_t size, uint32_t*) -> int32_t {
            std::lock_guard<std::mutex> hold(static_cast<FakeHid*>(ctx)->lock);
            static_cast<FakeDevice*>(device)->written.emplace_back(reinterpret_cast<const char*>(source), size);
            return static_cast<int32_t>(size);
        };
        ops.port.purge = [](void*, void* device, bool, bool output) {
            if (output)
                ++static_cast<FakeDevice*>(device)->purgedOutput;
        };
        ops.port.close = [](void* ctx, void* device) {
            std::lock_guard<std::mutex> hold(static_cast<FakeHid*>(ctx)->lock);
            auto* d = static_cast<FakeDevice*>(device);
            d->open = d->reader = false;
        };
        ops.getInputReport = [](void* ctx, void* device, uint8_t* buffer, uint32_t length, uint32_t* error) {
            auto* f = static_cast<FakeHid*>(ctx);
            if (f->requestsFail) {
                *error = 0x1F;
                return false;
            }
            // Byte 0, the report id, is left as the caller set it, and the rest of the report
            // starts as zeros.
            std::memset(buffer + 1, 0, length - 1);
            // 0x40 plus the path's last letter, so the device it came from shows.
            buffer[1] = static_cast<uint8_t>(0x40 + static_cast<FakeDevice*>(device)->info.path[8]);
            return true;
        };
        ops.getFeature = [](void* ctx, void* device, uint8_t* buffer, uint32_t length, uint32_t* error) {
            auto* f = static_cast<FakeHid*>(ctx);
            if (f->requestsFail) {
                *error = 0x57;
                return false;
            }
            const std::string& s = static_cast<FakeDevice*>(device)->feature;
            // The stored feature goes after the id byte and is cut to length - 1 bytes.
            std::memcpy(buffer + 1, s.data(), std::min<size_t>(s.size(), length - 1));
            return true;
        };
        ops.setFeature = [](void* ctx, void* device, const uint8_t* buffer, uint32_t length, uint32_t* error) {
            auto* f = static_cast<FakeHid*>(ctx);
            if (f->requestsFail) {
                *error = 0x79;
                return false;
            }
            // The whole buffer, id byte and padding included, becomes the stored feature.
            static_cast<FakeDevice*>(device)->feature.assign(reinterpret_cast<const char*>(buffer), length);
            return true;
        };
        // Gives the raw unsigned bits of a single-item input field from kFields; fields with
        // several items and other report types give false.
        ops.usageValue = [](void*, void*, int type, uint16_t page, uint16_t usage, const uint8_t* report,
                            uint32_t length, uint32_t* value) {
            for (const Field& f : kFields)
                if (type == kHidInput && f.page == page && f.usage == usage && f.count == 1) {
                    *value = Bits(report, length, f.bitPos, f.bits);
                    return true;
                }
            return false;
        };
        // Packs all the bits of a field with several items, such as the three 4-bit sliders, into
        // out low bit first, stopping when out is full.
        ops.usageValueArray = [](void* ctx, void*, int type, uint16_t page, uint16_t usage, const uint8_t* report,
                                 uint32_t length, uint8_t* out, uint32_t outBytes) {
            if (static_cast<FakeHid*>(ctx)->arrayFails)
                return false;
            for (const Field& f : kFields)
                if (type == kHidInput && f.page == page && f.usage == usage && f.count > 1) {
                    std::memset(out, 0, outBytes);
                    for (uint32_t i = 0; i < f.bits * f.count && i / 8 < outBytes; ++i)
                        if (Bits(report, length, f.bitPos + i, 1))
                            out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
                    return true;
                }
            return false;
        };
        // Answers only page 1, usage 0x40, always with -5; that usage isn't among the stick's
        // values, so it is reached only through this call.
        ops.scaledUsageValue = [](void*, void*, int, uint16_t page, uint16_t usage, const uint8_t*, uint32_t,
                                  int32_t* value) {
            if (page != 1 || usage != 0x40)
                return false;
            *value = -5;
            return true;
        };
        // Bits 48-63 are buttons 1-16; the usages of those set are given in rising order, at most
        // max of them.
        ops.buttonUsages = [](void*, void*, int type, const uint8_t* report, uint32_t length, uint16_t* usages,
                              uint32_t max) {
            uint32_t n = 0;
            for (uint16_t u = 1; u <= 16 && n < max; ++u)
                if (type == kHidInput && Bits(report, length, 48 + u - 1, 1))
                    usages[n++] = u;
            return n;
        };
    }
};

// Polls cond every 5 ms for up to 400 tries, about two seconds, then checks it once more.
template <typename Cond>
bool WaitFor(Cond cond)
{
    for (int i = 0; i < 400; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

TEST(HidUsage, NamesNumbersAndPages)
{
    struct Case {
        const char* name;
        uint16_t usage;
    } cases[] = {
        {"X", 0x30},      {"y", 0x31},      {"Z", 0x32},     {"u", 0x33},      {"RX", 0x33},    {"v", 0x34},
        {"Ry", 0x34},     {"r", 0x35},      {"rZ", 0x35},    {"SLIDER", 0x36}, {"Dial", 0x37},  {"wheel", 0x38},
        {"POV", 0x39},    {"hat", 0x39},    {"Rudder", 0xBA}, {"throttle", 0xBB}, {"ThRoTtLe", 0xBB},
        {"xx", 0},        {"", 0},          {"brake", 0},
    };
    // Names match whatever their case, RX, Ry and rZ share the usages of u, v and r, and unknown
    // or empty names give 0.
    for (const Case& c : cases)
        EXPECT_EQ(HidUsageByName(c.name), c.usage) << c.name;
    EXPECT_EQ(HidUsageByName(nullptr), 0);
    // The valid points, 0x30, 0x39, 0xBA and 0xBF, and the invalid ones just outside them mark the
    // two ranges at their edges.
    for (uint32_t u : {0x30u, 0x39u, 0xBAu, 0xBFu})
        EXPECT_TRUE(HidUsageValid(u)) << u;
    for (uint32_t u : {0u, 0x2Fu, 0x3Au, 0xB9u, 0xC0u})
        EXPECT_FALSE(HidUsageValid(u)) << u;
    // Hat 0x39 is on page 1 and throttle 0xBB on page 2.
    EXPECT_EQ(HidUsagePage(0x39), 1);
    EXPECT_EQ(HidUsagePage(0xBB), 2);
}

TEST(HidLayout, ButtonsCountedAndSlotsLaidOutInDataIndexOrder)
{
    FakeHid fake;
    HidDevice h;
    h.ops = &fake.ops;
    h.info = fake.devices[0].info;
    LayOutHidDevice(h);
    EXPECT_EQ(h.buttonCount, 16u);  // 12 from a range, 1 single, 3 from a range
    struct Slot {
        uint32_t usage;
        uint32_t byteOffset;
        uint32_t bitOffset;
    } slots[] = {{0x30, 1, 0}, {0xBB, 2, 0}, {0x39, 4, 0}, {0x36, 4, 4}};
    for (const Slot& s : slots) {
        // Slots are indexed by the usage's low nibble: 0x30 is 0, 0xBB is 11, 0x39 is 9 and 0x36
        // is 6.
        const HidSlot& slot = h.slots[s.usage & 0x0F];
        EXPECT_TRUE(slot.present) << s.usage;
        EXPECT_EQ(slot.byteOffset, s.byteOffset) << s.usage;
        EXPECT_EQ(slot.bitOffset, s.bitOffset) << s.usage;
    }
    // Slot 1, for Y, stays empty because the stick has no Y.
    EXPECT_FALSE(h.slots[0x31 & 0x0F].present);
}

class HidLua : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Device layer, HID ops and event system are tied into the host before the Lua state
        // exists, so the com table set up next can reach them.
        fake.host.devices = &layer;
        fake.host.hid = &hid.ops;
        layer.events = &events;
        fake.host.events = &events;
        WireComEvents(events, layer);
        script.host = &fake.host;
        script.index = 3;
        L = NewScriptLuaState(script);
        ASSERT_NE(L, nullptr);
        SetUpScriptState(L, script, 0);
        // B wraps its first result in brackets, so an empty string still shows in the joined
        // output.
        ASSERT_EQ(Run("function B(data, ...) return '[' .. data .. ']', ... end"), "");
        // A report of the scripted stick: x (signed byte), throttle, hat, three sliders, buttons low, high.
        ASSERT_EQ(Run("function R(x, t, hat, s1, s2, s3, b1, b2)\n"
                      "  return string.char(1, x % 256, t % 256, math.floor(t / 256), hat + s1 * 16,\n"
                      "                     s2 + s3 * 16, b1, b2)\n"
                      "end"),
                  "");
    }
    // Devices are closed before the script's events and the Lua state go, so no device still
    // refers to them.
    void TearDown() override
    {
        CloseAllDevices(layer);
        FreeScriptEvents(events, script.index);
        lua_close(L);
    }

    std::string Run(const std::string& chunk) { return RunChunk(L, chunk.c_str()); }

    FakeHost fake;
    FakeHid hid;
    DeviceLayer layer;
    EventSystem events;
    ScriptState script;
    lua_State* L = nullptr;
};

TEST_F(HidLua, EverySpellingIsAFunction)
{
    for (const char* name : {"OpenHid", "GetHidValue", "GetHidButtons", "TestHidButton", "GetHidButtonCount",
                             "GetHidCount", "ReadReport", "ReadFeature", "WriteFeature"}) {
        std::string lower(name);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Each function must be there both as spelled and in lower case.
        EXPECT_EQ(Run(std::string("return type(com.") + name + "), type(com." + lower + ")"), "function function")
            << name;
    }
}

TEST_F(HidLua, FindsByIdsAndByStrings)
{
    struct Case {
        const char* call;
        int device;  // index of the opened fake device, -1 for none
    } cases[] = {
        {"com.OpenHid(0x1234, 0x5678)", 0},
        {"com.openhid(0x1234, 0x5678, 1)", 2},
        {"com.OpenHid(0x1234, 0x5678, 2)", -1},
        {"com.OpenHid(0x0F0F, 0x0001)", 1},
        {"com.OpenHid(0x1234, 0x0001)", -1},
        {"com.OpenHid('Acme', 'Throttle')", 0},
        {"com.OpenHid('Acme Controls', 'Quadrant', 1)", 2},
        {"com.OpenHid('acme', 'Throttle')", -1},  // case counts
        {"com.OpenHid('Maker', 'Yoke')", 1},
    };
    // The third argument picks among matches counting from 0, so index 1 of the shared ids opens
    // device 2 and index 2 opens none; string pairs match parts of the manufacturer and product
    // names, with case counting.
    for (const Case& c : cases) {
        const std::string got = Run(std::string("h = ") + c.call + " return h");
        if (c.device < 0) {
            EXPECT_EQ(got, "0") << c.call;
        } else {
            EXPECT_NE(got, "0") << c.call;
            // Devices looked at and passed over must be closed again; only the chosen one stays
            // open with its reader running.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(hid.devices[i].open, i == c.device) << c.call << " device " << i;
                EXPECT_EQ(hid.devices[i].reader, i == c.device) << c.call << " device " << i;
            }
            Run("com.close(h)");
            // Closing the handle closes the device through the backend.
            EXPECT_FALSE(hid.devices[c.device].open) << c.call;
        }
    }
    // Missing halves give 0 without looking at a device.
    hid.describes = 0;
    for (const char* call : {"com.OpenHid(0, 0x5678)", "com.OpenHid(0x1234, 0)", "com.OpenHid('Acme', '')",
                             "com.OpenHid('', 'Yoke')", "com.OpenHid('Acme')", "com.OpenHid()"})
        EXPECT_EQ(Run(std::string("return ") + call), "0") << call;
    EXPECT_EQ(hid.describes, 0);
}

TEST_F(HidLua, OpenGivesLengthsAndTheFirstReportAndLogsDevices)
{
    // Device b answers: the handle, the three lengths 8, 5 and 4, then its first input report with
    // id 1 and 162 at byte 2.
    EXPECT_EQ(Run("h, i, f, o, first = com.OpenHid(0x0F0F, 1) return h > 0, i, f, o, #first, first:byte(1, 2)"),
              "true 8 5 4 8 1 162");
    const std::vector<std::string> described{
        "Device at \"\\\\?\\hid#a\"", "HID: Vendor=1234, Product=5678 (Version 1.2)", "Manufacturer= Acme Controls",
        "Product= Pro Throttle Quadrant", "Serial Number= SN-\\\\?\\hid#a"};
    ASSERT_GE(hid.log.size(), described.size());
    // The first five log lines describe device a, the first device looked at on the way to b.
    EXPECT_EQ(std::vector<std::string>(hid.log.begin(), hid.log.begin() + 5), described);
    // With no input report to fetch there is no first report.
    hid.requestsFail = true;
    // The handle and lengths still come back when the input request fails; only the first report
    // is nil.
    EXPECT_EQ(Run("h2, i, f, o, first = com.OpenHid(0x1234, 0x5678) return h2 > 0, i, f, o, first"),
              "true 8 5 4 nil");
}

TEST_F(HidLua, ValuesAreDecodedFromTheReport)
{
    ASSERT_EQ(Run("h = com.OpenHid(0x1234, 0x5678) return h > 0"), "true");
    struct Case {
        const char* report;
        const char* usage;
        const char* values;  // the leading values; the rest of the 16 must be 0
    } cases[] = {
        {"R(-127, 0, 0, 0, 0, 0, 0, 0)", "'x'", "0"},
        {"R(127, 0, 0, 0, 0, 0, 0, 0)", "'X'", "254"},
        {"R(0, 0, 0, 0, 0, 0, 0, 0)", "0x30", "127"},
        {"R(0, 1000, 0, 0, 0, 0, 0, 0)", "'throttle'", "1000"},
        {"R(0, 1000, 0, 0, 0, 0, 0, 0)", "'THROTTLE'", "1000"},
        {"R(0, 0, 5, 0, 0, 0, 0, 0)", "'Hat'", "5"},
        {"R(0, 0, 6, 0, 0, 0, 0, 0)", "'pov'", "6"},
        {"R(0, 0, 6, 0, 0, 0, 0, 0)", "0x39", "6"},
        {"R(0, 0, 0, 3, 9, 15, 0, 0)", "'slider'", "3 9 15"},
        {"R(0, 0, 0, 0, 0, 0, 0, 0)", "0x40", "-5"},  // another usage: the scaled value
        {"R(0, 0, 0, 0, 0, 0, 0, 0)", "'Y'", ""},     // not on this device
        {"R(0, 0, 0, 0, 0, 0, 0, 0)", "'brake'", ""},
    };
    // Results must be the same whether or not the array query fails.
    for (bool arrayFails : {false, true}) {
        hid.arrayFails = arrayFails;
        for (const Case& c : cases) {
            // The expected text is padded with zeros to the 16 results GetHidValue always gives.
            std::string expected = c.values;
            int n = expected.empty() ? 0 : 1;
            for (char ch : expected)
                n += ch == ' ';
            for (int i = n; i < 16; ++i)
                expected += expected.empty() ? "0" : " 0";
            EXPECT_EQ(Run(std::string("return com.GetHidValue(h, ") + c.usage + ", " + c.report + ")"), expected)
                << c.usage << " " << c.report << " arrayFails " << arrayFails;
        }
    }
    // A short report is padded; an unknown handle or a missing report gives one 0.
    EXPECT_EQ(Run("return select('#', com.GetHidValue(h, 'x', string.char(1, 200)))"), "16");
    // A raw 200 in X is -56 as a signed byte, and -56 less -127 gives 71.
    EXPECT_EQ(Run("return com.gethidvalue(h, 'x', string.char(1, 200))"), "71 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
    // An unknown handle or no report gives a single 0 and not 16.
    EXPECT_EQ(Run("return com.GetHidValue(h + 1, 'x', R(0, 0, 0, 0, 0, 0, 0, 0))"), "0");
    EXPECT_EQ(Run("return com.GetHidValue(h, 'x')"), "0");

    struct Count {
        const char* usage;
        const char* result;
    } counts[] = {{"'x'", "1 254"}, {"'Slider'", "3 15"}, {"'rudder'", "0 0"}, {"'nothing'", "0 0"}, {"0x40", "0 0"}};
    for (const Count& c : counts)
        EXPECT_EQ(Run(std::string("return com.GetHidCount(h, ") + c.usage + ")"), c.result) << c.usage;
    EXPECT_EQ(Run("return com.GetHidCount(h + 1, 'x')"), "0 0");
}

TEST_F(HidLua, ButtonsFromTheReport)
{
    ASSERT_EQ(Run("h = com.OpenHid(0x1234, 0x5678) return h > 0"), "true");
    // The count comes from the button groups; an unknown handle gives 0.
    EXPECT_EQ(Run("return com.GetHidButtonCount(h), com.gethidbuttoncount(h + 1)"), "16 0");
    // 0x81 in the low button byte and 0x80 in the high one set buttons 1, 8 and 16, so the first
    // word is 1 + 128 + 32768 = 32897, followed by seven zero words.
    EXPECT_EQ(Run("return com.GetHidButtons(h, R(0, 0, 0, 0, 0, 0, 0x81, 0x80))"), "32897 0 0 0 0 0 0 0");
    struct Case {
        int button;
        const char* down;
    } cases[] = {{0, "true"}, {1, "false"}, {7, "true"}, {15, "true"}, {16, "false"}, {-1, "false"}, {300, "false"}};
    for (const Case& c : cases)
        EXPECT_EQ(Run("return com.TestHidButton(h, " + std::to_string(c.button) + ", R(0, 0, 0, 0, 0, 0, 0x81, 0x80))"),
                  c.down)
            << c.button;
    EXPECT_EQ(Run("return com.testhidbutton(h + 1, 0, R(0, 0, 0, 0, 0, 0, 1, 0))"), "false");
    // Button 1 is down in this report, yet with 2 as the third argument all eight words come back
    // 0.
    EXPECT_EQ(Run("return com.GetHidButtons(h, R(0, 0, 0, 0, 0, 0, 1, 0), 2)"), "0 0 0 0 0 0 0 0");
}

TEST_F(HidLua, InputReportsReachTheRingAndOutputReportsAreWhole)
{
    ASSERT_EQ(Run("h = com.OpenHid(0x1234, 0x5678) return h > 0"), "true");
    FakeDevice& d = hid.devices[0];
    {
        std::lock_guard<std::mutex> hold(hid.lock);
        d.reports.push_back(std::string("\x01\x10\x20\x30\x40\x50\x60\x70", 8));
        d.reports.push_back(std::string("\x01\x11\x21\x31\x41\x51\x61\x71", 8));
    }
    // The two 8-byte reports reach the device's ring, and com.test shows 16 bytes waiting.
    ASSERT_TRUE(WaitFor([&] { return Run("return com.test(h)") == "16"; }));
    // ReadLast gives the newest report, whose byte 2 is 0x11 = 17, and empties the ring.
    EXPECT_EQ(Run("r = com.ReadLast(h, 8) return #r, r:byte(2), com.test(h)"), "8 17 0");

    EXPECT_EQ(Run("return com.write(h, 'ab')"), "2");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> hold(hid.lock);
        return d.written.size() == 1;
    }));
    // The two bytes written go out as one whole output report, zero-padded to the output length of
    // 4.
    EXPECT_EQ(d.written[0], std::string("ab\0\0", 4));

    // After Close, the handle has neither bytes waiting nor buttons.
    EXPECT_EQ(Run("com.Close(h) return com.test(h), com.GetHidButtonCount(h)"), "0 0");
    EXPECT_FALSE(d.open);
}

TEST_F(HidLua, ReportRequestsAndTheirFailures)
{
    ASSERT_EQ(Run("h = com.OpenHid(0x1234, 0x5678) return h > 0"), "true");
    FakeDevice& d = hid.devices[0];
    // With no id given the request uses id 1, and device a's byte 2 is 161.
    EXPECT_EQ(Run("r, n = com.ReadReport(h) return n, r:byte(1, 2)"), "8 1 161");
    // The second argument becomes the report id in byte 1.
    EXPECT_EQ(Run("r, n = com.readreport(h, 3) return n, r:byte(1)"), "8 3");
    // The feature goes out at the feature length of 5, zero-padded, and the call returns the bytes
    // given.
    EXPECT_EQ(Run("return com.WriteFeature(h, '\\2ab')"), "3");
    EXPECT_EQ(d.feature, std::string("\x02" "ab\0\0", 5));
    // A length of 9 is cut to the feature length, so 5 is returned.
    EXPECT_EQ(Run("return com.writefeature(h, '\\2abcdefgh', 9)"), "5");  // cut to the feature length
    EXPECT_EQ(Run("return com.WriteFeature(h, '\\2', 2)"), "2");
    EXPECT_EQ(d.feature, std::string("\x02\0\0\0\0", 5));
    d.feature = "wxyz";
    // The stored "wxyz" comes back after id 1, five bytes in all.
    EXPECT_EQ(Run("r, n = com.ReadFeature(h) return n, r"), "5 \x01wxyz");

    hid.log.clear();
    hid.requestsFail = true;
    // Each failing request gives an empty string and 0, and logs the request's name and its error
    // code as eight hex digits.
    EXPECT_EQ(Run("return B(com.ReadReport(h))"), "[] 0");
    EXPECT_EQ(Run("return B(com.ReadFeature(h, 2))"), "[] 0");
    EXPECT_EQ(Run("return com.WriteFeature(h, 'abc')"), "0");
    EXPECT_EQ(hid.log, (std::vector<std::string>{"**** ERROR: \"GetInputReport\" failure [0000001F]",
                                                 "**** ERROR: \"GetFeature\" failure [00000057]",
                                                 "**** ERROR: \"SetFeature\" failure [00000079]"}));
    // The output side has been purged at least once by this point.
    EXPECT_GE(d.purgedOutput, 1);
    // Handles that are not open HID devices.
    EXPECT_EQ(Run("return B(com.ReadReport(h + 7))"), "[] 0");
    EXPECT_EQ(Run("return com.WriteFeature(0, 'abc'), com.WriteFeature('x', 'abc')"), "0 0");
}

TEST_F(HidLua, ThrottleExampleLogsEachReport)
{
    // Runs the shipped example script from the source tree as this script's main chunk; if it
    // fails, its last log line is shown.
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/hid_throttle.lua", KOVENET_SOURCE_DIR);
    ASSERT_TRUE(RunMainChunk(L, script)) << (fake.logLines.empty() ? "" : fake.logLines.back());
    FakeDevice& d = hid.devices[0];
    {
        std::lock_guard<std::mutex> hold(hid.lock);
        // Throttle 0x03E8 = 1000 in bytes 2-3 with button 1 down, then throttle 16 with it up.
        d.reports.push_back(std::string("\x01\x00\xE8\x03\x00\x00\x01\x00", 8));  // 1000, button 1
        d.reports.push_back(std::string("\x01\x00\x10\x00\x00\x00\x00\x00", 8));  // 16
    }
    ASSERT_TRUE(WaitFor([&] {
        // Events are handed out here on the test thread, so the script's handlers run and log
        // while the wait goes on.
        DispatchEvents(events, script.index, L, script);
        return fake.logLines.size() >= 2;
    }));
    EXPECT_EQ(fake.logLines, (std::vector<std::string>{"LUA: throttle 1000 of 1023, button 1 down",
                                                       "LUA: throttle 16 of 1023, button 1 up"}));
}

}  // namespace
}  // namespace kovenet::lua
