// Event traps (registration, the producers that mark traps pending, the per-script dispatcher).
#include "client/lua/event_traps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/lua/script_setup.h"
#include "client/lua/script_state.h"
#include "wire/le.h"

namespace kovenet::lua {

namespace {

// Two-character type codes: pair i names type i, and kTypeSizes[i] gives its byte size, where 0
// marks the string type, whose size is set per trap.
constexpr char kTypeCodes[] = "FLDBSTDDUBSBUWSWUDSD";
constexpr uint32_t kTypeSizes[] = {4, 8, 0, 8, 1, 1, 2, 2, 4, 4};
constexpr uint32_t kOffsetSpace = 0x10000;
// Extra com calls a round may make for lines already waiting (the reader raises again anyway).
constexpr int kComFollowUps = 256;

// Fills all 256 bytes with the marker, four bytes at a time, so HoldsNeverRead can tell a value
// that was never read from its first word.
void FillNeverRead(uint8_t* value)
{
    for (size_t i = 0; i < 256; i += 4)
        wire::StoreU32(value + i, kNeverRead);
}

bool HoldsNeverRead(const uint8_t* value)
{
    return wire::LoadU32(value) == kNeverRead;
}

// Keeps at most 63 characters plus the zero; a null source gives an empty name.
void CopyName(char (&to)[64], const char* from)
{
    std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// Appends under the lock already held.
void Link(EventSystem& es, EventTrap* t)
{
    // Appends at the end of the script's list, so the dispatcher scans traps in registration
    // order.
    EventTrap** p = &es.scripts[static_cast<size_t>(t->script)].head;
    while (*p)
        p = &(*p)->nextInScript;
    *p = t;
    // The kind list is also linked backwards through prevOfKind, so UnlinkFromKind can remove a
    // trap without searching.
    EventTrap** k = &es.kindHead[t->kind];
    EventTrap* prev = nullptr;
    while (*k) {
        prev = *k;
        k = &(*k)->nextOfKind;
    }
    *k = t;
    t->prevOfKind = prev;
    // Lets producers skip the lock entirely while no trap of this kind has been registered.
    es.registered[t->kind].store(true);
    if (t->kind == kEventTextMenu)
        es.textMenuTraps.fetch_add(1);
}

// Returns whether the trap was a textmenu trap (the server is then told outside the lock).
bool UnlinkFromKind(EventSystem& es, EventTrap* t)
{
    // Also harmless for a trap that is not linked: both links are null, and the head does not
    // point to it.
    if (t->prevOfKind)
        t->prevOfKind->nextOfKind = t->nextOfKind;
    else if (es.kindHead[t->kind] == t)
        es.kindHead[t->kind] = t->nextOfKind;
    if (t->nextOfKind)
        t->nextOfKind->prevOfKind = t->prevOfKind;
    t->nextOfKind = t->prevOfKind = nullptr;
    if (t->kind != kEventTextMenu)
        return false;
    es.textMenuTraps.fetch_sub(1);
    return true;
}

void TellTextMenuFreed(EventSystem& es, bool freed)
{
    if (freed && es.sources.textMenuFreed)
        es.sources.textMenuFreed(es.sources.ctx);
}

// Called with the lock held: the wake-up only signals, it never waits.
void Wake(EventSystem& es, const EventTrap* t)
{
    // Runs under the lock, so the wake callback must not take es.lock itself.
    if (es.sources.wake)
        es.sources.wake(es.sources.ctx, t->script);
}

bool TextLogging(EventSystem& es)
{
    // Logging needs both callbacks, and the platform must report text logging on.
    return es.sources.textLogging && es.sources.clientLog && es.sources.textLogging(es.sources.ctx);
}

// Only under the lock: whether t (which may have been freed meanwhile) is still a trap of kind.
bool StillLinked(EventSystem& es, const EventTrap* t, uint8_t kind = kEventOffset)
{
    // Compares addresses only, so t itself is never read.
    for (const EventTrap* k = es.kindHead[kind]; k; k = k->nextOfKind)
        if (k == t)
            return true;
    return false;
}

uint32_t Now(EventSystem& es)
{
    return es.sources.nowMs ? es.sources.nowMs(es.sources.ctx) : 0;
}

void SleepFor(EventSystem& es, uint32_t ms)
{
    if (es.sources.sleepMs)
        es.sources.sleepMs(es.sources.ctx, ms);
}

// How much of a watched range is read and compared (a string compares up to its zero).
void Lengths(const EventTrap& t, uint32_t* compare, uint32_t* read)
{
    // room keeps the read inside the offset area; for example, a trap at 0xFFF0 reads at most 16
    // bytes.
    const uint32_t room = kOffsetSpace - t.offset;
    if (t.size > 0) {
        *compare = *read = std::min<uint32_t>({t.size, 256, room});
        return;
    }
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(t.value, 0, 256));
    // No zero in the stored value counts as 255 characters; a stored "hello" compares 6 bytes, its
    // zero included.
    const uint32_t len = zero ? static_cast<uint32_t>(zero - t.value) : 255;
    *compare = std::min(len + 1, room);
    *read = std::min<uint32_t>(256, room);
}

// The little-endian value of the first n bytes, at most four, used for the masked comparison.
uint32_t LoadLe(const uint8_t* p, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < n && i < 4; ++i)
        v |= uint32_t{p[i]} << (8 * i);
    return v;
}

// The value of a trap's bytes as its type says.
void PushValue(lua_State* L, int type, const uint8_t* bytes, uint32_t size, uint32_t mask)
{
    switch (type) {
    case kVtFL: {
        float f;
        std::memcpy(&f, bytes, 4);
        lua_pushnumber(L, f);
        break;
    }
    case kVtDB: {
        double d;
        std::memcpy(&d, bytes, 8);
        lua_pushnumber(L, d);
        break;
    }
    case kVtST: {
        // A sized string may fill its size with no zero, while an unsized one stops at 255 bytes.
        const uint32_t limit = size ? std::min<uint32_t>(size, 256) : 255;
        const void* zero = std::memchr(bytes, 0, limit);
        lua_pushlstring(L, reinterpret_cast<const char*>(bytes),
                        zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : limit);
        break;
    }
    case kVtDD:
        // The two little-endian words are joined as a signed 64-bit integer; as a Lua double, it
        // is exact only up to 2^53.
        lua_pushnumber(L, static_cast<lua_Number>(static_cast<int64_t>(wire::LoadU32(bytes) | uint64_t{wire::LoadU32(bytes + 4)} << 32)));
        break;
    case kVtUB:
        // Masks apply only to unsigned types; l_offsetmask maps every masked trap to one of them.
        lua_pushnumber(L, bytes[0] & mask);
        break;
    case kVtSB:
        lua_pushnumber(L, static_cast<int8_t>(bytes[0]));
        break;
    case kVtUW:
        lua_pushnumber(L, wire::LoadU16(bytes) & mask);
        break;
    case kVtSW:
        lua_pushnumber(L, static_cast<int16_t>(wire::LoadU16(bytes)));
        break;
    case kVtUD:
        lua_pushnumber(L, wire::LoadU32(bytes) & mask);
        break;
    default:
        // Signed dword, and also any type index not listed above.
        lua_pushnumber(L, static_cast<int32_t>(wire::LoadU32(bytes)));
        break;
    }
}

// The offset store records a string's value only up to the end of the offset area.
uint32_t CallReadLength(const EventTrap& t)
{
    // Unlike Lengths, an unsized string reads at most 255 bytes, which leaves byte 255 free for
    // the zero the dispatcher writes.
    const uint32_t room = kOffsetSpace - t.offset;
    if (t.size == 0)
        return std::min<uint32_t>(255, room);
    return std::min<uint32_t>({t.size, 256, room});
}

}  // namespace

