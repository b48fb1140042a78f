// The PFC passthrough as a cockpit builder meets it: the real Kovelon with its [PFC] port on a
// pseudo-terminal pair (pfc_pty_run.sh), the test peer playing the server and the test playing
// the device at the pair's other end, which it can pull out and plug in again.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/win/serial/pty_control.h"
#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"
#include "wire/le.h"
#include "wire/records.h"

namespace {

using namespace kovenet::testpeer;
using wintest::Contains;
using wintest::CountOf;
using wintest::WaitUntil;

using Bytes = std::vector<uint8_t>;

bool Plug()
{
    return pfctest::PtyRequest("plug");
}

bool Unplug()
{
    return pfctest::PtyRequest("unplug");
}

// The device: the far end of the pair, raw Win32, reads return at once.
struct Device {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool Open()
    {
        h = CreateFileA("\\\\.\\COM46", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        SetCommTimeouts(h, &t);
        return true;
    }
    void Close()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    ~Device() { Close(); }
    void Send(const Bytes& bytes)
    {
        DWORD wrote = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
    }
    // Reads into got until it holds n bytes or timeoutMs passed.
    bool ReceiveUntil(Bytes& got, size_t n, DWORD timeoutMs)
    {
        const DWORD start = GetTickCount();
        uint8_t buffer[4096];
        while (got.size() < n && GetTickCount() - start < timeoutMs) {
            DWORD read = 0;
            if (ReadFile(h, buffer, sizeof buffer, &read, nullptr) && read > 0)
                got.insert(got.end(), buffer, buffer + read);
            else
                Sleep(5);
        }
        return got.size() >= n;
    }
};

// One serial record from the server, as the server module frames it.
Bytes ServerPfcPayload(const Bytes& data, uint32_t code = 2)
{
    Bytes payload(16 + data.size());
    kovenet::wire::StoreU32(&payload[0], 0xED);
    kovenet::wire::StoreU32(&payload[4], code);
    kovenet::wire::StoreU32(&payload[8], static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), payload.begin() + 16);
    return payload;
}

Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 131 + seed) & 0xFF);
    return b;
}

class PfcKovelon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pfctest::PtyAvailable())
            GTEST_SKIP() << "run through pfc_pty_run.sh, which makes the serial pair";
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = wintest::ExeFolder() + "pfc_" + name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        PeerOptions o;
        o.transport = Transport::Tcp;
        std::string error;
        ASSERT_TRUE(peer.Start(o, &error)) << error;
        peer.SetAutoServe(true);
        peer.onEvent = [this](const std::string& text) { peerLog += text + "\n"; };
    }

    void TearDown() override
    {
        wintest::EndProgram(process, wintest::ClassName(kInstance), 15000);
        peer.Stop();
        device.Close();
        if (pfctest::PtyAvailable())
            Unplug();
        // KVNET_SHOW_LOGS=1 shows the log for passing tests too.
        if (HasFailure() || !pfctest::PtyEnv("KVNET_SHOW_LOGS").empty())
            std::printf("---- Kovelon.log ----\n%s\n", Log().c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log"});
    }

    void StartKovelon(const std::string& log)
    {
        const int port = peer.Port();
        std::ostringstream f;
        f << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port << "\r\nClassInstance=" << kInstance
          << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port + 200) << "\r\n"
          << "[User]\r\nLog=" << log << "\r\n"
          << "[PFC]\r\nPort=COM45\r\n";
        wintest::WriteText(folder + "Kovelon.ini", f.str());
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &process));
        ASSERT_TRUE(WaitUntil([&] { return FindWindowA(wintest::ClassName(kInstance).c_str(), nullptr) != nullptr; },
                              20000));
    }

    std::string Log() const { return wintest::SlurpShared(folder + "Kovelon.log"); }
    bool WaitLog(const std::string& text, size_t count, DWORD timeoutMs)
    {
        return WaitUntil([&] { return CountOf(Log(), text) >= count; }, timeoutMs);
    }

    // The identification record's capability byte (0xFF when none came).
    uint8_t Capability()
    {
        for (const PeerBlock& b : peer.Blocks())
            for (const PeerRecord& r : b.records)
                if (r.type == kovenet::wire::kTypeIdentification) {
                    const std::string name(reinterpret_cast<const char*>(r.data.data()));
                    if (r.data.size() > name.size() + 2)
                        return r.data[name.size() + 2];
                }
        return 0xFF;
    }

    // Everything the client sent up as serial records, in order, from block `from` on.
    Bytes Upstream(size_t from = 0) const
    {
        Bytes all;
        const auto blocks = peer.Blocks();
        for (size_t i = from; i < blocks.size(); ++i)
            for (const PeerRecord& r : blocks[i].records)
                if (r.type == kovenet::wire::kTypeExtraData && r.raw.size() >= 16) {
                    EXPECT_EQ(kovenet::wire::LoadU32(&r.raw[4]), 2u);
                    const uint32_t length = kovenet::wire::LoadU32(&r.raw[8]);
                    EXPECT_EQ(r.raw.size(), 16u + length);
                    all.insert(all.end(), r.raw.begin() + 16, r.raw.end());
                }
        return all;
    }

    bool WaitUpstream(size_t n, DWORD timeoutMs, size_t from = 0)
    {
        return WaitUntil([&] { return Upstream(from).size() >= n; }, timeoutMs);
    }

    static constexpr int kInstance = 87;
    std::string folder;
    TestPeer peer;
    std::string peerLog;
    PROCESS_INFORMATION process{};
    Device device;
};

