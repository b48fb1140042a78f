// The sound library in a script: both spellings, argument defaults, the script's own sound folder.
#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "client/lua/script_setup.h"
#include "client/lua/script_state.h"
#include "client/sound/sound_player.h"
#include "tests/unit/sound/recording_output.h"

namespace kovenet::sound {
namespace {

// Drives the sound functions from Lua through a real script state whose host points at a
// SoundPlayer with a recording output. SetUp replaces file reading with a hook that records each
// requested path in started and returns a small 16-bit mono wave, and replaces conversion with a
// plain copy. Each test can then check both the paths asked for and the buffers that reached the
// output. SetUp fills host.sound and script.path before it creates and sets up the Lua state, and
// TearDown closes that state. Eval runs one expression as a chunk and turns its result into text,
// so a run of calls can be written as a table of expressions and expected strings.
struct SoundLibTest : ::testing::Test {
    SoundPlayer player;
    RecordingOutput recorder;
    std::vector<std::string> started;
    lua::ScriptHost host;
    lua::ScriptState script;
    lua_State* L = nullptr;

    void SetUp() override
    {
        player.folder = "C:\\K\\Sound\\";
        player.deviceNames[1] = "Headset";
        player.output = recorder.Output();
        player.seams.ctx = this;
        player.seams.readFile = [](void* ctx, const char* path, size_t, std::vector<uint8_t>& bytes) {
            static_cast<SoundLibTest*>(ctx)->started.push_back(path);
            bytes = PcmWave(1, 8000, 16, {1, 0, 2, 0});
            return true;
        };
        player.seams.convert = [](void*, const WaveData& in, WaveData& out) {
            out = in;
            return std::string();
        };
        host.sound = &player;
        script.host = &host;
        std::strcpy(script.path, "C:\\K\\test.lua");
        L = lua::NewScriptLuaState(script);
        ASSERT_NE(L, nullptr);
        lua::SetUpScriptState(L, script, 0);
    }
    void TearDown() override { lua_close(L); }

