// Device intercepts for scripts.
#include "client/lua/intercept_lib.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <lua.hpp>

#include "client/lua/com_lib.h"
#include "client/lua/event_lib.h"
#include "client/lua/event_traps.h"
#include "client/lua/hid_lib.h"
#include "client/lua/script_state.h"

namespace kovenet::lua {

namespace {

constexpr uint32_t kReplaced = 0xFFFFFFFFu;

// Only under the table's lock: a closed top handle takes the count down past every free one.
void LowerHighWater(InterceptTable& table)
{
    while (table.highWater > 0 && table.handles[table.highWater] != kInterceptInUse)
        --table.highWater;
}

// Only under the event lock: the first trap of the handle whose piece still waits for an answer.
EventTrap* OpenPiece(EventSystem& es, uint32_t handle)
{
    for (EventTrap* t = es.kindHead[kEventDevInt]; t; t = t->nextOfKind)
        if (t->params[0] == handle && t->storedLength != 0 && t->answerOpen)
            return t;
    return nullptr;
}

// Only under the event lock: a trap that holds the piece has not been called with it yet, and no
// script has answered it.
bool StillWaiting(EventSystem& es, uint32_t handle, uint64_t piece)
{
    bool waiting = false;
    for (const EventTrap* t = es.kindHead[kEventDevInt]; t; t = t->nextOfKind) {
        if (t->params[0] != handle || t->piece != piece)
            continue;
        if (t->answered)
            return false;
        if (t->calledPiece != piece)
            waiting = true;
    }
    return waiting;
}

InterceptTable* InterceptsOf(lua_State* L)
{
    const ScriptState* s = ScriptStateOf(L);
    return s && s->host ? s->host->intercepts : nullptr;
}

int l_openintercept(lua_State* L)
{
    uint16_t vendor = 0;
    uint16_t product = 0;
    bool found = false;
    ScriptState* s = ScriptStateOf(L);
    if (lua_type(L, 1) == LUA_TNUMBER && lua_isnoneornil(L, 2)) {
        // An open COM or HID handle: its device (a serial port has no ids).
        DeviceLayer* layer = DevicesOf(L);
        const uint32_t device = HandleArg(L, 1);
        bool open = false;
        if (layer) {
            HostCall call(s);
            open = OpenDeviceIds(*layer, device, &vendor, &product);
        }
        if (!open)
            return luaL_error(L, "Bad COM handle");
        found = true;
    } else if (const HidOps* ops = HidOpsOf(L)) {
        std::string manufacturer;
        std::string productText;
        const HidFind find = HidFindArgs(L, manufacturer, productText);
        std::unique_ptr<HidDeviceInfo> info(new (std::nothrow) HidDeviceInfo());
        if (info) {
            HostCall call(s);
            found = FindHidDevice(*ops, find, info.get());
        }
        if (found) {
            vendor = info->vendor;
            product = info->product;
        }
    }
    uint32_t handle = 0;
    if (found) {
        if (InterceptTable* table = InterceptsOf(L)) {
            HostCall call(s);
            handle = OpenInterceptHandle(*table, vendor, product);
        }
    }
    lua_pushnumber(L, handle);
    return 1;
}

int l_closeintercept(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    if (InterceptTable* table = InterceptsOf(L)) {
        HostCall call(ScriptStateOf(L));
        CloseInterceptHandle(*table, handle);
    }
    return 0;
}

int l_writeintercept(lua_State* L)
{
    const uint32_t handle = HandleArg(L, 1);
    size_t dataLength = 0;
    const char* data = nullptr;
    // A data argument of 0, like a missing one, asks for the data to be suppressed.
    if (!lua_isnoneornil(L, 2) && !(lua_type(L, 2) == LUA_TNUMBER && lua_tonumber(L, 2) == 0))
        data = lua_tolstring(L, 2, &dataLength);
    const int64_t length = lua_isnoneornil(L, 3) ? 0 : WholeArg(L, 3);
    uint32_t result = 0;
    if (EventSystem* es = EventsOf(L))
        result = WriteIntercept(*es, handle, reinterpret_cast<const uint8_t*>(data), dataLength, length);
    lua_pushnumber(L, result);
    return 1;
}

const luaL_Reg kIntercept[] = {
    {"OpenIntercept", l_openintercept},   {"openintercept", l_openintercept},
    {"CloseIntercept", l_closeintercept}, {"closeintercept", l_closeintercept},
    {"WriteIntercept", l_writeintercept}, {"writeintercept", l_writeintercept},
    {nullptr, nullptr},
};

}  // namespace

InterceptTable& ProgramIntercepts()
{
    static InterceptTable table;
    return table;
}

void SetInterceptComponent(InterceptTable& table, const InterceptComponent& component)
{
    std::lock_guard<std::mutex> hold(table.lock);
    table.component = component;
    table.callbackGiven = false;
}

uint32_t OpenInterceptHandle(InterceptTable& table, uint32_t vendor, uint32_t product)
{
    InterceptComponent c;
    uint32_t handle = 0;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        if (!table.component.request)
            return 0;
        if (table.highWater < kInterceptHandles) {
            handle = ++table.highWater;
        } else {
            for (uint32_t h = 1; h <= kInterceptHandles && handle == 0; ++h)
                if (table.handles[h] != kInterceptInUse)
                    handle = h;
            if (handle == 0)
                return 0;
        }
        table.handles[handle] = kInterceptInUse;
        c = table.component;
    }
    // The component may take its time (it talks to the program it hooked): not under the lock.
    if (c.request(c.ctx, handle, vendor, product) != 0)
        return handle;
    std::lock_guard<std::mutex> hold(table.lock);
    table.handles[handle] = 0;
    LowerHighWater(table);
    return 0;
}

