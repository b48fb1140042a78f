// The com library on a real serial line: a pseudo-terminal pair given to Wine as two COM ports
// (com_pty_run.sh makes it). A plug-in opens one port; the test is the device at the other.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "client/lua/com_lib.h"
#include "client/lua/event_traps.h"
#include "client/lua/script_setup.h"
#include "client/lua/win/com_win.h"
#include "tests/unit/lua/fake_host.h"
#include "tests/win/serial/pty_control.h"
#include "tests/win/support/win_test_support.h"

namespace kovenet::lua {
namespace {

// Drives the com library over a real serial pair whose two port names come from the environment;
// Env gives "" for an unset variable, and every test skips when either name is empty. FarEnd plays
// the device on the far port with raw Win32, polling non-blocking reads against a deadline. The
// ComPty fixture wires a DeviceLayer using ComWinOps to an EventSystem and a fake host, then
// builds a Lua state for script index 2 in which com.open, com.read, com.test and event.com run on
// the near port. The Kovelon tests instead copy Kovelon.exe into a per-process folder, write an
// ini and plug-ins, start it, and read what the plug-in sends.
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The far end: raw Win32, reads return at once.
struct FarEnd {
    // Stays INVALID_HANDLE_VALUE when the port cannot be opened; every caller asserts on it before
    // Send or Receive.
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit FarEnd(const std::string& name)
    {
        // The "\\.\" device prefix lets any COM name be opened, not only COM1 to COM9; share mode
        // 0 and no overlapped flag give a plain synchronous handle.
        h = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return;
        COMMTIMEOUTS t{};
        // An interval timeout of MAXDWORD with both total timeouts zero makes ReadFile return at
        // once with whatever is buffered, possibly zero bytes, which is why Receive and
        // ReceiveUntil poll.
        t.ReadIntervalTimeout = MAXDWORD;
        SetCommTimeouts(h, &t);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // The current state is read first so fields not set below keep the driver's values.
        GetCommState(h, &dcb);
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        // Software and hardware flow control are off so every byte value passes through untouched;
        // the byte test sends all 256 values, including the XON and XOFF characters.
        dcb.fOutX = dcb.fInX = FALSE;
        dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
        SetCommState(h, &dcb);
        // Drops bytes left over from an earlier test so reads see only this test's traffic.
        PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
    ~FarEnd()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    void Send(const std::string& bytes)
    {
        DWORD wrote = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
    }
    // Reads until n bytes came or five seconds passed.
    std::string Receive(size_t n)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buffer[4096];
        // Ends with fewer than n bytes on timeout, and can end with more than n when one read
        // brings extra.
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            DWORD read = 0;
            // A zero-byte read means nothing is buffered yet; the short sleep keeps the loop from
            // spinning.
            if (ReadFile(h, buffer, sizeof buffer, &read, nullptr) && read > 0)
                got.append(buffer, read);
            else
                Sleep(2);
        }
        return got;
    }
    // Adds what comes to got until text is in it or twenty seconds passed.
    bool ReceiveUntil(std::string& got, const std::string& text)
    {
        // Twenty seconds rather than five, since these waits cover starting Kovelon and restarting
        // plug-ins.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // got keeps earlier bytes across calls, so several waits in a row see one growing stream
        // and a test can compare the whole of it at the end.
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            char buffer[4096];
            DWORD read = 0;
            if (ReadFile(h, buffer, sizeof buffer, &read, nullptr) && read > 0)
                got.append(buffer, read);
            else
                Sleep(5);
        }
        return got.find(text) != std::string::npos;
    }
};

// A folder of its own with Kovelon in it, set up with no server to reach; empty on failure.
std::string KovelonFolder(const std::string& name, int instance)
{
    // The process ID in the name keeps concurrent runs apart; the trailing backslash lets file
    // names be appended directly.
    const std::string folder = wintest::ExeFolder() + name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
    // The result is not checked: a folder that already exists serves as well.
    CreateDirectoryA(folder.c_str(), nullptr);
    if (!wintest::CopyFromExeFolder("Kovelon.exe", folder))
        return "";
    SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    // ClassInstance must match the instance later given to wintest::ClassName when the program is
    // ended.
    wintest::WriteText(folder + "Kovelon.ini", "[Config]\r\nClassInstance=" + std::to_string(instance) +
                                                   "\r\nServerName=127.0.0.1\r\nProtocol=TCP\r\nPort=1\r\n");
    return folder;
}

// Polls every 2 ms for up to five seconds and checks once more after the deadline, so a condition
// that turns true at the last moment still counts.
template <typename F>
bool WaitFor(F condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        Sleep(2);
    }
    return condition();
}

