// Script threads (the script table, starting, killing and ending scripts, and their logs).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "client/lua/script_state.h"

namespace kovenet::lua {

constexpr int kScriptSlots = 256;

// What the script engine needs from the program besides the libraries' host seams.
struct ScriptEngineSetup {
    ScriptHost host;  // host.scriptLog and host.exitScript are the engine's own, set by it
    void* ctx = nullptr;
    // A line of the client log.
    void (*clientLog)(void* ctx, const char* text) = nullptr;
    // Pumps the calling thread's messages when it is the main thread (while a kill waits for a
    // script's call into the main thread to finish).
    void (*pump)(void* ctx) = nullptr;
    std::string logFolder;   // LuaLogPath, or empty
    std::string clientName;  // for the log header
    uint32_t startTime = 0;  // the client log's time base (tick count at start)
    // Copies from the local offset store; true when every byte of the range is known there (ctx is host.ctx).
    bool (*readLocal)(void* ctx, uint32_t offset, uint32_t size, void* destination) = nullptr;
};

// Sets the engine up (once, on the main thread, before the first start).
void InitScriptEngine(const ScriptEngineSetup& setup);

bool StartScript(const char* path, int32_t param);
// Ends every running script with this path (all running scripts for nullptr).
void KillScripts(const char* path);
// At program exit.
void KillAllScripts();
int ScriptIndexOf(lua_State* L);
void ScriptLog(int slot, const char* text);
// Scripts running now (for tests and the status).
int RunningScripts();

}  // namespace kovenet::lua
