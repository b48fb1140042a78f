// Kovelon's producers of script events that live outside the event system: text and menu records
// from the server, the text-file monitor, the text-menu wish sent to the server, and CLOSE on a
// shutdown request.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "client/core/offset_store.h"
#include "client/core/win/kovelon_app.h"
#include "client/lua/event_traps.h"
#include "client/lua/text_file_monitor.h"
#include "client/net/win/network_side_win.h"

namespace kovenet::client {

namespace {

// A script's CLOSE handler gets this long before the shutdown goes on.
constexpr DWORD kCloseGraceMs = 330;

struct LuaEventProducers {
    lua::TextFileMonitor monitor;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Set by whichever thread frees a textmenu trap; the main thread's tick tells the server.
    std::atomic<bool> textMenuFreed{false};
};

LuaEventProducers* producers = nullptr;

lua::TextFileSeams WinTextFileSeams(LuaEventProducers& p)
{
    lua::TextFileSeams s;
    s.ctx = &p;
    s.isFolder = [](void*, const char* path) {
        const DWORD a = GetFileAttributesA(path);
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    };
    s.open = [](void* ctx, const char* path, int* error) {
        auto& q = *static_cast<LuaEventProducers*>(ctx);
        // The program writing the file keeps it open: share both ways.
        q.file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        *error = q.file == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
        return q.file != INVALID_HANDLE_VALUE;
    };
    s.size = [](void* ctx) {
        LARGE_INTEGER n{};
        if (!GetFileSizeEx(static_cast<LuaEventProducers*>(ctx)->file, &n) || n.QuadPart < 0)
            return uint64_t{0};
        return static_cast<uint64_t>(n.QuadPart);
    };
    s.read = [](void* ctx, uint64_t position, uint32_t count, uint8_t* destination) {
        HANDLE f = static_cast<LuaEventProducers*>(ctx)->file;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(position);
        DWORD got = 0;
        if (!SetFilePointerEx(f, at, nullptr, FILE_BEGIN) || !ReadFile(f, destination, count, &got, nullptr))
            return uint32_t{0};
        return static_cast<uint32_t>(got);
    };
    s.setNormal = [](void*, const char* path, int* error) {
        if (SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL))
            return true;
        *error = static_cast<int>(GetLastError());
        return false;
    };
    s.log = [](void*, const char* line) { AppLog("%s", line); };
    s.raise = [](void*, const uint8_t* record, uint32_t length) {
        lua::RaiseTextMenu(lua::ProgramEvents(), lua::TextKindBit(lua::kTextFileType), record, length);
    };
    return s;
}

// The server sends texts and menus only to clients that asked (the byte at 0x333D, carried by the
// periodic writes): asked while a textmenu trap lives, withdrawn when one is freed.
void UpdateTextMenuWish(KovelonApp& app, LuaEventProducers& p)
{
    if (!app.net)
        return;
    int& interest = app.net->base.textMenuInterest;
    const bool wanted = lua::ProgramEvents().textMenuTraps.load() > 0;
    if (p.textMenuFreed.exchange(false) || (!wanted && interest > 0))
        interest = -1;
    else if (wanted && interest == 0)
        interest = 1;
}

}  // namespace

void StartLuaEventProducers(KovelonApp& app)
{
    if (producers)
        return;
    producers = new LuaEventProducers();
    lua::EventSources& src = lua::ProgramEvents().sources;
    src.textLogging = [](void*) { return App().log.options.textMenu; };
    src.clientLog = [](void*, const char* line) { AppLog("%s", line); };
    src.textMenuFreed = [](void*) {
        if (producers)
            producers->textMenuFreed.store(true);
    };
    if (app.store) {
        app.store->hooks.luaTextEvent = [](void*, uint32_t typeMask, const uint8_t* bytes, uint32_t length) {
            lua::RaiseTextMenu(lua::ProgramEvents(), typeMask, bytes, length);
        };
    }
}

void LuaEventProducersTick(KovelonApp& app)
{
    if (!producers)
        return;
    LuaEventProducers& p = *producers;
    UpdateTextMenuWish(app, p);
    lua::EventSystem& es = lua::ProgramEvents();
    if (app.settings.textFileForDisplay.empty() || !es.textFileRequested.load())
        return;
    lua::TextFileSettings set;
    set.path = app.settings.textFileForDisplay;
    set.maxRead = app.settings.textFileMaxRead;
    set.numbers = app.settings.textFileNumbers;
    set.phonetics = app.settings.textFilePhonetics;
    bool restart = es.textFileRestart.exchange(false);
    lua::TextFileRound(p.monitor, set, WinTextFileSeams(p), true, &restart, AppNow());
    // A restart the round could not make yet (file not open) waits for the next.
    if (restart)
        es.textFileRestart.store(true);
}

void RaiseLuaCloseOnShutdown(KovelonApp&)
{
    lua::EventSystem& es = lua::ProgramEvents();
    if (lua::KindRegistered(es, lua::kEventSim) && lua::RaiseSimEvent(es, 1))
        Sleep(kCloseGraceMs);
}

}  // namespace kovenet::client
