// Action keys: the journal playback's event walk and the queue of action requests.
#include "client/input/action_keys.h"

#include <cstdio>

namespace kovenet::client::input {

namespace {

void Say(const JournalLog& log, const char* text)
{
    if (log.line)
        log.line(log.ctx, text);
}

}  // namespace

// The row's strokes are rebuilt by KeyStrokesFor on every call, and the step-th one is returned.
// For example, shift code 1 gives Shift down, key down, key up, Shift up, so step 4 is the end
// marker. An Alt shift code makes that marker a system key press.
JournalEvent JournalEventAt(int shiftCode, int step, uint8_t key, uint8_t scan, uint8_t shiftScan, uint8_t ctrlScan,
                            bool* end)
{
    std::array<KeyStroke, kMaxStrokes> strokes{};
    const int n = KeyStrokesFor(shiftCode, key, scan, shiftScan, ctrlScan, strokes);
    JournalEvent ev;
    if (step < 0 || step >= n) {
        // The end marker is a press of nothing.
        ev.message = (shiftCode & 4) != 0 ? kWmSysKeyDown : kWmKeyDown;
        if (end)
            *end = true;
        return ev;
    }
    const KeyStroke& s = strokes[static_cast<size_t>(step)];
    ev.message = s.message;
    ev.paramL = s.vk;
    ev.paramH = s.scan;
    if (end)
        *end = false;
    return ev;
}

HookOutcome JournalHookStep(int32_t row, uint32_t& setTime, KeySendEntry& e, int code, uint8_t shiftScan,
                            uint8_t ctrlScan, JournalEvent* event, const JournalLog& log)
{
    // A row of -1 means no playback, so setTime is left untouched.
    if (row == -1)
        return HookOutcome::kReturn;
    setTime = 0;
    if (code == kHcGetNext) {
        Say(log, "Actioncall for HC_GETNEXT ...");
        // A fresh entry has a negative step, and the first HC_GETNEXT starts it at event 0. Only
        // HC_SKIP advances the step, so repeated HC_GETNEXT calls return the same event.
        if (e.step < 0)
            e.step = 0;
        *event = JournalEventAt(e.action, e.step, e.key, e.scan, shiftScan, ctrlScan);
        if (log.line) {
            char text[96];
            std::snprintf(text, sizeof text, "[wnd=%04X, msg=%d, paramL=%04X, paramH=%04X] ... done",
                          static_cast<unsigned>(e.target), static_cast<int>(event->message),
                          static_cast<unsigned>(event->paramL), static_cast<unsigned>(event->paramH));
            Say(log, text);
        }
        return HookOutcome::kReturn;
    }
    if (code == kHcSkip) {
        Say(log, "Actioncall for HC_SKIP ...");
        if (e.step < 0) {
            Say(log, "... ignored HC_SKIP");
            return HookOutcome::kReturn;
        }
        ++e.step;
        Say(log, "... done HC_SKIP");
        bool end = false;
        // The new step is probed only for its end flag. Once it passes the row's last stroke, the
        // hook is removed.
        JournalEventAt(e.action, e.step, e.key, e.scan, shiftScan, ctrlScan, &end);
        if (!end)
            return HookOutcome::kReturn;
        Say(log, "Unhooking now");
        return HookOutcome::kUnhook;
    }
    if (code == kHcNoRemove) {
        Say(log, "... done HC_NOREMOVE");
        return HookOutcome::kReturn;
    }
    // Other negative codes are passed on. Any remaining non-negative code ends the playback.
    if (code < 0)
        return HookOutcome::kCallNext;
    Say(log, "Unhooking now");
    return HookOutcome::kUnhook;
}

bool ActionQueue::Push(const ActionRequest& r)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (count_ >= ring_.size())
        return false;
    // The new slot lies count places after head, modulo 64. For example, head 62 with count 3
    // writes slot 1. A full ring refuses the request instead of overwriting.
    ring_[(head_ + count_) % ring_.size()] = r;
    ++count_;
    return true;
}

bool ActionQueue::Pop(ActionRequest* out)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (count_ == 0)
        return false;
    *out = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return true;
}

void ActionQueue::Clear()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Only the indices are reset. Old requests stay in the array but can no longer be reached.
    head_ = 0;
    count_ = 0;
}

size_t ActionQueue::Size()
{
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
}

}  // namespace kovenet::client::input
