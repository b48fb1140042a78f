// Network side state (keeps the network thread's window and socket, the connection manager's
// choices and timers, the receive state, the send queue and its SendReq thread).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/core/win/kovelon_app.h"
#include "client/net/base_data.h"
#include "client/net/connection.h"
#include "client/net/receive_path.h"
#include "client/net/send_queue.h"

namespace kovenet::client {

struct NetworkSide {
    explicit NetworkSide(KovelonApp& a) : app(a) {}
    KovelonApp& app;

    // Network thread and its window.
    HANDLE thread = nullptr;
    HWND window = nullptr;
    HANDLE windowReady = nullptr;  // set once the window exists (or could not be made)
    std::atomic<int> lanNest{0};
    bool socketsStarted = false;

    // Protocol and server.
    int protocol = kProtocolTcp;
    net::ProtocolState protocolState = net::ProtocolState::Open;
    bool allowTcp = true, allowUdp = true, allowSpx = true;
    bool noProtocolsShown = false;
    std::string serverName;
    bool ipKnown = false;
    std::array<uint8_t, 4> serverIp{};
    bool nodeKnown = false;
    std::array<uint32_t, 5> node{};
    bool fromAdvertisement = false;
    bool configuredAddress = false;
    std::string lookedUpName;  // host name of ServerIPAddr, for matching advertisements

    // Socket (owned by the network thread; the send thread uses it under socketLock).
    std::mutex socketLock;
    SOCKET socket = INVALID_SOCKET;
    sockaddr_in serverAddress{};
    bool udpPortFallbackLogged = false;

    // Connection manager timers and log rates.
    net::ConnTimers timers;
    net::LocateLogRate locate;
    uint32_t seriesStart = 0;
    uint32_t lastTryLog = 0;
    bool tryLogged = false;
    int lastPreConnectError = 0;
    uint32_t lastTimerOkLog = 0;
    uint32_t lastMemLog = 0;
    uint32_t lastTick = 0;

    // Receive path.
    net::ReceiveState rx;
    std::unique_ptr<uint8_t[]> work{new uint8_t[net::kReceiveBufferSize]};

    // Send path.
    net::SendQueue queue;
    net::SendLink link;
    net::SendSettings sendSettings;
    HANDLE sendThread = nullptr;
    HANDLE sendWake = nullptr;
    std::atomic<bool> sendRun{false};
    std::atomic<bool> sendRunning{false};
    std::atomic<uint32_t> sendHeartbeat{0};
    uint32_t sendScanSleep = 49;
    // Queue-to-sent latency of blocks (high-resolution counter), for the debug line at the end.
    std::atomic<int64_t> lastQueuedAt{0};
    uint64_t latencyTotalUs = 0;
    uint32_t latencyCount = 0;
    uint32_t latencyMaxUs = 0;

    // Base data and polling (main thread).
    net::BaseDataState base;
};

// The network window thread (network_win.cpp).
bool NetworkLog(const KovelonApp& app);
void ReconnectStep(NetworkSide& n);
void CloseNetSocket(NetworkSide& n);
void SetConnection(NetworkSide& n, int state);
void SetWaiting(NetworkSide& n, bool waiting);
// The performance summary's figures from the receive state and the send queue.
void UpdateNetPerf(NetworkSide& n);

// The SendReq thread (send_thread_win.cpp).
bool StartSendThread(NetworkSide& n);
void StopSendThread(NetworkSide& n);
net::NetSeams SendSeams(NetworkSide& n);
// Queues a block built by the main thread; wakes the send thread.
void QueueBlock(NetworkSide& n, std::vector<uint8_t> block);

}  // namespace kovenet::client
