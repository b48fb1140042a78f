// A fake host for the script libraries: the server's offsets as a plain image, writes recorded,
// time advanced by sleeps, log lines and script starts kept.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "client/lua/com_lib.h"
#include "client/lua/event_traps.h"
#include "client/lua/script_state.h"
#include "wire/le.h"

namespace kovenet::lua {

// Runs a chunk and gives its results as text joined by spaces, or "error: " and the message.
inline std::string RunChunk(lua_State* L, const char* chunk)
{
    const int top = lua_gettop(L);
    if (luaL_dostring(L, chunk) != 0)
        return std::string("error: ") + lua_tostring(L, -1);
    std::string out;
    for (int i = top + 1; i <= lua_gettop(L); ++i) {
        if (!out.empty())
            out += ' ';
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        out += lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    lua_settop(L, top);
    return out;
}

struct Write {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// The server's offsets as a plain image; writes are recorded and applied.
struct FakeHost {
    std::vector<uint8_t> data = std::vector<uint8_t>(0x10000);
    std::vector<Write> writes;
    std::vector<std::string> logLines;
    std::vector<std::string> started;
    uint32_t tick = 1000;
    int localRequests = 0;
    ScriptHost host;

    FakeHost()
    {
        host.ctx = this;
        host.readState = [](void* ctx, uint32_t offset, uint32_t size, void* destination) {
            std::memcpy(destination, &static_cast<FakeHost*>(ctx)->data[offset], size);
            return 1;
        };
        host.writeState = [](void* ctx, uint32_t offset, uint32_t size, const void* source) {
            auto* f = static_cast<FakeHost*>(ctx);
            const auto* p = static_cast<const uint8_t*>(source);
            f->writes.push_back(Write{offset, std::vector<uint8_t>(p, p + size)});
            std::memcpy(&f->data[offset], p, size);
            return 1;
        };
        // Answers a request list as the front end does: every read record filled in place.
        host.localRequest = [](void* ctx, uint8_t* area, size_t size, uint32_t) {
            auto* f = static_cast<FakeHost*>(ctx);
            ++f->localRequests;
            size_t at = 0;
            while (at + 4 <= size && wire::LoadU32(area + at) == 1) {
                const uint32_t offset = wire::LoadU32(area + at + 4);
                const uint32_t length = wire::LoadU32(area + at + 8);
                std::memcpy(area + at + 16, &f->data[offset], length);
                at += 16 + length;
            }
            return true;
        };
        host.sleepMs = [](void* ctx, uint32_t ms) { static_cast<FakeHost*>(ctx)->tick += ms; };
        host.tickMs = [](void* ctx) { return static_cast<FakeHost*>(ctx)->tick; };
        host.elapsedMs = [](void*) { return 1234u; };
        host.scriptLog = [](void* ctx, ScriptState*, const char* text) {
            static_cast<FakeHost*>(ctx)->logLines.push_back(text);
        };
        host.startScript = [](void* ctx, const char* path, int32_t param) {
            static_cast<FakeHost*>(ctx)->started.push_back(std::string(path) + "|" + std::to_string(param));
            return true;
        };
        host.programFolder = "C:\\Kovelon\\";
    }
};

// The event system's COM input from a device layer, as Kovelon wires its own (the layer is the context).
inline void WireComEvents(EventSystem& events, DeviceLayer& layer)
{
    events.sources.ctx = &layer;
    events.sources.comHandleOpen = [](void* ctx, uint32_t handle) {
        return DeviceOpen(*static_cast<DeviceLayer*>(ctx), handle);
    };
    events.sources.comRead = [](void* ctx, uint32_t handle, uint32_t maxSize, uint32_t minSize, uint32_t terminator,
                                uint8_t* destination) {
        return DeviceRead(*static_cast<DeviceLayer*>(ctx), handle, destination, static_cast<int32_t>(minSize), maxSize,
                          terminator);
    };
    events.sources.comReady = [](void* ctx, uint32_t handle, uint32_t maxSize, uint32_t minSize, uint32_t terminator) {
        return DeviceReady(*static_cast<DeviceLayer*>(ctx), handle, static_cast<int32_t>(minSize), maxSize, terminator);
    };
}

}  // namespace kovenet::lua