// Each test gets a fresh device layer, event system and Lua state; TearDown closes devices before
// freeing events and the Lua state, so no device outlives what it reports to.
class ComPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        nearName = Env("KOVENET_COM_NEAR");
        farName = Env("KOVENET_COM_FAR");
        if (nearName.empty() || farName.empty())
            GTEST_SKIP() << "run through com_pty_run.sh, which makes the serial pair";
        // The layer is filled in and handed to the host before NewScriptLuaState, since the state
        // reaches the host through script.
        layer.ops = ComWinOps();
        layer.events = &events;
        fake.host.devices = &layer;
        fake.host.events = &events;
        WireComEvents(events, layer);
        script.host = &fake.host;
        // DispatchEvents and FreeScriptEvents are called with this same index.
        script.index = 2;
        L = NewScriptLuaState(script);
        ASSERT_NE(L, nullptr);
        SetUpScriptState(L, script, 0);
        // B brackets its first argument and passes the rest through, so a read of "first\r" with
        // count 6 shows as "[first\r] 6" and an empty read as "[] 0"; Run gives "" for a chunk
        // with no results.
        ASSERT_EQ(Run("function B(data, ...) return '[' .. data .. ']', ... end"), "");
        // Allocated with new so TearDown's delete covers a failed setup too: a null pointer is
        // simply deleted.
        farEnd = new FarEnd(farName);
        ASSERT_NE(farEnd->h, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override
    {
        CloseAllDevices(layer);
        FreeScriptEvents(events, script.index);
        if (L)
            lua_close(L);
        delete farEnd;
    }

    // RunChunk gives the chunk's results as text separated by spaces, as in "true true false".
    std::string Run(const std::string& chunk) { return RunChunk(L, chunk.c_str()); }

    std::string nearName, farName;
    FakeHost fake;
    DeviceLayer layer;
    EventSystem events;
    ScriptState script;
    lua_State* L = nullptr;
    FarEnd* farEnd = nullptr;
};

TEST_F(ComPty, BytesGoOutExactlyAndComeBackToReadAndEvents)
{
    ASSERT_EQ(Run("h = com.open('" + nearName + "', 115200, 0) return h > 0"), "true");
    // Every byte value, twice, in writes as large as the send ring takes.
    ASSERT_EQ(Run("out = {} for i = 0, 511 do out[#out + 1] = string.char(i % 256) end out = table.concat(out) "
                  "return com.write(h, out)"),
              "512");
    // 512 bytes: values 0 to 255, twice over.
    std::string expected;
    for (int i = 0; i < 512; ++i)
        expected += static_cast<char>(i % 256);
    EXPECT_EQ(farEnd->Receive(expected.size()), expected);

    // Twelve bytes with one CR, so com.test must report 12 before reading starts.
    farEnd->Send("first\rsecond");
    ASSERT_TRUE(WaitFor([&] { return Run("return com.test(h)") == "12"; }));
    // With 13 as terminator the read stops after "first\r" (6 bytes); the second read gives
    // nothing because "second" has no CR yet.
    EXPECT_EQ(Run("return B(com.read(h, 100, -1, 13))"), "[first\r] 6");
    EXPECT_EQ(Run("return B(com.read(h, 100, -1, 13))"), "[] 0");

    // Same read arguments as an event; f keeps only callbacks that carried data.
    ASSERT_EQ(Run("calls = {} function f(hd, data, n) if n > 0 then calls[#calls + 1] = data end end "
                  "event.com(h, 100, -1, 13, 'f')"),
              "");
    // The leading CR completes "second\r" and the trailing one ends "third\r": two callbacks.
    farEnd->Send("\rthird\r");
    ASSERT_TRUE(WaitFor([&] {
        // Nothing else runs event dispatch in this process, so each poll dispatches on the test
        // thread before checking.
        DispatchEvents(events, script.index, L, script);
        return Run("return #calls") == "2";
    }));
    EXPECT_EQ(Run("return calls[1], calls[2]"), "second\r third\r");
}

TEST_F(ComPty, ThePortIsSetAsAsked)
{
    // The C++ escapes give Lua the source text '\\\\.\\', which Lua reads as the full device path
    // "\\.\NAME"; flags 3 here must yield CTS flow and XON/XOFF both ways, as checked below.
    ASSERT_EQ(Run("h = com.open('\\\\\\\\.\\\\" + nearName + "', 38400, 3) return h > 0"), "true");
    ASSERT_NE(layer.head, nullptr);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // port holds the Win32 handle of the device just opened.
    ASSERT_TRUE(GetCommState(static_cast<HANDLE>(layer.head->port), &dcb));
    EXPECT_EQ(dcb.BaudRate, 38400u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_TRUE(dcb.fOutxCtsFlow);
    EXPECT_TRUE(dcb.fOutX);
    EXPECT_TRUE(dcb.fInX);
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(static_cast<HANDLE>(layer.head->port), &t));
    // The near port reads the same non-blocking way as FarEnd.
    EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
}

