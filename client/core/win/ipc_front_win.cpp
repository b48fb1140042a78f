// IPC front end: accepting and pacing application requests, the client's own local requests, and the message pump.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "client/core/win/core_win.h"
#include "client/core/win/kovelon_app.h"
#include "client/input/win/action_keys_app_win.h"
#include "wire/le.h"

namespace kovenet::client {

namespace {

// Request pacing. When not connected, every application request waits 55 ms. When connected, it
// waits 25 ms until connectionTime is set and 10 ms after that. While connected, only one request
// in seven is paced: unpaced counts 1 to 6 without pausing, pauses at 7, then resets to 0.
constexpr uint32_t kPaceNotConnectedMs = 55;
constexpr uint32_t kPaceFirstConnectionMs = 25;
constexpr uint32_t kPaceConnectedMs = 10;
constexpr int kUnpacedWhileConnected = 6;

// Writes the line only when debug logging is on, so the many entry and exit markers cost nothing
// otherwise.
void DebugLine(const char* text)
{
    if (AppDebug())
        AppLog("%s", text);
}

// A local request names memory by address. Only areas that our own code registered are walked,
// so a 0x40D message from another process cannot make us read or write arbitrary memory; and an
// area stays registered (and so alive) until its message has been fully processed, even when the
// sender gave up waiting.
bool ClaimLocalArea(KovelonApp& app, LPARAM lParam, size_t* size)
{
    // localAreas is shared between the sending threads that register areas and the main thread
    // that claims them, so every access takes localLock. On success the claim reports the area's
    // registered size.
    std::lock_guard<std::mutex> hold(app.localLock);
    return LocalAreaClaim(app.localAreas, static_cast<uintptr_t>(lParam), size);
}

// Ends the claim taken by ClaimLocalArea. Until this runs, UnregisterLocalArea on the sending
// thread keeps waiting, so the area's buffer stays alive.
void ReleaseLocalClaim(KovelonApp& app, LPARAM lParam)
{
    std::lock_guard<std::mutex> hold(app.localLock);
    LocalAreaRelease(app.localAreas, static_cast<uintptr_t>(lParam));
}

// The area is registered before the message is sent, so the main thread's claim can find it; it
// starts out unclaimed.
void RegisterLocalArea(KovelonApp& app, const uint8_t* area, size_t size)
{
    std::lock_guard<std::mutex> hold(app.localLock);
    app.localAreas.push_back(LocalArea{area, size, false});
}

// Waits while the main thread is still inside this area.
void UnregisterLocalArea(KovelonApp& app, const uint8_t* area)
{
    // The lock is dropped before each 1 ms sleep so the main thread can take it and release its
    // claim; removal fails while the area is still claimed.
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(app.localLock);
            if (LocalAreaRemove(app.localAreas, area))
                return;
        }
        Sleep(1);
    }
}

// A single record followed by the zero DWORD, in a buffer of the engine's pool.
uint8_t* BuildLocalRequest(KovelonApp& app, uint32_t kind, uint32_t offset, uint32_t length, const void* source,
                           size_t* areaSize)
{
    // A read carries a 16-byte header, and the data read back sits at offset 16. A write has 12
    // bytes: kind, offset, length. For example, a 4-byte read needs 16 + 4 + 8 = 28 bytes.
    const size_t header = kind == kKindRead ? 16 : 12;
    // The zero DWORD ends the records; four more zero bytes give the end check the room a mapped
    // page would.
    const size_t size = header + length + 8;
    // Returns null when the pool has no buffer; the retry loops in the callers then try again on
    // their next attempt.
    uint8_t* buffer = AllocBuffer(app.engine->buffers, kPurposeSendLuaData, size);
    if (!buffer)
        return nullptr;
    // Zeroing supplies the terminating DWORD, the four padding bytes and the read header's fourth
    // word in one step.
    std::memset(buffer, 0, size);
    wire::StoreU32(buffer, kind);
    wire::StoreU32(buffer + 4, offset);
    wire::StoreU32(buffer + 8, length);
    if (source)
        std::memcpy(buffer + header, source, length);
    *areaSize = size;
    return buffer;
}

// SendMessageTimeoutA blocks until the main thread's handler returns or the timeout passes.
// Success needs the handler to have returned 1, which is the ProcessRequest result passed back by
// AcceptRequestMessage. Even after a timeout, unregistering waits for the main thread to finish,
// so the caller can free the buffer afterwards.
bool SendLocal(KovelonApp& app, uint8_t* area, size_t size, UINT timeoutMs)
{
    RegisterLocalArea(app, area, size);
    DWORD_PTR result = 0;
    const LRESULT sent = SendMessageTimeoutA(app.main, kMsgLocalRequest, 0, reinterpret_cast<LPARAM>(area),
                                             SMTO_ABORTIFHUNG, timeoutMs, &result);
    UnregisterLocalArea(app, area);
    return sent != 0 && result == 1;
}