void CloseInterceptHandle(InterceptTable& table, uint32_t handle)
{
    if (handle == 0 || handle > kInterceptHandles)
        return;
    std::lock_guard<std::mutex> hold(table.lock);
    if (table.handles[handle] != kInterceptInUse)
        return;
    if (table.component.close)
        table.component.close(table.component.ctx, handle);
    table.handles[handle] = 0;
    LowerHighWater(table);
}

bool InterceptHandleOpen(InterceptTable& table, uint32_t handle)
{
    if (handle == 0 || handle > kInterceptHandles)
        return false;
    std::lock_guard<std::mutex> hold(table.lock);
    return table.handles[handle] == kInterceptInUse;
}

void GiveInterceptCallback(InterceptTable& table)
{
    InterceptComponent c;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        if (table.callbackGiven || !table.component.setCallback)
            return;
        table.callbackGiven = true;
        c = table.component;
    }
    c.setCallback(c.ctx);
}

uint32_t WriteIntercept(EventSystem& es, uint32_t handle, const uint8_t* data, size_t dataLength, int64_t length)
{
    std::lock_guard<std::mutex> hold(es.lock);
    EventTrap* t = OpenPiece(es, handle);
    if (!t)
        return 0;
    t->answered = true;
    if (!data || length <= 0) {
        t->params[1] = 0;
        return 0;
    }
    const uint32_t stored = t->storedLength;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(dataLength, stored));
    const uint32_t end = static_cast<uint32_t>(std::min<int64_t>(length, stored));
    std::memcpy(t->value, data, n);
    if (end > n)
        std::memset(t->value + n, 0, end - n);
    t->params[1] = kReplaced;
    return stored;
}

bool AnswerDeviceIntercept(EventSystem& es, int32_t* result, uint32_t handle, uint8_t* data, uint32_t length,
                           uint32_t waitMs)
{
    if (!data)
        length = 0;
    const uint32_t given = result ? static_cast<uint32_t>(*result) : 0;
    uint64_t piece = 0;
    const bool took = DeviceInterceptCallback(es, given, handle, data, length, &piece);
    if (piece == 0)
        return took;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(es.lock);
            if (!StillWaiting(es, handle, piece))
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> hold(es.lock);
    EventTrap* first = nullptr;
    for (EventTrap* t = es.kindHead[kEventDevInt]; t; t = t->nextOfKind) {
        if (t->params[0] != handle || t->piece != piece)
            continue;
        if (!first && t->answerOpen)
            first = t;
        t->answerOpen = false;
    }
    // Unanswered, the data go on as they came, with the result word the component chose.
    if (first && first->answered) {
        if (result)
            *result = static_cast<int32_t>(first->params[1]);
        if (first->params[1] == kReplaced)
            std::memcpy(data, first->value, std::min(first->storedLength, length));
    }
    return took;
}

void OpenInterceptFunctions(lua_State* L)
{
    luaL_register(L, "com", kIntercept);
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