// Only the first two characters count, and case must match, so "UWxyz" is read as "UW".
int EventValueTypeOf(const char* text, size_t length)
{
    if (!text || length < 2)
        return -1;
    for (int i = 0; i < 10; ++i)
        if (text[0] == kTypeCodes[2 * i] && text[1] == kTypeCodes[2 * i + 1])
            return i;
    return -1;
}

uint32_t EventValueSize(int type)
{
    return type >= 0 && type < 10 ? kTypeSizes[type] : 0;
}

// Allocated on first use and never deleted, so no destructor runs for it at exit.
EventSystem& ProgramEvents()
{
    static EventSystem* es = new EventSystem();
    return *es;
}

bool ReadWatched(EventSystem& es, uint16_t offset, uint32_t count, uint8_t* destination, bool mayAskServer)
{
    // Cut so that offset + count stays inside the offset area.
    count = std::min(count, kOffsetSpace - offset);
    const bool known = es.sources.readLocal && es.sources.readLocal(es.sources.ctx, offset, count, destination);
    // True when the local store held the bytes; false when it did not and the server may not be
    // asked.
    if (known || !mayAskServer || !es.sources.readState)
        return known;
    // One moment for all traps: a watched range nobody holds costs the server one read per 250 ms.
    // (Only script threads come here, never holding the event lock.)
    const uint32_t now = Now(es);
    // The first server read goes through at once; later ones wait kServerReadSpacingMs after the
    // last, and the unsigned difference still works across a clock wrap.
    if (es.serverReadDone.load() && now - es.lastServerRead.load() < kServerReadSpacingMs)
        return false;
    es.serverReadDone.store(true);
    es.lastServerRead.store(now);
    es.sources.readState(es.sources.ctx, offset, count, destination);
    // True once the server has been asked, whatever readState put in destination.
    return true;
}