// Guarded passes one context pointer to its operation, so ProcessRequest's arguments travel
// together in this struct.
struct RequestCall {
    RequestEngine* engine;
    RequestSlot* slot;
    uint32_t atom;
    uint32_t viewOffset;
    bool isLocal;
};

int RunProcessRequest(void* ctx)
{
    auto* c = static_cast<RequestCall*>(ctx);
    return ProcessRequest(*c->engine, c->slot, c->atom, c->viewOffset, c->isLocal);
}

}  // namespace

// Modes: negative drains pending messages without blocking, returning 0 when the queue is empty
// and -1 on WM_QUIT. Zero is the blocking main loop and returns the quit code. Positive is a
// blocking nested wait that returns -1 on the timer message and 0 on an answer message or when the
// engine has more than kMaxWaiters waiters.
int MessageLoop(HWND, int mode)
{
    KovelonApp& app = App();
    MSG msg;
    if (mode < 0 && !PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE))
        return 0;
    for (;;) {
        if (mode < 0) {
            if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                return 0;
        } else if (GetMessageA(&msg, nullptr, 0, 0) < 0) {
            // A failing GetMessage must end the loop, not spin in it.
            msg = MSG{};
            msg.message = WM_QUIT;
        }
        if (msg.message == WM_QUIT) {
            const int code = static_cast<int>(msg.wParam);
            if (mode < 0) {
                // WM_QUIT is posted again so the outer blocking loop also sees it and the program
                // still ends; -1 tells the caller a quit arrived.
                PostQuitMessage(code);
                return -1;
            }
            if (mode > 0)
                PostQuitMessage(code);
            return code;
        }
        if (msg.message == WM_CANCELJOURNAL)
            JournalCancelled(app);
        DebugLine("In MessageLoop");
        HWND foreground = GetForegroundWindow();
        // Messages go through IsDialogMessageA for the foreground window first, so a dialog there
        // gets its keyboard handling; anything it does not take is dispatched normally.
        if (!foreground || !IsDialogMessageA(foreground, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // The WinMain test fault fires only from the outermost loop.
        if (mode == 0)
            TestFaultPoint(kFaultWinMain);
        if (mode > 0) {
            if (msg.message == kMsgTimer)
                return -1;
            if (msg.message == kMsgAnswer || (app.engine && app.engine->waiters.load() > kMaxWaiters))
                return 0;
        }
    }
}

// Handles both message kinds. For an application request, wParam holds the atom naming the mapping
// and lParam the view offset. For a local request, lParam is the address of a registered area. The
// order is: take a slot, apply the optional networkTiming[1] delay (a setting of 5 sleeps 4 ms),
// refuse, pace, then process under the trap.
LRESULT AcceptRequestMessage(KovelonApp& app, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    const bool isLocal = msg == kMsgLocalRequest;
    if (isLocal)
        DebugLine("LocalReadWrite Entry");
    RequestEngine& e = *app.engine;
    RequestSlot* slot = AllocSlot(e.slots);
    if (app.settings.networkTiming[1] > 0)
        Sleep(static_cast<DWORD>(app.settings.networkTiming[1] - 1));
    DebugLine(isLocal ? "Local message entry" : "RU6ZUV message Entry");

    size_t localSize = 0;
    // A claim is attempted only when a slot was obtained; a failed claim means there is nothing to
    // release later.
    const bool badLocal = isLocal && slot && !ClaimLocalArea(app, lParam, &localSize);
    // An atom of 0 names no mapping; the engine would take it for a local request.
    const bool noAtom = !isLocal && static_cast<ATOM>(wParam) == 0;
    // Refused requests give back their slot. Application requests also drain pending messages
    // before returning 0.
    if (!slot || app.refuseIpc.load() || badLocal || noAtom) {
        if (slot)
            FreeSlot(e, slot, 0);
        if (app.log.options.level > 2 || AppDebug())
            AppLog("RU6ZUV message Exit1");
        if (isLocal) {
            if (slot && !badLocal)
                ReleaseLocalClaim(app, lParam);
            return 0;
        }
        MessageLoop(hwnd, -1);
        return 0;
    }
    if (isLocal) {
        // For a local request the view is the caller's area, and the size comes from its
        // registration rather than from the records. A null mapping leaves nothing for FreeSlot to
        // unmap.
        slot->view = reinterpret_cast<uint8_t*>(lParam);
        slot->viewSize = localSize;
        slot->mapping = nullptr;
    }

    // pacing blocks re-entry: a request accepted from inside the nested MessageLoop below is not
    // paced again.
    if (!isLocal && !app.pacing) {
        const int connection = app.connection.load();
        bool pace = true;
        uint32_t paceMs = kPaceNotConnectedMs;
        if (connection != 0) {
            pace = ++app.unpaced > kUnpacedWhileConnected;
            paceMs = app.connectionTime == 0 ? kPaceFirstConnectionMs : kPaceConnectedMs;
        }
        if (pace) {
            app.pacing = true;
            const uint32_t start = NowMs(true);
            for (;;) {
                // A quit during pacing abandons the request, freeing the slot together with the
                // application's atom.
                if (MessageLoop(hwnd, -1) < 0) {
                    app.pacing = false;
                    FreeSlot(e, slot, static_cast<uint32_t>(wParam));
                    AppLog("RU6ZUV message Exit3");
                    MessageLoop(hwnd, -1);
                    return 0;
                }
                // The uint32_t subtraction stays correct across the millisecond counter's wrap.
                if (NowMs(true) - start >= paceMs)
                    break;
                Sleep(1);
            }
            app.pacing = false;
            app.unpaced = 0;
        }
    }

    DebugLine("Processing request now ...");
    // Only the low 16 bits of wParam form the atom. Local requests pass atom 0, which the engine
    // takes for a local request.
    RequestCall call{&e, slot, isLocal ? 0u : static_cast<uint32_t>(wParam) & 0xFFFF,
                     isLocal ? 0u : static_cast<uint32_t>(lParam), isLocal};
    // The guard is not fatal and its fail value is 0. Atom, offset and isLocal appear as the three
    // arguments in a fault report.
    const int result = Guarded("ProcessRequest", false, call.atom, call.viewOffset, isLocal, RunProcessRequest, &call, 0);
    // A fault inside the request left its slot taken (nothing between the fault and the trap was
    // unwound): give it back, with the application's mapping.
    if (slot->slotNumber.load() == static_cast<uint8_t>(SlotIndex(e.slots, slot) + 1) && result == 0)
        FreeSlot(e, slot, call.atom);
    DebugLine("RU6ZUV message Exit2");
    // Releasing the claim lets the sender's SendLocal return; for an application request, pending
    // messages are drained instead.
    if (isLocal)
        ReleaseLocalClaim(app, lParam);
    else
        MessageLoop(hwnd, -1);
    return result;
}

// The server is asked only when the send queue is empty (or there is no seam for it), base data
// has been requested, either low bit of Data[0x333C] is set, and first data arrived at least 500
// before now. Otherwise the store copy answers; an out-of-range request leaves destination
// untouched. Either way this path returns 0.
int MyReadStateData(uint32_t offset, uint32_t length, void* destination)
{
    KovelonApp& app = App();
    const RequestEngine& e = *app.engine;
    const bool queueEmpty = !e.seams.sendQueueEmpty || e.seams.sendQueueEmpty(e.seams.ctx);
    const bool ask = queueEmpty && app.baseDataRequested.load() && (app.store->Data[0x333C] & 3) != 0 &&
                     app.store->firstDataTime != 0 && AppNow() - app.store->firstDataTime >= 500;
    if (!ask || !InStore(offset, length)) {
        if (InStore(offset, length))
            std::memcpy(destination, &app.store->Data[offset], length);
        DebugLine("MyReadStateData met from local memory");
        return 0;
    }
    size_t size = 0;
    uint8_t* area = nullptr;
    // Up to five attempts, each with a 600 ms send timeout and a 100 ms pause after a failure. One
    // buffer is reused across attempts, so a failed send does not leak it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!area)
            area = BuildLocalRequest(app, kKindRead, offset, length, nullptr, &size);
        if (area && SendLocal(app, area, size, 600)) {
            std::memcpy(destination, area + 16, length);
            FreeBuffer(app.engine->buffers, area);
            AppLog("MyReadStateData succeeded");
            return 1;
        }
        Sleep(100);
    }
    if (area)
        FreeBuffer(app.engine->buffers, area);
    AppLog("MyReadStateData failed all retries");
    return 0;
}

