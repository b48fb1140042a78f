// Action keys on Windows (keeps the journal playback of keystroke actions, its hook procedure and
// the action request thread with its queue).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/input/action_keys.h"
#include "client/input/win/keysend_win.h"

namespace kovenet::client::input {

// The hook calls, so that a test can stand in for a system that accepts journal hooks.
struct JournalHookApi {
    void* ctx = nullptr;
    HHOOK (*set)(void* ctx, HOOKPROC proc, HINSTANCE module) = nullptr;  // null: SetWindowsHookExA
    BOOL (*unhook)(void* ctx, HHOOK hook) = nullptr;                     // null: UnhookWindowsHookEx
};

constexpr uint32_t kJournalStallMs = 1000;

struct ActionKeys {
    KeyDelivery* delivery = nullptr;
    HINSTANCE module = nullptr;
    HWND client = nullptr;
    JournalHookApi hookApi;
    bool logBasic = false;  // bit 0 of the log level

    // Playback: one at a time for the whole client.
    HHOOK hook = nullptr;
    std::atomic<int32_t> row{-1};
    KeySendTable* playing = nullptr;  // the table whose row is played
    std::atomic<uint32_t> setTime{0};
    bool hadFocus = false;
    bool refused = false;  // the system refused a journal hook: keystrokes are posted from then on
    uint32_t stallMs = kJournalStallMs;

    // The action request thread.
    ActionQueue queue;
    HANDLE thread = nullptr;
    std::atomic<bool> go{false};
    std::atomic<bool> running{false};
    std::unique_ptr<KeySendTable> own;  // a queued one-entry definition is performed from here
    // Runs the thread's loop under the client's error trap; null: runs it plainly.
    void* trapCtx = nullptr;
    void (*trap)(void* ctx, void (*body)(void* arg), void* arg) = nullptr;
};

// Installs the playback into d (and makes a the one the hook procedure serves).
void BindActionKeys(ActionKeys& a, KeyDelivery& d, HINSTANCE module, HWND client);

// The journal playback of table[row]; false when the system refused the hook (post instead).
bool PlayKeystrokes(ActionKeys& a, KeySendTable& table, int row);
// The hook procedure as the system calls it.
LRESULT CALLBACK JournalPlaybackProc(int code, WPARAM wParam, LPARAM lParam);
// WM_CANCELJOURNAL: the system has removed the hook.
void CancelJournal(ActionKeys& a);
// A hook the system accepted but never calls (Wine does so) would hold every later key send:
// after stallMs without a call the playback ends and the keys are posted, from then on.
void CheckStalledPlayback(ActionKeys& a, uint32_t now);

bool StartActionThread(ActionKeys& a);
void StopActionThread(ActionKeys& a);
// The queued form of PerformKeySend.
void QueueAction(ActionKeys& a, KeySendTable& table, int row, bool focused);

}  // namespace kovenet::client::input