// A trap of the script not yet linked, its value never read; null when none can be made.
EventTrap* NewTrap(int script, uint8_t kind, const char* function)
{
    if (script < 0 || script >= kEventScripts || kind >= kEventKinds)
        return nullptr;
    // nothrow makes an allocation failure return null, which the Lua side reports as "Can't create
    // event trap!".
    auto* t = new (std::nothrow) EventTrap();
    if (!t)
        return nullptr;
    FillNeverRead(t->value);
    CopyName(t->function, function);
    t->kind = kind;
    t->script = script;
    return t;
}

EventTrap* AddTrap(EventSystem& es, int script, uint8_t kind, const char* function, const uint32_t params[3],
                   const TrapFields& fields)
{
    EventTrap* t = NewTrap(script, kind, function);
    if (!t)
        return nullptr;
    // The unit field carries the value type for intercept traps and the unit filter for gfd traps.
    t->valueType = fields.unit;
    t->offset = fields.offset;
    t->size = fields.size;
    t->minSize = fields.minSize;
    t->state = fields.state;
    if (params)
        std::memcpy(t->params, params, sizeof t->params);
    // The fields are filled before linking, while no other thread can reach the trap; only the
    // linking needs the lock.
    std::lock_guard<std::mutex> hold(es.lock);
    Link(es, t);
    return t;
}

EventTrap* AddOffsetTrap(EventSystem& es, int script, const char* function, uint16_t offset, int type, uint32_t size,
                         uint32_t mask)
{
    EventTrap* t = NewTrap(script, kEventOffset, function);
    if (!t)
        return nullptr;
    t->valueType = static_cast<int16_t>(type);
    t->offset = offset;
    t->size = size;
    // A mask applies only to 1..4-byte values; other sizes always compare whole.
    t->mask = size >= 1 && size <= 4 ? mask : 0xFFFFFFFFu;
    // Set before linking, so PollTraps skips the trap until its first value is in.
    t->busy = true;
    {
        std::lock_guard<std::mutex> hold(es.lock);
        Link(es, t);
    }
    // The first value is read outside the lock; the trap is busy meanwhile, so the poller leaves it.
    uint8_t now[256];
    FillNeverRead(now);
    // An unsized string reads all 256 bytes, and then its last byte is forced to zero.
    const uint32_t count = size == 0 ? 256 : std::min<uint32_t>(size, 256);
    // If nothing was read, the owning script's next dispatch asks the server again through
    // PollTraps.
    t->needsServer = !ReadWatched(es, offset, count, now, true);
    if (size == 0)
        now[255] = 0;
    std::lock_guard<std::mutex> hold(es.lock);
    // If the script cancelled the trap meanwhile, it was deleted; the address check under the lock
    // keeps it from being written.
    if (StillLinked(es, t)) {
        std::memcpy(t->value, now, sizeof now);
        // Unlike a first read in PollTraps, the first value here is raised, so the script gets the
        // current value once.
        t->pending = 1;
        t->busy = false;
        Wake(es, t);
    }
    return t;
}

