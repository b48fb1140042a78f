// The program runner through the real Kovelon: kvsink copies play the programs it starts and
// write down their command lines, folders, Sound Mapper value, show changes and closes.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"

namespace {

using namespace kovenet::testpeer;
using wintest::Contains;
using wintest::WaitUntil;

constexpr int kInstance = 62;
constexpr char kMapperKey[] = "Software\\Microsoft\\Multimedia\\Sound Mapper";

std::string ReadPlayback()
{
    char value[260] = {};
    DWORD size = sizeof value - 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kMapperKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return "";
    if (RegQueryValueExA(key, "Playback", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS)
        value[0] = '\0';
    RegCloseKey(key);
    return value;
}

void WritePlayback(const std::string& v)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kMapperKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "Playback", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>(v.size() + 1));
    RegCloseKey(key);
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A CDU route from London to Paris.
std::string RouteBin(const std::string& extraHeader = "")
{
    return "[pmcdu]\r\n" + extraHeader + "orig=EGLL\r\ndest=LFPG\r\ncrzalt=35000\r\ncallsign=//BAW12\r\n"
           "N51 28.6 W000 27.7\r\nN49 00.6 E002 32.9\r\n[routelist]\r\n"
           "CPT     ,N51 30.9, W001 00.3, 275, 12.4,x,x, 6000\r\n"
           "DVR     ,N51 09.7, E001 21.6, 120, 90.0,x,x, 24000\r\n[end]\r\n";
}

class ProgramRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = wintest::ExeFolder() + "kvrun_" + name + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                 std::to_string(GetTickCount()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(wintest::CopyFromExeFolder("kvsink.exe", folder));
        ASSERT_TRUE(wintest::CopyFromExeFolder("kvhook.dll", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        SetEnvironmentVariableA("KVHOOK_LOG", (folder + "hook.log").c_str());
        SetEnvironmentVariableA("KVSINK_ORDER", (folder + "order.log").c_str());
        SetEnvironmentVariableA("KVSINK_LOGDIR", nullptr);
    }

    void TearDown() override
    {
        wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
        // Programs Kovelon started are no children of ours: end them through their windows.
        for (const char* cls : {"KvA", "KvB", "KvR", "KvX", "KvY", "KvLaunch", "KvReal", "KvPlan", "CDU", "Radios"})
            wintest::CloseWindowsOfClass(cls);
        for (PROCESS_INFORMATION& pi : sinks)
            wintest::EndProgram(pi, "", 3000);
        peer.Stop();
        SetEnvironmentVariableA("KVSINK_ORDER", nullptr);
        SetEnvironmentVariableA("KVSINK_LOGDIR", nullptr);
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n", Log().c_str());
        for (const std::string& f : extraFiles)
            DeleteFileA(f.c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "kvsink.exe", "kvreal.exe", "kvhook.dll", "hook.log", "Kovelon.ini", "Kovelon.log",
                                       "Kovelon0.log", "order.log", "a.log", "b.log", "r.log", "x.log", "y.log",
                                       "l.log", "real.log", "p.log", "ROUTE.BIN", "EGLLLFPGX.pln"});
    }

    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }
    std::string Sink(const char* file) const { return wintest::SlurpShared(folder + file); }

    void StartSink(const std::string& exe, const std::string& cls, const std::string& log)
    {
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + exe + "\" " + cls + " " + log, folder.c_str(), &pi));
        sinks.push_back(pi);
        ASSERT_TRUE(WaitUntil([&] { return FindWindowA(cls.c_str(), nullptr) != nullptr; }, 10000)) << cls;
    }

    // Kovelon with these [User] lines, against the peer (which serves the aircraft position, so
    // the link becomes ready).
    void Start(const std::string& user, bool connect = true)
    {
        PeerOptions o;
        std::string error;
        ASSERT_TRUE(peer.Start(o, &error)) << error;
        const uint16_t port = peer.Port();
        peer.SetImage(0x0560, std::vector<uint8_t>(16, 1));
        peer.SetAutoServe(true);
        std::ostringstream f;
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << kInstance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port > 60000 ? port - 200 : port + 200)
          << "\r\nPollInterval=1000\r\n[User]\r\n"
          << user;
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
        if (connect) {
            ASSERT_TRUE(peer.WaitConnections(1, 20000)) << "Kovelon never connected";
        }
    }

    // Kovelon's own close, as its user would end it; true when it ended.
    bool CloseKovelon()
    {
        HWND main = nullptr;
        WaitUntil([&] { return (main = FindWindowA(wintest::ClassName(kInstance).c_str(), nullptr)) != nullptr; }, 5000);
        if (!main)
            return false;
        PostMessageA(main, WM_CLOSE, 0, 0);
        return WaitForSingleObject(kovelon.hProcess, 15000) == WAIT_OBJECT_0;
    }

    std::string folder;
    TestPeer peer;
    PROCESS_INFORMATION kovelon{};
    std::vector<PROCESS_INFORMATION> sinks;
    std::vector<std::string> extraFiles;
};

