// Kovelon closed by a close request (UDP and local mailslot), Kovestop, and Kovehub's
// advertisement, as real programs. Every datagram goes to 127.0.0.1.
#include "tests/win/discovery/test_support.h"

#include <cstring>

namespace {

using namespace discovery_test;

// Fixture for tests that start the real programs and talk to them over 127.0.0.1. Winsock is
// started once for the whole suite, so every socket a test makes through SendUdp or Listener has
// it.
class DiscoverySystem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    static void TearDownTestSuite() { WSACleanup(); }

    // A client that never connects and hears close requests on closerPort.
    static std::string ClientIni(int closerPort)
    {
        // Connect=No keeps this client from connecting anywhere. Every port except CloserPort
        // comes from FreePort, so the client's other sockets never land on the port the test sends
        // close requests to.
        return "[Config]\r\nConnect=No\r\nCloserPort=" + std::to_string(closerPort) +
               "\r\nAdvertisePort=" + std::to_string(FreePort(SOCK_DGRAM)) + "\r\nPort=" +
               std::to_string(FreePort(SOCK_STREAM)) + "\r\nPort2=" + std::to_string(FreePort(SOCK_STREAM)) +
               "\r\n[User]\r\nLog=Mailslot\r\n";
    }

    static std::string CloserIni(int port)
    {
        return "[Config]\r\nCloseAddress=127.0.0.1\r\nCloserPort=" + std::to_string(port) + "\r\n";
    }
};

TEST_F(DiscoverySystem, KovelonIgnoresParameterOneAndClosesOnAUdpCloseRequest)
{
    // The client binds its closer socket on this port. SendUdp aims its close requests here.
    const int port = FreePort(SOCK_DGRAM);
    Kovelon k("udpclose", ClientIni(port));
    // Asserted first, so that ten seconds of sends never go to a program that already died during
    // start-up.
    ASSERT_TRUE(k.Running());
    // Well past the first closer reads (at most one a second): the port is bound by then.
    for (int i = 0; i < 10; ++i) {
        SendUdp(port, CloseRequest(1));
        Sleep(300);
    }
    // About three seconds of parameter-1 requests (ten rounds of 300 ms) must not close the
    // client.
    EXPECT_TRUE(k.Running()) << "a close request whose parameter is 1 must be ignored";
    // 0xFFFFFFFF is WaitExit's value for still running. It keeps the loop below going until a real
    // exit code comes back.
    DWORD code = 0xFFFFFFFF;
    // At most 40 rounds of 300 ms, about 12 s. Resending a parameter-0 request each round means
    // the test does not depend on when the closer's next read happens.
    for (int i = 0; i < 40 && code == 0xFFFFFFFF; ++i) {
        SendUdp(port, CloseRequest(0));
        code = k.WaitExit(300);
    }
    // Exit code 0 means the client closed on its own, not that EndProgram killed it.
    EXPECT_EQ(code, 0u);
    EXPECT_NE(k.Log().find("Close request received: closing"), std::string::npos) << k.Log();
}

TEST_F(DiscoverySystem, KovelonClosesOnTheLocalCloserMailslot)
{
    // The CloserPort here is a fresh free port no one sends to, so only the mailslot can close
    // this client.
    Kovelon k("mailclose", ClientIni(FreePort(SOCK_DGRAM)));
    // A local mailslot name. CreateFileA with OPEN_EXISTING succeeds only once Kovelon has created
    // the slot.
    const char* name = "\\\\.\\MAILSLOT\\MS_Kovequit";
    HANDLE slot = INVALID_HANDLE_VALUE;
    // Polled for up to 10 s, because the slot appears some time after the client's window does.
    ASSERT_TRUE(WaitUntil(
        [&] {
            slot = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
            return slot != INVALID_HANDLE_VALUE;
        },
        10000))
        << "Kovelon never created its closer mailslot";
    // The mailslot carries the same bytes as the UDP close request.
    const Bytes request = CloseRequest(0);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(slot, request.data(), static_cast<DWORD>(request.size()), &written, nullptr));
    CloseHandle(slot);
    EXPECT_EQ(k.WaitExit(10000), 0u);
    const std::string log = k.Log();
    EXPECT_NE(log.find("Mailslot \"\\\\.\\MAILSLOT\\MS_Kovequit\" created ok"), std::string::npos) << log;
    EXPECT_NE(log.find("Close request received: closing"), std::string::npos) << log;
}

TEST_F(DiscoverySystem, KovestopClosesARunningKovelon)
{
    const int port = FreePort(SOCK_DGRAM);
    Kovelon k("stopclose", ClientIni(port));
    ASSERT_TRUE(k.Running());
    Sleep(1500);  // the first closer read binds the port
    // Copied into the client's scratch folder, so Scratch deletes Kovestop with the rest.
    ASSERT_TRUE(k.scratch.Copy("Kovestop.exe"));
    k.scratch.Write("Kovestop.ini", CloserIni(port));
    // Kovestop inherits this variable. With "1" the run gets past the "Press Okay" prompt
    // unattended; the cancel test sets "cancel" instead.
    SetEnvironmentVariableA("KOVESTOP_UNATTENDED", "1");
    const ToolRun stop = RunProgram(k.scratch.folder, "Kovestop.exe");
    EXPECT_EQ(stop.exitCode, 0u) << stop.out;
    EXPECT_NE(stop.out.find("Press Okay when ready to close"), std::string::npos) << stop.out;
    // Twenty sends. The next test counts them one by one on a socket.
    EXPECT_NE(stop.out.find("Close request sent 20 times"), std::string::npos) << stop.out;
    EXPECT_EQ(k.WaitExit(5000), 0u) << "Kovelon still running after Kovestop";
}