TEST_F(ComPty, AnEndedScriptsPortOpensAgain)
{
    ASSERT_EQ(Run("h = com.open('" + nearName + "', 9600, 0) return h > 0"), "true");
    // (Wine lets a serial port be opened twice, so the port's exclusiveness cannot be seen here.)
    CloseDevicesOf(layer, &script);
    EXPECT_EQ(layer.head, nullptr);
    ASSERT_EQ(Run("h = com.open('" + nearName + "', 9600, 0) return h > 0"), "true");
    farEnd->Send("again");
    ASSERT_TRUE(WaitFor([&] { return Run("return com.test(h)") == "5"; }));
    // With no terminator the read returns all five waiting bytes.
    EXPECT_EQ(Run("return B(com.read(h, 10))"), "[again] 5");
}

// A plug-in in the real Kovelon: its lines go out and come back through the port, and a
// restart (a kill of the running plug-in) leaves the port free for the new one.
TEST(ComKovelon, PluginEchoesLinesAndReopensItsPortAfterARestart)
{
    const std::string nearName = Env("KOVENET_COM_NEAR");
    const std::string farName = Env("KOVENET_COM_FAR");
    if (nearName.empty() || farName.empty())
        GTEST_SKIP() << "run through com_pty_run.sh, which makes the serial pair";
    // Goes into the ini and into ClassName when the program is ended.
    constexpr int kInstance = 44;
    const std::string folder = KovelonFolder("com_kovelon", kInstance);
    ASSERT_FALSE(folder.empty());
    // Echo writes "ready " with ipcPARAM, so "ready 1" and "ready 2" tell the two starts apart,
    // then echoes each CR-ended line it receives.
    wintest::WriteText(folder + "Echo.lua",
                       "local h = com.open('" + nearName + "', 115200, 0)\n"
                       "if h == 0 then ipc.log('no port') ipc.exit() end\n"
                       "com.write(h, 'ready ' .. ipcPARAM .. '\\r')\n"
                       "function line(hd, data, n) if n > 0 then com.write(hd, 'echo ' .. data) end end\n"
                       "event.com(h, 200, -1, 13, 'line')\n");
    // The second start kills the first Echo, which holds the port.
    wintest::WriteText(folder + "Initial.LUA", "ipc.runlua('Echo', 1) ipc.sleep(1500) ipc.runlua('Echo', 2)\n");
    // Opened, and so purged, before Kovelon starts, so the first ready line cannot be thrown away.
    FarEnd farEnd(farName);
    ASSERT_NE(farEnd.h, INVALID_HANDLE_VALUE);
    PROCESS_INFORMATION kovelon{};
    ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
    std::string got;
    const auto receiveUntil = [&](const std::string& text) { return farEnd.ReceiveUntil(got, text); };
    EXPECT_TRUE(receiveUntil("ready 1\r")) << got;
    // "ready 2" can only come once the second Echo reopened the port the killed first one held.
    EXPECT_TRUE(receiveUntil("ready 2\r")) << got << wintest::SlurpShared(folder + "Echo.log");
    // "wor" is half a line: nothing comes back for it until "ld\r" completes "world".
    farEnd.Send("hello\rwor");
    EXPECT_TRUE(receiveUntil("echo hello\r")) << got;
    farEnd.Send("ld\r");
    EXPECT_TRUE(receiveUntil("echo world\r")) << got;
    // The exact stream also proves nothing came twice, so no echo came from a killed first Echo.
    EXPECT_EQ(got, "ready 1\rready 2\recho hello\recho world\r");
    wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
    // On failure the folder stays for inspection.
    if (!::testing::Test::HasFailure())
        wintest::RemoveFolder(folder, {"Kovelon.exe", "Kovelon.ini", "Kovelon.log", "Echo.lua", "Echo.log",
                                       "Initial.LUA", "Initial.log"});
}

