// Weather bridge (keeps the link between the weather offsets and the ASE program's window).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kovenet::weather {

constexpr uint32_t kStatusOffset = 0x0371;
constexpr uint32_t kIcaoOffset = 0x0598;
constexpr uint32_t kLatitudeOffset = 0x05A0;
constexpr uint32_t kLongitudeOffset = 0x05A8;
constexpr uint32_t kTextOffset = 0x9C00;
constexpr size_t kTextMax = 1023;
constexpr size_t kRecordSize = 20;
constexpr uint32_t kRequestData = 2;  // WM_COPYDATA dwData of a request
constexpr uint32_t kProbeData = 3;    // ... of the "are you there" probe

constexpr uint8_t kStatusRequester = 0x03;
constexpr uint8_t kStatusEnabled = 0x0C;
constexpr uint8_t kStatusDwcOn = 0x30;
constexpr uint8_t kStatusDwcOff = 0x10;
constexpr uint8_t kStatusNewRequest = 0x40;
constexpr uint8_t kStatusDelivered = 0x80;

// What the bridge needs from the program. The window handle is an opaque number (0: none).
struct WeatherSeams {
    void* ctx = nullptr;
    // The offset store (reads never block); whether the status byte has come from the server.
    void (*read)(void* ctx, uint32_t offset, uint32_t size, void* destination) = nullptr;
    bool (*statusKnown)(void* ctx) = nullptr;
    // Through the local write path, so that the server gets it.
    void (*write)(void* ctx, uint32_t offset, uint32_t size, const void* source) = nullptr;
    uintptr_t (*findAse)(void* ctx) = nullptr;
    // WM_COPYDATA of the 20-byte record to ASE's window; ASE's answer.
    intptr_t (*send)(void* ctx, uintptr_t window, uint32_t kind, const uint8_t* record) = nullptr;
    int (*connection)(void* ctx) = nullptr;
    void (*log)(void* ctx, const char* text) = nullptr;
    bool (*aseLog)(void* ctx) = nullptr;  // Log=ASE
};

struct WeatherBridge {
    WeatherSeams seams;
    uintptr_t ase = 0;
    int lastConnection = -99;  // none yet: the first detection always looks
    bool detectedOnce = false;
    std::array<uint8_t, kRecordSize> lastSent{};
    bool sentAny = false;
    bool busy = false;  // a tick in progress
};

// The three timers: detection (12 s), request (5 s), new-request check (200 ms).
void WeatherDetect(WeatherBridge& b);
void WeatherRequestTick(WeatherBridge& b);
void WeatherNewRequestTick(WeatherBridge& b);

// A WM_COPYDATA to the bridge window: from is its wParam, data/size its lpData/cbData. Returns the
// message result: 1 when it came from ASE's window, else 0.
intptr_t WeatherReply(WeatherBridge& b, uintptr_t from, const uint8_t* data, size_t size);

}  // namespace kovenet::weather
