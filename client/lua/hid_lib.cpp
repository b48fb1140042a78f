// HID devices for scripts over the device layer: an open HID device is a device record whose
// port is a HidDevice, so Read, Write, Test, Close and event.com work on it unchanged.
#include "client/lua/hid_lib.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <lua.hpp>

#include "client/lua/event_traps.h"
#include "client/lua/script_state.h"

namespace kovenet::lua {

namespace {

// No system lists more HID interfaces than this; a backend that never says "no more" is cut off.
constexpr uint32_t kMaxInterfaces = 1024;
// Caps the bits of one array usage (bit size times report count) that HidValues unpacks; 2048 bits
// is a 256-byte stack buffer.
constexpr uint32_t kMaxArrayBits = 2048;

struct UsageName {
    const char* name;
    uint16_t usage;
};
// Some names share a usage: "u" and "rx" are both 0x33, and "pov" and "hat" are both 0x39. Rudder
// and throttle lie above 0x80, which HidUsagePage puts on page 2.
const UsageName kUsageNames[] = {
    {"x", 0x30},      {"y", 0x31},     {"z", 0x32},      {"u", 0x33},    {"rx", 0x33},
    {"v", 0x34},      {"ry", 0x34},    {"r", 0x35},      {"rz", 0x35},   {"slider", 0x36},
    {"dial", 0x37},   {"wheel", 0x38}, {"pov", 0x39},    {"hat", 0x39},  {"rudder", 0xBA},
    {"throttle", 0xBB},
};

void Log(const HidOps& ops, const char* line)
{
    if (ops.logging && ops.log)
        ops.log(ops.ctx, line);
}

void LogError(const HidOps& ops, const char* call, uint32_t error)
{
    char line[96];
    // The called function's name is quoted, followed by the error number in eight hex digits.
    std::snprintf(line, sizeof line, "**** ERROR: \"%s\" failure [%08X]", call, static_cast<unsigned>(error));
    Log(ops, line);
}

// The record's operations: the port is the HidDevice, the backend gets its own device.
int32_t PortRead(void* ctx, void*, uint8_t* destination, uint32_t size, uint32_t* error)
{
    // The record's ctx is the HidDevice, and the record's own port argument is ignored. The
    // backend gets h->device; a missing read gives 0 bytes and a missing write gives -1.
    auto* h = static_cast<HidDevice*>(ctx);
    const DevicePortOps& p = h->ops->port;
    return p.read ? p.read(p.ctx, h->device, destination, size, error) : 0;
}

int32_t PortWrite(void* ctx, void*, const uint8_t* source, uint32_t size, uint32_t* error)
{
    auto* h = static_cast<HidDevice*>(ctx);
    const DevicePortOps& p = h->ops->port;
    return p.write ? p.write(p.ctx, h->device, source, size, error) : -1;
}

void PortPurge(void* ctx, void*, bool input, bool output)
{
    auto* h = static_cast<HidDevice*>(ctx);
    const DevicePortOps& p = h->ops->port;
    if (p.purge)
        p.purge(p.ctx, h->device, input, output);
}

// The last use of the HidDevice: the record is freed right after.
void PortClose(void* ctx, void*)
{
    // Deleting h also frees recordOps, which the record points to, so nothing may call the
    // record's port operations after this.
    auto* h = static_cast<HidDevice*>(ctx);
    const DevicePortOps& p = h->ops->port;
    if (p.close)
        p.close(p.ctx, h->device);
    delete h;
}

void PortThreadStarted(void* ctx, bool reader)
{
    auto* h = static_cast<HidDevice*>(ctx);
    const DevicePortOps& p = h->ops->port;
    if (p.threadStarted)
        p.threadStarted(p.ctx, reader);
}

HidDevice* HidOf(DeviceRecord& d)
{
    // PortRead is local to this file, so a record whose read is PortRead was built by OpenHid.
    // Every other record gives null.
    if (!d.portOps || d.portOps->read != PortRead)
        return nullptr;
    return static_cast<HidDevice*>(d.portOps->ctx);
}

uint32_t LengthOf(const HidDeviceInfo& info, int type)
{
    // Any type other than feature or output, including input, takes the input length.
    return type == kHidFeature ? info.featureLength : type == kHidOutput ? info.outputLength : info.inputLength;
}

int64_t Reduce(uint32_t raw, const HidSlot& s)
{
    // The bit size is clamped to 1..32 so the mask shift stays defined.
    const uint32_t bits = std::clamp<uint32_t>(s.bitSize, 1, 32);
    uint64_t v = bits >= 32 ? raw : (raw & ((1u << bits) - 1));
    int64_t value = static_cast<int64_t>(v);
    // The value is sign-extended when the logical minimum is negative and the top bit is set. It
    // is then offset so the minimum reads 0: 8-bit 0xFF with minimum -127 gives -1, then 126.
    if (s.logicalMin < 0 && bits < 64 && (v >> (bits - 1)) & 1)
        value -= static_cast<int64_t>(1) << bits;
    return value - s.logicalMin;
}

uint32_t BitsAt(const uint8_t* bytes, uint32_t byteCount, uint32_t bitPos, uint32_t bits)
{
    uint32_t v = 0;
    // Bit i of the result is bit bitPos+i counted from the lowest bit of byte 0. Bits beyond
    // byteCount read as 0.
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t at = bitPos + i;
        if (at / 8 < byteCount && (bytes[at / 8] >> (at % 8)) & 1)
            v |= 1u << i;
    }
    return v;
}

}  // namespace

