// The event library and traps over a fake host: registration errors, what a trap is called with
// and when, dispatch order, masks, the server-read spacing, producers of the other kinds.
#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/event_traps.h"
#include "client/lua/script_setup.h"
#include "client/lua/script_state.h"
#include "tests/unit/lua/fake_host.h"
#include "wire/le.h"

namespace kovenet::lua {
namespace {

// Drives the event library through a script state whose event system is fed by the fixture's
// sources. Store reads copy from fake.data, readState also counts each server read, and readLocal
// reports allKnown as whether the range is held locally. Time moves only when the test or sleepMs
// advances fake.tick. Registrations run as Lua through Run, while producers such as
// PollOffsetTraps, InterceptWrite and RaiseSimEvent leave work that Calls carries out with
// DispatchEvents before it reads what the Lua functions f and g recorded. Timer starts and stops
// are only logged, COM handle 77 and device handle 88 are the only open ones, and a COM read
// yields at most "abc".
class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake.host.events = &events;
        EventSources& s = events.sources;
        s.ctx = this;
        s.readState = [](void* ctx, uint32_t offset, uint32_t size, void* destination) {
            auto* t = static_cast<Events*>(ctx);
            ++t->serverReads;
            std::memcpy(destination, &t->fake.data[offset], size);
            return 1;
        };
        s.readLocal = [](void* ctx, uint32_t offset, uint32_t size, void* destination) {
            auto* t = static_cast<Events*>(ctx);
            std::memcpy(destination, &t->fake.data[offset], size);
            return t->allKnown;
        };
        s.nowMs = [](void* ctx) { return static_cast<Events*>(ctx)->fake.tick; };
        s.sleepMs = [](void* ctx, uint32_t ms) { static_cast<Events*>(ctx)->fake.tick += ms; };
        s.startTimer = [](void* ctx, uint32_t id, uint32_t ms) {
            static_cast<Events*>(ctx)->timers.push_back("start " + std::to_string(id) + " " + std::to_string(ms));
        };
        s.stopTimer = [](void* ctx, uint32_t id) {
            static_cast<Events*>(ctx)->timers.push_back("stop " + std::to_string(id));
        };
        s.comHandleOpen = [](void*, uint32_t handle) { return handle == 77; };
        s.devIntOpen = [](void*, uint32_t handle) { return handle == 88; };
        // Returns min(maxSize, 3) bytes, so a COM trap asked for 2 bytes receives "ab".
        s.comRead = [](void*, uint32_t, uint32_t maxSize, uint32_t, uint32_t, uint8_t* destination) {
            const uint32_t n = maxSize < 3 ? maxSize : 3;
            std::memcpy(destination, "abc", n);
            return n;
        };
        script.host = &fake.host;
        // Index 3 names this state's traps and gives its timer the id kTimerIdBase + 3.
        script.index = 3;
        std::strcpy(script.path, "C:\\Kovelon\\test.lua");
        L = NewScriptLuaState(script);
        ASSERT_NE(L, nullptr);
        SetUpScriptState(L, script, 0);
        // f and g each record their name and their stringified arguments as one comma-joined
        // entry; t.f lets a registration name a function through a table.
        ASSERT_EQ(Run("calls = {} "
                      "function f(...) local t = {'f'} for _, v in ipairs({...}) do t[#t + 1] = tostring(v) end "
                      "calls[#calls + 1] = table.concat(t, ',') end "
                      "function g(...) local t = {'g'} for _, v in ipairs({...}) do t[#t + 1] = tostring(v) end "
                      "calls[#calls + 1] = table.concat(t, ',') end "
                      "t = {f = f}"),
                  "");
    }
    void TearDown() override
    {
        // Script 3's traps are freed before the state they would call is closed.
        FreeScriptEvents(events, script.index);
        lua_close(L);
    }

    std::string Run(const std::string& chunk)
    {
        // With an empty stack the error message sits at index -1. Success returns an empty string,
        // failure returns the message or "?".
        lua_settop(L, 0);
        if (luaL_dostring(L, chunk.c_str()) == 0)
            return {};
        const char* e = lua_tostring(L, -1);
        return e ? e : "?";
    }