void CancelEvent(EventSystem& es, int script, const char* function)
{
    if (script < 0 || script >= kEventScripts || !function)
        return;
    bool textMenu = false;
    {
        std::lock_guard<std::mutex> hold(es.lock);
        ScriptEvents& se = es.scripts[static_cast<size_t>(script)];
        // Clearing the name makes ScriptTimerTick refuse later ticks.
        if (std::strcmp(se.timerFunction, function) == 0)
            se.timerFunction[0] = 0;
        // Walking a pointer to the link lets the head be removed the same way as any other trap.
        for (EventTrap** p = &se.head; *p; p = &(*p)->nextInScript) {
            EventTrap* t = *p;
            if (std::strcmp(t->function, function) != 0)
                continue;
            *p = t->nextInScript;
            textMenu = UnlinkFromKind(es, t);
            delete t;
            break;
        }
    }
    // Called after the lock is released, so the callback may take es.lock.
    TellTextMenuFreed(es, textMenu);
}

void FreeScriptEvents(EventSystem& es, int script)
{
    if (script < 0 || script >= kEventScripts)
        return;
    bool textMenu = false;
    {
        std::lock_guard<std::mutex> hold(es.lock);
        ScriptEvents& se = es.scripts[static_cast<size_t>(script)];
        EventTrap* t = se.head;
        se.head = nullptr;
        while (t) {
            EventTrap* next = t->nextInScript;
            // The unlink comes before the ||, so every trap is unlinked, and the result stays true
            // once any textmenu trap was freed.
            textMenu = UnlinkFromKind(es, t) || textMenu;
            delete t;
            t = next;
        }
    }
    TellTextMenuFreed(es, textMenu);
}

bool ScriptHasEvents(EventSystem& es, int script)
{
    if (script < 0 || script >= kEventScripts)
        return false;
    // se is only located before the lock; its fields are read under it.
    const ScriptEvents& se = es.scripts[static_cast<size_t>(script)];
    std::lock_guard<std::mutex> hold(es.lock);
    // A timer counts only when it has both a function and a running id.
    return se.head || (se.timerFunction[0] && se.timerId);
}

bool KindRegistered(const EventSystem& es, uint8_t kind)
{
    return kind < kEventKinds && es.registered[kind].load();
}

void SetScriptTimer(EventSystem& es, int script, uint32_t intervalMs, const char* function)
{
    if (script < 0 || script >= kEventScripts)
        return;
    // The old timer is stopped before the new name is written.
    StopScriptTimer(es, script);
    ScriptEvents& se = es.scripts[static_cast<size_t>(script)];
    {
        // The main thread's timer callback reads these.
        std::lock_guard<std::mutex> hold(es.lock);
        CopyName(se.timerFunction, function);
        // Resets a tick already due, so it does not call the new function early.
        se.timerDue.store(0);
        // The id is fixed per slot, so ScriptTimerTick can map a tick back to its script.
        se.timerId = kTimerIdBase + static_cast<uint32_t>(script);
    }
    if (es.sources.startTimer)
        es.sources.startTimer(es.sources.ctx, se.timerId, intervalMs);
}

void StopScriptTimer(EventSystem& es, int script)
{
    if (script < 0 || script >= kEventScripts)
        return;
    ScriptEvents& se = es.scripts[static_cast<size_t>(script)];
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> hold(es.lock);
        // Clearing the id under the lock makes ScriptTimerTick refuse a tick already on its way.
        id = se.timerId;
        se.timerId = 0;
    }
    if (id && es.sources.stopTimer)
        es.sources.stopTimer(es.sources.ctx, id);
}

bool ScriptTimerTick(EventSystem& es, uint32_t timerId)
{
    // Ids outside kTimerIdBase..kTimerIdBase+kEventScripts-1 belong to other timers, and the
    // caller keeps them.
    if (timerId < kTimerIdBase || timerId >= kTimerIdBase + kEventScripts)
        return false;
    ScriptEvents& se = es.scripts[timerId - kTimerIdBase];
    std::lock_guard<std::mutex> hold(es.lock);
    // A stopped, replaced or cancelled timer is refused here.
    if (se.timerId != timerId || !se.timerFunction[0])
        return false;
    // DispatchTimer consumes this flag with exchange, so several ticks before one dispatch give a
    // single call.
    se.timerDue.store(1);
    if (es.sources.wake)
        es.sources.wake(es.sources.ctx, static_cast<int>(timerId - kTimerIdBase));
    return true;
}

