// Service rules (shutdown requests, close broadcast codes, stoppage restarts) over a given clock.
#include "server/service_rules.h"

#include "wire/records.h"

namespace kovenet::server {

std::string RestartText(int cause)
{
    switch (cause) {
    case kRestartByHotKey: return "Restart requested by hotkey!";
    case kRestartLowFrameRate: return "Auto restart due to low frame rates!";
    case kRestartSeriousError: return "Auto restart after serious error!";
    case kRestartStoppage: return "Auto restart after delayed stoppage!";
    case kRestartFirstStart: return "Initialising service now";
    default: return "Auto restart!";
    }
}

// Acts only on a shutdown code that stays in the word for kShutdownDelayMs. The first sighting
// logs it, remembers the code and starts the timer. Any other word resets the watch, so the wait
// starts again. For example, first seen at 1000 ms, nothing happens at 8999 and the action comes
// at 9000.
ShutdownAction CheckShutdownWord(ShutdownWatch& watch, uint16_t word, uint32_t nowMs, int allowShutdown)
{
    ShutdownAction a;
    if (word != wire::kEventShutDown && word != wire::kEventCloseApps) {
        watch.seen = false;
        return a;
    }
    if (!watch.seen) {
        watch.seen = true;
        watch.firstSeenMs = nowMs;
        watch.pending = word;
        a.logReceived = true;
        return a;
    }
    // Unsigned subtraction keeps the elapsed time correct across a clock wrap.
    if (nowMs - watch.firstSeenMs < kShutdownDelayMs) return a;
    // Any value other than 1 or 2 still clears the word and resets the watch, but closes nothing.
    if (allowShutdown == 1) {
        a.shutDownPc = word == wire::kEventShutDown;
        a.closeSimulator = true;
    } else if (allowShutdown == 2) {
        a.closeSimulator = true;
    }
    a.clearWord = true;
    watch.seen = false;
    return a;
}

// While closing, the pending code plays no part. Otherwise a client's first block carries the
// pending code and every later block carries 0.
uint16_t BroadcastCode(bool closing, int autoShutdown, uint16_t pending, int blocksSent)
{
    if (closing)
        return autoShutdown == 1 ? wire::kEventShutDown : autoShutdown == -1 ? wire::kEventCloseApps : wire::kEventServerClosing;
    return blocksSent == 0 ? pending : 0;
}

uint16_t BroadcastState(bool closing) { return closing ? wire::kStateModuleClosing : wire::kStateSimRunning; }

// A present client refreshes the timestamp. With no clients, a restart fires only when the idle
// time is strictly over restartSeconds: with 600, 600000 ms gives None and 600001 gives a restart.
// The timestamp is then reset, so the next restart needs another full interval.
LackOfUse CheckLackOfUse(LackOfUseWatch& w, int clients, uint32_t nowMs, int restartSeconds)
{
    if (clients > 0) {
        w.lastClientMs = nowMs;
        return LackOfUse::None;
    }
    if (restartSeconds <= 0 || nowMs - w.lastClientMs <= static_cast<uint32_t>(restartSeconds) * 1000u)
        return LackOfUse::None;
    w.lastClientMs = nowMs;
    const bool first = !w.logged;
    w.logged = true;
    return first ? LackOfUse::RestartLogged : LackOfUse::Restart;
}

// A stoppage is timed only from stopState 0. In any other state except -1, frames change nothing.
// When a running frame follows a seen stoppage, a short stop (under 3000 ms), a zero ready-to-fly
// byte or disabled restarts returns the watch to 0. Otherwise it keeps waiting until 8000 ms
// (first start) or 16000 ms. For example, stopped at 10000 and running at 20000 is 10000 ms, which
// requests kRestartFirstStart only on the first start.
int CheckStoppage(StoppageWatch& w, bool running, bool readyToFlyZero, uint32_t nowMs, bool noStoppedRestarts)
{
    if (!running) {
        if (w.stopState == 0) {
            w.stopState = -1;
            w.stoppedSinceMs = nowMs;
        }
        return -1;
    }
    if (w.stopState != -1) return -1;
    const uint32_t stopped = nowMs - w.stoppedSinceMs;
    if (readyToFlyZero || stopped < 3000 || noStoppedRestarts) {
        w.stopState = 0;
        w.firstStart = false;
        return -1;
    }
    if (stopped < (w.firstStart ? 8000u : 16000u)) return -1;
    const int cause = w.firstStart ? kRestartFirstStart : kRestartStoppage;
    w.stopState = -2;
    w.firstStart = false;
    return cause;
}

// Checks run in order: a duplicate in the queue, then a start within kActionRepeatMs, then the
// total and per-slot limits. The per-slot count is gathered in the same pass as the duplicate
// search.
ActionOffer OfferAction(ActionQueue& q, uint16_t number, int slot, uint32_t nowMs)
{
    int fromSlot = 0;
    for (int i = 0; i < q.count; ++i) {
        const ActionQueue::Waiting& w = q.waiting[static_cast<size_t>(i)];
        if (w.number == number) return ActionOffer::AlreadyWaiting;
        fromSlot += w.slot == slot ? 1 : 0;
    }
    for (const ActionQueue::Started& s : q.started)
        if (s.used && s.number == number && nowMs - s.atMs < kActionRepeatMs) return ActionOffer::TooSoon;
    if (q.count >= kMaxWaitingActions || fromSlot >= kMaxWaitingActionsPerClient) return ActionOffer::TooMany;
    q.waiting[static_cast<size_t>(q.count++)] = {number, slot};
    return ActionOffer::Queued;
}

const char* ActionOfferText(ActionOffer offer)
{
    switch (offer) {
    case ActionOffer::AlreadyWaiting: return "ignored: already waiting to start";
    case ActionOffer::TooSoon: return "ignored: started less than 5 seconds ago";
    case ActionOffer::TooMany: return "ignored: too many requests waiting";
    default: return "";
    }
}

// With the last start at 10000 and now 10400, 600 ms remain.
uint32_t ActionGapLeft(const ActionQueue& q, uint32_t nowMs)
{
    if (!q.anyStart) return 0;
    const uint32_t since = nowMs - q.lastStartMs;
    return since >= kActionGapMs ? 0 : kActionGapMs - since;
}

// Strict first-in, first-out order. The remaining entries shift down one place.
bool TakeAction(ActionQueue& q, uint32_t nowMs, uint16_t& number, uint32_t& waitMs)
{
    waitMs = 0;
    if (q.count == 0) return false;
    waitMs = ActionGapLeft(q, nowMs);
    if (waitMs > 0) return false;
    number = q.waiting[0].number;
    for (int i = 1; i < q.count; ++i) q.waiting[static_cast<size_t>(i - 1)] = q.waiting[static_cast<size_t>(i)];
    --q.count;
    return true;
}

// Every program start restarts the gap. Only numbered actions are recorded for the repeat rule.
void ProgramStarted(ActionQueue& q, int number, uint32_t nowMs)
{
    q.anyStart = true;
    q.lastStartMs = nowMs;
    if (number < 0) return;
    // The oldest entry makes room: with one start a second, it is long past the repeat time.
    ActionQueue::Started* slot = &q.started[0];
    // The first unused entry wins. Otherwise the entry with the largest age (now minus atMs) is
    // chosen, and that measure is wrap-safe.
    for (ActionQueue::Started& s : q.started) {
        if (!s.used) {
            slot = &s;
            break;
        }
        if (nowMs - s.atMs > nowMs - slot->atMs) slot = &s;
    }
    *slot = {static_cast<uint16_t>(number), nowMs, true};
}

// Compacts the queue in place, keeping the other entries in their order.
void DropClientActions(ActionQueue& q, int slot)
{
    int kept = 0;
    for (int i = 0; i < q.count; ++i) {
        const ActionQueue::Waiting w = q.waiting[static_cast<size_t>(i)];
        if (w.slot != slot) q.waiting[static_cast<size_t>(kept++)] = w;
    }
    q.count = kept;
}

}  // namespace kovenet::server