    // The calls made since the last look, joined with ';'.
    std::string Calls()
    {
        // Delivers what the producers left for script 3 before the recorded calls are read and
        // reset.
        DispatchEvents(events, script.index, L, script);
        lua_settop(L, 0);
        luaL_dostring(L, "local s = table.concat(calls, ';') calls = {} return s");
        std::string s = lua_tostring(L, -1);
        lua_settop(L, 0);
        return s;
    }

    FakeHost fake;
    EventSystem events;
    ScriptState script;
    lua_State* L = nullptr;
    bool allKnown = true;
    int serverReads = 0;
    std::vector<std::string> timers;
};

struct ErrorCase {
    const char* chunk;
    const char* error;  // "" when the registration is accepted
};

TEST_F(Events, RegistrationChecksItsArguments)
{
    // Type codes are case sensitive and must fit inside the 0x10000-byte area. UW at 0xFFFF or 17
    // string bytes at 0xFFF0 overrun it, while an 8-byte DB intercept at 0xFFF8 ends exactly at
    // its end. Offsets may also be given as hex strings, masks take integer types only, and a
    // dotted name must reach a function through tables.
    const ErrorCase cases[] = {
        {"event.offset(0x100, 'UW', 'f')", ""},
        {"event.Offset(0x100, 'UW', 't.f')", ""},
        {"event.offset(0x100, 'STR', 8, 'f')", ""},
        {"event.offset('0100', 'SD', 'f')", ""},
        {"event.offset(0x100, 'UW')", "Not enough parameters"},
        {"event.offset(0x100, 'uw', 'f')", "Bad offset, type or size"},
        {"event.offset(0x100, 'U', 'f')", "Bad offset, type or size"},
        {"event.offset(0x100, 'LD', 'f')", "Bad offset, type or size"},
        {"event.offset(0x100, 5, 'f')", "Bad offset, type or size"},
        {"event.offset(0xFFFF, 'UW', 'f')", "Bad offset, type or size"},
        {"event.offset(0xFFF0, 'STR', 17, 'f')", "Bad offset, type or size"},
        {"event.intercept(0xFFF8, 'DB', 'f')", ""},
        {"event.intercept(0xFFF9, 'DB', 'f')", "Bad offset, type or size"},
        {"event.offset(0x10001, 'UB', 'f')", "Bad IPC offset, parameter 1"},
        {"event.offset({}, 'UB', 'f')", "Bad IPC offset, parameter 1"},
        {"event.offset(0x100, 'UW', 5)", "Event proc name must be a \"string\""},
        {"event.offset(0x100, 'UW', 'nope')", "Event proc not found"},
        {"event.offset(0x100, 'UW', 't.nope')", "Event proc not found"},
        {"event.offset(0x100, 'UW', 'f.x')", "Event proc not found"},
        {"event.offsetmask(0x100, 1, 'UB')", "Not enough parameters"},
        {"event.offsetmask(0x100, 1, 'FL', 'f')", "Illegal type for masking"},
        {"event.offsetmask(0x100, 1, 'STR', 'f')", "Illegal type for masking"},
        {"event.OffsetMask(0x100, 1, 'SW', 'f')", ""},
        {"event.timer(100)", "Event proc name must be a \"string\""},
        {"event.Timer(100, 'nope')", "Event proc not found"},
        {"event.gfd()", "Not enough parameters"},
        {"event.Gfd(6, 'f')", ""},
        {"event.com(1, 10, 'f')", "Bad COM handle"},
        {"event.Com(77, 10, 'f')", ""},
        {"event.devint(1, 'f')", "Bad DEV intercept handle"},
        {"event.DevInt(88, 'f')", ""},
        {"event.sim()", "Event proc name must be a \"string\""},
        {"event.Sim(FLIGHTLOAD, 'f')", ""},
        {"event.Terminate('f')", ""},
        {"event.TextMenu('f')", ""},
        {"event.cancel('nope')", "Event proc not found"},
        {"event.Cancel('g')", ""},
    };
    for (const ErrorCase& c : cases) {
        const std::string e = Run(c.chunk);
        // Matched as a substring, so any text around the message does not matter.
        if (*c.error)
            EXPECT_NE(e.find(c.error), std::string::npos) << c.chunk << " gave: " << e;
        else
            EXPECT_EQ(e, "") << c.chunk;
    }
}

