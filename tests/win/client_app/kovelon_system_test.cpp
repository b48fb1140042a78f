// Kovelon as a user meets it: the real program with a settings file in a folder of its own, driven by kvipc.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

// One Kovelon in a scratch folder of its own: its settings and logs are the test's alone.
class KovelonSystem : public ::testing::Test {
protected:
    // Each test gets a folder named from the test and the process id beside the test executable,
    // holding its own copies of Kovelon and kvipc.
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = ExeFolder() + "kovelon_" + info->name() + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(CopyFromExeFolder("kvipc.exe", folder));
        // Every box becomes a log line: no test can wait on one.
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        // Every process this test started is ended through the window class of the current
        // instance. The folder is then removed along with the files the programs may have written.
        for (PROCESS_INFORMATION& pi : started)
            EndProgram(pi, ClassName(instance), 10000);
        RemoveFolder(folder, {"Kovelon.exe", "kvipc.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log"});
    }

    void WriteSettings(const std::string& text)
    {
        // Settings must be written before Start, since the file is what Kovelon reads when it
        // starts.
        WriteText(folder + "Kovelon.ini", text);
    }

    // Starts Kovelon; returns its index in `started`.
    size_t Start()
    {
        PROCESS_INFORMATION pi{};
        // EXPECT rather than ASSERT: the entry is pushed even if the start fails, so returned
        // indexes stay in step with `started`.
        EXPECT_TRUE(StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &pi));
        started.push_back(pi);
        return started.size() - 1;
    }

    HWND WaitForWindow()
    {
        HWND w = nullptr;
        // Returns null if no window of this instance's class appears within 20 s.
        WaitUntil([&] { return (w = FindWindowA(ClassName(instance).c_str(), nullptr)) != nullptr; }, 20000);
        return w;
    }

    // Closes the window as a user would and returns the exit code (0xFFFFFFFF if it did not end).
    DWORD CloseAndWait(size_t index)
    {
        // With no window found, nothing is posted and the process is only waited for.
        HWND w = FindWindowA(ClassName(instance).c_str(), nullptr);
        if (w)
            PostMessageA(w, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(started[index].hProcess, 15000) != WAIT_OBJECT_0)
            return 0xFFFFFFFF;
        DWORD code = 0;
        GetExitCodeProcess(started[index].hProcess, &code);
        return code;
    }

    ToolRun Tool(const std::string& args)
    {
        // The closing quote ends the path begun by the folder RunProgram is given, the same form
        // as the direct call in IpcToolFailsClearlyWithoutAWindow. Instance 0 passes no
        // --instance, so kvipc looks for the plain class.
        std::string prefix = "kvipc.exe\"";
        if (instance > 0)
            prefix += " --instance " + std::to_string(instance);
        return RunProgram(folder, prefix + " " + args, 30000);
    }

    std::string Log() { return Slurp(folder + "Kovelon.log"); }
    std::string Ini() { return Slurp(folder + "Kovelon.ini"); }

    std::string folder;
    int instance = 0;
    std::vector<PROCESS_INFORMATION> started;
};

