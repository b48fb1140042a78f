// Shared globals (one table of named values for every script of the program, under one lock, and
// the messages that carry them to and from other PCs).
#include "client/lua/shared_globals.h"

#include <cstring>

#include "client/lua/global_message.h"
#include "wire/text_format.h"

namespace kovenet::lua {

namespace {

// Writes the line through the transport's log hook; without a hook the line is dropped.
void Log(SharedGlobals& g, const std::string& line)
{
    if (g.transport.log)
        g.transport.log(g.transport.ctx, line.c_str());
}

uint32_t Now(SharedGlobals& g)
{
    return g.transport.now ? g.transport.now(g.transport.ctx) : 0;
}

const char* ChannelName(int channel)
{
    return channel == kChannelMailslot ? "mailslot" : "UDP";
}

// Encodes the value once and offers the same bytes to each channel in turn. A channel whose send
// fails is marked in sendingOff and logged, and later calls skip it without calling send. An
// encoded size of 0 means nothing could be encoded, and nothing is sent.
void Send(SharedGlobals& g, const char* name, size_t nameLength, const SharedValue& value)
{
    if (!g.transport.send)
        return;
    uint8_t message[kGlobalMaxMessage];
    const size_t size = EncodeGlobalMessage(name, nameLength, value, message);
    if (size == 0)
        return;
    for (int channel = 0; channel < kGlobalsChannels; ++channel) {
        if (g.sendingOff[channel] || g.transport.send(g.transport.ctx, channel, message, size))
            continue;
        g.sendingOff[channel] = true;
        Log(g, wire::Format("Lua globals: sending by %s failed: switched off for this run", ChannelName(channel)));
    }
}

// Every removal goes through here, so that peerNames stays equal to the number of entries marked
// fromPeer.
void Erase(SharedGlobals& g, std::map<std::string, SharedValue>::iterator at)
{
    if (at->second.fromPeer)
        --g.peerNames;
    g.values.erase(at);
}

// Replaces an existing entry or adds one when the caps allow; false when it was refused.
bool Store(SharedGlobals& g, std::string key, SharedValue value)
{
    auto at = g.values.find(key);
    // Setting nil removes the name and reports success even when the name was absent, so a nil is
    // never refused by the caps.
    if (value.type == SharedValue::kNil) {
        if (at != g.values.end())
            Erase(g, at);
        return true;
    }
    if (at != g.values.end()) {
        // An overwrite can change who set the name. For example, a local value replacing a peer's
        // value lowers peerNames by one, which frees room under the peer cap.
        if (at->second.fromPeer != value.fromPeer) {
            if (value.fromPeer)
                ++g.peerNames;
            else
                --g.peerNames;
        }
        at->second = std::move(value);
        return true;
    }
    // Only new names face the caps. The total cap is checked first, so a full table refuses local
    // and peer names alike, and peer names also stop at kMaxPeerGlobalNames.
    if (g.values.size() >= kMaxGlobalNames)
        return false;
    if (value.fromPeer) {
        if (g.peerNames >= kMaxPeerGlobalNames)
            return false;
        ++g.peerNames;
    }
    g.values.emplace(std::move(key), std::move(value));
    return true;
}

std::string SourceText(const GlobalSource& from)
{
    if (!from.datagram)
        return "the mailslot";
    return wire::Format("%u.%u.%u.%u:%u", from.ip[0], from.ip[1], from.ip[2], from.ip[3],
                        static_cast<unsigned>(from.port));
}

// A datagram's source must be one host's address: no wildcard, this-network, multicast or
// broadcast source, and a real port.
bool PlausibleSource(const GlobalSource& from)
{
    if (!from.datagram)
        return true;
    return from.ip[0] != 0 && from.ip[0] < 224 && from.port != 0;
}

void NoteRefused(SharedGlobals& g, const GlobalSource& from, const char* why)
{
    const uint32_t now = Now(g);
    // The unsigned subtraction gives the elapsed time even across a wrap of the 32-bit clock.
    // Inside the window a refusal is only counted, and the next logged line reports that count.
    if (g.refusedLoggedAt != 0 && now - g.refusedLoggedAt < kGlobalsRefusedLogMs) {
        ++g.refusedUnlogged;
        return;
    }
    std::string more;
    if (g.refusedUnlogged != 0)
        more = wire::Format(" (%u more refused since the last line)", static_cast<unsigned>(g.refusedUnlogged));
    Log(g, wire::Format("Lua globals: message from %s refused: %s%s", SourceText(from).c_str(), why, more.c_str()));
    // A refusedLoggedAt of 0 means never logged, so a clock reading of 0 is stored as 1 to keep
    // the rate limit working.
    g.refusedLoggedAt = now != 0 ? now : 1;
    g.refusedUnlogged = 0;
}

// One message: true when its value was stored.
bool TakeMessage(SharedGlobals& g, const uint8_t* bytes, int got, const GlobalSource& from)
{
    // Own datagrams are dropped before any check, so they are neither logged nor counted as
    // refused.
    if (from.own)
        return false;
    if (!PlausibleSource(from)) {
        NoteRefused(g, from, "not a host's address");
        return false;
    }
    // The transport reports room + 1 for a longer message, so a length above the buffer size marks
    // a truncated read.
    if (got > static_cast<int>(kGlobalReadRoom)) {
        NoteRefused(g, from, "longer than any value sent");
        return false;
    }
    std::string name;
    SharedValue value;
    const GlobalDecode result = DecodeGlobalMessage(bytes, static_cast<size_t>(got), &name, &value);
    if (result != GlobalDecode::Accepted) {
        NoteRefused(g, from, GlobalDecodeText(result));
        return false;
    }
    // The value is marked as a peer's only after decoding, so that Store counts a new name under
    // the peer cap.
    value.fromPeer = true;
    if (!Store(g, name, std::move(value))) {
        // Only the first refusal of the run is logged; the flag is never cleared here.
        if (!g.peerFullLogged)
            Log(g, wire::Format("Lua globals: the table holds the most names other PCs may set (%u): \"%s\" from %s "
                                "not stored",
                                static_cast<unsigned>(kMaxPeerGlobalNames), wire::PrintableText(name).c_str(),
                                SourceText(from).c_str()));
        g.peerFullLogged = true;
        return false;
    }
    return true;
}

void ReceiveLocked(SharedGlobals& g)
{
    if (!g.transport.receive)
        return;
    const uint32_t now = Now(g);
    // lastRead lives in the shared table, so the interval applies across every calling thread.
    if (g.everRead && now - g.lastRead < kGlobalsReadIntervalMs)
        return;
    g.everRead = true;
    g.lastRead = now;
    uint8_t buffer[kGlobalReadRoom];
    // Refused messages and own datagrams do not end the attempt. The loop stops at the first value
    // stored or when none waits, so at most one value is taken per attempt.
    for (int i = 0; i < kGlobalsReadsPerAttempt; ++i) {
        GlobalSource from;
        const int got = g.transport.receive(g.transport.ctx, buffer, sizeof buffer, &from);
        if (got < 0)
            return;
        if (TakeMessage(g, buffer, got, from))
            return;
    }
}

}  // namespace

SharedGlobals& ProgramGlobals()
{
    static SharedGlobals globals;
    return globals;
}

void SetGlobalsTransport(SharedGlobals& g, const GlobalsTransport& transport)
{
    std::lock_guard<std::mutex> hold(g.lock);
    g.transport = transport;
}

void SetGlobal(SharedGlobals& g, const char* name, size_t nameLength, const SharedValue& value)
{
    // The key and the local copy are built before the lock is taken, which keeps the locked
    // section short.
    std::string key(name, nameLength);
    SharedValue mine = value;
    mine.fromPeer = false;
    std::lock_guard<std::mutex> hold(g.lock);
    // The value is sent before it is stored, so other PCs receive it even when the local table
    // refuses it.
    Send(g, name, nameLength, mine);
    if (!Store(g, std::move(key), std::move(mine)) && !g.fullLogged) {
        g.fullLogged = true;
        Log(g, wire::Format("Lua globals: the table is full (%u names): \"%s\" not stored",
                            static_cast<unsigned>(kMaxGlobalNames),
                            wire::PrintableText(name, nameLength).c_str()));
    }
}

// Incoming values are taken in first, so a read can see a value that has just arrived. When the
// name is missing only *textLength is written. For example, a 10-byte string with textCapacity 8
// returns kString and a textLength of 10, and leaves text untouched.
SharedValue::Type GetGlobal(SharedGlobals& g, const char* name, size_t nameLength, bool* boolean, double* number,
                            char* text, size_t textCapacity, size_t* textLength)
{
    const std::string key(name, nameLength);
    std::lock_guard<std::mutex> hold(g.lock);
    ReceiveLocked(g);
    const auto found = g.values.find(key);
    *textLength = 0;
    if (found == g.values.end())
        return SharedValue::kNil;
    const SharedValue& v = found->second;
    *boolean = v.boolean;
    *number = v.number;
    if (v.type == SharedValue::kString) {
        *textLength = v.text.size();
        if (text && v.text.size() <= textCapacity && !v.text.empty())
            std::memcpy(text, v.text.data(), v.text.size());
    }
    return v.type;
}

void ReceiveGlobals(SharedGlobals& g)
{
    std::lock_guard<std::mutex> hold(g.lock);
    ReceiveLocked(g);
}

void ReceiveGlobals(SharedGlobals& g, std::atomic<int>& inHost)
{
    // The count covers the whole call, including the wait for the lock.
    inHost.fetch_add(1);
    ReceiveGlobals(g);
    inHost.fetch_sub(1);
}

void ClearGlobals(SharedGlobals& g)
{
    std::lock_guard<std::mutex> hold(g.lock);
    g.values.clear();
    // The peer count is reset together with the values. The logged flags and the switched-off
    // channels keep their state.
    g.peerNames = 0;
}

}  // namespace kovenet::lua