TEST_F(ProgramRunner, StartGroupReadyGroupSoundMapperShowAndClosingOrder)
{
    WritePlayback("Original Device");
    StartSink("kvsink.exe", "KvX", "x.log");
    StartSink("kvsink.exe", "KvY", "y.log");
    Start("Run1=kvsink.exe KvA a.log\r\n"
          "Close1=Yes\r\n"
          "Focus1=Yes\r\n"
          "Intercept1= \"" + folder + "kvhook.dll\"\r\n"
          "Delay1=2\r\n"
          "Wave1=Kv Test Device\r\n"
          "WaveRestore1=Yes\r\n"
          "Run2=\"" + folder + "kvsink.exe\" KvB b.log\r\n"
          "Show2=1,HID\r\n"
          "Close2=Yes\r\n"
          "Run3=missing_program.exe\r\n"
          "RunReady1=kvsink.exe KvR r.log\r\n"
          "WaveReady1=Kv Ready Device\r\n"
          "WaveAfterReady1=Kv After Device\r\n"
          "ShowReady1=2,MAX\r\n"
          "CloseReady1=Yes\r\n"
          "Close=KvX,KvY\r\n");
    ASSERT_TRUE(WaitUntil([&] { return FindWindowA("KvR", nullptr) != nullptr; }, 20000)) << Sink("r.log");
    const std::string dir = folder.substr(0, folder.size() - 1);
    // A bare program name starts in the INI file's folder; a quoted path in its own.
    EXPECT_TRUE(Contains(Sink("a.log"), "start cmd=kvsink.exe KvA a.log\nstart dir=" + dir + "\n")) << Sink("a.log");
    EXPECT_TRUE(Contains(Sink("b.log"), "start dir=" + dir + "\n")) << Sink("b.log");
    EXPECT_TRUE(Contains(Sink("a.log"), "start show=1")) << Sink("a.log");
    // The failed start is logged (and its box only logged, unattended) with run state 0.
    EXPECT_TRUE(Contains(Log(), "Kovelon couldn't run: \"missing_program.exe\" [Error=2]")) << Log();
    EXPECT_TRUE(Contains(Log(), "KOVELON INI FILE: Kovelon couldn't run: \"missing_program.exe\" [Error=2]"));

    // The Sound Mapper holds the slot's device while it starts (for the start group, through its
    // delay), the saved value after it; an After value replaces it once the program is started.
    EXPECT_TRUE(Contains(Sink("a.log"), "start mapper=Kv Test Device")) << Sink("a.log");
    EXPECT_TRUE(Contains(Sink("b.log"), "start mapper=Original Device")) << Sink("b.log");
    EXPECT_TRUE(WaitUntil([] { return ReadPlayback() == "Kv After Device"; }, 5000)) << ReadPlayback();

    // Show: HID a second and MAX two seconds after the start (a Show without delay acts at the
    // next tick, which may come before a slow program has shown its window at all).
    HWND b = FindWindowA("KvB", nullptr);
    EXPECT_TRUE(WaitUntil([&] { return b && !IsWindowVisible(b); }, 5000)) << "HID";
    HWND r = FindWindowA("KvR", nullptr);
    const DWORD started = GetTickCount();
    EXPECT_TRUE(WaitUntil([&] { return IsZoomed(r) != 0; }, 8000)) << "MAX";
    std::printf("MAX seen %lu ms after the RunReady window appeared\n", GetTickCount() - started);

    HWND a = FindWindowA("KvA", nullptr);
    // Intercept1: the library hooks the started program's thread, tried again after a failure.
    DWORD thread = a ? GetWindowThreadProcessId(a, nullptr) : 0;
    EXPECT_EQ(Sink("hook.log"), "hook " + std::to_string(thread) + " 1\nhook " + std::to_string(thread) + " 2\n");

    // Focus1: once connected, the first program that asked is brought to the front (first after
    // five seconds, then every half second), whatever was started after it.
    EXPECT_TRUE(WaitUntil([&] { return a && GetForegroundWindow() == a; }, 10000)) << "Focus";

    // Seconds of ready link later, the RunReady program has still been started only once.
    const std::string ready = Sink("r.log");
    EXPECT_EQ(ready.find("start cmd="), ready.rfind("start cmd=")) << ready;

    // Ending Kovelon closes the slots in order, then the Close classes from the last to the first.
    ASSERT_TRUE(CloseKovelon());
    EXPECT_TRUE(WaitUntil([&] { return Sink("order.log") == "KvA\nKvB\nKvR\nKvY\nKvX\n"; }, 5000)) << Sink("order.log");
    // Kovelon's end puts back the Sound Mapper it found.
    EXPECT_EQ(ReadPlayback(), "Original Device");
}