TEST_F(KovelonSystem, SettingsAreWrittenBackNormalised)
{
    instance = 7;
    // The values are out of range or outdated: ResponseTime=0 comes back as 1 and
    // ButtonScanInterval=5 as 10. UseTCPIP, Timeout, SendScanTime and ActionKeys are dropped, and
    // missing keys are filled in with defaults. The window starts off screen at -32000.
    WriteSettings("[Config]\r\nResponseTime=0\r\nButtonScanInterval=5\r\nClassInstance=7\r\nProtocol=UDP\r\n"
                  "UseTCPIP=Yes\r\nTimeout=9\r\nSendScanTime=3\r\nWindow=-32000,-32000,20,10\r\n"
                  "[User]\r\nActionKeys=1\r\nLog=Yes\r\n");
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr) << "no FS98MAIN07 window";
    EXPECT_EQ(CloseAndWait(k), 0u);
    const std::string ini = Ini();
    for (const char* line : {"ResponseTime=1\r\n", "ButtonScanInterval=10\r\n", "ClassInstance=7\r\n",
                             "NetworkTiming=5,1\r\n", "MailslotTiming=1000,1000\r\n", "Port=8002\r\n",
                             "WaitForNewData=500\r\n", "Priority=3,1,2\r\n", "OnMaxSendQ=Log\r\n",
                             "TCPcoalesce=No\r\n"})
        EXPECT_TRUE(Contains(ini, line)) << line << "\n" << ini;
    // Brought back on screen at 0,0 and saved so at close (the system may widen a window with a
    // caption beyond the 50x25 asked for).
    int x = -1, y = -1, w = 0, h = 0;
    // The leading newline keeps a key that merely ends in "Window" from matching.
    const size_t at = ini.find("\nWindow=");
    ASSERT_NE(at, std::string::npos) << ini;
    // The pattern starts with the same "\n" the search found, so sscanf parses from that exact
    // point.
    ASSERT_EQ(std::sscanf(ini.c_str() + at, "\nWindow=%d,%d,%d,%d", &x, &y, &w, &h), 4) << ini;
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_GE(w, 50);
    EXPECT_GE(h, 25);
    // A numbered instance neither reads nor rewrites Protocol.
    EXPECT_TRUE(Contains(ini, "Protocol=UDP\r\n")) << ini;
    for (const char* gone : {"\nUseTCPIP=", "\nTimeout=", "\nSendScanTime=", "\nActionKeys="})
        EXPECT_FALSE(Contains(ini, gone)) << gone << "\n" << ini;
    EXPECT_TRUE(Contains(Log(), "Class=FS98MAIN07")) << Log();
}

TEST_F(KovelonSystem, MissingSettingsFileIsCreatedWithDefaults)
{
    instance = 0;
    // No settings file is written first, so Kovelon starts from its defaults and creates
    // Kovelon.ini at close.
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    EXPECT_EQ(CloseAndWait(k), 0u);
    const std::string ini = Ini();
    EXPECT_TRUE(Contains(ini, "[Config]")) << ini;
    EXPECT_TRUE(Contains(ini, "ResponseTime=18\r\n")) << ini;
    EXPECT_TRUE(Contains(ini, "ButtonScanInterval=20\r\n")) << ini;
    EXPECT_FALSE(Contains(ini, "Protocol=")) << ini;
}

TEST_F(KovelonSystem, LogHeaderAndRotation)
{
    instance = 72;
    // Monitor=NOREAD,3320,2 shows up in the log as the line "Monitoring 3320,2".
    WriteSettings("[Config]\r\nClassInstance=72\r\n[User]\r\nLog=Yes\r\nMonitor=NOREAD,3320,2\r\n");
    size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    ASSERT_EQ(CloseAndWait(k), 0u);
    const std::string first = Log();
    // rfind(..., 0) == 0 means the log starts with this header, with the version and class as
    // shown.
    EXPECT_EQ(first.rfind("********* Kovelon Log [version 7.159] Class=FS98MAIN72 *********\r\nDate (dmy): ", 0), 0u)
        << first;
    EXPECT_TRUE(Contains(first, ": Client name is ")) << first;
    EXPECT_TRUE(Contains(first, " Monitoring 3320,2\r\n")) << first;
    EXPECT_TRUE(Contains(first, "****** End of session performance summary ******")) << first;
    EXPECT_TRUE(Contains(first, "********* Log file closed (Buffers: MaxUsed ")) << first;

    k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    ASSERT_EQ(CloseAndWait(k), 0u);
    // The second run moves the previous log, byte for byte, to Kovelon0.log and starts a fresh
    // Kovelon.log with the same header.
    EXPECT_EQ(Slurp(folder + "Kovelon0.log"), first);
    EXPECT_EQ(Log().rfind("********* Kovelon Log [version 7.159]", 0), 0u);
}