uint16_t HidUsageByName(const char* name)
{
    if (!name)
        return 0;
    for (const UsageName& u : kUsageNames) {
        size_t i = 0;
        // Only the given name is lowered, since the table names are already lower-case. A match
        // needs both names to end together: "X" gives 0x30, "xx" gives 0.
        while (u.name[i] && name[i] && std::tolower(static_cast<unsigned char>(name[i])) == u.name[i])
            ++i;
        if (!u.name[i] && !name[i])
            return u.usage;
    }
    return 0;
}

bool HidUsageValid(uint32_t usage)
{
    // The low nibbles of these ranges are 0..9 and 10..15, so each valid usage has its own one of
    // the 16 slots.
    return (usage >= 0x30 && usage <= 0x39) || (usage >= 0xBA && usage <= 0xBF);
}

uint16_t HidUsagePage(uint32_t usage)
{
    return usage >= 0x80 ? 2 : 1;
}

void LayOutHidDevice(HidDevice& h)
{
    h.buttonCount = 0;
    // The loop is bounded by the array's size as well, so a count above the array's capacity never
    // reads past it.
    for (uint32_t i = 0; i < std::min<uint32_t>(h.info.buttonCount, std::size(h.info.buttons)); ++i) {
        const HidButtonCaps& b = h.info.buttons[i];
        if (b.usagePage != 9)
            continue;
        // Only page 9 counts. A range is inclusive (usages 1 to 12 count 12), and a cap whose max
        // is not above its min counts as one button.
        h.buttonCount += b.usageMax > b.usageMin ? b.usageMax - b.usageMin + 1u : 1u;
    }
    // Slots are reset so a repeated layout keeps nothing from before.
    for (HidSlot& s : h.slots)
        s = HidSlot{};
    for (uint32_t i = 0; i < std::min<uint32_t>(h.info.valueCount, std::size(h.info.values)); ++i) {
        const HidValueCaps& v = h.info.values[i];
        if (!HidUsageValid(v.usage) || v.usagePage != HidUsagePage(v.usage))
            continue;
        // A later cap with the same usage overwrites the earlier one in its slot.
        HidSlot& s = h.slots[v.usage & 0x0F];
        s.present = true;
        s.logicalMin = v.logicalMin;
        s.logicalMax = v.logicalMax;
        s.bitSize = v.bitSize;
        s.reportCount = v.reportCount;
        s.dataIndex = v.dataIndex;
    }
    std::vector<HidSlot*> order;
    for (HidSlot& s : h.slots)
        if (s.present)
            order.push_back(&s);
    // The stable sort keeps slot order for equal data indices.
    std::stable_sort(order.begin(), order.end(), [](const HidSlot* a, const HidSlot* b) { return a->dataIndex < b->dataIndex; });
    // Values are packed back to back after the id byte: a 16-bit x at byte 1 bit 0 puts a
    // following y at byte 3. HidValues uses these offsets only when the backend's array call
    // fails.
    uint64_t bit = 8;  // after the report id byte
    for (HidSlot* s : order) {
        s->byteOffset = static_cast<uint32_t>(bit / 8);
        s->bitOffset = static_cast<uint32_t>(bit % 8);
        bit += static_cast<uint64_t>(s->bitSize) * s->reportCount;
    }
}

