// The sound player in the real Kovelon: the [Sounds] settings written back, and a plug-in's sounds
// that cannot play (no sound device on this machine, a name leaving the sound folder) freed with a
// log line while the plug-in and the client go on.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

// A numbered window class of its own: no lock on the plain one, and no weather bridge.
constexpr int kInstance = 47;

TEST(SoundSystem, SettingsWrittenBackAndFailedSoundsLogged)
{
    const std::string folder = ExeFolder() + "snd_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    ASSERT_TRUE(CopyFromExeFolder("Kovelon.exe", folder));
    SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    WriteText(folder + "Kovelon.ini", "[Config]\r\nClassInstance=" + std::to_string(kInstance) +
                                          "\r\nServerName=127.0.0.1\r\nProtocol=TCP\r\nPort=1\r\n"
                                          "[Sounds]\r\nPath=Noises\r\nDevice3=Headset\r\n");
    WriteText(folder + "Initial.LUA",
              "local a = sound.play('ding')\n"
              "local b = sound.PlayLoop('..\\\\outside', 3, -50, 90)\n"
              "ipc.log('refs ' .. a .. ' ' .. b .. ' ' .. tostring(sound.query(a)) .. ' ' .. tostring(sound.Query(b)))\n"
              "ipc.log('device 3 ' .. sound.device(3) .. ', device 17 [' .. sound.device(17) .. ']')\n");
    PROCESS_INFORMATION kovelon{};
    ASSERT_TRUE(StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
    const bool ended = WaitUntil([&] { return Contains(SlurpShared(folder + "Initial.log"), "Log Closed"); }, 20000);
    const std::string script = SlurpShared(folder + "Initial.log");
    const std::string log = SlurpShared(folder + "Kovelon.log");
    EndProgram(kovelon, ClassName(kInstance), 15000);
    ASSERT_TRUE(ended) << script;

    EXPECT_TRUE(Contains(script, "LUA: refs 1 2 false false")) << script;
    EXPECT_TRUE(Contains(script, "LUA: device 3 Headset, device 17 []")) << script;
    // No sound device here: the start on the main thread fails and says so.
    EXPECT_TRUE(Contains(log, "Sound " + folder + "Noises\\ding.wav not played: ")) << log;
    EXPECT_TRUE(Contains(log, "Sound ..\\outside not played: the name leaves the sound folder")) << log;
    const std::string ini = Slurp(folder + "Kovelon.ini");
    EXPECT_TRUE(Contains(ini, "Path=" + folder + "Noises\\")) << ini;
    EXPECT_TRUE(Contains(ini, "Device3=Headset")) << ini;
    RemoveFolder(folder, {"Kovelon.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log", "Initial.LUA", "Initial.log"});
}

}  // namespace