// A plug-in in the real Kovelon echoes a device's lines through COM45 (pfc_pty_run.sh gives the
// pair, COM46 being the device's end). The cable is pulled out while the device is sending lines
// and plugged back in: a new line comes back with neither Kovelon nor the plug-in restarted.
TEST(ComReplug, PluginKeepsItsPortThroughAPulledCable)
{
    if (!pfctest::PtyAvailable())
        GTEST_SKIP() << "run through pfc_pty_run.sh, which plugs the serial pair in and pulls it out";
    constexpr int kInstance = 46;
    const std::string folder = KovelonFolder("com_replug", kInstance);
    ASSERT_FALSE(folder.empty());
    // Started once by Kovelon itself, so any later "ready" would mean the plug-in was started
    // again.
    wintest::WriteText(folder + "Initial.LUA",
                       "local h = com.open('COM45', 115200, 0)\n"
                       "if h == 0 then ipc.log('no port') ipc.exit() end\n"
                       "com.write(h, 'ready\\r')\n"
                       "function line(hd, data, n) if n > 0 then com.write(hd, 'echo ' .. data) end end\n"
                       "event.com(h, 200, -1, 13, 'line')\n");
    // The pair is plugged in first so COM46 exists to be opened.
    ASSERT_TRUE(pfctest::PtyRequest("plug"));
    auto device = std::make_unique<FarEnd>("COM46");
    ASSERT_NE(device->h, INVALID_HANDLE_VALUE);
    PROCESS_INFORMATION kovelon{};
    ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));
    // Ended however the test ends.
    struct Ender {
        PROCESS_INFORMATION& pi;
        ~Ender() { wintest::EndProgram(pi, wintest::ClassName(kInstance), 15000); }
    } ender{kovelon};
    const auto log = [&] { return wintest::SlurpShared(folder + "Kovelon.log"); };
    std::string got;
    const auto receiveUntil = [&](const std::string& text) { return device->ReceiveUntil(got, text); };
    EXPECT_TRUE(receiveUntil("ready\r")) << got << log();
    device->Send("hello\r");
    EXPECT_TRUE(receiveUntil("echo hello\r")) << got;

    // The device keeps sending (and the echoes keep coming) while the cable is pulled.
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    HANDLE deviceHandle = device->h;
    // Writes a numbered line every 2 ms and drains the echoes with a non-blocking read, so the
    // port's buffers do not fill while the cable goes; it stops when sending is cleared or after
    // 100000 lines.
    std::thread sender([&] {
        char buffer[4096];
        for (int i = 0; sending.load() && i < 100000; ++i) {
            const std::string line = "line " + std::to_string(i) + "\r";
            DWORD n = 0;
            WriteFile(deviceHandle, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
            ReadFile(deviceHandle, buffer, sizeof buffer, &n, nullptr);
            sent.store(i + 1);
            Sleep(2);
        }
    });
    // Waiting for 50 lines makes the unplug land mid-traffic; the count is checked later.
    wintest::WaitUntil([&] { return sent.load() >= 50; }, 10000);
    const bool unplugged = pfctest::PtyRequest("unplug");
    const bool sawLoss = wintest::WaitUntil([&] { return wintest::Contains(log(), "Lua com: COM45 lost"); }, 15000);
    sending.store(false);
    sender.join();
    // The far handle belongs to the unplugged pair and is closed before replugging.
    device.reset();
    // Asserts come only after the sender is joined, so an early return never destroys a joinable
    // std::thread, which would terminate the program.
    ASSERT_TRUE(unplugged);
    EXPECT_TRUE(sawLoss) << log();
    EXPECT_GE(sent.load(), 50);

    ASSERT_TRUE(pfctest::PtyRequest("plug"));
    device = std::make_unique<FarEnd>("COM46");
    ASSERT_NE(device->h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(wintest::WaitUntil([&] { return wintest::Contains(log(), "Lua com: COM45 open again"); }, 15000))
        << log();
    // Cleared so the check for "ready" covers only what came after the replug.
    got.clear();
    device->Send("after\r");
    EXPECT_TRUE(receiveUntil("echo after\r")) << got << log();
    EXPECT_FALSE(wintest::Contains(got, "ready")) << got;  // the plug-in was not started again
    const std::string text = log();
    // Each of the three messages appears exactly once, though lines kept arriving throughout the
    // loss.
    EXPECT_EQ(wintest::CountOf(text, "Lua com: COM45 lost (error "), 1u) << text;
    EXPECT_EQ(wintest::CountOf(text, "), opening it again every second"), 1u) << text;
    EXPECT_EQ(wintest::CountOf(text, "Lua com: COM45 open again"), 1u) << text;
    wintest::EndProgram(kovelon, wintest::ClassName(kInstance), 15000);
    // KVNET_SHOW_LOGS=1 shows the log for a passing run too.
    if (!Env("KVNET_SHOW_LOGS").empty())
        std::printf("---- Kovelon.log ----\n%s\n", log().c_str());
    device.reset();
    // Leaves the pair unplugged once the test is over.
    pfctest::PtyRequest("unplug");
    if (!::testing::Test::HasFailure())
        wintest::RemoveFolder(folder, {"Kovelon.exe", "Kovelon.ini", "Kovelon.log", "Initial.LUA", "Initial.log"});
}

}  // namespace
}  // namespace kovenet::lua