const char kOpened[] = "Opening PFC port COM45, speed=19200 -- OK!";
const char kFailed[] = "Opening PFC port COM45, speed=19200 -- FAILED!";
const char kClosedAfterError[] = "Closing serial port after error. Retry later ...";

TEST_F(PfcKovelon, BytesCrossExactlyBothWaysAfterTheServersFirstRecord)
{
    ASSERT_TRUE(Plug());
    ASSERT_TRUE(device.Open());
    StartKovelon("PFC");
    ASSERT_TRUE(WaitLog(kOpened, 1, 10000)) << Log();
    ASSERT_TRUE(peer.WaitConnections(1, 15000));
    ASSERT_TRUE(WaitUntil([&] { return Capability() != 0xFF; }, 10000));
    EXPECT_EQ(Capability() & 0x0C, 0x08);

    // Before the server has spoken on the PFC code the device's bytes go nowhere.
    device.Send(Pattern(100, 1));
    Sleep(1500);
    EXPECT_TRUE(Upstream().empty());

    // Server to device: several records in a burst, every byte in order (the line is busy, so
    // some wait in the queue).
    Bytes down;
    for (int i = 0; i < 6; ++i) {
        const Bytes part = Pattern(500 + 37 * static_cast<size_t>(i), 10 + static_cast<uint32_t>(i));
        ASSERT_TRUE(peer.SendPayload(ServerPfcPayload(part)));
        down.insert(down.end(), part.begin(), part.end());
    }
    // A GPS record goes nowhere here (no [GPSout] port), and takes nothing from the PFC stream.
    ASSERT_TRUE(peer.SendPayload(ServerPfcPayload(Pattern(40, 99), 1)));
    Bytes got;
    EXPECT_TRUE(device.ReceiveUntil(got, down.size(), 10000)) << got.size() << " of " << down.size();
    EXPECT_EQ(got, down);

    // Device to server: now forwarded, in order, every byte value.
    const Bytes up = Pattern(3000, 7);
    for (size_t at = 0; at < up.size(); at += 700) {
        device.Send(Bytes(up.begin() + static_cast<long>(at), up.begin() + static_cast<long>(std::min(at + 700, up.size()))));
        Sleep(30);
    }
    EXPECT_TRUE(WaitUpstream(up.size(), 10000)) << Upstream().size();
    EXPECT_EQ(Upstream(), up);
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "PFC data received:")) << log;
    EXPECT_TRUE(Contains(log, "PFC data sent:") || Contains(log, "PFC data send (pending):")) << log;
}

TEST_F(PfcKovelon, MissingPortFailsOnceThenOpensAndAPulledLineIsSurvived)
{
    ASSERT_TRUE(Unplug());
    StartKovelon("Yes");
    ASSERT_TRUE(WaitLog(kFailed, 1, 10000)) << Log();
    ASSERT_TRUE(peer.WaitConnections(1, 15000));
    // Two silent retries.
    Sleep(11000);
    EXPECT_EQ(CountOf(Log(), kFailed), 1u);
    EXPECT_EQ(Capability() & 0x0C, 0x08);  // configured, though not open

    ASSERT_TRUE(Plug());
    ASSERT_TRUE(device.Open());
    ASSERT_TRUE(WaitLog(kOpened, 1, 8000)) << Log();
    ASSERT_TRUE(peer.SendPayload(ServerPfcPayload({'h', 'i'})));
    Bytes got;
    EXPECT_TRUE(device.ReceiveUntil(got, 2, 5000));
    EXPECT_EQ(got, (Bytes{'h', 'i'}));

    // The line is pulled while the server keeps sending, and plugged in again.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending.load()) {
            peer.SendPayload(ServerPfcPayload(Pattern(200, 3)));
            Sleep(40);
        }
    });
    Sleep(300);
    device.Close();
    ASSERT_TRUE(Unplug());
    EXPECT_TRUE(WaitLog(kClosedAfterError, 1, 8000)) << Log();
    sending = false;
    sender.join();
    EXPECT_TRUE(WaitLog(kFailed, 2, 8000)) << Log();
    ASSERT_TRUE(Plug());
    ASSERT_TRUE(device.Open());
    ASSERT_TRUE(WaitLog(kOpened, 2, 8000)) << Log();

    // Both ways work again without a restart. Data queued before the line came back may arrive
    // first; the marker must arrive whole after it.
    const Bytes marker = {'B', 'A', 'C', 'K', 0x00, 0xFF, 0x0D};
    ASSERT_TRUE(peer.SendPayload(ServerPfcPayload(marker)));
    Bytes after;
    EXPECT_TRUE(WaitUntil(
        [&] {
            device.ReceiveUntil(after, after.size() + 1, 50);
            return after.size() >= marker.size() && Bytes(after.end() - static_cast<long>(marker.size()), after.end()) == marker;
        },
        8000))
        << after.size();
    const size_t from = peer.BlockCount();
    device.Send({'u', 'p', 0x00, 0x7F});
    EXPECT_TRUE(WaitUpstream(4, 8000, from));
    EXPECT_EQ(Upstream(from), (Bytes{'u', 'p', 0x00, 0x7F}));
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
