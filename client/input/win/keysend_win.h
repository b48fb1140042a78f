// Key delivery on Windows (keeps the state of performing key sends: settings, log switches, the SendInput entry and the program runner's side).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "client/core/offset_store.h"
#include "client/input/keysend.h"

namespace kovenet::client::input {

// What key sends ask of the program runner: RUN and CLOSE, and the programs' threads and windows
// for FOCUS, SHOW, HIDE and the RUNn window names. Null members: that part is missing.
struct ProgramRunnerApi {
    void* ctx = nullptr;
    int (*run)(void* ctx, int slot) = nullptr;     // RunProgram
    void (*close)(void* ctx, int slot) = nullptr;  // CloseProgram
    DWORD (*mainThread)(void* ctx, int slot) = nullptr;  // 0: none known
    uint32_t (*lastStart)(void* ctx, int slot) = nullptr;  // tick of the last start or close
    HWND (*window)(void* ctx, int slot) = nullptr;  // remembered by Show, FOCUS, SHOW, HIDE
    void (*setWindow)(void* ctx, int slot, HWND window) = nullptr;
};

using SendInputFn = UINT(WINAPI*)(UINT count, INPUT* inputs, int size);

struct KeyDelivery {
    KeySendTable table{};
    bool passRunning = false;
    bool postKeys = false;
    bool useSendInput = false;  // switched off for good when SendInput is missing
    bool logKeySend = false;    // Log=KEYSEND
    bool logKeys = false;       // Log=KEYS and every DEBUG level
    bool logVerbose = false;    // the DEBUG levels
    // A journal playback is running (set by the action keys' playback, on whichever thread
    // performs actions, and read by the main thread's ring walk).
    std::atomic<bool> hookActive{false};
    // The journal playback of a keystroke action; false when it cannot play (the system refuses
    // journal hooks), and the keystrokes are then posted. Unset: always posted.
    void* playCtx = nullptr;
    bool (*playKeystrokes)(void* ctx, KeySendTable& table, int row) = nullptr;
    // Set while the action request thread runs: PerformKeySend only queues the request.
    void* queueCtx = nullptr;
    void (*queueAction)(void* ctx, KeySendTable& table, int row, bool focused) = nullptr;

    // SendInput, looked up in USER32 on first use; a test puts a recorder here.
    bool sendInputLooked = false;
    SendInputFn sendInput = nullptr;
    void (*sleepMs)(DWORD ms) = nullptr;  // null: Sleep
    void* logCtx = nullptr;
    void (*log)(void* ctx, const std::string& line) = nullptr;
    ProgramRunnerApi runner;
};

// MapVirtualKeyA(vk, MAPVK_VK_TO_VSC), as the table parser wants it.
uint8_t ScanCodeOf(void* ctx, uint8_t vk);

// Reads KeySend1-256 and the built-ins into d.table with the settings in d.
void ReadKeySendTable(KeyDelivery& d, const ProfileIo& io);

// Performs row `row` of `table` (d.table for everything but a one-entry table of its own), or
// queues it for the action request thread when that runs.
void PerformKeySend(KeyDelivery& d, KeySendTable& table, int row, bool focused);
// The performing itself, on the caller's thread (the action request thread's work).
void PerformKeySendNow(KeyDelivery& d, KeySendTable& table, int row, bool focused);

// Consumes the server's ring in the store (message 0x403).
void ProcessKeySendRing(KeyDelivery& d, OffsetStore& store);

// Message 0xBD0 to the EFIS program's window, when there is one.
void PostEfisCommand(uint32_t wParam, uint32_t lParam);

}  // namespace kovenet::client::input
