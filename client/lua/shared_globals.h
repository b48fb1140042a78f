// Shared globals (named values every script of this Kovelon can set and read, behind ipc.set and
// ipc.get, and that travel to and from the plug-ins of other PCs).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kovenet::lua {

// A value as scripts share it: nil, a boolean, a number or a string (zeros allowed).
struct SharedValue {
    enum Type : uint8_t { kNil, kBoolean, kNumber, kString };
    Type type = kNil;
    bool boolean = false;
    double number = 0;
    std::string text;
    bool fromPeer = false;  // last set by a message from another PC
};

// Peers are untrusted: they may fill only part of the table, so that this PC's scripts always
// have room for names of their own.
constexpr size_t kMaxGlobalNames = 4096;
constexpr size_t kMaxPeerGlobalNames = 1024;
// Values are taken in at most once per this many milliseconds, whichever thread asks.
constexpr uint32_t kGlobalsReadIntervalMs = 250;
// Junk read in one attempt is dropped without using up the attempt, up to this many messages.
constexpr int kGlobalsReadsPerAttempt = 16;
// Refused messages are logged at most once per this many milliseconds.
constexpr uint32_t kGlobalsRefusedLogMs = 10000;

// The ways a value leaves this PC; each is switched off for the rest of the run at its first failure.
enum GlobalsChannel : int { kChannelMailslot, kChannelDatagram, kGlobalsChannels };

// Where a received message came from.
struct GlobalSource {
    bool datagram = false;  // false: the local mailslot
    std::array<uint8_t, 4> ip{};
    uint16_t port = 0;
    bool own = false;  // this Kovelon's own datagram coming back: dropped quietly
};

// The platform's side: every call is made with the globals lock held. Null members are absent.
struct GlobalsTransport {
    void* ctx = nullptr;
    uint32_t (*now)(void* ctx) = nullptr;
    // One message out by a channel; false when it failed. A channel that is not set up succeeds.
    bool (*send)(void* ctx, int channel, const uint8_t* bytes, size_t size) = nullptr;
    // One waiting message into buffer: its length, room + 1 when it was longer, -1 when none waits.
    int (*receive)(void* ctx, uint8_t* buffer, size_t room, GlobalSource* from) = nullptr;
    void (*log)(void* ctx, const char* line) = nullptr;
};

// One per program; every use is under its lock. Setting nil removes the name.
struct SharedGlobals {
    std::mutex lock;
    std::map<std::string, SharedValue> values;
    size_t peerNames = 0;  // names whose value came from another PC
    GlobalsTransport transport;
    std::array<bool, kGlobalsChannels> sendingOff{};
    bool everRead = false;
    uint32_t lastRead = 0;
    bool fullLogged = false;
    bool peerFullLogged = false;
    uint32_t refusedLoggedAt = 0;  // 0: never
    uint32_t refusedUnlogged = 0;
};

// The program's own table, shared by every script state of this Kovelon.
SharedGlobals& ProgramGlobals();

// Installs the platform's transport (once, before scripts run).
void SetGlobalsTransport(SharedGlobals& g, const GlobalsTransport& transport);

// Stores the value and sends it to the other PCs (names of up to 32 characters, values of up to
// 384 data bytes).
void SetGlobal(SharedGlobals& g, const char* name, size_t nameLength, const SharedValue& value);

// Takes in what has arrived, then gives the value of name (type kNil when there is none). A
// string is copied to text only when all of it fits in textCapacity; *textLength is always its
// full length, so that a caller can make room and ask again.
SharedValue::Type GetGlobal(SharedGlobals& g, const char* name, size_t nameLength, bool* boolean, double* number,
                            char* text, size_t textCapacity, size_t* textLength);

// Takes in at most one value sent by another PC, at most once per 250 ms (script event loops and
// the network thread's tick call it).
void ReceiveGlobals(SharedGlobals& g);
// The same from a script's event loop: counted as a call of the script into the host (inHost),
// so that a kill never ends the thread while it holds the globals lock.
void ReceiveGlobals(SharedGlobals& g, std::atomic<int>& inHost);

// Forgets every value (at program exit).
void ClearGlobals(SharedGlobals& g);

}  // namespace kovenet::lua
