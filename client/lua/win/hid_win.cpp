// HID devices through SetupAPI and hid.dll. Input reports are read with an overlapped read that
// stays pending between reader passes, so a device that never sends cannot hold up a close.
#include "client/lua/win/hid_win.h"

#include <windows.h>

// The toolchain's HID headers declare their functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>
#include <dbt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kovenet::lua {

namespace {

// Holds two handles to one device path: write is synchronous and serves writes, report requests
// and the caps queries, while read is overlapped and only takes input reports. While pending is
// true, a ReadFile is outstanding into buffer and overlapped, so neither may be changed or freed
// until that read completes or is cancelled.
struct WinHid {
    HANDLE write = INVALID_HANDLE_VALUE;  // writing and report requests
    HANDLE read = INVALID_HANDLE_VALUE;   // overlapped, input reports only
    PHIDP_PREPARSED_DATA parsing = nullptr;
    char path[kHidPathSize] = {};
    OVERLAPPED overlapped = {};
    bool pending = false;
    std::vector<uint8_t> buffer;
};

// Set by InitHidDevices and read by the log lambda there, which cannot capture anything because it
// must convert to a plain function pointer.
void (*hidLog)(const char* text) = nullptr;

// Converts to the ANSI code page. If the conversion fails, for example because the text does not
// fit in size bytes, out stays empty rather than truncated. The last byte is always forced to 0,
// so size must be at least 1.
void Narrow(const wchar_t* wide, char* out, size_t size)
{
    out[0] = 0;
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr) == 0)
        out[0] = 0;
    out[size - 1] = 0;
}

// Fills info from the write handle. Each query is independent, so a failing one leaves its fields
// as they were given and the rest still run. The preparsed data stays in w.parsing for the usage
// lambdas and is released by Free. The HidD string calls take the buffer length in bytes, hence
// sizeof text.
void FillCaps(WinHid& w, HidDeviceInfo* info)
{
    HIDD_ATTRIBUTES attributes = {};
    attributes.Size = sizeof attributes;
    if (HidD_GetAttributes(w.write, &attributes)) {
        info->vendor = attributes.VendorID;
        info->product = attributes.ProductID;
        info->version = attributes.VersionNumber;
    }
    wchar_t text[kHidStringSize] = {};
    if (HidD_GetManufacturerString(w.write, text, sizeof text))
        Narrow(text, info->manufacturer, sizeof info->manufacturer);
    std::memset(text, 0, sizeof text);
    if (HidD_GetProductString(w.write, text, sizeof text))
        Narrow(text, info->productName, sizeof info->productName);
    std::memset(text, 0, sizeof text);
    if (HidD_GetSerialNumberString(w.write, text, sizeof text))
        Narrow(text, info->serial, sizeof info->serial);
    // A failed call leaves parsing null, so the usage lambdas return false and Free skips the
    // release.
    if (!HidD_GetPreparsedData(w.write, &w.parsing)) {
        w.parsing = nullptr;
        return;
    }
    HIDP_CAPS caps = {};
    if (HidP_GetCaps(w.parsing, &caps) != HIDP_STATUS_SUCCESS)
        return;
    info->inputLength = caps.InputReportByteLength;
    info->featureLength = caps.FeatureReportByteLength;
    info->outputLength = caps.OutputReportByteLength;
    HIDP_VALUE_CAPS values[kHidMaxValueCaps] = {};
    // n goes in as the array's capacity and comes back as the count written; the min keeps the
    // loop inside info->values.
    USHORT n = static_cast<USHORT>(kHidMaxValueCaps);
    if (HidP_GetValueCaps(HidP_Input, values, &n, w.parsing) == HIDP_STATUS_SUCCESS) {
        info->valueCount = std::min<uint32_t>(n, kHidMaxValueCaps);
        for (uint32_t i = 0; i < info->valueCount; ++i) {
            const HIDP_VALUE_CAPS& v = values[i];
            HidValueCaps& c = info->values[i];
            c.usagePage = v.UsagePage;
            // For a ranged cap, only the first usage and the first data index of the range are
            // kept.
            c.usage = v.IsRange ? v.Range.UsageMin : v.NotRange.Usage;
            c.logicalMin = v.LogicalMin;
            c.logicalMax = v.LogicalMax;
            c.bitSize = v.BitSize;
            c.reportCount = v.ReportCount;
            c.dataIndex = v.IsRange ? v.Range.DataIndexMin : v.NotRange.DataIndex;
        }
    }
    HIDP_BUTTON_CAPS buttons[kHidMaxButtonCaps] = {};
    n = static_cast<USHORT>(kHidMaxButtonCaps);
    if (HidP_GetButtonCaps(HidP_Input, buttons, &n, w.parsing) == HIDP_STATUS_SUCCESS) {
        info->buttonCount = std::min<uint32_t>(n, kHidMaxButtonCaps);
        for (uint32_t i = 0; i < info->buttonCount; ++i) {
            const HIDP_BUTTON_CAPS& b = buttons[i];
            HidButtonCaps& c = info->buttons[i];
            c.usagePage = b.UsagePage;
            c.usageMin = b.IsRange ? b.Range.UsageMin : b.NotRange.Usage;
            c.usageMax = b.IsRange ? b.Range.UsageMax : b.NotRange.Usage;
        }
    }
}