TEST_F(Events, AStateOfNoScriptCannotRegister)
{
    // -1 is a state that belongs to no script; both an offset and a sim registration are refused.
    script.index = -1;
    EXPECT_NE(Run("event.offset(0x100, 'UW', 'f')").find("Can't create event trap!"), std::string::npos);
    EXPECT_NE(Run("event.sim('f')").find("Can't create event trap!"), std::string::npos);
}

TEST_F(Events, AnOffsetTrapIsCalledOnceAtOnceThenOncePerChange)
{
    wire::StoreU16(&fake.data[0x0BC8], 1234);
    ASSERT_EQ(Run("event.offset(0x0BC8, 'UW', 'f')"), "");
    EXPECT_TRUE(ScriptHasEvents(events, script.index));
    // Registration calls the trap once with the offset in decimal (0x0BC8 is 3016) and the current
    // value. Repeated polls of an unchanged value add nothing.
    EXPECT_EQ(Calls(), "f,3016,1234");
    PollOffsetTraps(events);
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "");
    wire::StoreU16(&fake.data[0x0BC8], 4321);
    PollOffsetTraps(events);
    // Two polls after one change still give a single call.
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "f,3016,4321");
}

TEST_F(Events, ValuesArriveAsTheirTypeSays)
{
    float fl = 2.5f;
    std::memcpy(&fake.data[0x200], &fl, 4);
    fake.data[0x210] = 0xFE;
    std::memcpy(&fake.data[0x220], "hello\0xyz", 9);
    wire::StoreU32(&fake.data[0x230], 0xFFFFFFFEu);
    ASSERT_EQ(Run("event.offset(0x200, 'FLT', 'f') event.offset(0x210, 'SB', 'f') event.offset(0x210, 'UB', 'f') "
                  "event.offset(0x220, 'STR', 'f') event.offset(0x220, 'STR', 3, 'f') event.offset(0x230, 'SD', 'f') "
                  "event.offset(0x230, 'UD', 'f')"),
              "");
    // Offsets appear in decimal (0x200 is 512). 0xFE reads as -2 signed and 254 unsigned, and
    // 0xFFFFFFFE as -2 and 4294967294. A string stops at its zero, and a size of 3 cuts it to
    // "hel".
    EXPECT_EQ(Calls(), "f,512,2.5;f,528,-2;f,528,254;f,544,hello;f,544,hel;f,560,-2;f,560,4294967294");
}

TEST_F(Events, AMaskIgnoresTheBitsItLeavesOut)
{
    fake.data[0x300] = 0x00;
    ASSERT_EQ(Run("event.offsetmask(0x300, 1, 'UB', 'f')"), "");
    EXPECT_EQ(Calls(), "f,768,0");
    fake.data[0x300] = 0x02;  // bit 1 only
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "");
    fake.data[0x300] = 0x03;
    PollOffsetTraps(events);
    // The trap receives the masked value: 0x03 with mask 1 is 1.
    EXPECT_EQ(Calls(), "f,768,1");
}

TEST_F(Events, TwoTrapsOnOneOffsetAreCalledInRegistrationOrderAndCancelTakesTheFirst)
{
    // Three traps on 0x400 (1024); the registration order decides the call order.
    ASSERT_EQ(Run("event.offset(0x400, 'UB', 'g') event.offset(0x400, 'UB', 'f') event.offset(0x400, 'UB', 'g')"), "");
    EXPECT_EQ(Calls(), "g,1024,0;f,1024,0;g,1024,0");
    fake.data[0x400] = 9;
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "g,1024,9;f,1024,9;g,1024,9");
    // Only the earliest g is removed, which leaves f followed by the later g.
    ASSERT_EQ(Run("event.cancel('g')"), "");
    fake.data[0x400] = 10;
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "f,1024,10;g,1024,10");
}

TEST_F(Events, AStringTrapComparesUpToItsZero)
{
    std::memcpy(&fake.data[0x500], "abc\0def", 8);
    ASSERT_EQ(Run("event.offset(0x500, 'STR', 'f')"), "");
    EXPECT_EQ(Calls(), "f,1280,abc");
    fake.data[0x505] = 'X';  // past the zero
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "");
    fake.data[0x501] = 'B';
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "f,1280,aBc");
}

