/*
 * Decides, on each network tick, whether to reconnect or to post a read. It checks in turn a
 * planned reconnection, a lapsed recognition or reception, an unanswered send and the retry
 * interval. ServerRecognised updates the same ConnTimers when data arrives. Failed locate attempts
 * are logged at a thinning rate.
 */
#include "client/net/connection.h"

namespace kovenet::client::net {

// The first call logs, and the next threshold + 1 calls are silent. Every later log first raises
// the threshold by 20. For example, starting from threshold 0, calls 1, 3, 25 and 67 log.
bool LocateServerShouldLog(LocateLogRate& rate)
{
    if (rate.silentLeft > 0) {
        --rate.silentLeft;
        return false;
    }
    if (rate.logs > 0) rate.threshold += 20;
    ++rate.logs;
    rate.silentLeft = rate.threshold + 1;
    return true;
}

const char* LocateServerReason(ProtocolState state, bool spx)
{
    switch (state) {
    case ProtocolState::Open: return "Need details from Server Broadcast";
    case ProtocolState::Provisional: return "Protocol not yet decided";
    default: return spx ? "IPX needs Server Node" : "IP protocol needs ServerName or IP address!";
    }
}

TickOutcome ConnectionTick(ConnTimers& t, const ConnConfig& config, uint32_t now, const NetSeams& seams)
{
    TickOutcome out;
    // An unconnected, socketless, non-fixed link with no retry time gets one, timed from now.
    if (!t.fixed && t.connection <= 0 && !t.socketOpen && t.reconnectDue == 0) {
        t.reconnectDue = NonZeroTime(now);
        t.failureLogged = false;
    }

    // A reception that stopped: the server must recognise this client again. Said once per loss.
    if (t.udp && now - t.lastReception >= kUdpReceptionTimeoutMs) {
        if (t.receiving && config.networkLog) seams.Log("Timed out UDP reception: connection assumed lost!");
        t.receiving = false;
        t.waiting = true;
    }

    // The signed difference treats a planned time up to 2^31 ms ahead as still in the future
    // across a clock wrap.
    if (t.plannedReconnect != 0 && static_cast<int32_t>(now - t.plannedReconnect) >= 0) {
        seams.Log("Uset set timed re-connection now ...");
        t.plannedReconnect = 0;
        t.reconnectNow = true;
        out.titleChanged = true;
    } else if (t.waiting) {
        // A broadcastSeenAt of 0 means no broadcast has been seen, so there is no recognition
        // timeout.
        if (t.broadcastSeenAt != 0 && now - t.broadcastSeenAt > kRecognitionTimeoutMs) {
            if (config.networkLog) seams.Log("Timed out Server recognition: re-connecting!");
            t.reconnectNow = true;
        }
        out.titleChanged = true;
    }

    if (t.reconnectNow) {
        out.action = TickAction::Reconnect;
        return out;
    }
    // While doubling is above 0 the limit is doubled, and each response timeout uses up one step.
    const uint32_t limit = t.doubling > 0 ? 2 * config.responseTimeMs : config.responseTimeMs;
    // The send thread stamps its sends while the network thread ticks: a stamp taken after this
    // tick read its clock is a moment ahead of `now`, not overdue.
    if (t.responsePendingSince != 0 &&
        static_cast<int32_t>(now - t.responsePendingSince) > static_cast<int32_t>(limit)) {
        if (config.networkLog) seams.Log("Timed out response: connection assumed lost!");
        if (t.doubling > 0) --t.doubling;
        // Given up: only the next send arms the timeout again.
        t.responsePendingSince = 0;
        out.action = TickAction::Reconnect;
        return out;
    }
    if (t.reconnectDue == 0 || !RetryIntervalPassed(t, config, now)) {
        // Between retries, an open UDP socket gets a read posted once no read notification has
        // arrived for kUdpReadPollMs.
        if (t.udp && t.socketOpen && now - t.lastReadNotification > kUdpReadPollMs) out.action = TickAction::PostRead;
        return out;
    }
    out.action = TickAction::Reconnect;
    return out;
}

bool HoldAfterShutdownAction(ConnTimers& t, uint32_t actionTime)
{
    // An actionTime of 0 means no shutdown action, and the timers stay as they are.
    if (actionTime == 0) return false;
    t.reconnectDue = NonZeroTime(actionTime + kShutdownHoldMs);
    t.failureLogged = false;
    return true;
}

int ServerRecognised(ConnTimers& t, uint32_t now, uint32_t identificationAt, uint32_t pollInterval,
                     bool closingRecently, const NetSeams& seams)
{
    // An already recognised link on connection 1 returns at once without logging.
    if (!t.waiting && t.receiving && t.connection == 1) return t.connection;
    if (!closingRecently) seams.Log("Connection made: receiving okay!");
    t.waiting = false;
    t.receiving = true;
    t.broadcastSeenAt = 0;
    if (t.connection == 2) {
        // Data long after the identification answers an older one: identify again.
        const uint64_t late = uint64_t{pollInterval} * 3 / 2;
        // For example, with a poll interval of 2000 the limit is 3000. Data 3500 ms after the
        // identification sets 3, which makes BaseDataStep identify again.
        t.connection = (now - identificationAt > late) ? 3 : 1;
    }
    return t.connection;
}

}  // namespace kovenet::client::net
