// What the network core calls outside itself: clock, sleep, log, posting to the main window.
#pragma once

#include <cstdint>
#include <string>

namespace kovenet::client::net {

// Messages posted (never sent) to the main window.
constexpr uint32_t kMsgRequestAnswered = 0x402;
constexpr uint32_t kMsgKeySendChanged = 0x403;
constexpr uint32_t kMsgServerCode = 0x40B;

struct NetSeams {
    void* ctx = nullptr;
    uint32_t (*nowMs)(void* ctx) = nullptr;
    void (*sleepMs)(void* ctx, uint32_t ms) = nullptr;
    void (*log)(void* ctx, const std::string& line) = nullptr;
    void (*post)(void* ctx, uint32_t message, uint32_t value) = nullptr;
    // Asks the network thread for the reconnect step.
    void (*reconnect)(void* ctx) = nullptr;

    uint32_t Now() const { return nowMs ? nowMs(ctx) : 0; }
    void Sleep(uint32_t ms) const
    {
        if (sleepMs) sleepMs(ctx, ms);
    }
    void Post(uint32_t message, uint32_t value) const
    {
        if (post) post(ctx, message, value);
    }
    void Reconnect() const
    {
        if (reconnect) reconnect(ctx);
    }
    void Log(const char* format, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
};

}  // namespace kovenet::client::net
