// The server's service rules: shutdown requests, the close broadcast, stoppage and restarts.
//
// The Windows layer feeds these with the clock and Cordix's words and acts on what they say;
// kept apart so that each rule is tested with a clock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kovenet::server {

constexpr uint32_t kShutdownDelayMs = 8000;
constexpr int kCloseBroadcastBlocks = 6;
constexpr uint32_t kBroadcastRepeatMs = 5000;

// Causes of a restart request (message 0x484's lParam).
enum RestartCause : int {
    kRestartLowFrameRate = 0,
    kRestartSeriousError = 1,
    kRestartStoppage = 2,
    kRestartFirstStart = 3,
};
constexpr int kRestartByHotKey = -1;

// The log line of a restart: by hot key, or by cause.
std::string RestartText(int cause);

// A shutdown code seen in Cordix's word 0x3320 (0xABCD or 0xDCBA), from a program on the
// server PC or a hot key.
struct ShutdownWatch {
    uint16_t pending = 0;  // the code being broadcast to clients; 0: none
    bool seen = false;
    uint32_t firstSeenMs = 0;
};

struct ShutdownAction {
    bool logReceived = false;   // "Shutdown request received!"
    bool closeSimulator = false;
    bool shutDownPc = false;    // at exit
    bool clearWord = false;
};

// One look at the word (each timer message). allowShutdown: 0 No, 1 Yes, 2 APP.
ShutdownAction CheckShutdownWord(ShutdownWatch& watch, uint16_t word, uint32_t nowMs, int allowShutdown);

// The code a client's broadcast block carries: while closing, by AutoShutdown (1 Yes,
// -1 APPS, else the plain closing code); otherwise the pending code in the client's first
// block and 0 in the later ones.
uint16_t BroadcastCode(bool closing, int autoShutdown, uint16_t pending, int blocksSent);
// The state word of a broadcast block: 8 while closing, 16 otherwise.
uint16_t BroadcastState(bool closing);

// The restart after a long time without clients.
struct LackOfUseWatch {
    uint32_t lastClientMs = 0;  // last time a client was there, or the service (re)started
    bool logged = false;        // the first restart is logged; later ones only with debug logging
};

enum class LackOfUse { None, Restart, RestartLogged };

// One look (each second while the service runs). restartSeconds 0: never.
LackOfUse CheckLackOfUse(LackOfUseWatch& watch, int clients, uint32_t nowMs, int restartSeconds);

// The simulator's stoppage: stopState 0 running, -1 stoppage seen, -2 restart requested.
struct StoppageWatch {
    int stopState = 2;
    bool firstStart = true;
    uint32_t stoppedSinceMs = 0;
};

// One look (each frame). running: the simulator counts as running; readyToFlyZero: FS2004's
// ready-to-fly byte is 0. Returns the restart cause to request, or -1.
int CheckStoppage(StoppageWatch& watch, bool running, bool readyToFlyZero, uint32_t nowMs, bool noStoppedRestarts);

// Programs started for clients' special requests (the Action<n> entries). Each number waits
// at most once and is started at most once in kActionRepeatMs; one program start follows
// another only after kActionGapMs, counted without blocking the simulator's thread. What a
// client may leave waiting is bounded, so one client cannot crowd out another's requests.
constexpr int kMaxWaitingActions = 16;
constexpr int kMaxWaitingActionsPerClient = 4;
constexpr uint32_t kActionGapMs = 1000;
constexpr uint32_t kActionRepeatMs = 5000;

struct ActionQueue {
    struct Waiting {
        uint16_t number = 0;
        int slot = -1;
    };
    struct Started {
        uint16_t number = 0;
        uint32_t atMs = 0;
        bool used = false;
    };
    std::array<Waiting, kMaxWaitingActions> waiting{};  // oldest first
    int count = 0;
    std::array<Started, kMaxWaitingActions> started{};  // the latest starts, for the repeat rule
    uint32_t lastStartMs = 0;
    bool anyStart = false;
};

enum class ActionOffer { Queued, AlreadyWaiting, TooSoon, TooMany };

// A client's special request for number; Queued when it now waits to be started.
ActionOffer OfferAction(ActionQueue& q, uint16_t number, int slot, uint32_t nowMs);
// The log text of a refused offer ("ignored: ...").
const char* ActionOfferText(ActionOffer offer);
// How long the next start must still wait after the last one (0: it may start now).
uint32_t ActionGapLeft(const ActionQueue& q, uint32_t nowMs);
// Takes the oldest waiting number off the queue when a start may follow now. false: nothing
// waits (waitMs 0), or the gap still runs (waitMs how long).
bool TakeAction(ActionQueue& q, uint32_t nowMs, uint16_t& number, uint32_t& waitMs);
// A program was started (number: for an Action entry, else -1): the gap runs from now.
void ProgramStarted(ActionQueue& q, int number, uint32_t nowMs);
// A client left: what it had waiting goes.
void DropClientActions(ActionQueue& q, int slot);

}  // namespace kovenet::server