TEST_F(Events, RangesNotHeldLocallyGoToTheServerAtMostEvery250MsAndOnlyFromTheScript)
{
    allKnown = false;
    // With allKnown false, readLocal reports the ranges as not held locally, which is what sends
    // their values through readState.
    ASSERT_EQ(Run("event.offset(0x600, 'UB', 'f') event.offset(0x700, 'UB', 'f')"), "");
    EXPECT_EQ(serverReads, 1);  // the second registration came within the spacing
    Calls();                    // the first calls read their values themselves
    int atStart = serverReads;
    // The producer side (possibly the thread that receives the server's data) never asks.
    for (int i = 0; i < 10; ++i) {
        fake.tick += 300;
        PollOffsetTraps(events);
    }
    EXPECT_EQ(serverReads, atStart);
    atStart = serverReads;
    for (int i = 0; i < 10; ++i) {
        fake.tick += 50;
        Calls();
    }
    // 500 ms of the script's rounds: two server reads at most, however many traps and rounds.
    EXPECT_LE(serverReads - atStart, 2);
    EXPECT_GE(serverReads - atStart, 1);
    // A change read from the server is a change like any other.
    fake.data[0x600] = 5;
    fake.tick += 300;
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "f,1536,5");
}

TEST_F(Events, ABusyPollIsSkippedNotWaitedFor)
{
    ASSERT_EQ(Run("event.offset(0x800, 'UB', 'f')"), "");
    Calls();
    fake.data[0x800] = 1;
    {
        // The lock is held on this thread, so a poll that waited for it would never return and
        // join would hang the test.
        std::lock_guard<std::mutex> hold(events.lock);
        std::thread([this] { PollOffsetTraps(events); }).join();
    }
    // The skipped poll left the change unseen; the next poll, with the lock free, finds it.
    EXPECT_EQ(Calls(), "");
    PollOffsetTraps(events);
    EXPECT_EQ(Calls(), "f,2048,1");
}

TEST_F(Events, InterceptsSeeTheWrittenValueAndNothingBefore)
{
    ASSERT_EQ(Run("event.intercept(0x900, 'UD', 'f') event.intercept(0x900, 'UB', 'g')"), "");
    // Unlike offset traps, intercepts are not called on registration.
    EXPECT_EQ(Calls(), "");
    const uint8_t two[2] = {0x34, 0x12};
    fake.data[0x902] = 0x56;
    fake.data[0x903] = 0x00;
    // A 2-byte write: the 4-byte trap takes it (rest from the store), the 1-byte trap does not.
    EXPECT_TRUE(InterceptWrite(events, 0x900, 2, two));
    // Bytes 34 12 from the write and 56 00 from the store read little-endian as 0x00561234, which
    // is 5640756.
    EXPECT_EQ(Calls(), "f,2304,5640756");
    // A write at 0x901, inside the 4-byte trap's range but not at its start, is not taken.
    EXPECT_FALSE(InterceptWrite(events, 0x901, 1, two));
    // What the request processing asks before keeping a write from the server.
    EXPECT_TRUE(InterceptClaims(events, 0x900, 4));
    // Only a claim of 4 bytes at 0x900 holds. Five bytes overrun the 4-byte trap, 0x902 is not
    // where a trap starts, and 0x10900 lies past the area.
    EXPECT_FALSE(InterceptClaims(events, 0x900, 5));
    EXPECT_FALSE(InterceptClaims(events, 0x902, 1));
    EXPECT_FALSE(InterceptClaims(events, 0x10900, 1));
}

TEST_F(Events, OtherKindsAreCalledWithWhatTheirProducerStored)
{
    ASSERT_EQ(Run("event.sim(FLIGHTSAVE, 'f') event.sim('g') event.gfd(GFMCP, 2, 'f') event.gfd('g') "
                  "event.devint(88, 'f') event.com(77, 2, 'g')"),
              "");
    // g, registered without a kind, is called for both event 4 and event 3; f is called only for
    // event 3.
    EXPECT_TRUE(RaiseSimEvent(events, 4));
    EXPECT_EQ(Calls(), "g,4");
    EXPECT_TRUE(RaiseSimEvent(events, 3));
    EXPECT_EQ(Calls(), "f,3;g,3");
    // f, registered with GFMCP and 2, is called only for input 6,2, while g is called for both
    // inputs.
    RaiseGfdInput(events, 6, 1);
    EXPECT_EQ(Calls(), "g,6,1");
    RaiseGfdInput(events, 6, 2);
    EXPECT_EQ(Calls(), "f,6,2;g,6,2");
    // A device trap gets the handle, the data as a string and its length. Null data of length 0
    // still returns true but makes no call.
    EXPECT_TRUE(DeviceInterceptCallback(events, 0, 88, reinterpret_cast<const uint8_t*>("xy"), 2));
    EXPECT_EQ(Calls(), "f,88,xy,2");
    EXPECT_TRUE(DeviceInterceptCallback(events, 0, 88, nullptr, 0));
    EXPECT_EQ(Calls(), "");
    // Though 5 is raised, only 2 bytes are read, the size the trap registered, so "ab" and 2
    // arrive.
    RaiseComInput(events, 77, 5);
    EXPECT_EQ(Calls(), "g,77,ab,2");
}