TEST_F(KovelonSystem, SecondCopyExitsWithCode3)
{
    instance = 73;
    WriteSettings("[Config]\r\nClassInstance=73\r\n[User]\r\nLog=Yes\r\n");
    const size_t first = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    // A second copy with the same ClassInstance ends by itself with exit code 3.
    const size_t second = Start();
    ASSERT_EQ(WaitForSingleObject(started[second].hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(started[second].hProcess, &code);
    EXPECT_EQ(code, 3u);
    // The first copy is unharmed and still answers.
    EXPECT_EQ(WaitForSingleObject(started[first].hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Tool("read 0238 4").exitCode, 0u);
    EXPECT_EQ(CloseAndWait(first), 0u);
}

TEST_F(KovelonSystem, IpcToolReadsAndWritesThroughTheWindow)
{
    instance = 0;  // the dialog-template window an unchanged application looks for
    WriteSettings("[User]\r\nLog=Yes\r\n");
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);

    // Hex 1122 is written as the bytes 11 22 at 5000. Read back as u16 they are little-endian:
    // 0x2211 = 8721.
    ToolRun w = Tool("write 5000 1122");
    EXPECT_EQ(w.exitCode, 0u) << w.out;
    ToolRun r = Tool("read 5000 2");
    EXPECT_EQ(r.exitCode, 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "5000 (2 bytes): 11 22 = 8721 (u16)")) << r.out;
    // read64 takes the 0x-prefixed offset. The two bytes past those written read 00 here.
    ToolRun r64 = Tool("read64 0x5000 4");
    EXPECT_EQ(r64.exitCode, 0u) << r64.out;
    EXPECT_TRUE(Contains(r64.out, "5000 (4 bytes): 11 22 00 00")) << r64.out;

    // A protected offset is not changed by a local write.
    EXPECT_EQ(Tool("write D008 01020304").exitCode, 0u);
    ToolRun p = Tool("read D008 4");
    EXPECT_TRUE(Contains(p.out, "D008 (4 bytes): 00 00 00 00")) << p.out;
    // The byte the client presets at start.
    EXPECT_TRUE(Contains(Tool("read 0510 1").out, "0510 (1 bytes): 01")) ;
    EXPECT_EQ(CloseAndWait(k), 0u);
    // kvipc's connection is logged by its program name as a new client application.
    EXPECT_TRUE(Contains(Log(), "New Client Application: \"kvipc\"")) << Log();
}

TEST_F(KovelonSystem, ReadsArePaced55msWhileNotConnected)
{
    instance = 74;
    WriteSettings("[Config]\r\nClassInstance=74\r\n");
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    // Twenty 2-byte reads with no server connected, each paced at 55 ms, take at least 20 × 55 =
    // 1100 ms.
    ToolRun t = Tool("time 5000 2 20");
    ASSERT_EQ(t.exitCode, 0u) << t.out;
    unsigned count = 0;
    double ms = 0;
    ASSERT_EQ(std::sscanf(t.out.c_str(), "%u reads in %lf ms", &count, &ms), 2) << t.out;
    EXPECT_EQ(count, 20u);
    EXPECT_GE(ms, 20 * 55.0) << t.out;
    EXPECT_EQ(CloseAndWait(k), 0u);
}

TEST_F(KovelonSystem, ClosingTheWindowEndsTheProgramCleanly)
{
    instance = 75;
    WriteSettings("[Config]\r\nClassInstance=75\r\n[User]\r\nLog=Yes\r\n");
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    EXPECT_EQ(CloseAndWait(k), 0u);
    // After a clean close no window of the class is left, the log is closed and the window
    // position has been saved.
    EXPECT_EQ(FindWindowA(ClassName(instance).c_str(), nullptr), nullptr);
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "********* Log file closed")) << log;
    EXPECT_TRUE(Contains(Ini(), "Window=")) << Ini();
}

TEST_F(KovelonSystem, IpcToolFailsClearlyWithoutAWindow)
{
    instance = 98;
    // No Kovelon is started for instance 98, so kvipc finds no window and exits with 2.
    ToolRun r = Tool("read 0238 4");
    EXPECT_EQ(r.exitCode, 2u);
    EXPECT_TRUE(Contains(r.out, "no FS98MAIN98 window found")) << r.out;
    // The read lacks its length, so kvipc exits with 1 and prints its usage.
    ToolRun bad = RunProgram(folder, "kvipc.exe\" read 0238", 30000);
    EXPECT_EQ(bad.exitCode, 1u);
    EXPECT_TRUE(Contains(bad.out, "usage:")) << bad.out;
}