namespace {

// Compares and refreshes offset traps (all, or one script's that wait for the server). The value
// is read outside the lock with the trap marked busy, so the trap is looked for again afterwards.
void PollTraps(EventSystem& es, int script, bool mayAskServer)
{
    // Never waits: if another thread holds the lock, this round is skipped, and the next poll
    // compares again.
    std::unique_lock<std::mutex> hold(es.lock, std::try_to_lock);
    if (!hold.owns_lock())
        return;
    for (EventTrap* t = es.kindHead[kEventOffset]; t;) {
        // With a script given, only that script's traps still waiting for server bytes are polled;
        // busy traps are being read by another thread.
        if (t->busy || (script >= 0 && (t->script != script || !t->needsServer))) {
            t = t->nextOfKind;
            continue;
        }
        uint32_t compare = 0;
        uint32_t read = 0;
        Lengths(*t, &compare, &read);
        const uint16_t offset = t->offset;
        t->busy = true;
        hold.unlock();
        uint8_t now[256];
        std::memset(now, 0, sizeof now);
        const bool valid = ReadWatched(es, offset, read, now, mayAskServer);
        hold.lock();
        // If the trap was freed while unlocked, the list may have changed, so the round ends here.
        if (!StillLinked(es, t))
            return;
        t->busy = false;
        // Bytes nobody holds yet prove nothing; the owning script asks the server for them.
        t->needsServer = !valid;
        if (!valid) {
            t = t->nextOfKind;
            continue;
        }
        bool changed;
        // Masked comparison only for values of at most 4 bytes; for example, mask 0x04 on a byte
        // trap raises only when bit 2 changes.
        if (compare <= 4 && t->mask != 0xFFFFFFFFu)
            changed = (LoadLe(t->value, compare) & t->mask) != (LoadLe(now, compare) & t->mask);
        else
            changed = std::memcmp(t->value, now, compare) != 0;
        if (changed) {
            // The first real value is stored without raising, so the script is called only for
            // later changes.
            const bool neverRead = HoldsNeverRead(t->value);
            std::memcpy(t->value, now, compare);
            // Only compare bytes were copied; for an unsized string, the bytes after its zero keep
            // older content, and byte 255 stays zero.
            if (t->size == 0)
                t->value[255] = 0;
            if (!neverRead) {
                t->pending = 1;
                Wake(es, t);
            }
        }
        t = t->nextOfKind;
    }
}

}  // namespace

void PollOffsetTraps(EventSystem& es)
{
    // Producers may run on the thread that receives the server's data: they never wait for it.
    if (es.registered[kEventOffset].load())
        PollTraps(es, -1, false);
}

// True when an intercept trap sits at exactly this offset and is unsized, or at least as large as
// the write.
bool InterceptClaims(EventSystem& es, uint32_t offset, uint32_t size)
{
    if (!es.registered[kEventIntercept].load() || offset >= kOffsetSpace)
        return false;
    std::lock_guard<std::mutex> hold(es.lock);
    for (const EventTrap* t = es.kindHead[kEventIntercept]; t; t = t->nextOfKind)
        if (t->offset == offset && (t->size == 0 || t->size >= size))
            return true;
    return false;
}

bool InterceptWrite(EventSystem& es, uint16_t offset, uint32_t size, const uint8_t* data)
{
    if (!es.registered[kEventIntercept].load())
        return false;
    bool took = false;
    std::lock_guard<std::mutex> hold(es.lock);
    // Every matching trap takes the write, not only the first.
    for (EventTrap* t = es.kindHead[kEventIntercept]; t; t = t->nextOfKind) {
        if (t->offset != offset || (t->size != 0 && t->size < size))
            continue;
        const uint32_t n = std::min<uint32_t>({size, 256, kOffsetSpace - offset});
        std::memcpy(t->value, data, n);
        const uint32_t want = t->size == 0 ? 256 : std::min<uint32_t>(t->size, 256);
        // The rest of the trap's value is what the store holds after the written bytes.
        if (n < want && es.sources.readLocal) {
            // Example: a 2-byte write to a 4-byte trap copies 2 bytes and reads the other 2 from
            // the store at offset + 2.
            const uint32_t rest = std::min(want - n, kOffsetSpace - offset - n);
            if (rest)
                es.sources.readLocal(es.sources.ctx, offset + n, rest, t->value + n);
        }
        if (t->size == 0)
            t->value[255] = 0;
        t->pending = 1;
        Wake(es, t);
        took = true;
    }
    return took;
}

