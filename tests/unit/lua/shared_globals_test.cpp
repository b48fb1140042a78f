// ipc.set and ipc.get: one table of named values for every script of the program.
#include <lua.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/lua/script_setup.h"
#include "client/lua/shared_globals.h"
#include "tests/unit/lua/fake_host.h"

namespace kovenet::lua {
namespace {

// One script state over its own fake host.
struct Script {
    // A null globals pointer leaves this script with no shared table, which
    // WithoutTheTableGetGivesNilAndSetDoesNothing relies on.
    explicit Script(SharedGlobals* globals)
    {
        fake.host.globals = globals;
        script.host = &fake.host;
        std::strcpy(script.path, "C:\\Kovelon\\test.lua");
        L = NewScriptLuaState(script);
        // The 0 given here is the script's parameter; the path is set before the state is created.
        SetUpScriptState(L, script, 0);
    }
    ~Script() { lua_close(L); }

    // Runs chunk and gives what it returns as text, or the error.
    std::string Run(const std::string& chunk)
    {
        // Starting from an empty stack makes index -1 the chunk's last returned value.
        lua_settop(L, 0);
        if (luaL_dostring(L, chunk.c_str()) != 0)
            return std::string("error: ") + lua_tostring(L, -1);
        // Chunks convert their results with tostring, so a null here means the chunk returned
        // nothing that converts.
        const char* r = lua_tostring(L, -1);
        return r ? r : "?";
    }

    FakeHost fake;
    ScriptState script;
    lua_State* L = nullptr;
};

TEST(SharedGlobals, WhatOneScriptSetsAnotherGets)
{
    SharedGlobals globals;
    // Two separate Lua states whose only link is the one SharedGlobals table.
    Script a(&globals), b(&globals);
    struct Case {
        const char* set;  // run by a
        const char* get;  // run by b
        std::string expected;
    };
    // From these cases: numbers and booleans keep their type, strings keep embedded NULs and their
    // full length, tables and functions are not stored, setting with no value or nil removes a
    // name, a new value replaces the old one even when the type differs, and an empty name or
    // empty value works like any other.
    const Case cases[] = {
        {"ipc.set('n', 12.5)", "local v = ipc.get('n') return type(v) .. ' ' .. v", "number 12.5"},
        {"ipc.set('b', true)", "local v = ipc.get('b') return type(v) .. ' ' .. tostring(v)", "boolean true"},
        {"ipc.set('f', false)", "local v = ipc.get('f') return type(v) .. ' ' .. tostring(v)", "boolean false"},
        {"ipc.set('s', 'text')", "return ipc.Get('s')", "text"},
        {"ipc.set('z', 'a\\0b')", "local v = ipc.get('z') return #v .. (v == 'a\\0b' and ' same' or ' differs')",
         "3 same"},
        {"ipc.Set('long', string.rep('x', 5000))", "local v = ipc.get('long') return #v .. v:sub(1, 2)", "5000xx"},
        {"ipc.set('t', {})", "return tostring(ipc.get('t'))", "nil"},
        {"ipc.set('fn', print)", "return tostring(ipc.get('fn'))", "nil"},
        {"ipc.set('s2', 'here') ipc.set('s2')", "return tostring(ipc.get('s2'))", "nil"},
        {"ipc.set('gone', 1) ipc.set('gone', nil)", "return tostring(ipc.get('gone'))", "nil"},
        {"ipc.set('over', 1) ipc.set('over', 'now text')", "return ipc.get('over')", "now text"},
        {"ipc.set(string.rep('n', 33), 7)", "return tostring(ipc.get(string.rep('n', 33)))", "7"},
        {"ipc.set('', 'empty name')", "return ipc.get('')", "empty name"},
        {"ipc.set('e', '')", "return '[' .. ipc.get('e') .. ']'", "[]"},
        // A name that is not a string does nothing; neither does getting by one.
        {"ipc.set(5, 'five')", "return tostring(ipc.get('5')) .. ' ' .. tostring(ipc.get(5))", "nil nil"},
        {"", "return tostring(ipc.get('never set'))", "nil"},
        {"", "return tostring(ipc.get())", "nil"},
    };
    for (const Case& c : cases) {
        // An empty set means only the get side runs for that case.
        if (*c.set) {
            // The appended return gives Run a string to hand back once the set has run.
            EXPECT_EQ(a.Run(std::string(c.set) + " return 'ok'"), "ok") << c.set;
        }
        EXPECT_EQ(b.Run(c.get), c.expected) << c.set << " / " << c.get;
    }
    // Both functions end with a 1 ms sleep, as every other ipc access.
    const uint32_t before = b.fake.tick;
    b.Run("ipc.set('x', 1) ipc.get('x')");
    // The two calls advance b's fake clock by exactly 2, one millisecond each.
    EXPECT_EQ(b.fake.tick - before, 2u);
}

TEST(SharedGlobals, WithoutTheTableGetGivesNilAndSetDoesNothing)
{
    SharedGlobals globals;
    Script none(nullptr), other(&globals);
    // This script's set is dropped and its get gives nil, since its host has no table.
    EXPECT_EQ(none.Run("ipc.set('a', 1) return tostring(ipc.get('a'))"), "nil");
    // Nothing from the script without a table reaches the real table.
    EXPECT_EQ(other.Run("return tostring(ipc.get('a'))"), "nil");
}

TEST(SharedGlobals, ScriptsOnTwoThreadsSeeEachOthersValues)
{
    SharedGlobals globals;
    Script a(&globals), b(&globals);
    // Each counts its own value up, and checks that the other's never goes back.
    const char* chunk = "local mine, theirs = ...\n"
                        "local last = 0\n"
                        "for i = 1, 20000 do\n"
                        "  ipc.set(mine, i) ipc.set(mine .. 's', string.rep('v', i % 600))\n"
                        "  local t = ipc.get(theirs) or 0\n"
                        "  if t < last then return 'went back' end\n"
                        "  last = t\n"
                        "  if ipc.get(mine) ~= i then return 'lost' end\n"
                        "end\n"
                        "return 'ok'";
    std::string ra, rb;
    // Each thread uses only its own Lua state; the two names reach the chunk as its ... values.
    auto run = [chunk](Script& s, const char* mine, const char* theirs, std::string* result) {
        lua_settop(s.L, 0);
        luaL_loadstring(s.L, chunk);
        lua_pushstring(s.L, mine);
        lua_pushstring(s.L, theirs);
        *result = lua_pcall(s.L, 2, 1, 0) == 0 ? lua_tostring(s.L, -1) : "error";
    };
    std::thread ta(run, std::ref(a), "a", "b", &ra);
    std::thread tb(run, std::ref(b), "b", "a", &rb);
    ta.join();
    tb.join();
    EXPECT_EQ(ra, "ok");
    EXPECT_EQ(rb, "ok");
    // After both threads finish, the other script's counter reads its last value, 20000.
    EXPECT_EQ(a.Run("return ipc.get('b')"), "20000");
    // The last string stored under 'as' had length 20000 % 600, which is 200.
    EXPECT_EQ(b.Run("return #ipc.get('as')"), std::to_string(20000 % 600));
}

}  // namespace
}  // namespace kovenet::lua