TEST_F(KovelonSystem, ErrorTrapReportsAFaultAndCloses)
{
    instance = 76;
    WriteSettings("[Config]\r\nClassInstance=76\r\n[User]\r\nLog=Yes\r\n");
    const size_t k = Start();
    HWND w = WaitForWindow();
    ASSERT_NE(w, nullptr);
    PostMessageA(w, WM_APP + 0x7F0, 0, 0);  // the hidden test fault, taken only when unattended
    ASSERT_EQ(WaitForSingleObject(started[k].hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the program did not close after the fault";
    DWORD code = 1;
    GetExitCodeProcess(started[k].hProcess, &code);
    // Even after the fault the process exits with 0: the trap logs the fault, the module list and
    // a terminating line, then closes the log.
    EXPECT_EQ(code, 0u);
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "***ERROR C0000005 at ")) << log;
    // The log names the message that was being handled when the fault was taken.
    EXPECT_TRUE(Contains(log, " Main WM_MYTIMER(0x0000040A, 0x00000000, 0x00000000)")) << log;
    EXPECT_TRUE(Contains(log, "***      Access violation trying to write address 00000010")) << log;
    EXPECT_TRUE(Contains(log, "********** Modules List ***********")) << log;
    EXPECT_TRUE(Contains(log, "Kovelon.exe")) << log;
    EXPECT_TRUE(Contains(log, " is in Kovelon.exe, Base=")) << log;
    EXPECT_TRUE(Contains(log, "KOVELON ERROR TRAP: Please see Log. Kovelon is now terminating")) << log;
    EXPECT_TRUE(Contains(log, "********* Log file closed")) << log;
}

TEST_F(KovelonSystem, ApplicationCloseDownCodeRefusesFurtherRequests)
{
    instance = 77;
    // AllowShutdown=Yes: the close-down code makes Kovelon refuse further kvipc requests but does
    // not end it, so CloseAndWait must still close it.
    WriteSettings("[Config]\r\nClassInstance=77\r\n[User]\r\nLog=Yes\r\nAllowShutdown=Yes\r\n");
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    ASSERT_EQ(Tool("read 0238 4").exitCode, 0u);
    ASSERT_EQ(Tool("write 3320 BADC").exitCode, 0u);  // 0xDCBA: close down
    // An application's code is acted on once it has stood for five seconds.
    EXPECT_TRUE(WaitUntil([&] { return Contains(Log(), "Shutdown request received! (param=DCBA)"); }, 15000)) << Log();
    ToolRun refused = Tool("read 0238 4");
    // Once the code has been acted on, a kvipc read is refused with exit code 3.
    EXPECT_EQ(refused.exitCode, 3u) << refused.out;
    EXPECT_EQ(CloseAndWait(k), 0u);
}