void LogHidDevice(const HidOps& ops, const HidDeviceInfo& info)
{
    if (!ops.logging || !ops.log)
        return;
    // A path longer than the room is cut by snprintf.
    char line[kHidPathSize + 32];
    std::snprintf(line, sizeof line, "Device at \"%s\"", info.path);
    Log(ops, line);
    // The high byte is the major part and the low byte the minor: 0x0102 logs as 1.2.
    std::snprintf(line, sizeof line, "HID: Vendor=%04X, Product=%04X (Version %d.%d)", info.vendor, info.product,
                  info.version >> 8, info.version & 0xFF);
    Log(ops, line);
    std::snprintf(line, sizeof line, "Manufacturer= %s", info.manufacturer);
    Log(ops, line);
    std::snprintf(line, sizeof line, "Product= %s", info.productName);
    Log(ops, line);
    std::snprintf(line, sizeof line, "Serial Number= %s", info.serial);
    Log(ops, line);
}

bool HidMatches(const HidFind& find, const HidDeviceInfo& info)
{
    // With a vendor set, both ids must be equal. Otherwise both texts are needed, and each must
    // occur, case-sensitively, within the device's string.
    if (find.vendor != 0)
        return find.vendor == info.vendor && find.product == info.product;
    if (!find.manufacturer || !find.productText)
        return false;
    return std::strstr(info.manufacturer, find.manufacturer) && std::strstr(info.productName, find.productText);
}

void LogHidDevices(const HidOps& ops)
{
    if (!ops.logging || !ops.describe)
        return;
    for (uint32_t index = 0; index < kMaxInterfaces; ++index) {
        // A failed allocation ends the listing silently.
        auto* info = new (std::nothrow) HidDeviceInfo();
        if (!info)
            return;
        void* device = nullptr;
        const bool more = ops.describe(ops.ctx, index, info, &device);
        if (more)
            LogHidDevice(ops, *info);
        // Any device opened by describe is closed before more is checked, so no listed device
        // stays open.
        if (device && ops.close)
            ops.close(ops.ctx, device);
        delete info;
        if (!more)
            return;
    }
}