// For example, number 5 gives parameter 0xFFFA0005. The area is built as a read so that it keeps
// the 16-byte header, then its kind is overwritten with the special kind.
int ActionsMenuRequest(uint16_t number)
{
    KovelonApp& app = App();
    // (NOT n) << 16 | n, with four zero data bytes: the server checks the complement.
    const uint32_t parameter = (~uint32_t{number} << 16) | number;
    const uint8_t zero[4] = {};
    size_t size = 0;
    // A special request has the read's 16-byte header.
    uint8_t* area = BuildLocalRequest(app, kKindRead, parameter, 4, zero, &size);
    if (!area)
        return 0;
    wire::StoreU32(area, kKindSpecial);
    const bool ok = SendLocal(app, area, size, 2000);
    FreeBuffer(app.engine->buffers, area);
    return ok ? 1 : 0;
}

// A list of request records of our own (scripts' readStruct) as one local request: copied into a
// buffer of the engine's pool, so that the caller's memory is never what the main thread walks.
int MyLocalRequest(uint8_t* records, size_t size, uint32_t timeoutMs)
{
    KovelonApp& app = App();
    uint8_t* area = AllocBuffer(app.engine->buffers, kPurposeGetLuaData, size + 4);
    if (!area)
        return 0;
    std::memcpy(area, records, size);
    std::memset(area + size, 0, 4);
    const bool ok = SendLocal(app, area, size + 4, timeoutMs);
    if (ok)
        std::memcpy(records, area, size);
    FreeBuffer(app.engine->buffers, area);
    return ok ? 1 : 0;
}

