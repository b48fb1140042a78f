// SendReq thread: drains the send queue onto the network thread's socket; and the engine's way into the queue.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "client/core/win/core_win.h"
#include "client/net/win/network_side_win.h"

namespace kovenet::client {

namespace {

// Five-entry priority table, highest first.
constexpr int kPriorities[5] = {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_NORMAL,
                                THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST};

// Callback that SendQueueScan uses to write to the socket. UDP uses sendto to serverAddress and
// TCP uses send. It returns the byte count, or -1 with the Winsock error in *error. A closed
// socket reports WSAENOTSOCK without calling Winsock.
int SendOnSocket(void* ctx, const uint8_t* data, size_t length, int* error)
{
    auto& n = *static_cast<NetworkSide*>(ctx);
    // The lock is held across both the INVALID_SOCKET check and the send, so the handle that was
    // tested is the handle that is used. Reselect takes the same lock.
    std::lock_guard<std::mutex> hold(n.socketLock);
    if (n.socket == INVALID_SOCKET) {
        *error = WSAENOTSOCK;
        return -1;
    }
    // send and sendto take an int length, so a larger size_t is clamped to 0x7FFFFFFF instead of
    // wrapping to a negative value. The call then reports a partial count.
    const int len = static_cast<int>(std::min<size_t>(length, 0x7FFFFFFF));
    const int sent = n.link.udp ? sendto(n.socket, reinterpret_cast<const char*>(data), len, 0,
                                         reinterpret_cast<const sockaddr*>(&n.serverAddress), sizeof n.serverAddress)
                                : send(n.socket, reinterpret_cast<const char*>(data), len, 0);
    if (sent == SOCKET_ERROR) {
        *error = WSAGetLastError();
        return -1;
    }
    // Only bytes that Winsock accepted are counted, never a failed attempt.
    n.app.log.perf.txBytes += static_cast<uint32_t>(sent);
    return sent;
}

// Registers the socket again for read, write and close notices, which arrive as kMsgSocketEvent at
// the network window. It returns 0 on success or when there is no socket or window, and the
// Winsock error otherwise.
int Reselect(void* ctx)
{
    auto& n = *static_cast<NetworkSide*>(ctx);
    std::lock_guard<std::mutex> hold(n.socketLock);
    if (n.socket == INVALID_SOCKET || !n.window)
        return 0;
    if (WSAAsyncSelect(n.socket, n.window, net::kMsgSocketEvent, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR)
        return WSAGetLastError();
    return 0;
}

// Copies the app settings into sendSettings, which SendRequestBlock and SendQueueScan read. It
// runs at start and before each queued block, so a changed setting applies from the next block.
// Requests are logged when bit 0 of the log level is set or rxDump is nonzero.
void SyncSettings(NetworkSide& n)
{
    const KovelonApp& app = n.app;
    n.sendSettings.maxSendQ = app.settings.maxSendQ;
    n.sendSettings.onMax = app.settings.onMaxSendQ;
    n.sendSettings.logRequests = (app.log.options.level & 1) != 0 || app.log.options.rxDump != 0;
    n.sendSettings.debug = app.log.options.debug != 0;
}

int64_t Counter()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

void NoteLatency(NetworkSide& n, int64_t queuedAt)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    // Ticks are multiplied before dividing so sub-tick precision is kept. For example, 25,000
    // ticks at 10,000,000 per second give 25,000 * 1,000,000 / 10,000,000 = 2,500 us.
    const uint64_t us = static_cast<uint64_t>(Counter() - queuedAt) * 1000000 / static_cast<uint64_t>(f.QuadPart);
    n.latencyTotalUs += us;
    ++n.latencyCount;
    if (us > n.latencyMaxUs)
        n.latencyMaxUs = static_cast<uint32_t>(us);
}

// Loop body of the send thread, run until sendRun is cleared. Each pass waits for a wake or the
// scan interval, copies the connection and closing state into link, then lets SendQueueScan drain
// the queue through SendOnSocket and Reselect. It then records latency, frame counts and the
// data-request time.
int SendReqLoop(void* param)
{
    auto& n = *static_cast<NetworkSide*>(param);
    KovelonApp& app = n.app;
    const net::NetSeams seams = SendSeams(n);
    net::SendSocket socket;
    socket.ctx = &n;
    socket.send = SendOnSocket;
    socket.reselect = Reselect;
    OptimiserState& optimiser = app.engine->optimiser;
    while (n.sendRun.load()) {
        // Woken at once when a block is queued; the scan interval stays the upper bound.
        WaitForSingleObject(n.sendWake, n.sendScanSleep);
        // With a zero timeout the wait returns at once, so Sleep(0) yields the time slice instead
        // of spinning.
        if (n.sendScanSleep == 0)
            Sleep(0);
        // Advances on every pass, including passes that send nothing.
        ++n.sendHeartbeat;
        TestFaultPoint(kFaultSendThread);
        if (!n.window || n.queue.Empty())
            continue;
        // exchange(false) takes the optimiser's request exactly once and hands it to the scan
        // through link.
        if (optimiser.dataRequest.exchange(false))
            n.link.dataRequest = true;
        n.link.state = app.connection.load();
        n.link.closing = app.closing.load();
        // These snapshots let the changes made by the scan be measured. The difference in sent
        // gives the frame count, and a changed dataRequestSentAt means a data request went out.
        const uint32_t sentBefore = n.queue.sent;
        const uint32_t requestSentAt = n.link.dataRequestSentAt;
        // Taking the timestamp and clearing it gives one latency sample per pass. The sample is
        // kept only if the scan sent something. A block queued during the scan sets the timestamp
        // again for the next pass.
        const int64_t queuedAt = n.lastQueuedAt.exchange(0);
        net::SendQueueScan(n.queue, n.link, n.sendSettings, seams, socket);
        if (queuedAt != 0 && n.queue.sent != sentBefore)
            NoteLatency(n, queuedAt);
        if (n.link.dataRequestSentAt != requestSentAt)
            optimiser.lastDataSendTime = n.link.dataRequestSentAt;
        // Unsigned subtraction still gives the right count if sent wraps.
        app.log.perf.txFrames += n.queue.sent - sentBefore;
        UpdateNetPerf(n);
        if (n.link.state == 0) {
            // A "not connected" send error: the state drops from here.
            int current = app.connection.load();
            // Lowers the shared state to 0 only while it is positive, so a zero or negative value
            // set meanwhile is kept. A failed compare_exchange_weak reloads current and retries.
            while (current > 0 && !app.connection.compare_exchange_weak(current, 0)) {
            }
            if (n.link.udp)
                SetWaiting(n, true);
        }
        if (app.settings.showCounts)
            app.titleDirty = true;
    }
    return 0;
}

DWORD WINAPI SendReqThread(void* param)
{
    auto& n = *static_cast<NetworkSide*>(param);
    KovelonApp& app = n.app;
    // PriorityIndex must yield 0 to 4, the index range of kPriorities.
    SetThreadPriority(GetCurrentThread(), kPriorities[PriorityIndex(app.settings.priority[0], app.settings.priority[2])]);
    n.sendRunning = true;
    // A fault in the loop ends the thread; the trap closes the program.
    Guarded("SendReqThread", true, reinterpret_cast<uintptr_t>(param), 0, 0, SendReqLoop, param, 0);
    if (app.log.options.debug != 0) {
        if (n.latencyCount != 0)
            AppLog("SendReq latency queued to sent: average %u us, maximum %u us, over %u blocks",
                   static_cast<unsigned>(n.latencyTotalUs / n.latencyCount), static_cast<unsigned>(n.latencyMaxUs),
                   static_cast<unsigned>(n.latencyCount));
        AppLog("SendReq Thread Exit");
    }
    // Clearing this lets RestartSendThreadIfStopped see that the thread has ended.
    n.sendRunning = false;
    return 0;
}

}  // namespace

// Builds the callbacks the net layer uses, each given &n as ctx. post sends to the main window.
// reconnect sets the flag and also posts kMsgReconnect when the network window exists.
net::NetSeams SendSeams(NetworkSide& n)
{
    net::NetSeams s;
    s.ctx = &n;
    s.nowMs = [](void*) { return NowMs(false); };
    s.sleepMs = [](void*, uint32_t ms) { Sleep(ms); };
    s.log = [](void*, const std::string& line) { AppLog("%s", line.c_str()); };
    s.post = [](void* ctx, uint32_t message, uint32_t value) {
        PostMessageA(static_cast<NetworkSide*>(ctx)->app.main, message, value, 0);
    };
    s.reconnect = [](void* ctx) {
        auto& net = *static_cast<NetworkSide*>(ctx);
        net.link.reconnectRequested = true;
        if (net.window)
            PostMessageA(net.window, net::kMsgReconnect, 0, 0);
    };
    return s;
}

// Starts the send thread and returns false if CreateThread fails. A previous thread handle is
// closed without waiting. sendRun is set before the thread starts so its loop does not exit at
// once.
bool StartSendThread(NetworkSide& n)
{
    SyncSettings(n);
    const int scan = n.app.settings.newSendScanTime;
    // A non-positive newSendScanTime is passed to SendScanSleep as 0.
    n.sendScanSleep = net::SendScanSleep(scan > 0 ? static_cast<uint32_t>(scan) : 0);
    if (!n.sendWake)
        n.sendWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (n.sendThread) {
        CloseHandle(n.sendThread);
        n.sendThread = nullptr;
    }
    n.sendRun = true;
    n.sendThread = CreateThread(nullptr, 0, SendReqThread, &n, 0, nullptr);
    if (n.sendThread)
        n.sendRunning = true;  // until the thread itself says otherwise: the watchdog must not race its start
    return n.sendThread != nullptr;
}

// Clears sendRun and signals the event, so the loop sees the stop without waiting out the scan
// interval. If the thread has not ended within 2000 ms and is still flagged as running, it is
// terminated. The event is kept for a later start.
void StopSendThread(NetworkSide& n)
{
    n.sendRun = false;
    if (n.sendWake)
        SetEvent(n.sendWake);
    if (n.sendThread) {
        if (WaitForSingleObject(n.sendThread, 2000) != WAIT_OBJECT_0 && n.sendRunning.load()) {
            TerminateThread(n.sendThread, 0);
            n.sendRunning = false;
            if (n.app.log.options.level & 1)
                AppLog("SendReq Thread Terminated");
        }
        CloseHandle(n.sendThread);
        n.sendThread = nullptr;
    }
}

// Queues one block and wakes the send thread. lastQueuedAt is overwritten, so latency is measured
// from the newest unsent block.
void QueueBlock(NetworkSide& n, std::vector<uint8_t> block)
{
    SyncSettings(n);
    n.lastQueuedAt = Counter();
    // Guarded takes a function pointer and a void* context, so the capture-less lambda receives
    // its two arguments packed in Call.
    struct Call {
        NetworkSide* n;
        std::vector<uint8_t>* block;
    } call{&n, &block};
    Guarded(
        "SendRequestBlock", true, reinterpret_cast<uintptr_t>(block.data()), block.size(), 0,
        [](void* ctx) {
            auto& c = *static_cast<Call*>(ctx);
            net::SendRequestBlock(c.n->queue, c.n->sendSettings, SendSeams(*c.n), std::move(*c.block));
            return 0;
        },
        &call, 0);
    n.app.log.perf.maxSendDepth = static_cast<uint32_t>(n.queue.highDepth);
    n.app.log.perf.sendFramesLost = n.queue.lost;
    if (n.sendWake)
        SetEvent(n.sendWake);
}

void NetSendBlock(KovelonApp& app, uint8_t* block, uint32_t length)
{
    // The queue keeps its own copy: the engine's buffer goes back to its pool at once.
    std::vector<uint8_t> copy(block, block + length);
    // The engine buffer is freed even when there is no network side, so the caller must not touch
    // block after this call.
    FreeBuffer(app.engine->buffers, block);
    if (!app.net)
        return;
    QueueBlock(*app.net, std::move(copy));
}

bool NetSendQueueEmpty(const KovelonApp& app)
{
    // With no network side the queue counts as empty.
    return !app.net || app.net->queue.Empty();
}

bool NetSendBytes(KovelonApp& app, std::vector<uint8_t> block)
{
    if (!app.net)
        return false;
    QueueBlock(*app.net, std::move(block));
    return true;
}

bool NetUsesUdp(const KovelonApp& app)
{
    return app.net && app.net->protocol == kProtocolUdp;
}

int NetLanNest(const KovelonApp& app)
{
    return app.net ? app.net->lanNest.load() : 0;
}

bool NetInSequenceCheck(const KovelonApp& app)
{
    return app.net && app.net->rx.sequence.countdown != 0;
}

void NetSetWaiting(KovelonApp& app)
{
    if (app.net)
        SetWaiting(*app.net, true);
}

// Returns true only when a start was attempted, and *started then tells whether CreateThread
// succeeded. A thread still flagged as running, a stop asked for by clearing sendRun, or a closing
// app all prevent a restart.
bool RestartSendThreadIfStopped(KovelonApp& app, bool* started)
{
    // Both watchdogs (main window and network thread) come here: one restart at a time.
    static std::mutex restarting;
    std::lock_guard<std::mutex> hold(restarting);
    NetworkSide* n = app.net;
    if (!n || n->sendRunning.load() || !n->sendRun.load() || app.closing.load())
        return false;
    *started = StartSendThread(*n);
    return true;
}

int64_t NetSendQueueBytes(const KovelonApp& app)
{
    return app.net ? app.net->queue.bytesQueued.load() : 0;
}

}  // namespace kovenet::client