void RaiseGfdInput(EventSystem& es, uint32_t model, int32_t unit)
{
    if (!es.registered[kEventGfd].load())
        return;
    std::lock_guard<std::mutex> hold(es.lock);
    for (EventTrap* t = es.kindHead[kEventGfd]; t; t = t->nextOfKind) {
        // Model 0 matches any input; otherwise the model must match, and the unit must match
        // unless the trap's unit is -1.
        const bool match = t->params[0] == 0 || (t->params[0] == model && (t->valueType == -1 || t->valueType == unit));
        if (!match)
            continue;
        // params[1] and params[2] carry the last matching input to the dispatcher.
        t->params[1] = model;
        t->params[2] = static_cast<uint32_t>(unit);
        t->pending = 1;
        Wake(es, t);
    }
}

void RaiseComInput(EventSystem& es, uint32_t handle, uint32_t available)
{
    if (!es.registered[kEventCom].load())
        return;
    std::lock_guard<std::mutex> hold(es.lock);
    for (EventTrap* t = es.kindHead[kEventCom]; t; t = t->nextOfKind)
        if (t->params[0] == handle && static_cast<int64_t>(static_cast<int32_t>(t->minSize)) <= available) {
            t->pending = 1;
            Wake(es, t);
        }
}

bool RaiseSimEvent(EventSystem& es, uint32_t value)
{
    if (!es.registered[kEventSim].load())
        return false;
    bool took = false;
    std::lock_guard<std::mutex> hold(es.lock);
    for (EventTrap* t = es.kindHead[kEventSim]; t; t = t->nextOfKind) {
        // A trap value of 0 matches every event; params[1] keeps the last value for the call.
        if (t->params[0] != 0 && t->params[0] != value)
            continue;
        t->params[1] = value;
        t->pending = 1;
        Wake(es, t);
        took = true;
    }
    return took;
}

bool DeviceInterceptCallback(EventSystem& es, uint32_t result, uint32_t handle, const uint8_t* data, uint32_t length,
                             uint64_t* piece)
{
    if (piece)
        *piece = 0;
    if (!es.registered[kEventDevInt].load())
        return false;
    bool took = false;
    std::lock_guard<std::mutex> hold(es.lock);
    // One number per piece, taken under the lock and shared by every trap of the handle; it is
    // reported through piece only when data was stored.
    const uint64_t number = ++es.lastPiece;
    for (EventTrap* t = es.kindHead[kEventDevInt]; t; t = t->nextOfKind) {
        if (t->params[0] != handle)
            continue;
        // Data longer than the trap's value buffer is cut to its size.
        const uint32_t n = data ? std::min<uint32_t>(length, sizeof t->value) : 0;
        if (n)
            std::memcpy(t->value, data, n);
        t->storedLength = n;
        t->params[1] = result;
        t->piece = number;
        // An empty piece is recorded but not raised, and the dispatcher also drops devint traps
        // holding no bytes.
        t->answerOpen = n != 0;
        t->answered = false;
        if (n && piece)
            *piece = number;
        if (n) {
            t->pending = 1;
            Wake(es, t);
        }
        took = true;
    }
    return took;
}

bool RaiseTextMenu(EventSystem& es, uint32_t kindBit, const uint8_t* record, uint32_t length)
{
    if (!es.registered[kEventTextMenu].load() || !record)
        return false;
    bool took = false;
    {
        std::lock_guard<std::mutex> hold(es.lock);
        for (EventTrap* t = es.kindHead[kEventTextMenu]; t; t = t->nextOfKind) {
            if (!(t->params[0] & kindBit))
                continue;
            t->pending = 1;
            Wake(es, t);
            took = true;
        }
        if (took) {
            // One record is shared by all traps, cut to kTextRecordMax; a later record replaces it
            // before the dispatcher copies it.
            es.textRecordLength = std::min<uint32_t>(length, kTextRecordMax);
            std::memcpy(es.textRecord.data(), record, es.textRecordLength);
        }
    }
    // Logged after the lock is released.
    if (took && TextLogging(es)) {
        char line[64];
        std::snprintf(line, sizeof line, "###Text: Lua Event added: type mask = %0X", static_cast<unsigned>(kindBit));
        es.sources.clientLog(es.sources.ctx, line);
    }
    return took;
}

