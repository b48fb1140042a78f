// The weather bridge as a user meets it: Kovelon with the ASE stand-in on the same PC and the test
// peer as the server on loopback; requests reach the stand-in and its answers reach the server.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/testpeer.h"
#include "wire/records.h"

namespace {

using namespace kovenet::testpeer;
using namespace kovenet::wire;
using wintest::Contains;
using wintest::CountOf;
using wintest::ExeFolder;
using wintest::SlurpShared;
using wintest::WaitUntil;

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

class WeatherBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = ExeFolder() + "kvwx_" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(wintest::CopyFromExeFolder("Kovelon.exe", folder));
        ASSERT_TRUE(wintest::CopyFromExeFolder("ase_standin.exe", folder));
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        // Detection every 2 s, requests every half second, the new-request check at 100 ms. The
        // first detection comes well after the connection's first half second, in which Kovelon
        // refuses its own writes.
        SetEnvironmentVariableA("KOVELON_TEST_WX_TIMERS", "2000,500,100");
    }

    void TearDown() override
    {
        wintest::EndProgram(kovelon, "FS98MAIN", 15000);
        wintest::EndProgram(ase, "KovenetAseStandIn", 5000);
        peer.Stop();
        if (HasFailure())
            std::printf("---- Kovelon.log ----\n%s\n---- ASE ----\n%s\n", KovelonLog().c_str(), AseLog().c_str());
        wintest::RemoveFolder(folder, {"Kovelon.exe", "ase_standin.exe", "Kovelon.ini", "Kovelon.log", "Kovelon0.log",
                                       "ase.log"});
    }

    std::string KovelonLog() const { return SlurpShared(folder + "Kovelon.log"); }
    std::string AseLog() const { return SlurpShared(folder + "ase.log"); }

    void StartAse()
    {
        ASSERT_TRUE(wintest::StartProgram("\"" + folder + "ase_standin.exe\" \"" + folder + "ase.log\"", folder.c_str(),
                                          &ase));
        ASSERT_TRUE(WaitUntil([] { return FindWindowA(nullptr, "AS IPC Server") != nullptr; }, 10000));
    }

    // A write record of the client to offset with exactly these bytes, after block `from`.
    bool WaitWrite(size_t from, uint32_t offset, const std::vector<uint8_t>& bytes, uint32_t timeoutMs = 5000)
    {
        return peer.WaitForRecord(from,
                                  [&](const PeerRecord& r) {
                                      return r.type == kTypeWrite && r.offset == offset && r.data == bytes;
                                  },
                                  timeoutMs) >= 0;
    }

    // Every write of the client to offset, for failure messages.
    std::string WritesTo(uint32_t offset) const
    {
        std::ostringstream out;
        for (const PeerBlock& b : peer.Blocks())
            for (const PeerRecord& r : b.records)
                if (r.type == kTypeWrite && r.offset == offset) {
                    out << "[";
                    for (uint8_t x : r.data)
                        out << std::hex << int(x) << " ";
                    out << "]";
                }
        return out.str();
    }

    std::string folder;
    uint16_t port = 18391;
    TestPeer peer;
    PROCESS_INFORMATION kovelon{};
    PROCESS_INFORMATION ase{};
};

TEST_F(WeatherBridge, RequestsReachAseAndItsAnswersReachTheServer)
{
    StartAse();
    PeerOptions o;
    o.transport = Transport::Tcp;
    o.address = "127.0.0.1";
    o.port = port;
    std::string error;
    ASSERT_TRUE(peer.Start(o, &error)) << error;
    peer.SetAutoServe(true);
    peer.SetImage(0x0371, {0x1E});
    peer.SetImage(0x0598, Bytes("EGLL"));
    std::ostringstream ini;
    ini << "[Config]\r\nProtocol=TCP\r\nServerIPAddr=127.0.0.1\r\nPort=" << port
        << "\r\nAdvertisePort=0\r\nCloserPort=0\r\nPort2=" << (port + 200) << "\r\n[User]\r\nLog=ASE\r\n";
    wintest::WriteText(folder + "Kovelon.ini", ini.str());
    ASSERT_TRUE(wintest::StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), &kovelon));

    ASSERT_TRUE(WaitUntil([&] { return Contains(KovelonLog(), "ASE with WX requester detected"); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(AseLog(), "request 2 EGLL") >= 2; }, 10000)) << "requests repeat";
    EXPECT_TRUE(Contains(AseLog(), "probe"));
    EXPECT_TRUE(Contains(KovelonLog(), "Weather requested from ASE for EGLL"));

    // The answers: the mode into the status, the report into the text field and the delivered bit.
    const std::string report = "EGLL 161220Z 24012KT 9999 FEW030 08/04 Q1012";
    std::vector<uint8_t> text = Bytes(report);
    text.push_back(0);
    EXPECT_TRUE(WaitWrite(0, 0x0371, {0x3E})) << WritesTo(0x0371);
    EXPECT_TRUE(WaitWrite(0, 0x9C00, text));
    // The peer does not apply the client's writes to what it serves, so the status the report
    // starts from is the server's 0x1E again.
    EXPECT_TRUE(WaitWrite(0, 0x0371, {0x9E})) << WritesTo(0x0371);
    EXPECT_TRUE(Contains(KovelonLog(), "Mode received from ASE: \"DWC ON\""));
    EXPECT_TRUE(WaitUntil([&] { return Contains(KovelonLog(), "Weather received from ASE: \"" + report + "\""); }, 3000));
    EXPECT_TRUE(Contains(AseLog(), "answered \"DWC ON\": 1"));

    // A new station with the new-request bit: the bit is cleared and the station asked for.
    size_t from = peer.BlockCount();
    ASSERT_TRUE(peer.SendData({DataItem{0x0598, Bytes("LFPG")}, DataItem{0x0371, {0x5E}}}));
    EXPECT_TRUE(WaitWrite(from, 0x0371, {0x1E}));
    EXPECT_TRUE(WaitUntil([&] { return Contains(AseLog(), "request 2 LFPG"); }, 3000));

    // "????" is no station: nothing is asked for.
    ASSERT_TRUE(peer.SendData({DataItem{0x0598, Bytes("????")}}));
    Sleep(300);
    const size_t requests = CountOf(AseLog(), "request 2");
    Sleep(1500);
    EXPECT_EQ(CountOf(AseLog(), "request 2"), requests);
    EXPECT_FALSE(Contains(AseLog(), "request 2 ????"));

    // ASE goes: the lost-contact line, and the status keeps only its requester bits.
    from = peer.BlockCount();
    wintest::EndProgram(ase, "KovenetAseStandIn", 5000);
    EXPECT_TRUE(WaitUntil([&] { return Contains(KovelonLog(), "Lost contact with ASE WX requester"); }, 5000));
    EXPECT_TRUE(WaitWrite(from, 0x0371, {0x02}));
}

}  // namespace