TEST_F(KovelonSystem, ShutdownCodeWithAllowShutdownAppClosesOnlyKovelon)
{
    instance = 78;
    // With AllowShutdown=App, the bytes CD AB give 0xABCD little-endian, and that value ends
    // Kovelon itself with exit code 0.
    WriteSettings("[Config]\r\nClassInstance=78\r\n[User]\r\nLog=Yes\r\nAllowShutdown=App\r\n");
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    ASSERT_EQ(Tool("write 3320 CDAB").exitCode, 0u);  // 0xABCD: shut down
    ASSERT_EQ(WaitForSingleObject(started[k].hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    GetExitCodeProcess(started[k].hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(Contains(Log(), "Shutdown request received! (param=ABCD)")) << Log();
}

TEST_F(KovelonSystem, LogHotKeyTogglesLoggingInTheTitle)
{
    instance = 79;
    // Log=K2123 starts without logging and with hot key number 2123 (thousands digit 2: Ctrl, key
    // 123). The test posts WM_HOTKEY with that id instead of pressing the key, and each post
    // toggles logging.
    WriteSettings("[Config]\r\nClassInstance=79\r\n[User]\r\nLog=K2123\r\n");
    const size_t k = Start();
    HWND w = WaitForWindow();
    ASSERT_NE(w, nullptr);
    auto title = [&] {
        char text[256] = {};
        GetWindowTextA(w, text, sizeof text);
        return std::string(text);
    };
    // If the hot key could not be registered, the desktop gives none and the test is skipped.
    if (Contains(Log(), "couldn't set requested Log hot key"))
        GTEST_SKIP() << "this desktop gives no hot keys";
    EXPECT_TRUE(WaitUntil([&] { return title() == "Kovelon FS98 Vantorix - Not logging - Waiting for a connection"; },
                          5000))
        << title();
    PostMessageA(w, WM_HOTKEY, 2123, 0);
    EXPECT_TRUE(WaitUntil([&] { return Contains(title(), " - Logging - "); }, 5000)) << title();
    PostMessageA(w, WM_HOTKEY, 2123, 0);
    EXPECT_TRUE(WaitUntil([&] { return Contains(title(), " - Not logging - "); }, 5000)) << title();
    EXPECT_EQ(CloseAndWait(k), 0u);
}

TEST_F(KovelonSystem, InternalReadsAndWritesBeforeAnyConnection)
{
    instance = 80;
    WriteSettings("[Config]\r\nClassInstance=80\r\n[User]\r\nLog=Debug\r\n");
    const size_t k = Start();
    HWND w = WaitForWindow();
    ASSERT_NE(w, nullptr);
    // The bytes 34 12 at 5000 read as little-endian 0x1234, the value the internal read below must
    // return.
    ASSERT_EQ(Tool("write 5000 3412").exitCode, 0u);
    DWORD_PTR result = 0;
    // A read is met from the local copy (no server to ask): the value, and 0 for "not fetched".
    ASSERT_NE(SendMessageTimeoutA(w, WM_APP + 0x7F1, 0, 0x5000, SMTO_ABORTIFHUNG, 10000, &result), 0);
    EXPECT_EQ(result, 0x1234u);
    // A write before the first connection is refused at once, without retries.
    const DWORD start = GetTickCount();
    // wParam 1 is a write. It returns 0 within 500 ms, and the local copy is left as it was, as
    // the kvipc read after it shows.
    ASSERT_NE(SendMessageTimeoutA(w, WM_APP + 0x7F1, 1, 0x5000, SMTO_ABORTIFHUNG, 10000, &result), 0);
    EXPECT_EQ(result, 0u);
    EXPECT_LT(GetTickCount() - start, 500u);
    EXPECT_TRUE(Contains(Tool("read 5000 2").out, "5000 (2 bytes): 34 12"));
    EXPECT_EQ(CloseAndWait(k), 0u);
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "MyReadStateData met from local memory")) << log;
    EXPECT_TRUE(Contains(log, "MyWriteStateData failed all retries!")) << log;
}

std::string SoundMapperValue(const char* name)
{
    char value[128] = {};
    DWORD size = sizeof value - 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\Sound Mapper", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return "<none>";
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return value;
}

void SetSoundMapperValue(const char* name, const std::string& value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\Sound Mapper", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    // The length includes the terminating NUL stored with the REG_SZ value.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}

TEST_F(KovelonSystem, SoundMapperChoicesAreRestoredAtExit)
{
    instance = 81;
    WriteSettings("[Config]\r\nClassInstance=81\r\n");
    const std::string before = SoundMapperValue("Playback");
    SetSoundMapperValue("Playback", "Speakers at start");
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);
    // Something (a script's sound device choice, later) changes it while Kovelon runs.
    SetSoundMapperValue("Playback", "Headset");
    EXPECT_EQ(CloseAndWait(k), 0u);
    // Kovelon puts back the value it found at start, not the one set while it ran.
    EXPECT_EQ(SoundMapperValue("Playback"), "Speakers at start");
    SetSoundMapperValue("Playback", before == "<none>" ? "" : before);
}


// Each byte becomes two uppercase hex digits, so command bytes including NULs can go through
// kvipc's write. For example "A" followed by NUL gives "4100".
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The 4 bytes of a kvipc read, as a little-endian value.
bool ReadValue(const std::string& out, const std::string& offset, int32_t* value)
{
    // The value comes from the 12-character " (4 bytes): " after the offset. The first byte is the
    // lowest: "01 00 00 00" gives 1. Returns false if the line or its four bytes are missing.
    const size_t at = out.find(offset + " (4 bytes): ");
    if (at == std::string::npos)
        return false;
    unsigned b[4] = {};
    if (std::sscanf(out.c_str() + at + offset.size() + 12, "%x %x %x %x", &b[0], &b[1], &b[2], &b[3]) != 4)
        return false;
    *value = static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
    return true;
}

TEST_F(KovelonSystem, CopyOffsetsCopyAFileAndReportTheJob)
{
    instance = 31;
    // Beside the program folder, not in it: a receive folder inside the program's is refused.
    const std::string received = folder.substr(0, folder.size() - 1) + "_received";
    WriteSettings("[Config]\r\nClassInstance=31\r\nConnect=No\r\nPort2=19231\r\nReceiveFolder=" + received +
                  "\r\n[User]\r\nLog=Yes\r\n");
    const std::string source = folder + "source.bin";
    std::string content;
    // 70000 bytes of a varying pattern, so a block out of place shows up as a difference in the
    // copy.
    for (int i = 0; i < 70000; ++i)
        content += static_cast<char>((i * 7 + i / 256) & 0xFF);
    {
        std::ofstream f(source, std::ios::binary);
        f << content;
    }
    const size_t k = Start();
    ASSERT_NE(WaitForWindow(), nullptr);

    // A job command: local file, NUL, destination on this PC (by its loopback address), NUL.
    auto startJob = [&](const std::string& destination) {
        // Writing the command at offset 1000000 starts a job. Reading the same offset afterwards
        // gives the job's number.
        const std::string command = source + std::string(1, '\0') + destination + std::string(1, '\0');
        ToolRun w = Tool("write 1000000 " + Hex(command));
        EXPECT_EQ(w.exitCode, 0u) << w.out;
        int32_t job = 0;
        ToolRun latest = Tool("read 1000000 4");
        EXPECT_TRUE(ReadValue(latest.out, "1000000", &job)) << latest.out;
        return job;
    };
    // The job's status once it is no longer running (-1 if it never ended).
    auto finalStatus = [&](int32_t job) {
        char jobOffset[16];
        // The status offset is 10000 followed by the job as two hex digits: job 1 gives 1000001,
        // and job 0x1F gives 100001F. Jobs are checked to be 1 to 255, so two digits always
        // suffice.
        std::snprintf(jobOffset, sizeof jobOffset, "10000%02X", static_cast<unsigned>(job));
        int32_t status = -1;
        EXPECT_TRUE(WaitUntil(
            [&] {
                ToolRun r = Tool(std::string("read ") + jobOffset + " 4");
                // -1 means the job is still running; polling stops at the first other value or
                // after 15 s.
                return ReadValue(r.out, jobOffset, &status) && status != -1;
            },
            15000));
        return status;
    };

    const int32_t job = startJob("\\\\127.0.0.1\\jobs\\copy.bin");
    ASSERT_GE(job, 1);
    ASSERT_LE(job, 255);
    EXPECT_EQ(finalStatus(job), 0) << Log();
    // The path after the loopback address, \jobs\copy.bin, lands under the receive folder.
    const std::string copied = received + "\\jobs\\copy.bin";
    const std::string got = Slurp(copied);
    EXPECT_EQ(got.size(), content.size()) << Log();
    EXPECT_TRUE(got == content) << "the copy differs from the source";

    // A name that climbs out of the receive folder is refused: nothing is written beside it.
    const int32_t second = startJob("\\\\127.0.0.1\\..\\escaped.bin");
    // Each job gets a number of its own.
    EXPECT_NE(second, job);
    // The stream has no answer, so the sender may well have finished (status 0): what matters is
    // that the receiver wrote nothing outside its folder (".." from it is the test's own folder).
    finalStatus(second);
    // Both the executable's folder, which is the receive folder's "..", and the test's folder are
    // checked for the escaped file.
    EXPECT_EQ(GetFileAttributesA((ExeFolder() + "escaped.bin").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA((folder + "escaped.bin").c_str()), INVALID_FILE_ATTRIBUTES);

    EXPECT_EQ(CloseAndWait(k), 0u);
    // The copied file, its folders and the source are removed by hand; RemoveFolder in TearDown
    // covers only the listed program files.
    DeleteFileA(copied.c_str());
    RemoveDirectoryA((received + "\\jobs").c_str());
    RemoveDirectoryA(received.c_str());
    DeleteFileA(source.c_str());
}

}  // namespace