TEST_F(Events, TerminateMarksOnlyTheFirstTrapOfTheState)
{
    ASSERT_EQ(Run("event.terminate('f') event.terminate('g')"), "");
    const uint32_t before = fake.tick;
    // Given a state, only that state's first terminate trap is marked and the call returns 1; 5 ms
    // also pass through sleepMs.
    EXPECT_EQ(RaiseTerminate(events, &script), 1);
    EXPECT_EQ(fake.tick - before, 5u);
    EXPECT_EQ(Calls(), "f");
    // A null state marks every terminate trap, here both f and g.
    EXPECT_EQ(RaiseTerminate(events, nullptr), 2);
    EXPECT_EQ(Calls(), "f;g");
}

TEST_F(Events, AnErrorInATrapIsLoggedAndTheNextCallsGoOn)
{
    ASSERT_EQ(Run("function bad() error('boom') end event.sim('bad') event.sim('f')"), "");
    // bad raises an error before f runs; the error is logged and f is still called.
    RaiseSimEvent(events, 2);
    EXPECT_EQ(Calls(), "f,2");
    ASSERT_FALSE(fake.logLines.empty());
    EXPECT_NE(fake.logLines.back().find("*** LUA Error:"), std::string::npos);
    EXPECT_NE(fake.logLines.back().find("boom"), std::string::npos);
}

TEST_F(Events, OneTimerPerScriptCalledWithTheTickAndStoppedByCancel)
{
    ASSERT_EQ(Run("event.timer(100, 'f')"), "");
    // A second timer replaces the first: a stop of the same id comes before the new start.
    ASSERT_EQ(Run("event.timer(250, 'g')"), "");
    const uint32_t id = kTimerIdBase + 3;
    ASSERT_EQ(timers.size(), 3u);
    EXPECT_EQ(timers[0], "start " + std::to_string(id) + " 100");
    EXPECT_EQ(timers[1], "stop " + std::to_string(id));
    EXPECT_EQ(timers[2], "start " + std::to_string(id) + " 250");
    EXPECT_TRUE(ScriptHasEvents(events, script.index));
    // ScriptTimerTick knows the id as this script's and marks it due, so the next DispatchTimer
    // calls g with the time it is given.
    EXPECT_TRUE(ScriptTimerTick(events, id));
    DispatchTimer(events, script.index, L, script, 4242);
    DispatchTimer(events, script.index, L, script, 4243);  // no tick since: no call
    EXPECT_EQ(Calls(), "g,4242");
    ASSERT_EQ(Run("event.cancel('g')"), "");
    EXPECT_FALSE(ScriptTimerTick(events, id));  // the main thread then stops it
    EXPECT_FALSE(ScriptHasEvents(events, script.index));
    EXPECT_FALSE(ScriptTimerTick(events, id + 1));
}

TEST_F(Events, AStoppedScriptIsCalledNoMore)
{
    ASSERT_EQ(Run("event.sim('f')"), "");
    RaiseSimEvent(events, 2);
    // With stop set, the pending sim event is not delivered and DispatchEvents reports 0.
    script.stop.store(true);
    EXPECT_EQ(DispatchEvents(events, script.index, L, script), 0);
}

