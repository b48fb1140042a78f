// ReadAdvertisement and ReadCloserMailslot in this process: what arrives on the local mailslots
// and on the UDP ports (127.0.0.1 only) and what the client takes from it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "client/net/win/discovery_win.h"
#include "tests/win/support/win_test_support.h"
#include "wire/advert.h"
#include "wire/advert_win.h"

namespace kovenet::client {
namespace {

using Bytes = std::vector<uint8_t>;

// The discovery state is one per process, like the program's: every test shares these.
KovelonApp* app = nullptr;
// A message-only window that stands in for the program's main window: whatever discovery posts to
// app->main lands in this thread's queue, where PostedToSink collects it.
HWND sink = nullptr;

void SendUdp(uint32_t port, const Bytes& bytes)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = wintest::Loopback(static_cast<int>(port));
    sendto(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
    closesocket(s);
}

// OPEN_EXISTING makes this fail until the reader has created the mailslot, which is why
// SetUpTestSuite reads once before any test writes; success means every byte went in one write.
bool WriteMailslot(const char* name, const Bytes& bytes)
{
    HANDLE h = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

// The address bytes are numbered 1, 2, 3 and so on, so a test can check that they came through in
// order (address[0] is 1, address[9] is 10); a shorter length cuts the built message, which must
// be at least that long.
Bytes Advert(const std::string& name, uint16_t protocol, size_t length = wire::kAdvertisementSize)
{
    wire::Advertisement a;
    for (size_t i = 0; i < a.address.size(); ++i)
        a.address[i] = static_cast<uint8_t>(i + 1);
    a.name = name;
    a.protocol = protocol;
    const auto b = wire::BuildAdvertisement(a);
    return Bytes(b.begin(), b.begin() + static_cast<long>(length));
}

// The parameter goes into the request unchanged: the tests send 1, which the client ignores, and
// 0, which closes it.
Bytes Close(uint8_t parameter)
{
    const auto b = wire::BuildCloseRequest(parameter);
    return Bytes(b.begin(), b.end());
}

// Reads until an advertisement is accepted or the time is up; datagrams need a moment to land.
int ReadFor(const AdvertisementQuery& q, AdvertisementFound* found, DWORD ms = 2000)
{
    // Polls every 20 ms, so the default 2000 ms gives about 100 reads; the unsigned subtraction of
    // tick counts stays correct if GetTickCount wraps during the wait.
    const DWORD start = GetTickCount();
    do {
        if (ReadAdvertisement(*app, q, found) == 1)
            return 1;
        Sleep(20);
    } while (GetTickCount() - start < ms);
    return 0;
}

// PM_REMOVE empties the queue, so each call returns only what was posted since the previous call.
std::vector<MSG> PostedToSink()
{
    std::vector<MSG> got;
    MSG m;
    while (PeekMessageA(&m, sink, 0, 0, PM_REMOVE))
        got.push_back(m);
    return got;
}

class Discovery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        app = new KovelonApp();
        sink = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        // Posting to app->main therefore reaches sink rather than a real window.
        app->main = sink;
        app->settings.mailslotTiming = {0, 0};  // every call reads
        app->settings.advertisePort = static_cast<uint32_t>(wintest::FreePort(SOCK_DGRAM));
        app->settings.closerPort = static_cast<uint32_t>(wintest::FreePort(SOCK_DGRAM));
        // The first reads create the mailslots and bind the ports.
        AdvertisementFound f;
        ReadAdvertisement(*app, AdvertisementQuery{}, &f);
        ReadCloserMailslot(*app);
    }
    static void TearDownTestSuite()
    {
        CloseDiscovery(*app);
        CloseDiscovery(*app);  // safe twice
        DestroyWindow(sink);
        delete app;
        app = nullptr;
        WSACleanup();
    }
};

TEST_F(Discovery, UdpAdvertisementSuppliesServerProtocolAndSender)
{
    SendUdp(app->settings.advertisePort, Advert("MAIN", wire::kAdvertProtocolUdp));
    AdvertisementFound f;
    ASSERT_EQ(ReadFor(AdvertisementQuery{}, &f), 1);
    EXPECT_EQ(f.serverName, "MAIN");
    EXPECT_EQ(f.address[0], 1);
    EXPECT_EQ(f.address[9], 10);
    EXPECT_TRUE(f.protocolGiven);
    EXPECT_EQ(f.protocol, kProtocolUdp);
    EXPECT_TRUE(f.ipGiven);
    EXPECT_EQ(f.ipAddress, (std::array<uint8_t, 4>{127, 0, 0, 1}));
}

// Several clients on one PC must all be able to hold the ports, so each hears a broadcast.
TEST_F(Discovery, PortsCanBeSharedByAnotherClientOnThisPc)
{
    // The suite's reader still holds both ports here, so bind returning 0 shows that another
    // socket can share them.
    for (uint32_t port : {app->settings.advertisePort, app->settings.closerPort}) {
        SOCKET other = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        BOOL reuse = TRUE;
        setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port;
        closesocket(other);
    }
}

// A mailslot message carries no sender, so ipGiven stays false, while the full-size body still
// supplies the protocol.
TEST_F(Discovery, MailslotAdvertisementHasNoSenderAddress)
{
    ASSERT_TRUE(WriteMailslot("\\\\.\\MAILSLOT\\MS_Kovehub", Advert("SIMPC", wire::kAdvertProtocolTcp)));
    AdvertisementFound f;
    ASSERT_EQ(ReadFor(AdvertisementQuery{}, &f), 1);
    EXPECT_EQ(f.serverName, "SIMPC");
    EXPECT_FALSE(f.ipGiven);
    EXPECT_TRUE(f.protocolGiven);
    EXPECT_EQ(f.protocol, kProtocolTcp);
}

TEST_F(Discovery, ShortAdvertisementLeavesTheProtocolAlone)
{
    // Cut to the short size, the advertisement still names the server but has no protocol field,
    // so protocolGiven stays false.
    SendUdp(app->settings.advertisePort, Advert("MAIN", wire::kAdvertProtocolUdp, wire::kShortAdvertisementSize));
    AdvertisementFound f;
    ASSERT_EQ(ReadFor(AdvertisementQuery{}, &f), 1);
    EXPECT_EQ(f.serverName, "MAIN");
    EXPECT_FALSE(f.protocolGiven);
}

// With kServerNameGiven set, "OTHER" yields nothing within 600 ms, and the later "main" being
// taken shows that the name comparison ignores case.
TEST_F(Discovery, MismatchingNameIsRefusedAndAMatchingOneTaken)
{
    AdvertisementQuery q;
    q.configuredName = "MAIN";
    q.configuredFlags = kServerNameGiven;
    SendUdp(app->settings.advertisePort, Advert("OTHER", wire::kAdvertProtocolTcp));
    AdvertisementFound f;
    EXPECT_EQ(ReadFor(q, &f, 600), 0);
    SendUdp(app->settings.advertisePort, Advert("main", wire::kAdvertProtocolTcp));
    ASSERT_EQ(ReadFor(q, &f), 1);
    EXPECT_EQ(f.serverName, "main");
}

// Three datagrams wait together; one read returns the newest, and the second read returning 0
// shows that the older two were dropped rather than left queued.
TEST_F(Discovery, NewestAdvertisementOfABacklogWins)
{
    for (const char* name : {"OLD1", "OLD2", "NEW"})
        SendUdp(app->settings.advertisePort, Advert(name, wire::kAdvertProtocolTcp));
    Sleep(200);
    AdvertisementFound f;
    ASSERT_EQ(ReadAdvertisement(*app, AdvertisementQuery{}, &f), 1);
    EXPECT_EQ(f.serverName, "NEW");
    EXPECT_EQ(ReadAdvertisement(*app, AdvertisementQuery{}, &f), 0) << "the backlog was left behind";
}

// A 13-byte, a 2000-byte and an empty datagram come first; none of them may stop the reader before
// it reaches the valid advertisement.
TEST_F(Discovery, OddDatagramsDoNotHideTheAdvertisementBehindThem)
{
    SendUdp(app->settings.advertisePort, Bytes(13, 0x41));
    SendUdp(app->settings.advertisePort, Bytes(2000, 0x42));
    SendUdp(app->settings.advertisePort, Bytes());
    SendUdp(app->settings.advertisePort, Advert("AFTER", wire::kAdvertProtocolTcp));
    AdvertisementFound f;
    ASSERT_EQ(ReadFor(AdvertisementQuery{}, &f), 1);
    EXPECT_EQ(f.serverName, "AFTER");
}

TEST_F(Discovery, OversizedMailslotMessageDoesNotStopTheMailslot)
{
    // Either the write is refused at the writer's end, or the reader drops it; later
    // advertisements must still get through.
    WriteMailslot("\\\\.\\MAILSLOT\\MS_Kovehub", Bytes(600, 0x43));
    AdvertisementFound f;
    bool taken = false;
    // Up to five attempts of 500 ms each, because after the oversized write the mailslot may need
    // a read or two before a later advertisement is seen.
    for (int i = 0; i < 5 && !taken; ++i) {
        WriteMailslot("\\\\.\\MAILSLOT\\MS_Kovehub", Advert("LATER", wire::kAdvertProtocolTcp));
        taken = ReadFor(AdvertisementQuery{}, &f, 500) == 1;
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(f.serverName, "LATER");
}

TEST_F(Discovery, AdvertisementIsReadAtMostOncePerMailslotTiming)
{
    // With 400 and 400, a read is allowed only 800 ms after the last one; the 900 ms sleep clears
    // the reads made by earlier tests.
    app->settings.mailslotTiming = {400, 400};
    Sleep(900);  // the last read is long enough ago
    AdvertisementFound f;
    SendUdp(app->settings.advertisePort, Advert("FIRST", wire::kAdvertProtocolTcp));
    Sleep(100);
    EXPECT_EQ(ReadAdvertisement(*app, AdvertisementQuery{}, &f), 1);
    SendUdp(app->settings.advertisePort, Advert("SECOND", wire::kAdvertProtocolTcp));
    Sleep(100);
    // Only about 100 ms have passed since the accepted read, well under 800 ms, so this call must
    // not read at all.
    EXPECT_EQ(ReadAdvertisement(*app, AdvertisementQuery{}, &f), 0) << "read again within the two MailslotTiming values";
    Sleep(800);
    EXPECT_EQ(ReadAdvertisement(*app, AdvertisementQuery{}, &f), 1);
    EXPECT_EQ(f.serverName, "SECOND");
    // The suite-wide setting is put back so that later tests read on every call again.
    app->settings.mailslotTiming = {0, 0};
}

TEST_F(Discovery, NumberedInstanceReadsNoAdvertisement)
{
    // Any instance other than 0 must not read, so the datagram stays queued until the instance is
    // set back to 0.
    app->settings.classInstance = 3;
    SendUdp(app->settings.advertisePort, Advert("MAIN", wire::kAdvertProtocolTcp));
    AdvertisementFound f;
    EXPECT_EQ(ReadFor(AdvertisementQuery{}, &f, 400), 0);
    app->settings.classInstance = 0;
    EXPECT_EQ(ReadFor(AdvertisementQuery{}, &f), 1) << "the datagram waited for an instance that reads";
}

// The tests run on machines with a real network: the senders' guard must hold there.
TEST(DestinationGuard, LoopbackOnlyWhenTheEnvironmentSaysSo)
{
    ASSERT_TRUE(wire::OnlyLoopbackHere()) << "the test runner sets KOVENET_LOOPBACK_ONLY=1";
    EXPECT_TRUE(wire::DestinationAllowed({127, 0, 0, 1}));
    EXPECT_TRUE(wire::DestinationAllowed({127, 9, 8, 7}));
    EXPECT_FALSE(wire::DestinationAllowed({255, 255, 255, 255}));
    EXPECT_FALSE(wire::DestinationAllowed({192, 0, 2, 255}));
    EXPECT_FALSE(wire::DestinationAllowed({0, 0, 0, 0}));
    // Clearing the variable turns the guard off; it is set again straight away so that later
    // senders in this process stay on loopback.
    SetEnvironmentVariableA("KOVENET_LOOPBACK_ONLY", nullptr);
    EXPECT_FALSE(wire::OnlyLoopbackHere());
    SetEnvironmentVariableA("KOVENET_LOOPBACK_ONLY", "1");
    EXPECT_TRUE(wire::OnlyLoopbackHere());
}

// Last: a close request is acted on once per run.
TEST_F(Discovery, CloseRequestPostsCloseOnly)
{
    // Empties the queue so that only messages posted by this test are counted.
    PostedToSink();
    // Parameter 1 is sent on both paths, UDP and mailslot, and neither may post anything.
    SendUdp(app->settings.closerPort, Close(1));
    ASSERT_TRUE(WriteMailslot("\\\\.\\MAILSLOT\\MS_Kovequit", Close(1)));
    Sleep(200);
    ReadCloserMailslot(*app);
    EXPECT_TRUE(PostedToSink().empty()) << "a close request with parameter 1 is ignored";

    // Parameter 0 must produce exactly one WM_CLOSE posted to sink.
    ASSERT_TRUE(WriteMailslot("\\\\.\\MAILSLOT\\MS_Kovequit", Close(0)));
    ReadCloserMailslot(*app);
    const std::vector<MSG> got = PostedToSink();
    // Only a close: never the server's shutdown code, whose path may switch the PC off.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, static_cast<UINT>(WM_CLOSE));

    // A second close with parameter 0 arrives after the first has been acted on and must post
    // nothing.
    SendUdp(app->settings.closerPort, Close(0));
    Sleep(200);
    ReadCloserMailslot(*app);
    EXPECT_TRUE(PostedToSink().empty()) << "the client is closed once";
}

}  // namespace
}  // namespace kovenet::client
