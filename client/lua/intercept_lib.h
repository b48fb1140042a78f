// Device intercepts for scripts: the data another program exchanges with a HID device, handed to
// a script by an outside intercept component (loaded by the program runner) and answered by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct lua_State;

namespace kovenet::lua {

struct EventSystem;

constexpr uint32_t kInterceptHandles = 255;
constexpr uint8_t kInterceptInUse = 255;
// How long the component's call waits for the scripts to answer a piece of data.
constexpr uint32_t kInterceptAnswerMs = 200;

// The outside component's entries, as the program runner found them; any may be missing.
struct InterceptComponent {
    void* ctx = nullptr;
    // Non-zero when the component takes the device under this handle.
    int (*request)(void* ctx, uint32_t handle, uint32_t vendor, uint32_t product) = nullptr;
    void (*close)(void* ctx, uint32_t handle) = nullptr;
    // Hands the component the program's callback.
    void (*setCallback)(void* ctx) = nullptr;
};

struct InterceptTable {
    std::mutex lock;
    std::array<uint8_t, kInterceptHandles + 1> handles{};  // kInterceptInUse at a handle in use
    uint32_t highWater = 0;
    InterceptComponent component;
    bool callbackGiven = false;  // the component in place has our callback
};

InterceptTable& ProgramIntercepts();

// A newly loaded component replaces the one before (its callback is given again on next use).
void SetInterceptComponent(InterceptTable& table, const InterceptComponent& component);
// A handle for the device with these ids that the component accepted, or 0.
uint32_t OpenInterceptHandle(InterceptTable& table, uint32_t vendor, uint32_t product);
void CloseInterceptHandle(InterceptTable& table, uint32_t handle);
bool InterceptHandleOpen(InterceptTable& table, uint32_t handle);
// The first event.devint: the component in place gets the callback unless it has it.
void GiveInterceptCallback(InterceptTable& table);

// WriteIntercept: replaces (or, without data or length, suppresses) the piece waiting for an
// answer on the handle. The piece's stored length, or 0.
uint32_t WriteIntercept(EventSystem& es, uint32_t handle, const uint8_t* data, size_t dataLength, int64_t length);

// The component's callback. The data are copied to the handle's traps; when a trap took them,
// waits up to waitMs for every taking script's function to have been called with them (or for
// an answer), then writes the answer into the component's result word and, when replaced, its
// data. Whether any trap took the data.
bool AnswerDeviceIntercept(EventSystem& es, int32_t* result, uint32_t handle, uint8_t* data, uint32_t length,
                           uint32_t waitMs);

// Adds OpenIntercept, CloseIntercept and WriteIntercept to the com table.
void OpenInterceptFunctions(lua_State* L);

}  // namespace kovenet::lua
