// Kovelon with no server configured finds Kovehub by its advertisement and connects; one that
// names another server refuses the advertisement. Every datagram goes to 127.0.0.1.
#include "tests/win/discovery/test_support.h"

namespace {

using namespace discovery_test;

class DiscoveryConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    static void TearDownTestSuite() { WSACleanup(); }
};

TEST_F(DiscoveryConnect, KovelonFindsKovehubByAdvertisementAndConnects)
{
    const int advertPort = FreePort(SOCK_DGRAM);
    const int port = FreePort(SOCK_STREAM);
    // Kovelon first: the host's window has Kovelon's class too, and Kovelon refuses to start
    // beside another window of it (a real server PC runs no Kovelon).
    Kovelon k("e2eclient", "[Config]\r\nAdvertisePort=" + std::to_string(advertPort) +
                               "\r\nCloserPort=" + std::to_string(FreePort(SOCK_DGRAM)) + "\r\nPort=" +
                               std::to_string(port) + "\r\nPort2=" + std::to_string(FreePort(SOCK_STREAM)) +
                               "\r\n[User]\r\nLog=Yes\r\n");
    const std::string received = ExeFolder() + "e2ehub_" + std::to_string(GetCurrentProcessId()) + "\\received";
    Hub hub("e2ehub", "[Config]\r\nPort=" + std::to_string(port) + "\r\nPort2=" + std::to_string(FreePort(SOCK_STREAM)) +
                          "\r\nReceiveFolder=" + received + "\r\nAdvertiseAddress=127.0.0.1\r\nAdvertisePort=" +
                          std::to_string(advertPort) + "\r\nProtocolPreferred=TCP\r\n[User]\r\nLog=Errors+\r\n");
    ASSERT_TRUE(k.Running());
    // The service opens after the module's start-up timers (about 15 s), then advertises.
    const std::string server = "Server = " + ComputerName();
    EXPECT_TRUE(WaitUntil([&] { return k.Log().find(server) != std::string::npos; }, 60000)) << k.Log();
    EXPECT_TRUE(WaitUntil([&] { return k.Log().find("Connection made okay!") != std::string::npos; }, 30000))
        << k.Log();
    EXPECT_TRUE(hub.Stop());
}

TEST_F(DiscoveryConnect, AdvertisementFromAnotherServerIsRefused)
{
    const int advertPort = FreePort(SOCK_DGRAM);
    Kovelon k("refuse", "[Config]\r\nServerName=MAIN\r\nAdvertisePort=" + std::to_string(advertPort) +
                            "\r\nCloserPort=" + std::to_string(FreePort(SOCK_DGRAM)) + "\r\nPort=" +
                            std::to_string(FreePort(SOCK_STREAM)) + "\r\nPort2=" +
                            std::to_string(FreePort(SOCK_STREAM)) + "\r\n[User]\r\nLog=Yes\r\n");
    ASSERT_TRUE(k.Running());
    kovenet::wire::Advertisement a;
    a.name = "OTHER";
    a.protocol = kovenet::wire::kAdvertProtocolTcp;
    const auto bytes = kovenet::wire::BuildAdvertisement(a);
    const bool refused = WaitUntil(
        [&] {
            SendUdp(advertPort, Bytes(bytes.begin(), bytes.end()));
            Sleep(200);
            return k.Log().find("Received bad mailslot ServerName mismatch") != std::string::npos;
        },
        20000);
    EXPECT_TRUE(refused) << k.Log();
    EXPECT_EQ(k.Log().find("Server = OTHER"), std::string::npos);
}

}  // namespace