TEST_F(Events, FreeingAScriptsTrapsLeavesOthersTraps)
{
    ASSERT_EQ(Run("event.sim('f')"), "");
    const uint32_t none[3] = {};
    // A sim trap for script 4, added without Lua and with all three parameters zero.
    ASSERT_NE(AddTrap(events, 4, kEventSim, "f", none), nullptr);
    FreeScriptEvents(events, script.index);
    EXPECT_FALSE(ScriptHasEvents(events, script.index));
    EXPECT_TRUE(ScriptHasEvents(events, 4));
    // RaiseSimEvent is true while some trap takes the event, and false once none is left.
    EXPECT_TRUE(RaiseSimEvent(events, 2));
    FreeScriptEvents(events, 4);
    EXPECT_FALSE(RaiseSimEvent(events, 2));
}

// Builds a 16-byte header followed by the text. The header holds the type, the float 1.5 in native
// bytes, the number 9 and a stated length, the integers stored through StoreU32. The stated length
// may differ from the text's real length.
std::vector<uint8_t> TextRecord(uint32_t type, uint32_t statedLength, const std::string& text)
{
    std::vector<uint8_t> r(16 + text.size());
    wire::StoreU32(r.data(), type);
    const float number = 1.5f;
    std::memcpy(r.data() + 4, &number, 4);
    wire::StoreU32(r.data() + 8, 9);
    wire::StoreU32(r.data() + 12, statedLength);
    std::memcpy(r.data() + 16, text.data(), text.size());
    return r;
}

// A textmenu trap gets kind, subtype, flag, the numbers, the count and a table of entries; the
// mask decides which kinds reach it (texts and menus when none is given).
TEST_F(Events, TextAndMenuRecordsReachTheTrapsWhoseMaskHasTheirKind)
{
    // tm shows each entry as its length and its text, with zero bytes written as '0'. It is
    // registered once with no mask and once with mask 8.
    ASSERT_EQ(Run("function tm(kind, sub, flag, number, unsigned, count, entries) "
                  "local t = {'tm', kind, sub, tostring(flag), number, unsigned, count} "
                  "for i = 1, count do t[#t + 1] = #entries[i] .. ':' .. entries[i]:gsub('%z', '0') end "
                  "calls[#calls + 1] = table.concat(t, ',') end "
                  "event.textmenu('tm') event.TextMenu(8, 'tm')"),
              "");
    const std::vector<uint8_t> menu = TextRecord(0x200, 5, std::string("A\0B\0\0", 5));
    EXPECT_TRUE(RaiseTextMenu(events, 2, menu.data(), static_cast<uint32_t>(menu.size())));
    // Kind 2 reaches only the trap with no mask. The bytes A, zero, B, zero, zero give two entries
    // of 2 bytes each, each keeping its zero.
    EXPECT_EQ(Calls(), "tm,2,0,false,1.5,9,2,2:A0,2:B0");
    const std::vector<uint8_t> text = TextRecord(0x105, 5, "Hello there");
    EXPECT_TRUE(RaiseTextMenu(events, 1, text.data(), static_cast<uint32_t>(text.size())));
    // The stated length 5 cuts "Hello there" to "Hello".
    EXPECT_EQ(Calls(), "tm,1,5,true,1.5,9,1,5:Hello");
    const std::vector<uint8_t> list = TextRecord(0xFFF, 0x7FFFFFFF, std::string("x\0", 2));
    EXPECT_TRUE(RaiseTextMenu(events, 8, list.data(), static_cast<uint32_t>(list.size())));
    // A stated length far past the record is held to the 2 bytes present, and kind 8 reaches only
    // the mask-8 trap.
    EXPECT_EQ(Calls(), "tm,8,0,true,1.5,9,1,2:x0");
    // Kind 4 is in neither mask, so no trap takes it.
    EXPECT_FALSE(RaiseTextMenu(events, 4, text.data(), static_cast<uint32_t>(text.size())));
    EXPECT_EQ(Calls(), "");
    // Neither mask has the text-file bit 16, so no file is asked for.
    EXPECT_FALSE(events.textFileRequested.load());
}