int MyWriteStateData(uint32_t offset, uint32_t length, const void* source)
{
    KovelonApp& app = App();
    // exchange consumes immediateWrite, so it skips the 500 wait after connecting for one write
    // only.
    const bool immediate = app.immediateWrite.exchange(false);
    const bool allowed =
        app.baseDataRequested.load() && (immediate || (app.connectionTime != 0 && AppNow() - app.connectionTime >= 500));
    if (!allowed) {
        AppLog("MyWriteStateData failed all retries!");
        return 0;
    }
    size_t size = 0;
    uint8_t* area = nullptr;
    // Up to ten attempts, each with a 2000 ms send timeout and a 100 ms pause between them.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!area)
            area = BuildLocalRequest(app, kKindWrite, offset, length, source, &size);
        if (area && SendLocal(app, area, size, 2000)) {
            FreeBuffer(app.engine->buffers, area);
            AppLog("MyWriteStateData succeeded");
            return 1;
        }
        Sleep(100);
    }
    if (area)
        FreeBuffer(app.engine->buffers, area);
    AppLog("MyWriteStateData failed all retries!");
    return 0;
}

// Every seam gets &app as its context, and each captureless lambda casts it back, which lets the
// lambdas convert to plain function pointers.
void InstallEngineSeams(KovelonApp& app)
{
    RequestEngine& e = *app.engine;
    EngineSeams& k = e.seams;
    k.ctx = &app;
    k.nowMs = [](void*, bool precise) { return NowMs(precise); };
    k.sleepMs = [](void*, uint32_t ms) { Sleep(ms); };
    k.pumpMessages = [](void* ctx) { return MessageLoop(static_cast<KovelonApp*>(ctx)->main, -1); };
    k.sendBlock = [](void* ctx, uint8_t* block, uint32_t length) {
        NetSendBlock(*static_cast<KovelonApp*>(ctx), block, length);
    };
    k.sendQueueEmpty = [](void* ctx) { return NetSendQueueEmpty(*static_cast<KovelonApp*>(ctx)); };
    k.connectionState = [](void* ctx) { return static_cast<KovelonApp*>(ctx)->connection.load(); };
    k.closing = [](void* ctx) { return static_cast<KovelonApp*>(ctx)->closing.load(); };
    k.requestLog = [](void* ctx, uint32_t offset, uint32_t size, const uint8_t* data, uint32_t slotTime, bool isRead,
                      uint8_t slotFlags) {
        ClientRequestLog(static_cast<KovelonApp*>(ctx)->log, offset, size, data, slotTime, isRead, slotFlags);
    };
    InstallWinRequestArea(k);
    k.trap = WinTrapSeam();
    e.processLookup = WinProcessLookup();
    e.startTime = app.startTime;
    e.settings.applicationDelay = app.settings.applicationDelay;
    // A negative poll interval setting is clamped to 0 before the unsigned conversion.
    e.settings.pollInterval = static_cast<uint32_t>(std::max(app.settings.pollInterval, 0));
    e.buffers.seams.ctx = &app;
    e.buffers.seams.errorReport = [](void*, const char* text) { ErrorReport("%s", text, 0, 0, true); };

    OffsetStore& s = *app.store;
    s.settings.waitForNewData = app.settings.waitForNewData;
    // fiddleRcv4 turns on from either the setting or the log option.
    s.settings.fiddleRcv4 = app.settings.fiddleRcv4 != 0 || app.log.options.rcqnh;
    s.settings.noLocalCopy = app.settings.noLocalCopy;
    s.settings.hotKeysLocal = app.settings.hotKeysLocal;
    s.settings.allowShutdown = app.settings.allowShutdown != 0;
    s.hooks.ctx = &app;
    s.hooks.tickMs = [](void*) { return NowMs(false); };
    s.hooks.monitor = [](void* ctx, int type, uint32_t offset, const uint8_t* bytes, uint32_t length, uint32_t appId) {
        ClientMonitor(static_cast<KovelonApp*>(ctx)->log, type, offset, bytes, length, false, appId);
    };
    DenyParse(e.deny, app.settings.deny, 0);
}

}  // namespace kovenet::client