namespace {

// name(kind, subtype, flag, number, unsigned number, count[, entries]).
void PushTextMenu(EventSystem& es, lua_State* L, const uint8_t* record, uint32_t length)
{
    // Pushes six values, plus a 1-based table of entries only when there are any, so the argument
    // count varies.
    TextMenuCall call;
    DecodeTextRecord(record, length, &call);
    if (TextLogging(es)) {
        char line[64];
        std::snprintf(line, sizeof line, "###Text: Lua txt event: type=%d, len=%d", static_cast<int>(call.kind),
                      static_cast<int>(length >= kTextHeaderSize ? wire::LoadU32(record + 12) : 0));
        es.sources.clientLog(es.sources.ctx, line);
    }
    lua_pushnumber(L, call.kind);
    lua_pushnumber(L, call.subType);
    lua_pushboolean(L, call.flag);
    lua_pushnumber(L, call.number);
    lua_pushnumber(L, call.unsignedNumber);
    lua_pushnumber(L, static_cast<lua_Number>(call.entries.size()));
    if (call.entries.empty())
        return;
    lua_createtable(L, static_cast<int>(call.entries.size()), 0);
    for (size_t i = 0; i < call.entries.size(); ++i) {
        lua_pushlstring(L, call.entries[i].data(), call.entries[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

}  // namespace

int RaiseTerminate(EventSystem& es, const ScriptState* state)
{
    int marked = 0;
    {
        std::lock_guard<std::mutex> hold(es.lock);
        for (EventTrap* t = es.kindHead[kEventTerminate]; t; t = t->nextOfKind) {
            // With a state, only that script's first terminate trap is marked; with null, all
            // terminate traps are marked.
            if (state && t->state != state)
                continue;
            t->pending = 1;
            Wake(es, t);
            ++marked;
            if (state)
                break;
        }
    }
    if (marked)
        SleepFor(es, 4 + static_cast<uint32_t>(marked));
    return marked;
}

int DispatchEvents(EventSystem& es, int script, lua_State* L, ScriptState& state)
{
    if (script < 0 || script >= kEventScripts)
        return 0;
    int calls = 0;
    int comFollowUps = 0;
    // Runs on the script's thread, so this script's traps still waiting for the server may ask it
    // here.
    if (es.registered[kEventOffset].load())
        PollTraps(es, script, true);
    for (;;) {
        if (state.stop.load())
            return calls;
        // What the call needs, taken under the lock; the value read and the call happen outside it.
        char function[64];
        EventTrap copy;
        EventTrap* taken = nullptr;
        bool comAgain = false;
        std::array<uint8_t, kTextRecordMax> text;
        uint32_t textLength = 0;
        {
            std::lock_guard<std::mutex> hold(es.lock);
            EventTrap* t = es.scripts[static_cast<size_t>(script)].head;
            // Takes the first pending trap in registration order; each pass consumes one pending
            // count.
            for (; t; t = t->nextInScript)
                if (t->pending > 0)
                    break;
            if (!t)
                return calls;
            --t->pending;
            // A busy trap, or a devint trap with no stored piece, loses the count without a call.
            if (t->busy || (t->kind == kEventDevInt && t->storedLength == 0))
                continue;
            // The call works from this copy, because the trap may be cancelled and freed during
            // the Lua call; taken is used again only after StillLinked confirms it.
            copy = *t;
            taken = t;
            std::memcpy(function, t->function, sizeof function);
            if (t->kind == kEventTextMenu) {
                textLength = es.textRecordLength;
                // The shared record is copied under the lock, because RaiseTextMenu may replace it
                // at any time.
                std::memcpy(text.data(), es.textRecord.data(), textLength);
            }
        }
        const int base = lua_gettop(L);
        switch (copy.kind) {
        case kEventOffset: {
            uint8_t now[256];
            std::memcpy(now, copy.value, sizeof now);
            const uint32_t n = CallReadLength(copy);
            // Read again at call time, so the script gets the current bytes rather than those
            // compared; the stored copy stays in now when neither source is available.
            const bool known = es.sources.readLocal && es.sources.readLocal(es.sources.ctx, copy.offset, n, now);
            if (!known && es.sources.readState)
                es.sources.readState(es.sources.ctx, copy.offset, n, now);
            if (copy.size == 0)
                now[std::min<uint32_t>(n, 255)] = 0;
            lua_pushnumber(L, copy.offset);
            PushValue(L, copy.valueType, now, copy.size, copy.mask);
            break;
        }
        case kEventIntercept:
            lua_pushnumber(L, copy.offset);
            PushValue(L, copy.valueType, copy.value, copy.size, 0xFFFFFFFFu);
            break;
        case kEventGfd:
            lua_pushnumber(L, copy.params[1]);
            lua_pushnumber(L, static_cast<int32_t>(copy.params[2]));
            break;
        case kEventCom: {
            // Matches kComMax, the largest max size event.com stores; the platform's count is
            // capped to the buffer as well.
            uint8_t data[1024];
            uint32_t n = 0;
            if (es.sources.comRead)
                n = std::min<uint32_t>(es.sources.comRead(es.sources.ctx, copy.params[0], copy.params[1],
                                                          copy.minSize, copy.params[2], data),
                                       sizeof data);
            lua_pushnumber(L, copy.params[0]);
            lua_pushlstring(L, reinterpret_cast<const char*>(data), n);
            lua_pushnumber(L, n);
            // A call takes one piece (one line, or up to the maximum); more may be waiting in the
            // ring already. Asked again at once instead of at the reader's next pass, or a device
            // sending many short lines fills the ring and loses bytes. Bounded per round, so a
            // flooding device cannot keep the script's other traps waiting.
            if (n > 0 && comFollowUps < kComFollowUps && es.sources.comReady &&
                es.sources.comReady(es.sources.ctx, copy.params[0], copy.params[1], copy.minSize, copy.params[2])) {
                comAgain = true;
                ++comFollowUps;
            }
            break;
        }
        case kEventSim:
            lua_pushnumber(L, copy.params[1]);
            break;
        case kEventDevInt:
            lua_pushnumber(L, copy.params[0]);
            lua_pushlstring(L, reinterpret_cast<const char*>(copy.value), copy.storedLength);
            lua_pushnumber(L, copy.storedLength);
            break;
        case kEventTextMenu:
            PushTextMenu(es, L, text.data(), textLength);
            break;
        default:
            break;
        }
        // If the script was stopped while its arguments were built, they are dropped uncalled.
        if (state.stop.load()) {
            lua_settop(L, base);
            return calls;
        }
        // The argument count is whatever the case above pushed, for example two for an offset
        // trap.
        CallNamedFunction(L, state, function, lua_gettop(L) - base);
        lua_settop(L, base);
        ++calls;
        if (copy.kind == kEventDevInt || comAgain) {
            std::lock_guard<std::mutex> hold(es.lock);
            // Checked again under the lock, because the Lua call may have cancelled this trap.
            if (StillLinked(es, taken, copy.kind)) {
                // The component may be waiting for the script's answer to this piece.
                if (copy.kind == kEventDevInt)
                    taken->calledPiece = copy.piece;
                // Raised again only if nothing marked it meanwhile, so pending does not grow past
                // one here.
                if (comAgain && taken->pending == 0)
                    taken->pending = 1;
            }
        }
    }
}

void DispatchTimer(EventSystem& es, int script, lua_State* L, ScriptState& state, uint32_t tickMs)
{
    if (script < 0 || script >= kEventScripts)
        return;
    ScriptEvents& se = es.scripts[static_cast<size_t>(script)];
    // exchange consumes the flag, so the function runs once per due tick at most.
    if (!se.timerDue.exchange(0) || state.stop.load())
        return;
    char function[64];
    {
        std::lock_guard<std::mutex> hold(es.lock);
        // Copied under the lock, because SetScriptTimer and CancelEvent write this name.
        std::memcpy(function, se.timerFunction, sizeof function);
    }
    if (!function[0])
        return;
    const int base = lua_gettop(L);
    lua_pushnumber(L, tickMs);
    CallNamedFunction(L, state, function, 1);
    lua_settop(L, base);
}

}  // namespace kovenet::lua
