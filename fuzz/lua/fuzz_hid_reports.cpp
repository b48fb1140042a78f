// A device's described capabilities and its reports are both the device's to choose: any mix of
// them must decode within the report and the value tables, through the system's parsing or
// through our own bit walk when the system gives no array.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/lua/hid_lib.h"

using namespace kovenet::lua;

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    int32_t Long() { return static_cast<int32_t>(static_cast<uint32_t>(Word()) | static_cast<uint32_t>(Word()) << 16); }
};

// The system's side, answered from the report itself so that every path is taken.
bool UsageValue(void*, void*, int, uint16_t, uint16_t usage, const uint8_t* report, uint32_t length,
                uint32_t* value)
{
    if (length == 0 || (report[0] & 1))
        return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4 && i < length; ++i)
        v |= static_cast<uint32_t>(report[(usage + i) % length]) << (8 * i);
    *value = v;
    return true;
}

bool UsageValueArray(void*, void*, int, uint16_t, uint16_t, const uint8_t* report, uint32_t length, uint8_t* out,
                     uint32_t outBytes)
{
    if (length == 0 || (report[0] & 2))
        return false;
    for (uint32_t i = 0; i < outBytes; ++i)
        out[i] = report[i % length];
    return true;
}

bool Scaled(void*, void*, int, uint16_t, uint16_t, const uint8_t* report, uint32_t length, int32_t* value)
{
    if (length < 4)
        return false;
    std::memcpy(value, report, 4);
    return true;
}

// Claims as many usages as the report's second byte says, even more than there is room for.
uint32_t ButtonUsages(void*, void*, int, const uint8_t* report, uint32_t length, uint16_t* usages, uint32_t max)
{
    const uint32_t claimed = length > 1 ? report[1] * 4u : 0;
    for (uint32_t i = 0; i < claimed && i < max; ++i)
        usages[i] = static_cast<uint16_t>(length > 2 ? report[2 + i % (length - 2)] * 3u + i : i);
    return claimed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, size};
    static HidOps ops;
    ops.usageValue = UsageValue;
    ops.usageValueArray = UsageValueArray;
    ops.scaledUsageValue = Scaled;
    ops.buttonUsages = ButtonUsages;
    static HidDevice h;
    h = HidDevice{};
    h.ops = &ops;
    h.info.valueCount = in.Byte();  // may claim more than the table holds
    for (uint32_t i = 0; i < kHidMaxValueCaps && i < h.info.valueCount; ++i) {
        HidValueCaps& v = h.info.values[i];
        v.usage = static_cast<uint16_t>(0x30 + in.Byte() % 0x90);
        v.usagePage = in.Byte() & 1 ? 1 : 2;
        v.logicalMin = in.Long();
        v.logicalMax = in.Long();
        v.bitSize = in.Word();
        v.reportCount = in.Word();
        v.dataIndex = in.Word();
    }
    h.info.buttonCount = in.Byte();
    for (uint32_t i = 0; i < kHidMaxButtonCaps && i < h.info.buttonCount; ++i) {
        h.info.buttons[i].usagePage = in.Byte() & 1 ? 9 : 1;
        h.info.buttons[i].usageMin = in.Word();
        h.info.buttons[i].usageMax = in.Word();
    }
    LayOutHidDevice(h);
    // The rest is the report, in a buffer of exactly its size so that a read past it is seen.
    const size_t length = in.n;
    uint8_t* report = new uint8_t[length ? length : 1];
    if (length)
        std::memcpy(report, in.p, length);
    int64_t values[16];
    const uint32_t usages[] = {0x30, 0x31, 0x32, 0x35, 0x36, 0x37, 0x38, 0x39, 0xBA, 0xBB, 0xC4, 0xC5,
                               0x10030, 0x20031, 0xFFFF, 0x1FFFF};
    for (uint32_t usage : usages)
        for (int type = 0; type < 3; ++type)
            if (HidValues(h, usage, type, report, static_cast<uint32_t>(length), values) > 16)
                __builtin_trap();
    uint32_t words[8];
    HidButtons(h, kHidInput, report, static_cast<uint32_t>(length), words);
    delete[] report;
    return 0;
}