// Works on a partly built WinHid (Describe's failure path). A pending read is cancelled and waited
// for (bWait TRUE) before the handle, the event and the struct go. Otherwise the kernel could
// still write into buffer or overlapped after they are deleted.
void Free(WinHid* w)
{
    if (w->read != INVALID_HANDLE_VALUE) {
        if (w->pending) {
            CancelIo(w->read);
            DWORD got = 0;
            GetOverlappedResult(w->read, &w->overlapped, &got, TRUE);
        }
        CloseHandle(w->read);
    }
    if (w->overlapped.hEvent)
        CloseHandle(w->overlapped.hEvent);
    if (w->write != INVALID_HANDLE_VALUE)
        CloseHandle(w->write);
    if (w->parsing)
        HidD_FreePreparsedData(w->parsing);
    delete w;
}

// Builds the present HID interface set anew on each call and takes the index-th entry. Returns
// false only when there is no entry at index or the set cannot be built, which ends the caller's
// enumeration. Returns true for a present device, with *device left null when its path or handle
// could not be had.
bool Describe(void*, uint32_t index, HidDeviceInfo* info, void** device)
{
    *device = nullptr;
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVICE_INTERFACE_DATA itf = {};
    itf.cbSize = sizeof itf;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &itf)) {
        SetupDiDestroyDeviceInfoList(set);
        return false;
    }
    DWORD needed = 0;
    // The first call only reports the size needed. The buffer is zero-filled and at least the
    // struct's size, so setting cbSize stays in range even when needed comes back 0.
    SetupDiGetDeviceInterfaceDetailA(set, &itf, nullptr, 0, &needed, nullptr);
    std::vector<uint8_t> detailBytes(std::max<DWORD>(needed, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) + 4, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBytes.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    const bool got = SetupDiGetDeviceInterfaceDetailA(set, &itf, detail, static_cast<DWORD>(detailBytes.size()),
                                                      nullptr, nullptr);
    SetupDiDestroyDeviceInfoList(set);
    if (!got)
        return true;  // present, but nothing to open
    // A longer path is cut to kHidPathSize - 1 characters; the same terminated copy goes to info
    // and to w->path.
    const size_t length = std::min<size_t>(std::strlen(detail->DevicePath), kHidPathSize - 1);
    std::memcpy(info->path, detail->DevicePath, length);
    info->path[length] = 0;
    auto* w = new WinHid();
    std::memcpy(w->path, info->path, length + 1);
    // Opened without FILE_FLAG_OVERLAPPED, so Write and the HidD report calls on this handle block
    // until done.
    w->write = CreateFileA(w->path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (w->write == INVALID_HANDLE_VALUE) {
        Free(w);
        return true;
    }
    FillCaps(*w, info);
    *device = w;
    return true;
}

// Opens the second, overlapped handle with a manual-reset event. A partial failure returns false
// and leaves what was opened for Free to release through the close callbacks.
bool OpenReader(void*, void* device)
{
    auto* w = static_cast<WinHid*>(device);
    w->read = CreateFileA(w->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    w->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return w->read != INVALID_HANDLE_VALUE && w->overlapped.hEvent;
}

void CloseDevice(void*, void* device)
{
    Free(static_cast<WinHid*>(device));
}

// Polls without blocking. It returns 0 while nothing has arrived, -1 with *error set on failure,
// and otherwise the number of bytes copied. A read left pending survives to the next call, so a
// silent device never blocks the reader thread.
int32_t Read(void*, void* device, uint8_t* destination, uint32_t size, uint32_t* error)
{
    auto* w = static_cast<WinHid*>(device);
    if (w->read == INVALID_HANDLE_VALUE)
        return 0;
    DWORD got = 0;
    if (!w->pending) {
        // The buffer is only resized when no read is outstanding, because a pending read writes
        // into it.
        w->buffer.assign(size, 0);
        ResetEvent(w->overlapped.hEvent);
        // A read that completes at once still needs GetOverlappedResult to learn its byte count.
        if (ReadFile(w->read, w->buffer.data(), size, nullptr, &w->overlapped)) {
            GetOverlappedResult(w->read, &w->overlapped, &got, FALSE);
        } else if (GetLastError() == ERROR_IO_PENDING) {
            w->pending = true;
        } else {
            *error = GetLastError();
            return -1;
        }
    }
    if (w->pending) {
        if (!GetOverlappedResult(w->read, &w->overlapped, &got, FALSE)) {
            // Still waiting: the read stays pending and this pass reports nothing.
            if (GetLastError() == ERROR_IO_INCOMPLETE)
                return 0;
            w->pending = false;
            *error = GetLastError();
            return -1;
        }
        w->pending = false;
    }
    // A read started with size 64 and picked up by a later call with size 32 gives min(64, min(32,
    // 64)) = 32 bytes, so destination is never overrun.
    const uint32_t n = std::min<uint32_t>(got, std::min<uint32_t>(size, static_cast<uint32_t>(w->buffer.size())));
    std::memcpy(destination, w->buffer.data(), n);
    return static_cast<int32_t>(n);
}

// Synchronous write on the write handle; returns the bytes actually written.
int32_t Write(void*, void* device, const uint8_t* source, uint32_t size, uint32_t* error)
{
    DWORD wrote = 0;
    if (!WriteFile(static_cast<WinHid*>(device)->write, source, size, &wrote, nullptr)) {
        *error = GetLastError();
        return -1;
    }
    return static_cast<int32_t>(wrote);
}

// Only the output flag has an effect. CancelIo cancels only the I/O this calling thread started on
// the write handle.
void Purge(void*, void* device, bool, bool output)
{
    if (output)
        CancelIo(static_cast<WinHid*>(device)->write);
}

void ThreadStarted(void*, bool reader)
{
    if (reader)
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

void SleepMs(void*, uint32_t ms)
{
    Sleep(ms);
}

// Shared wrapper for the HidD report calls, which all take a handle, a buffer and a length and
// return BOOLEAN. They are always issued on the write handle.
bool Request(BOOLEAN(__stdcall* call)(HANDLE, PVOID, ULONG), void* device, uint8_t* buffer, uint32_t length,
             uint32_t* error)
{
    if (call(static_cast<WinHid*>(device)->write, buffer, length))
        return true;
    *error = GetLastError();
    return false;
}

PHIDP_PREPARSED_DATA ParsingOf(void* device)
{
    return static_cast<WinHid*>(device)->parsing;
}

}  // namespace

// Both port.close and close point to CloseDevice. The logging fields are left for InitHidDevices
// to set.
HidOps HidWinOps()
{
    HidOps ops;
    ops.port.read = Read;
    ops.port.write = Write;
    ops.port.purge = Purge;
    ops.port.close = CloseDevice;
    ops.port.threadStarted = ThreadStarted;
    ops.port.sleepMs = SleepMs;
    ops.describe = Describe;
    ops.openReader = OpenReader;
    ops.close = CloseDevice;
    ops.getInputReport = [](void*, void* device, uint8_t* buffer, uint32_t length, uint32_t* error) {
        return Request(HidD_GetInputReport, device, buffer, length, error);
    };
    ops.getFeature = [](void*, void* device, uint8_t* buffer, uint32_t length, uint32_t* error) {
        return Request(HidD_GetFeature, device, buffer, length, error);
    };
    ops.setFeature = [](void*, void* device, const uint8_t* buffer, uint32_t length, uint32_t* error) {
        // The call does not write into the report; it is only declared without const.
        return Request(HidD_SetFeature, device, const_cast<uint8_t*>(buffer), length, error);
    };
    ops.usageValue = [](void*, void* device, int type, uint16_t page, uint16_t usage, const uint8_t* report,
                        uint32_t length, uint32_t* value) {
        ULONG v = 0;
        if (!ParsingOf(device) ||
            HidP_GetUsageValue(static_cast<HIDP_REPORT_TYPE>(type), page, 0, usage, &v, ParsingOf(device),
                               reinterpret_cast<PCHAR>(const_cast<uint8_t*>(report)), length) != HIDP_STATUS_SUCCESS)
            return false;
        *value = v;
        return true;
    };
    ops.usageValueArray = [](void*, void* device, int type, uint16_t page, uint16_t usage, const uint8_t* report,
                             uint32_t length, uint8_t* out, uint32_t outBytes) {
        return ParsingOf(device) &&
               HidP_GetUsageValueArray(static_cast<HIDP_REPORT_TYPE>(type), page, 0, usage,
                                       reinterpret_cast<PCHAR>(out), static_cast<USHORT>(outBytes), ParsingOf(device),
                                       reinterpret_cast<PCHAR>(const_cast<uint8_t*>(report)),
                                       length) == HIDP_STATUS_SUCCESS;
    };
    ops.scaledUsageValue = [](void*, void* device, int type, uint16_t page, uint16_t usage, const uint8_t* report,
                              uint32_t length, int32_t* value) {
        LONG v = 0;
        if (!ParsingOf(device) ||
            HidP_GetScaledUsageValue(static_cast<HIDP_REPORT_TYPE>(type), page, 0, usage, &v, ParsingOf(device),
                                     reinterpret_cast<PCHAR>(const_cast<uint8_t*>(report)),
                                     length) != HIDP_STATUS_SUCCESS)
            return false;
        *value = v;
        return true;
    };
    // Asks for usage page 9, the HID Button page. n goes in as the capacity and comes back as the
    // count of pressed usages, and the result is clamped to max.
    ops.buttonUsages = [](void*, void* device, int type, const uint8_t* report, uint32_t length, uint16_t* usages,
                          uint32_t max) -> uint32_t {
        ULONG n = max;
        if (!ParsingOf(device) ||
            HidP_GetUsages(static_cast<HIDP_REPORT_TYPE>(type), 9, 0, reinterpret_cast<PUSAGE>(usages), &n,
                           ParsingOf(device), reinterpret_cast<PCHAR>(const_cast<uint8_t*>(report)),
                           length) != HIDP_STATUS_SUCCESS)
            return 0;
        return std::min<uint32_t>(n, max);
    };
    return ops;
}

namespace {

// The table InitHidDevices fills and returns a pointer to; HidDeviceChange reads its logging flag
// and passes it to the log calls.
HidOps programOps;

GUID HidClass()
{
    GUID g;
    HidD_GetHidGuid(&g);
    return g;
}

// Whether every byte of the range lies in committed memory this process may read.
bool Readable(uintptr_t from, size_t size)
{
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (from == 0 || from + size < from)
        return false;
    // Walks region by region from VirtualQuery. For example, a 0x2000-byte range starting in a
    // committed 0x1000-byte region is checked again at that region's end. Any uncommitted,
    // unreadable or guard page fails the whole range. A size of 0 passes for any nonzero address.
    for (uintptr_t at = from; at < from + size;) {
        MEMORY_BASIC_INFORMATION m;
        if (VirtualQuery(reinterpret_cast<LPCVOID>(at), &m, sizeof m) != sizeof m || m.State != MEM_COMMIT ||
            !(m.Protect & kReadable) || (m.Protect & PAGE_GUARD))
            return false;
        at = reinterpret_cast<uintptr_t>(m.BaseAddress) + m.RegionSize;
    }
    return true;
}

// Copies from an address that may be anything: a bad one fails here instead of faulting (and
// the read itself still fails safely should the memory go meanwhile).
bool CopyFrom(LPARAM from, void* to, size_t size)
{
    SIZE_T got = 0;
    return Readable(static_cast<uintptr_t>(from), size) &&
           ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(from), to, size, &got) && got == size;
}

}  // namespace

// The window then gets WM_DEVICECHANGE for HID class interfaces. The handle returned, or null on
// failure, goes to UnregisterHidNotifications.
void* RegisterHidNotifications(HWND window)
{
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = HidClass();
    return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void UnregisterHidNotifications(void* registration)
{
    if (registration)
        UnregisterDeviceNotification(registration);
}

// Only logs arrivals and removals. lParam is copied out through CopyFrom, never dereferenced
// directly.
void HidDeviceChange(WPARAM wParam, LPARAM lParam)
{
    if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE)
        return;
    // Checked before lParam is touched at all, so with logging off nothing is read.
    if (!programOps.logging)
        return;
    DEV_BROADCAST_HDR head{};
    if (!CopyFrom(lParam, &head, sizeof head) || head.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return;
    constexpr size_t kNameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
    // The stated size bounds the name; the buffer bounds the stated size.
    struct {
        DEV_BROADCAST_DEVICEINTERFACE_A b;
        char room[kHidPathSize];
    } copy{};
    // The header must cover at least one byte of the name.
    if (head.dbch_size < kNameAt + 1)
        return;
    // With dbch_size = kNameAt + 40, all 40 name bytes are copied and the terminator lands at
    // path[40]. A larger stated size is capped so the name is at most kHidPathSize - 1 bytes,
    // which fits in copy.room.
    const size_t size = std::min<size_t>(head.dbch_size, kNameAt + kHidPathSize - 1);
    if (!CopyFrom(lParam, &copy, size))
        return;
    const GUID hid = HidClass();
    // Interfaces of other classes are ignored even though the filter asked only for HID ones.
    if (std::memcmp(&copy.b.dbcc_classguid, &hid, sizeof hid) != 0)
        return;
    char path[kHidPathSize] = {};
    std::memcpy(path, reinterpret_cast<const char*>(&copy) + kNameAt, size - kNameAt);
    path[std::min(size - kNameAt, sizeof path - 1)] = 0;
    if (wParam == DBT_DEVICEARRIVAL)
        LogHidArrival(programOps, path);
    else
        LogHidRemoval(programOps, path);
}

// Replaces programOps as a whole, so earlier settings are lost. Logging is enabled only when it
// was asked for and a log function was given. Lists the present devices once, and the returned
// pointer stays valid for the program's lifetime.
const HidOps* InitHidDevices(void (*log)(const char* text), bool logging)
{
    HidOps& ops = programOps;
    hidLog = log;
    ops = HidWinOps();
    ops.logging = logging && log;
    ops.log = [](void*, const char* line) {
        if (hidLog)
            hidLog(line);
    };
    LogHidDevices(ops);
    return &ops;
}

}  // namespace kovenet::lua
