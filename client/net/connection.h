// Connection manager decisions (keeps the timers of the 50 ms tick, the UDP recognition step and the
// "Trying to locate server" rate); the sockets themselves are the Windows layer's.
#pragma once

#include <cstdint>

#include "client/net/net_seams.h"

namespace kovenet::client::net {

constexpr uint32_t kUdpReceptionTimeoutMs = 12000;
constexpr uint32_t kRecognitionTimeoutMs = 4000;
constexpr uint32_t kUdpReadPollMs = 500;
constexpr uint32_t kFixedRetryMs = 1000;
constexpr uint32_t kTryLogIntervalMs = 60000;
constexpr uint32_t kClosingQuietMs = 5000;

// Messages of the network window.
constexpr uint32_t kMsgConnectEvent = 0x400;
constexpr uint32_t kMsgSocketEvent = 0x401;
constexpr uint32_t kMsgReconnect = 0x408;
constexpr uint32_t kMsgNetTick = 0x40A;

// "Trying to locate server: %s": the first call logs; after each log the next threshold + 1
// calls are silent; the threshold starts at 20 and grows by 20 at every log but the first.
struct LocateLogRate {
    int silentLeft = 0;
    int threshold = 20;
    int logs = 0;
};
bool LocateServerShouldLog(LocateLogRate& rate);

enum class ProtocolState : uint8_t { Open, Provisional, Fixed };
// The reason LocateServerMessage gives; spx: the protocol in use is SPX.
const char* LocateServerReason(ProtocolState state, bool spx);

// Times are NowMs values; 0 means "none".
struct ConnTimers {
    bool fixed = false;
    bool udp = false;
    bool socketOpen = false;
    int connection = 0;
    uint32_t reconnectDue = 0;        // when the reconnect was made due
    bool reconnectNow = false;
    uint32_t plannedReconnect = 0;
    uint32_t responsePendingSince = 0;
    uint32_t lastReception = 0;
    uint32_t lastReadNotification = 0;
    uint32_t broadcastSeenAt = 0;     // first broadcast seen while waiting for recognition
    bool waiting = false;             // waiting for server recognition (UDP)
    bool receiving = false;
    int doubling = 2;                 // response timeouts still waiting twice ResponseTime
    bool failureLogged = false;       // "Failed to connect" said for this series
};

struct ConnConfig {
    uint32_t responseTimeMs = 18000;
    uint32_t retryMs = kFixedRetryMs;  // 1000 fixed, MailslotTiming's first value otherwise
    bool networkLog = false;
};

enum class TickAction : uint8_t { None, PostRead, Reconnect };

struct TickOutcome {
    TickAction action = TickAction::None;
    bool titleChanged = false;
};

// Steps 4-6 and 10 of the 50 ms tick (the rest needs the platform).
TickOutcome ConnectionTick(ConnTimers& t, const ConnConfig& config, uint32_t now, const NetSeams& seams);

// Whether a due reconnect may try now. A due time can lie ahead (the hold after a shutdown
// action), so the difference is signed.
inline bool RetryIntervalPassed(const ConnTimers& t, const ConnConfig& config, uint32_t now)
{
    return static_cast<int32_t>(now - t.reconnectDue) >= static_cast<int32_t>(config.retryMs);
}

// The client acted on the server's shutdown or close-applications word at actionTime: the next
// connection attempt waits until kShutdownHoldMs after it (the server is going away). Takes the
// record (actionTime 0: none) and returns whether it held the reconnect.
constexpr uint32_t kShutdownHoldMs = 18000;
bool HoldAfterShutdownAction(ConnTimers& t, uint32_t actionTime);

// UDP: the first accepted non-broadcast block after identification. identificationAt: when the
// identification went out; closingRecently: the server announced its closing less than 5 s ago.
// Returns the new connection state.
int ServerRecognised(ConnTimers& t, uint32_t now, uint32_t identificationAt, uint32_t pollInterval,
                     bool closingRecently, const NetSeams& seams);

inline uint32_t NonZeroTime(uint32_t now)
{
    return now ? now : 1;
}

}  // namespace kovenet::client::net