TEST_F(DiscoverySystem, KovestopWritesTwentyCloseRequestsWithNoClientListening)
{
    // A Listener on a free loopback port is the destination, so every datagram Kovestop sends can
    // be counted.
    Listener l;
    Scratch s("stopalone");
    ASSERT_TRUE(s.Copy("Kovestop.exe"));
    s.Write("Kovestop.ini", CloserIni(l.port));
    SetEnvironmentVariableA("KOVESTOP_UNATTENDED", "1");
    const ToolRun stop = RunProgram(s.folder, "Kovestop.exe");
    EXPECT_EQ(stop.exitCode, 0u) << stop.out;
    // all=true collects for the full second instead of returning at the first datagram.
    const std::vector<Bytes> got = l.Receive(1000, true);
    // Exactly 20: one missing or one extra datagram fails the test.
    ASSERT_EQ(got.size(), 20u);
    for (const Bytes& b : got)
        EXPECT_EQ(b, CloseRequest(0));
}

TEST_F(DiscoverySystem, KovestopCancelSendsNothing)
{
    Listener l;
    Scratch s("stopcancel");
    ASSERT_TRUE(s.Copy("Kovestop.exe"));
    s.Write("Kovestop.ini", CloserIni(l.port));
    // The "cancel" answer must end Kovestop with code 0 and print "[Cancel]", while the listener
    // stays silent.
    SetEnvironmentVariableA("KOVESTOP_UNATTENDED", "cancel");
    const ToolRun stop = RunProgram(s.folder, "Kovestop.exe");
    EXPECT_EQ(stop.exitCode, 0u) << stop.out;
    EXPECT_NE(stop.out.find("[Cancel]"), std::string::npos) << stop.out;
    EXPECT_TRUE(l.Receive(1000, true).empty());
}

TEST_F(DiscoverySystem, KovestopReportsADestinationItCannotUse)
{
    Scratch s("stopbad");
    ASSERT_TRUE(s.Copy("Kovestop.exe"));
    // No CloserPort line, and an address that is not dotted, so Kovestop cannot build a UDP
    // destination.
    s.Write("Kovestop.ini", "[Config]\r\nCloseAddress=no.such.address\r\n");
    SetEnvironmentVariableA("KOVESTOP_UNATTENDED", "1");
    const ToolRun stop = RunProgram(s.folder, "Kovestop.exe");
    // Under Wine the broadcast mailslot cannot be opened either: nothing could be sent.
    EXPECT_EQ(stop.exitCode, 1u) << stop.out;
    EXPECT_NE(stop.out.find("CloseAddress \"no.such.address\" is not a dotted IP address"), std::string::npos)
        << stop.out;
}

TEST_F(DiscoverySystem, KovehubAdvertisesItselfToTheConfiguredAddress)
{
    Listener l;
    // The hub's own TCP ports. The advertisement goes to the Listener's port set as AdvertisePort.
    const int port = FreePort(SOCK_STREAM);
    // Same folder as Hub's scratch folder ("hubadvert_<pid>\"), so the Hub destructor removes
    // "received" along with it.
    std::string received = ExeFolder() + "hubadvert_" + std::to_string(GetCurrentProcessId()) + "\\received";
    Hub hub("hubadvert", "[Config]\r\nPort=" + std::to_string(port) + "\r\nPort2=" +
                             std::to_string(FreePort(SOCK_STREAM)) + "\r\nReceiveFolder=" + received +
                             "\r\nUseTCPIP=Yes\r\nAdvertiseAddress=127.0.0.1\r\nAdvertisePort=" +
                             std::to_string(l.port) + "\r\nProtocolPreferred=UDP\r\n[User]\r\nLog=Errors+,Mailslot\r\n");
    // The service starts after the module's start-up timers (about 15 s).
    const std::vector<Bytes> first = l.Receive(60000);
    // Receive without all returns at the first datagram, so exactly one is expected here.
    ASSERT_EQ(first.size(), 1u) << "no advertisement arrived";
    const Bytes& b = first[0];
    // 28 bytes. The name field, zero-filled, takes bytes 10 through 25, so the loop below checks
    // from the end of the name up to byte 25. With a five-letter name, bytes 15 to 25 must be
    // zero.
    ASSERT_EQ(b.size(), 28u);
    kovenet::wire::Advertisement a;
    ASSERT_TRUE(kovenet::wire::ParseAdvertisement(b.data(), b.size(), &a));
    // ComputerName cuts the name to 15 characters, so at least byte 25 of the field stays zero.
    EXPECT_EQ(a.name, ComputerName());
    EXPECT_EQ(a.protocol, kovenet::wire::kAdvertProtocolUdp);
    for (size_t i = 10 + a.name.size(); i < 26; ++i)
        EXPECT_EQ(b[i], 0) << "name field not zero-filled at " << i;
    // AdvertiseService defaults to one a second.
    EXPECT_GE(l.Receive(4500, true).size(), 2u);

    // Stop appends "quit" to the host's commands file and reports exit code 0.
    EXPECT_TRUE(hub.Stop()) << "host exit code " << hub.exitCode;
    // Drains a datagram that may have been sent while the host was quitting, before the silent
    // window starts.
    l.Receive(300, true);
    // 2.5 s of silence covers two of the one-second advertising intervals.
    EXPECT_TRUE(l.Receive(2500, true).empty()) << "advertising went on after the module closed";
    const std::string log = hub.Log();
    EXPECT_NE(log.find("Broadcasting service every 1000 mSecs"), std::string::npos) << log;
    EXPECT_NE(log.find("Preferred protocol = UDP"), std::string::npos) << log;
}

}  // namespace