TEST_F(ProgramRunner, KillEndsTheProgramNamedNotItsLauncher)
{
    ASSERT_TRUE(CopyFileA((folder + "kvsink.exe").c_str(), (folder + "kvreal.exe").c_str(), FALSE));
    // The launcher is what the slot starts; the real program is another process.
    StartSink("kvreal.exe", "KvReal", "real.log");
    Start("Run1=kvsink.exe KvLaunch l.log\r\nClose1=KILL, \"kvreal.exe\"\r\n", false);
    ASSERT_TRUE(WaitUntil([&] { return FindWindowA("KvLaunch", nullptr) != nullptr; }, 10000));
    ASSERT_TRUE(CloseKovelon());
    EXPECT_EQ(WaitForSingleObject(sinks[0].hProcess, 5000), WAIT_OBJECT_0) << "the real program still runs";
    DWORD code = 99;
    GetExitCodeProcess(sinks[0].hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(Contains(Sink("real.log"), "close"));
    EXPECT_NE(FindWindowA("KvLaunch", nullptr), nullptr) << "the launcher was closed instead";
    EXPECT_TRUE(Contains(Log(), "Terminating \"kvsink.exe KvLaunch l.log\" forcibly")) << Log();
}

TEST_F(ProgramRunner, PlanPlaceholdersFromTheRouteFile)
{
    struct Case {
        const char* extraHeader;
        bool runs;
    };
    const Case cases[] = {
        {"", true},
        {"coroute=..\\..\\x\"&calc\r\n", false},
        {"coroute=EGLL&del\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extraHeader);
        wintest::WriteText(folder + "ROUTE.BIN", RouteBin(c.extraHeader));
        Start("PlanPath=" + folder + "\r\nRun1=kvsink.exe KvPlan p.log %P.%Q\r\n", false);
        ASSERT_TRUE(WaitUntil([&] { return Contains(Log(), "Run not attempted") || FindWindowA("KvPlan", nullptr); },
                              10000))
            << Log();
        if (c.runs) {
            EXPECT_TRUE(Contains(Sink("p.log"), "start cmd=kvsink.exe KvPlan p.log EGLLLFPGX.pln")) << Sink("p.log");
            EXPECT_TRUE(FileExists(folder + "EGLLLFPGX.pln"));
        } else {
            EXPECT_TRUE(Contains(Log(), "ERROR: route text not safe for a command line")) << Log();
            EXPECT_TRUE(Contains(Log(), "KOVELON INI FILE: ERROR: route text not safe")) << Log();
            EXPECT_FALSE(FileExists(folder + "p.log"));
            EXPECT_FALSE(FileExists(folder + "EGLLLFPGX.pln"));
        }
        ASSERT_TRUE(CloseKovelon());
        wintest::EndProgram(kovelon, "", 1000);
        peer.Stop();
        if (HWND w = FindWindowA("KvPlan", nullptr)) {
            PostMessageA(w, WM_CLOSE, 0, 0);
            WaitUntil([&] { return !IsWindow(w); }, 3000);
        }
        DeleteFileA((folder + "p.log").c_str());
        DeleteFileA((folder + "EGLLLFPGX.pln").c_str());
        DeleteFileA((folder + "Kovelon.log").c_str());
    }
}

// The cockpit example of docs/settings.md, copied as it stands, with kvsink copies as the CDU
// and radio programs in the folders it names.
TEST_F(ProgramRunner, CockpitExampleOfTheSettingsDocument)
{
    const std::string doc = wintest::SlurpShared(std::string("Z:") + KOVENET_SOURCE_DIR + "/docs/settings.md");
    const size_t marker = doc.find("<!-- cockpit-example -->");
    ASSERT_NE(marker, std::string::npos);
    const size_t begin = doc.find("```ini\n", marker);
    const size_t end = doc.find("```", begin + 7);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
    std::string example = doc.substr(begin + 7, end - begin - 7);
    ASSERT_EQ(example.rfind("[User]\n", 0), 0u) << example;
    example.erase(0, 7);  // the fixture writes [User] after its [Config]

    const std::string cdu = "C:\\Cockpit\\CDU\\";
    const std::string radios = "C:\\Cockpit\\Radios\\";
    CreateDirectoryA("C:\\Cockpit", nullptr);
    CreateDirectoryA(cdu.c_str(), nullptr);
    CreateDirectoryA(radios.c_str(), nullptr);
    ASSERT_TRUE(CopyFileA((folder + "kvsink.exe").c_str(), (cdu + "CDU.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA((folder + "kvsink.exe").c_str(), (radios + "Radios.exe").c_str(), FALSE));
    extraFiles = {cdu + "CDU.exe", radios + "Radios.exe", cdu + "EGLLLFPGX.pln", folder + "CDU.log",
                  folder + "Radios.log"};
    SetEnvironmentVariableA("KVSINK_LOGDIR", folder.substr(0, folder.size() - 1).c_str());
    wintest::WriteText(folder + "ROUTE.BIN", RouteBin());
    for (char& c : example)
        if (c == '\n')
            c = '\r';
    std::string crlf;
    for (char c : example)
        crlf += c == '\r' ? std::string("\r\n") : std::string(1, c);

    Start(crlf);
    ASSERT_TRUE(WaitUntil([&] { return FindWindowA("CDU", nullptr) != nullptr; }, 20000)) << Log();
    const std::string cduLog = wintest::SlurpShared(folder + "CDU.log");
    EXPECT_TRUE(Contains(cduLog, "start cmd=C:\\Cockpit\\CDU\\CDU.exe /plan=EGLLLFPGX.pln\nstart dir=C:\\Cockpit\\CDU\n"))
        << cduLog;
    EXPECT_TRUE(FileExists(cdu + "EGLLLFPGX.pln"));
    // The radio panel waits for the CDU program's delay, then is maximised.
    EXPECT_EQ(FindWindowA("Radios", nullptr), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return FindWindowA("Radios", nullptr) != nullptr; }, 15000)) << Log();
    EXPECT_TRUE(WaitUntil([&] { return IsZoomed(FindWindowA("Radios", nullptr)) != 0; }, 8000)) << "MAX";

    ASSERT_TRUE(CloseKovelon());
    EXPECT_TRUE(WaitUntil([&] { return Sink("order.log") == "CDU\nRadios\n"; }, 5000)) << Sink("order.log");
    EXPECT_TRUE(WaitUntil([] { return FindWindowA("CDU", nullptr) == nullptr && FindWindowA("Radios", nullptr) == nullptr; },
                          5000));
    for (const std::string& f : extraFiles)
        DeleteFileA(f.c_str());
    extraFiles.clear();
    RemoveDirectoryA(cdu.c_str());
    RemoveDirectoryA(radios.c_str());
    RemoveDirectoryA("C:\\Cockpit");
}

}  // namespace