    std::string Eval(const std::string& expression)
    {
        // Emptying the stack first makes index -1 below the chunk's own result, not something left
        // over from an earlier Eval.
        lua_settop(L, 0);
        // On error the message is on top of the stack, and it is returned behind an "error: "
        // prefix.
        if (luaL_dostring(L, ("return " + expression).c_str()) != 0)
            return std::string("error: ") + lua_tostring(L, -1);
        if (lua_isboolean(L, -1))
            return lua_toboolean(L, -1) ? "true" : "false";
        // Numbers come back in their string form, so references compare as "1"; nil and values
        // with no string form give "nil".
        const char* s = lua_tostring(L, -1);
        return s ? s : "nil";
    }
};

TEST_F(SoundLibTest, BothSpellingsPlayQueryAdjustAndStop)
{
    struct Case {
        const char* expression;
        const char* result;
    };
    // References count up from 1 across the table. The freed 1 and 3 are not handed out next, so
    // 'again' gets 4. play() with no name returns 0 without taking a reference, which leaves 5 and
    // 6 for the last two plays.
    const Case cases[] = {
        {"sound.play('ding')", "1"},
        {"sound.query(1)", "true"},
        {"sound.Play('dong', 0, -30, 90)", "2"},
        {"sound.PlayLoop('hum')", "3"},
        {"sound.Query(3)", "true"},
        {"sound.adjust(3, 10, 270) or 'none'", "none"},
        {"sound.Adjust(7) or 'none'", "none"},  // not in use: nothing
        {"sound.stop(3) or 'none'", "none"},
        {"sound.query(3)", "false"},
        {"sound.Stop(1) or 'none'", "none"},
        {"sound.playloop('again')", "4"},
        {"sound.play()", "0"},
        {"sound.query('x')", "error: "},
        {"sound.device(0)", "Headset"},
        {"sound.Device(1)", "Headset"},
        {"sound.device(17)", ""},
        {"sound.path('Alerts') or 'none'", "none"},
        {"sound.play('ding')", "5"},
        {"sound.Path('E:\\\\Mine\\\\') or 'none'", "none"},
        {"sound.play('ding')", "6"},
    };
    for (const Case& c : cases) {
        const std::string got = Eval(c.expression);
        // Error messages vary, so an expected "error: " only checks that the result starts with
        // it.
        if (std::strncmp(c.result, "error: ", 7) == 0)
            EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.expression;
        else
            EXPECT_EQ(got, c.result) << c.expression;
    }
    // Each successful play reads one file. After sound.path('Alerts') the name goes under the
    // Alerts subfolder of the sound folder, and after a full folder it goes straight under that
    // folder; play() with no name reads nothing.
    EXPECT_EQ(started, (std::vector<std::string>{"C:\\K\\Sound\\ding.wav", "C:\\K\\Sound\\dong.wav",
                                                 "C:\\K\\Sound\\hum.wav", "C:\\K\\Sound\\again.wav",
                                                 "C:\\K\\Sound\\Alerts\\ding.wav", "E:\\Mine\\ding.wav"}));
    // Buffers follow play order: 0 ding, 1 dong, 2 hum, 3 again. For dong, volume -30 ends as -700
    // hundredths of a decibel, the same as 30 would give, (30 - 100) * 10. It gets no global
    // focus, and direction 90 puts it at x = 1. Adjust(3, 10, 270) turns hum to (10 - 100) * 10 =
    // -900 and x = -1.
    ASSERT_EQ(recorder.buffers.size(), 6u);
    EXPECT_EQ(recorder.buffers[1]->volume, -700);
    EXPECT_FALSE(recorder.buffers[1]->globalFocus);
    EXPECT_NEAR(recorder.buffers[1]->x, 1.0f, 1e-6);
    EXPECT_TRUE(recorder.buffers[2]->looping);
    EXPECT_EQ(recorder.buffers[2]->volume, -900);
    EXPECT_NEAR(recorder.buffers[2]->x, -1.0f, 1e-6);
    // Stopping releases the buffer: hum is released by stop(3) and ding by Stop(1), while again
    // was never stopped and keeps its buffer.
    EXPECT_TRUE(recorder.buffers[2]->released);
    EXPECT_TRUE(recorder.buffers[0]->released);
    EXPECT_FALSE(recorder.buffers[3]->released);
}

TEST_F(SoundLibTest, ExamplePlaysALoopedSoundAndStopsIt)
{
    std::vector<std::string> lines;
    // The example's log lines and sleeps go through these host hooks, and the sleep does nothing,
    // so the script runs without waiting.
    host.ctx = &lines;
    host.scriptLog = [](void* c, lua::ScriptState*, const char* text) {
        static_cast<std::vector<std::string>*>(c)->push_back(text);
    };
    host.sleepMs = [](void*, uint32_t) {};
    // The example is loaded from the source tree, so the build must define KOVENET_SOURCE_DIR.
    std::snprintf(script.path, sizeof script.path, "%s/docs/examples/sound_loop.lua", KOVENET_SOURCE_DIR);
    // On failure the last logged line, if there is one, is shown as the reason.
    ASSERT_TRUE(lua::RunMainChunk(L, script)) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(started, (std::vector<std::string>{"C:\\K\\Sound\\warning.wav"}));
    ASSERT_EQ(recorder.buffers.size(), 1u);
    const RecordedBuffer& b = *recorder.buffers[0];
    EXPECT_TRUE(b.looping);
    // The example stops its own loop before it ends, so the buffer is found stopped and released.
    EXPECT_EQ(b.volume, -200);
    EXPECT_NEAR(b.x, 1.0f, 1e-6);
    EXPECT_FALSE(b.playing);
    EXPECT_TRUE(b.released);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("warning tone playing: true"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("warning tone playing after stop: false"), std::string::npos) << lines[1];
}

TEST_F(SoundLibTest, WithoutAPlayerNothingPlays)
{
    // With no player every call still answers: play gives reference 0, query gives false and
    // device gives an empty name.
    host.sound = nullptr;
    EXPECT_EQ(Eval("sound.play('ding')"), "0");
    EXPECT_EQ(Eval("sound.query(1)"), "false");
    EXPECT_EQ(Eval("sound.device(1)"), "");
}

}  // namespace
}  // namespace kovenet::sound