// Only a mask with the text-file bit asks for the file to be watched; every textmenu trap freed
// tells the program at once, and the count of them says whether texts are still wanted.
TEST_F(Events, TextMenuTrapsAskForTheFileAndTellWhenFreed)
{
    int freed = 0;
    // The context now points at the counter that textMenuFreed increments.
    events.sources.ctx = &freed;
    events.sources.textMenuFreed = [](void* ctx) { ++*static_cast<int*>(ctx); };
    ASSERT_EQ(Run("event.textmenu(16, 'f') event.textmenu(0, 'g') event.sim('f')"), "");
    EXPECT_TRUE(events.textFileRequested.load());
    EXPECT_TRUE(events.textFileRestart.load());
    // The sim trap is not counted, only the two textmenu traps.
    EXPECT_EQ(events.textMenuTraps.load(), 2);
    // Cancel takes the first f, the textmenu trap with mask 16, and reports one free at once.
    ASSERT_EQ(Run("event.cancel('f')"), "");
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(events.textMenuTraps.load(), 1);
    const std::vector<uint8_t> menu = TextRecord(0x200, 2, std::string("A\0", 2));
    EXPECT_TRUE(RaiseTextMenu(events, 2, menu.data(), static_cast<uint32_t>(menu.size())));
    // Freeing the script frees the remaining textmenu trap, g, and reports it too.
    FreeScriptEvents(events, script.index);
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(events.textMenuTraps.load(), 0);
}

// The text and menu example of the user guide, as shipped: a menu, a plain text and the text
// file's lines (with their digits already in place) in the plug-in's log.
TEST_F(Events, TheAtcTextExampleLogsMenusTextsAndFileLines)
{
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/atc_text.lua", KOVENET_SOURCE_DIR);
    ASSERT_TRUE(RunMainChunk(L, script)) << (fake.logLines.empty() ? "" : fake.logLines.back());
    EXPECT_TRUE(events.textFileRequested.load());
    // Three zero-ended names followed by one extra zero.
    const std::vector<uint8_t> menu = TextRecord(0x200, 19, std::string("Tower\0Ground\0ATIS\0\0", 19));
    EXPECT_TRUE(RaiseTextMenu(events, 2, menu.data(), static_cast<uint32_t>(menu.size())));
    Calls();
    const std::vector<uint8_t> text = TextRecord(0x1, 15, "Cleared to land");
    EXPECT_TRUE(RaiseTextMenu(events, 1, text.data(), static_cast<uint32_t>(text.size())));
    Calls();
    // Kind 16 carries the text file's lines; a record of length 0 restarts the file and is logged
    // as cleared.
    const std::vector<uint8_t> file = TextRecord(0x400, 17, std::string("Squawk 2700\r\nok\r\n", 17));
    EXPECT_TRUE(RaiseTextMenu(events, 16, file.data(), static_cast<uint32_t>(file.size())));
    Calls();
    const std::vector<uint8_t> restart = TextRecord(0x400, 0, "");
    EXPECT_TRUE(RaiseTextMenu(events, 16, restart.data(), static_cast<uint32_t>(restart.size())));
    Calls();
    const std::vector<std::string> expected = {"LUA: menu 1: Tower", "LUA: menu 2: Ground", "LUA: menu 3: ATIS",
                                               "LUA: text 1: Cleared to land", "LUA: file 1: Squawk 2700",
                                               "LUA: file 2: ok", "LUA: file: cleared"};
    EXPECT_EQ(fake.logLines, expected);
}

// The example plug-in of the user guide, as shipped.
TEST_F(Events, TheGearAlertExampleReactsToTheLeverTheTimerAndTheKill)
{
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/gear_alert.lua", KOVENET_SOURCE_DIR);
    // Set before the main chunk runs, so the first calls made at registration see these values.
    wire::StoreU32(&fake.data[0x0BE8], 16383);
    wire::StoreU32(&fake.data[0x0574], 500);
    ASSERT_TRUE(RunMainChunk(L, script)) << (fake.logLines.empty() ? "" : fake.logLines.back());
    ASSERT_EQ(timers.size(), 1u);
    Calls();
    wire::StoreU32(&fake.data[0x0BE8], 0);
    PollOffsetTraps(events);
    Calls();
    // The example's timer belongs to script 3, so its tick comes due and DispatchTimer at time
    // 5000 runs the check.
    ASSERT_TRUE(ScriptTimerTick(events, kTimerIdBase + 3));
    DispatchTimer(events, script.index, L, script, 5000);
    EXPECT_EQ(RaiseTerminate(events, &script), 1);
    Calls();
    const std::vector<std::string> expected = {"LUA: gear lever down (16383)", "LUA: gear lever up (0)",
                                               "LUA: GEAR UP below 1000 ft", "LUA: gear alert stopped"};
    EXPECT_EQ(fake.logLines, expected);
}

}  // namespace
}  // namespace kovenet::lua