namespace {

void LogDevicePath(const HidOps& ops, const char* path)
{
    char line[kHidPathSize + 32];
    std::snprintf(line, sizeof line, "Device at \"%s\"", path);
    ops.log(ops.ctx, line);
}

bool SamePath(const char* a, const char* b)
{
    // Paths are compared without case and are equal only when both end together.
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

}  // namespace

void LogHidArrival(const HidOps& ops, const char* path)
{
    if (!ops.logging || !ops.log || !path)
        return;
    ops.log(ops.ctx, "***** A device has been attached!");
    bool described = false;
    for (uint32_t index = 0; ops.describe && index < kMaxInterfaces && !described; ++index) {
        auto* info = new (std::nothrow) HidDeviceInfo();
        if (!info)
            break;
        void* device = nullptr;
        const bool more = ops.describe(ops.ctx, index, info, &device);
        // Only the interface whose path matches is described, and the search stops there.
        if (more && SamePath(info->path, path)) {
            LogHidDevice(ops, *info);
            described = true;
        }
        if (device && ops.close)
            ops.close(ops.ctx, device);
        delete info;
        if (!more)
            break;
    }
    // Gone again already, or not one the HID calls can open: at least where it was.
    if (!described)
        LogDevicePath(ops, path);
}

void LogHidRemoval(const HidOps& ops, const char* path)
{
    if (!ops.logging || !ops.log || !path)
        return;
    ops.log(ops.ctx, "***** This device has been removed:");
    LogDevicePath(ops, path);
}

namespace {

// The matching present device (logging each one looked at); *device gets it opened, or null
// when none matched. Every other device is closed again.
void ChooseHid(const HidOps& ops, const HidFind& find, HidDeviceInfo& info, void** chosen)
{
    *chosen = nullptr;
    // An id search needs both ids non-zero. A text search needs vendor 0 and two non-empty texts.
    // Anything else finds nothing.
    const bool byIds = find.vendor != 0 && find.product != 0;
    const bool byTexts = find.vendor == 0 && find.manufacturer && find.productText && find.manufacturer[0] &&
                         find.productText[0];
    if ((!byIds && !byTexts) || !ops.describe)
        return;
    // The instance number is the count of matches to pass over: 0 takes the first match, 1 the
    // second.
    uint32_t skip = find.instance;
    for (uint32_t index = 0; index < kMaxInterfaces && !*chosen; ++index) {
        void* device = nullptr;
        // info is reset for each interface, so on return it describes the last one looked at,
        // which is the chosen one when there is a match.
        info = HidDeviceInfo{};
        if (!ops.describe(ops.ctx, index, &info, &device))
            break;
        // Terminates the backend's strings before they are logged or matched.
        info.path[kHidPathSize - 1] = 0;
        info.manufacturer[kHidStringSize - 1] = 0;
        info.productName[kHidStringSize - 1] = 0;
        info.serial[kHidStringSize - 1] = 0;
        LogHidDevice(ops, info);
        // An interface the backend did not open is never a match and does not use up an instance.
        if (!device)
            continue;
        // skip-- runs only for a match, thanks to short-circuiting, so non-matching devices do not
        // count toward the instance.
        if (HidMatches(find, info) && skip-- == 0)
            *chosen = device;
        else if (ops.close)
            ops.close(ops.ctx, device);
    }
}

}  // namespace

bool FindHidDevice(const HidOps& ops, const HidFind& find, HidDeviceInfo* info)
{
    void* device = nullptr;
    ChooseHid(ops, find, *info, &device);
    if (!device)
        return false;
    // Only finds: the chosen device is closed again, and info keeps its description.
    if (ops.close)
        ops.close(ops.ctx, device);
    return true;
}

// Returns true for any open record with this handle; the ids are filled in only for HID records
// and stay 0 otherwise.
bool OpenDeviceIds(DeviceLayer& layer, uint32_t handle, uint16_t* vendor, uint16_t* product)
{
    *vendor = *product = 0;
    if (handle == 0)
        return false;
    std::lock_guard<std::mutex> hold(layer.lock);
    for (DeviceRecord* d = layer.head; d; d = d->next)
        if (d->handle == handle) {
            if (const HidDevice* h = HidOf(*d)) {
                *vendor = h->info.vendor;
                *product = h->info.product;
            }
            return true;
        }
    return false;
}

HidOpened OpenHid(DeviceLayer& layer, const HidOps& ops, ScriptState* owner, const HidFind& find, uint8_t reportId)
{
    HidOpened result;
    auto* made = new (std::nothrow) HidDevice();
    if (!made)
        return result;
    HidDevice& h = *made;
    h.ops = &ops;
    ChooseHid(ops, find, h.info, &h.device);
    const bool chosen = h.device != nullptr;
    // When openReader fails, the chosen device is closed and the HidDevice freed, so a failure
    // leaks nothing.
    if (!chosen || (ops.openReader && !ops.openReader(ops.ctx, h.device))) {
        if (chosen && ops.close)
            ops.close(ops.ctx, h.device);
        delete made;
        return result;
    }
    // This id is the default id for ReadReport.
    h.reportId = reportId;
    LayOutHidDevice(h);
    DeviceRecord* d = new (std::nothrow) DeviceRecord();
    if (!d) {
        if (ops.close)
            ops.close(ops.ctx, h.device);
        delete made;
        return result;
    }
    // Reports longer than a ring can never be taken whole; such a device is read as a stream.
    const uint32_t input = h.info.inputLength <= kRingSize ? h.info.inputLength : 0;
    // The real lengths are reported even when the input length is too long for a ring.
    result.inputLength = h.info.inputLength;
    result.featureLength = h.info.featureLength;
    result.outputLength = h.info.outputLength;
    if (input > 0 && ops.getInputReport) {
        uint8_t report[kRingSize] = {};
        report[0] = reportId;
        uint32_t error = 0;
        // report[0] asks for the given id. The initial report is kept only when the call succeeds
        // and the first byte is non-zero.
        if (ops.getInputReport(ops.ctx, h.device, report, input, &error) && report[0] != 0) {
            std::memcpy(result.initial, report, input);
            result.initialLength = input;
        }
    }
    // recordOps lives inside the HidDevice, so the ops and the port end together in PortClose.
    made->recordOps.ctx = &h;
    made->recordOps.read = PortRead;
    made->recordOps.write = PortWrite;
    made->recordOps.purge = PortPurge;
    made->recordOps.close = PortClose;
    made->recordOps.threadStarted = PortThreadStarted;
    d->owner = owner;
    // The record's name is shorter than a device path; the path's tail tells devices apart.
    const size_t pathLength = std::strlen(h.info.path);
    // Keeps the path's last bytes: a 100-byte path and a 32-byte name keep the final 31.
    const size_t keep = std::min(pathLength, sizeof d->name - 1);
    std::memcpy(d->name, h.info.path + pathLength - keep, keep);
    d->port = &h;
    d->portOps = &made->recordOps;
    d->maxSendChunk = kMaxSendChunk;
    d->inputReportSize = input;
    // As with input, an output report longer than a ring gives size 0.
    d->outputReportSize = h.info.outputLength <= kRingSize ? h.info.outputLength : 0;
    result.handle = StartDevice(layer, d);
    return result;
}

uint32_t HidValues(const HidDevice& h, uint32_t usage, int type, const uint8_t* report, uint32_t length,
                   int64_t values[16])
{
    // All 16 entries are zeroed, so unused ones read 0.
    for (int i = 0; i < 16; ++i)
        values[i] = 0;
    const HidOps& ops = *h.ops;
    if (usage == 0)
        return 0;
    // Usages outside the two ranges go to the scaled-value call and return unreduced in values[0].
    // Usages above 0xFFFF would not survive the 16-bit cast, so they are refused.
    if (!HidUsageValid(usage)) {
        int32_t v = 0;
        if (usage > 0xFFFF || !ops.scaledUsageValue ||
            !ops.scaledUsageValue(ops.ctx, h.device, type, HidUsagePage(usage), static_cast<uint16_t>(usage), report,
                                  length, &v))
            return 0;
        values[0] = v;
        return 1;
    }
    const HidSlot& s = h.slots[usage & 0x0F];
    const uint16_t page = HidUsagePage(usage);
    // A single value is fetched raw from the backend and then offset by Reduce.
    if (s.reportCount <= 1) {
        uint32_t raw = 0;
        if (!ops.usageValue ||
            !ops.usageValue(ops.ctx, h.device, type, page, static_cast<uint16_t>(usage), report, length, &raw))
            return 0;
        values[0] = Reduce(raw, s);
        return 1;
    }
    const uint32_t bits = static_cast<uint32_t>(s.bitSize) * s.reportCount;
    // Arrays need a bit size of 1..31 and at most 2048 bits in all: 8 bits times 300 reports is
    // refused.
    if (s.bitSize < 1 || s.bitSize > 31 || bits > kMaxArrayBits)
        return 0;
    uint8_t array[kMaxArrayBits / 8] = {};
    // Rounded up to whole bytes: 12 bits times 3 is 36 bits, which takes 5 bytes.
    const uint32_t bytes = (bits + 7) / 8;
    if (!ops.usageValueArray ||
        !ops.usageValueArray(ops.ctx, h.device, type, page, static_cast<uint16_t>(usage), report, length, array,
                             bytes)) {
        // As a fallback, the bits are copied from the report at the offsets LayOutHidDevice gave
        // the slot.
        std::memset(array, 0, sizeof array);
        const uint32_t from = s.byteOffset * 8 + s.bitOffset;
        for (uint32_t i = 0; i < bits; ++i) {
            const uint32_t at = from + i;
            if (at / 8 < length && (report[at / 8] >> (at % 8)) & 1)
                array[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
    // At most 16 entries are returned, whatever the report count.
    const uint32_t n = std::min<uint32_t>(s.reportCount, 16);
    for (uint32_t i = 0; i < n; ++i)
        values[i] = Reduce(BitsAt(array, bytes, i * s.bitSize, s.bitSize), s);
    return n;
}

void HidButtons(const HidDevice& h, int type, const uint8_t* report, uint32_t length, uint32_t words[8])
{
    for (int i = 0; i < 8; ++i)
        words[i] = 0;
    const HidOps& ops = *h.ops;
    if (!ops.buttonUsages)
        return;
    uint16_t usages[kHidMaxButtonUsages];
    // The count is clamped to the buffer, whatever the backend returns.
    const uint32_t n =
        std::min(ops.buttonUsages(ops.ctx, h.device, type, report, length, usages, kHidMaxButtonUsages),
                 kHidMaxButtonUsages);
    for (uint32_t i = 0; i < n; ++i)
        if (usages[i] >= 1 && usages[i] <= 256)
            words[(usages[i] - 1) / 32] |= 1u << ((usages[i] - 1) % 32);
}

HidFind HidFindArgs(lua_State* L, std::string& manufacturer, std::string& product)
{
    HidFind find;
    // If either of the first two arguments is a number, ids are used. Ids outside 1..0xFFFF become
    // 0, which ChooseHid's id search never matches.
    if (lua_type(L, 1) == LUA_TNUMBER || lua_type(L, 2) == LUA_TNUMBER) {
        const int64_t v = WholeArg(L, 1);
        const int64_t p = WholeArg(L, 2);
        find.vendor = v > 0 && v <= 0xFFFF ? static_cast<uint16_t>(v) : 0;
        find.product = p > 0 && p <= 0xFFFF ? static_cast<uint16_t>(p) : 0;
    } else {
        if (const char* m = lua_tostring(L, 1))
            manufacturer = m;
        if (const char* p = lua_tostring(L, 2))
            product = p;
        // The pointers point into the caller's strings, so those must outlive every use of find.
        find.manufacturer = manufacturer.c_str();
        find.productText = product.c_str();
    }
    const int64_t instance = WholeArg(L, 3);
    find.instance = instance > 0 ? static_cast<uint32_t>(instance) : 0;
    return find;
}

const HidOps* HidOpsOf(lua_State* L)
{
    const ScriptState* s = ScriptStateOf(L);
    return s && s->host ? s->host->hid : nullptr;
}

namespace {

// Runs fn on the open HID device of the handle with the list held, so a Close from another
// thread cannot free it meanwhile. False when the handle is not an open HID device.
template <typename Fn>
bool WithHid(lua_State* L, uint32_t handle, Fn fn)
{
    DeviceLayer* layer = DevicesOf(L);
    if (!layer || handle == 0)
        return false;
    HostCall call(ScriptStateOf(L));
    std::lock_guard<std::mutex> hold(layer->lock);
    for (DeviceRecord* d = layer->head; d; d = d->next)
        if (d->handle == handle) {
            HidDevice* h = HidOf(*d);
            if (!h)
                return false;
            fn(*h);
            return true;
        }
    return false;
}

// The report argument padded with zeros (or cut) to the length of its kind of report.
std::vector<uint8_t> ReportArg(const std::string& given, const HidDevice& h, int type)
{
    // The report is at least 1 byte. A shorter argument is padded and a longer one cut: 3 bytes
    // for a 9-byte report get 6 zeros.
    std::vector<uint8_t> report(std::max<uint32_t>(LengthOf(h.info, type), 1), 0);
    std::memcpy(report.data(), given.data(), std::min(given.size(), report.size()));
    return report;
}

int TypeArg(lua_State* L, int index)
{
    // An absent argument, or any value but output or feature, means input.
    const int64_t t = lua_gettop(L) >= index ? WholeArg(L, index) : 0;
    return t == kHidOutput || t == kHidFeature ? static_cast<int>(t) : kHidInput;
}

uint32_t UsageArg(lua_State* L, int index)
{
    // A numeric usage of 0 or less gives 0. Otherwise the argument is taken by name, and nil gives
    // 0 through the null check in HidUsageByName.
    if (lua_type(L, index) == LUA_TNUMBER) {
        const int64_t v = WholeArg(L, index);
        return v > 0 ? static_cast<uint32_t>(v) : 0;
    }
    return HidUsageByName(lua_tostring(L, index));
}

int l_openhid(lua_State* L)
{
    std::string manufacturer;
    std::string product;
    const HidFind find = HidFindArgs(L, manufacturer, product);
    // The report id defaults to 1; the cast below keeps only its low 8 bits.
    const int64_t id = lua_gettop(L) >= 4 && !lua_isnil(L, 4) ? WholeArg(L, 4) : 1;
    DeviceLayer* layer = DevicesOf(L);
    const HidOps* ops = HidOpsOf(L);
    if (!layer || !ops) {
        lua_pushnumber(L, 0);
        return 1;
    }
    ScriptState* s = ScriptStateOf(L);
    auto* opened = new (std::nothrow) HidOpened();
    if (!opened) {
        lua_pushnumber(L, 0);
        return 1;
    }
    {
        HostCall call(s);
        *opened = OpenHid(*layer, *ops, s, find, static_cast<uint8_t>(id));
    }
    const HidOpened r = *opened;
    delete opened;
    // On failure only the 0 handle is returned. Otherwise the handle and three lengths come back,
    // plus the initial report as a fifth value when one was read.
    lua_pushnumber(L, r.handle);
    if (r.handle == 0)
        return 1;
    lua_pushnumber(L, r.inputLength);
    lua_pushnumber(L, r.featureLength);
    lua_pushnumber(L, r.outputLength);
    if (r.initialLength == 0)
        return 4;
    lua_pushlstring(L, reinterpret_cast<const char*>(r.initial), r.initialLength);
    return 5;
}

int l_gethidvalue(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    const uint32_t usage = UsageArg(L, 2);
    int64_t values[16];
    bool done = false;
    // Without a report string in argument 3, or for a handle that is not an open HID device, a
    // single 0 is returned.
    if (lua_isstring(L, 3)) {
        const int type = TypeArg(L, 4);
        size_t n = 0;
        const char* p = lua_tolstring(L, 3, &n);
        const std::string given(p, n);
        done = WithHid(L, handle, [&](const HidDevice& h) {
            std::vector<uint8_t> report = ReportArg(given, h, type);
            HidValues(h, usage, type, report.data(), static_cast<uint32_t>(report.size()), values);
        });
    }
    if (!done) {
        lua_pushnumber(L, 0);
        return 1;
    }
    // On success exactly 16 numbers are always returned, with unused entries at 0.
    for (int64_t v : values)
        lua_pushnumber(L, static_cast<double>(v));
    return 16;
}

bool ButtonWords(lua_State* L, uint32_t handle, int reportIndex, uint32_t words[8])
{
    for (int i = 0; i < 8; ++i)
        words[i] = 0;
    if (!lua_isstring(L, reportIndex))
        return false;
    const int type = TypeArg(L, reportIndex + 1);
    size_t n = 0;
    const char* p = lua_tolstring(L, reportIndex, &n);
    const std::string given(p, n);
    return WithHid(L, handle, [&](const HidDevice& h) {
        std::vector<uint8_t> report = ReportArg(given, h, type);
        HidButtons(h, type, report.data(), static_cast<uint32_t>(report.size()), words);
    });
}

int l_gethidbuttons(lua_State* L)
{
    uint32_t words[8];
    // On failure the words stay zeroed, so eight zeros are returned.
    ButtonWords(L, HandleArg(L, 1), 2, words);
    for (uint32_t w : words)
        lua_pushnumber(L, w);
    return 8;
}

int l_testhidbutton(lua_State* L)
{
    const int64_t button = WholeArg(L, 2);
    uint32_t words[8];
    ButtonWords(L, HandleArg(L, 1), 3, words);
    // Buttons are numbered from 0 here: button 0 is usage 1.
    const bool down = button >= 0 && button < 256 && (words[button / 32] >> (button % 32)) & 1;
    lua_pushboolean(L, down);
    return 1;
}

int l_gethidbuttoncount(lua_State* L)
{
    uint32_t n = 0;
    WithHid(L, HandleArg(L, 1), [&](const HidDevice& h) { n = h.buttonCount; });
    lua_pushnumber(L, n);
    return 1;
}

int l_gethidcount(lua_State* L)
{
    const uint32_t usage = UsageArg(L, 2);
    uint32_t count = 0;
    int64_t range = 0;
    // Only the 16 slot usages count. The range is max minus min, so 0..1023 gives 1023; an absent
    // slot gives 0 and 0.
    if (HidUsageValid(usage))
        WithHid(L, HandleArg(L, 1), [&](const HidDevice& h) {
            const HidSlot& s = h.slots[usage & 0x0F];
            if (s.present) {
                count = s.reportCount;
                range = static_cast<int64_t>(s.logicalMax) - s.logicalMin;
            }
        });
    lua_pushnumber(L, count);
    lua_pushnumber(L, static_cast<double>(range));
    return 2;
}

// Fetches one input or feature report now.
int ReadNow(lua_State* L, bool feature)
{
    const uint32_t handle = HandleArg(L, 1);
    const bool given = lua_gettop(L) >= 2 && !lua_isnil(L, 2);
    // -1 marks an id not given: a feature read then asks for id 1 and an input read for the id
    // given to OpenHid.
    const int64_t id = given ? WholeArg(L, 2) : -1;
    std::vector<uint8_t> report;
    WithHid(L, handle, [&](HidDevice& h) {
        const HidOps& ops = *h.ops;
        const uint32_t length = feature ? h.info.featureLength : h.info.inputLength;
        auto call = feature ? ops.getFeature : ops.getInputReport;
        if (length == 0 || !call)
            return;
        std::vector<uint8_t> buffer(length, 0);
        buffer[0] = feature ? static_cast<uint8_t>(id == -1 ? 1 : id) : static_cast<uint8_t>(id == -1 ? h.reportId : id);
        uint32_t error = 0;
        if (!call(ops.ctx, h.device, buffer.data(), length, &error)) {
            LogError(ops, feature ? "GetFeature" : "GetInputReport", error);
            return;
        }
        // The returned report is cut to at most one ring's size.
        buffer.resize(std::min<uint32_t>(length, kRingSize));
        report.swap(buffer);
    });
    // An empty vector may hold no buffer at all: the interpreter copies from what it is given.
    lua_pushlstring(L, report.empty() ? "" : reinterpret_cast<const char*>(report.data()), report.size());
    lua_pushnumber(L, static_cast<double>(report.size()));
    return 2;
}

int l_readreport(lua_State* L)
{
    return ReadNow(L, false);
}

int l_readfeature(lua_State* L)
{
    return ReadNow(L, true);
}

int l_writefeature(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    size_t dataLength = 0;
    const char* data = lua_tolstring(L, 2, &dataLength);
    // lua_tolstring turns numbers into text; any other non-string counts as no data.
    if (!data)
        dataLength = 0;
    dataLength = std::min<size_t>(dataLength, kRingSize);
    const int64_t lengthArg =
        lua_gettop(L) >= 3 && !lua_isnil(L, 3) ? WholeArg(L, 3) : static_cast<int64_t>(dataLength);
    // The length defaults to the data's length and is clamped to 0..kRingSize.
    const uint32_t length = lengthArg > 0 ? static_cast<uint32_t>(std::min<int64_t>(lengthArg, kRingSize)) : 0;
    uint32_t sent = 0;
    WithHid(L, handle, [&](HidDevice& h) {
        const HidOps& ops = *h.ops;
        const uint32_t size = h.info.featureLength;
        if (size == 0 || !ops.setFeature)
            return;
        // The buffer is always the full feature length: the data is copied in, the rest is zero,
        // and any extra data is cut.
        std::vector<uint8_t> buffer(size, 0);
        std::memcpy(buffer.data(), data ? data : "", std::min<size_t>(dataLength, size));
        uint32_t error = 0;
        if (!ops.setFeature(ops.ctx, h.device, buffer.data(), size, &error)) {
            LogError(ops, "SetFeature", error);
            // After a failed set, the device's output side is purged.
            if (ops.port.purge)
                ops.port.purge(ops.port.ctx, h.device, false, true);
            return;
        }
        // The reported count is the smaller of the feature size and the length argument: a 9-byte
        // feature given 4 data bytes and no length reports 4.
        sent = std::min(size, length);
    });
    lua_pushnumber(L, sent);
    return 1;
}

const luaL_Reg kHid[] = {
    {"OpenHid", l_openhid},
    {"openhid", l_openhid},
    {"GetHidValue", l_gethidvalue},
    {"gethidvalue", l_gethidvalue},
    {"GetHidButtons", l_gethidbuttons},
    {"gethidbuttons", l_gethidbuttons},
    {"TestHidButton", l_testhidbutton},
    {"testhidbutton", l_testhidbutton},
    {"GetHidButtonCount", l_gethidbuttoncount},
    {"gethidbuttoncount", l_gethidbuttoncount},
    {"GetHidCount", l_gethidcount},
    {"gethidcount", l_gethidcount},
    {"ReadReport", l_readreport},
    {"readreport", l_readreport},
    {"ReadFeature", l_readfeature},
    {"readfeature", l_readfeature},
    {"WriteFeature", l_writefeature},
    {"writefeature", l_writefeature},
    {nullptr, nullptr},
};

}  // namespace

void OpenHidFunctions(lua_State* L)
{
    // luaL_register adds these functions to the com table, alongside whatever that table already
    // holds, and the pop restores the stack.
    luaL_register(L, "com", kHid);
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
