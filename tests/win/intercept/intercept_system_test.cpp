// Device intercepts in the real Kovelon: the program runner starts kvsink with the stand-in
// intercept library, a plug-in opens intercepts on a serial port (com_pty_run.sh gives the
// prefix one) and answers the pieces of data the test feeds through the stand-in.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/win/support/win_test_support.h"

namespace {

constexpr int kInstance = 47;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Reply {
    bool ok = false;
    int32_t taken = 0;
    int32_t result = 0;
    std::string data;
};

// One piece of the intercepted program's traffic, through the stand-in inside Kovelon.
Reply Feed(const std::string& pipe, int32_t handle, int32_t result, const std::string& data)
{
    Reply r;
    std::string message(8, '\0');
    std::memcpy(&message[0], &handle, 4);
    std::memcpy(&message[4], &result, 4);
    message += data;
    char reply[4096];
    DWORD got = 0;
    // The stand-in makes its pipe once it has the callback, a moment after the plug-in asked.
    bool called = false;
    for (int i = 0; i < 100 && !called; ++i) {
        called = CallNamedPipeA(pipe.c_str(), &message[0], static_cast<DWORD>(message.size()), reply, sizeof reply,
                                &got, 10000) != 0;
        if (!called)
            Sleep(100);
    }
    if (!called || got < 8)
        return r;
    r.ok = true;
    std::memcpy(&r.taken, reply, 4);
    std::memcpy(&r.result, reply + 4, 4);
    r.data.assign(reply + 8, got - 8);
    return r;
}

// Kovelon and the program it started end however the test ends.
struct Programs {
    PROCESS_INFORMATION kovelon{};
    ~Programs()
    {
        wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
        wintest::CloseWindowsOfClass("KvIntercepted");
    }
};

TEST(InterceptKovelon, APluginAnswersDataTheStandInIntercepts)
{
    const std::string port = Env("KOVENET_COM_NEAR");
    if (port.empty())
        GTEST_SKIP() << "run through com_pty_run.sh, which gives the prefix a serial port";
    const std::string folder =
        wintest::ExeFolder() + "intercept_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    // A folder left by an earlier failed run (process numbers come again under Wine).
    for (const char* f : {"intercept.log", "Initial.log", "Kovelon.log", "i.log"})
        DeleteFileA((folder + f).c_str());
    for (const char* f : {"Kovelon.exe", "kvsink.exe", "kvintercept.dll"})
        ASSERT_TRUE(wintest::CopyFromExeFolder(f, folder)) << f;
    const std::string pipe = "\\\\.\\pipe\\kvintercept_" + std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    SetEnvironmentVariableA("KVINTERCEPT_LOG", (folder + "intercept.log").c_str());
    SetEnvironmentVariableA("KVINTERCEPT_PIPE", pipe.c_str());
    SetEnvironmentVariableA("KVSINK_ORDER", nullptr);
    SetEnvironmentVariableA("KVSINK_LOGDIR", nullptr);
    wintest::WriteText(folder + "Kovelon.ini",
                       "[Config]\r\nClassInstance=" + std::to_string(kInstance) +
                           "\r\nServerName=127.0.0.1\r\nProtocol=TCP\r\nPort=1\r\n"
                           "[User]\r\nRun1=kvsink.exe KvIntercepted i.log\r\nIntercept1=\"" + folder +
                           "kvintercept.dll\"\r\nClose1=KILL\r\n");
    // The library comes with the program's start, so the plug-in asks until it is there.
    wintest::WriteText(folder + "Initial.LUA",
                       "local port = com.open('" + port + "', 9600, 0)\n"
                       "local h = 0\n"
                       "for i = 1, 150 do h = com.OpenIntercept(port) if h ~= 0 then break end ipc.sleep(100) end\n"
                       "local second = com.OpenIntercept(port)\n"
                       "com.CloseIntercept(second)\n"
                       "local again = com.OpenIntercept(port)\n"
                       "local ok, e = pcall(event.devint, 77, 'piece')\n"
                       "ipc.log('handles ' .. h .. ' ' .. second .. ' ' .. again .. ' / ' .. tostring(e))\n"
                       "function piece(handle, data, n)\n"
                       "  ipc.log('piece ' .. handle .. ' ' .. data .. ' ' .. n)\n"
                       "  if data == 'swap' then com.WriteIntercept(handle, 'SW', 4)\n"
                       "  elseif data == 'drop' then com.WriteIntercept(handle) end\n"
                       "end\n"
                       "event.devint(h, 'piece')\n"
                       "ipc.log('ready')\n");
    Programs programs;
    ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &programs.kovelon));
    const auto scriptLog = [&] { return wintest::SlurpShared(folder + "Initial.log"); };
    EXPECT_TRUE(wintest::WaitUntil([&] { return wintest::Contains(scriptLog(), "ready"); }, 30000))
        << scriptLog() << wintest::SlurpShared(folder + "Kovelon.log");
    EXPECT_TRUE(wintest::Contains(scriptLog(), "handles 1 2 2 / Bad DEV intercept handle")) << scriptLog();

    struct Case {
        const char* data;
        int32_t resultAfter;
        std::string dataAfter;
    } cases[] = {
        {"swap", -1, std::string("SW\0\0", 4)},
        {"drop", 0, "drop"},
        {"keep", 5, "keep"},
    };
    for (const Case& c : cases) {
        const Reply r = Feed(pipe, 1, 5, c.data);
        ASSERT_TRUE(r.ok) << c.data;
        EXPECT_EQ(r.taken, 1) << c.data;
        EXPECT_EQ(r.result, c.resultAfter) << c.data;
        EXPECT_EQ(r.data, c.dataAfter) << c.data;
    }
    // A handle nobody traps: nobody takes the data, nothing changes.
    const Reply other = Feed(pipe, 2, 5, "free");
    EXPECT_TRUE(other.ok);
    EXPECT_EQ(other.taken, 0);
    EXPECT_EQ(other.result, 5);
    EXPECT_EQ(other.data, "free");
    EXPECT_TRUE(wintest::Contains(scriptLog(), "piece 1 swap 4")) << scriptLog();
    EXPECT_TRUE(wintest::Contains(scriptLog(), "piece 1 keep 4")) << scriptLog();

    wintest::EndProgram(programs.kovelon, wintest::ClassName(kInstance), 15000);
    wintest::CloseWindowsOfClass("KvIntercepted");
    // A serial port has no ids; the stand-in was hooked into the started program once.
    const std::string calls = wintest::SlurpShared(folder + "intercept.log");
    EXPECT_EQ(wintest::CountOf(calls, "hook "), 1u) << calls;
    EXPECT_TRUE(wintest::Contains(calls, "request 1 0000 0000\nrequest 2 0000 0000\nclose 2\n"
                                         "request 2 0000 0000\ncallback\n"))
        << calls;
    if (!::testing::Test::HasFailure())
        wintest::RemoveFolder(folder, {"Kovelon.exe", "kvsink.exe", "kvintercept.dll", "Kovelon.ini", "Kovelon.log",
                                       "Initial.LUA", "Initial.log", "intercept.log", "i.log"});
}

}  // namespace
