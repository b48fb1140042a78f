// Action keys (keeps the journal playback's walk through a keystroke action's events and the
// bounded queue of action requests that the action request thread performs in order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "client/input/keysend.h"

namespace kovenet::client::input {

// Journal hook codes (HC_ACTION ... HC_SYSMODALOFF).
constexpr int kHcGetNext = 1;
constexpr int kHcSkip = 2;
constexpr int kHcNoRemove = 3;

// One event as the journal playback hands it to the system (the EVENTMSG fields we fill).
struct JournalEvent {
    uint32_t message = 0;
    uint32_t paramL = 0;  // virtual key
    uint32_t paramH = 0;  // scan code
};

// The event at index step of shift code shiftCode's row; the end marker (step past the row)
// gives virtual key and scan code 0. *end, when given, tells which.
JournalEvent JournalEventAt(int shiftCode, int step, uint8_t key, uint8_t scan, uint8_t shiftScan, uint8_t ctrlScan,
                            bool* end = nullptr);

// What the hook procedure does after one call.
enum class HookOutcome : uint8_t {
    kReturn,    // return 0 (for HC_GETNEXT with *event filled)
    kCallNext,  // code < 0: pass the call on
    kUnhook,    // the row is played (or the system sent a code we do not play through): unhook, return 0
};

struct JournalLog {
    void* ctx = nullptr;
    void (*line)(void* ctx, const std::string& text) = nullptr;  // null: the H switch is off
};

// One call of the journal playback procedure for entry e (being played while row != -1).
// setTime is cleared by every call that finds a playback.
HookOutcome JournalHookStep(int32_t row, uint32_t& setTime, KeySendEntry& e, int code, uint8_t shiftScan,
                            uint8_t ctrlScan, JournalEvent* event, const JournalLog& log);

// ---- Action request queue -----------------------------------------------------------------------

// Key sends arrive at most fifteen at a time through the ring; a playback holds the queue for
// well under a second. More than this waiting means the actions cannot keep up: the newest go.
constexpr size_t kMaxQueuedActions = 64;

struct ActionRequest {
    KeySendTable* table = nullptr;  // the key-send table, or null when entry holds the definition
    int row = 0;
    bool focused = false;
    KeySendEntry entry{};  // a caller's own one-entry table, copied: the caller may reuse it at once
};

// A FIFO of action requests, shared by the thread that queues and the action request thread.
class ActionQueue {
public:
    // False when the queue is full (the request is dropped).
    bool Push(const ActionRequest& r);
    // Takes the oldest request into *out; false when empty.
    bool Pop(ActionRequest* out);
    void Clear();
    size_t Size();

private:
    std::mutex lock_;
    std::array<ActionRequest, kMaxQueuedActions> ring_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace kovenet::client::input
