// The test peer against a plain Winsock client: what tests rely on when they blame a client.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "tools/testpeer/testpeer.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::testpeer {
namespace {

using namespace kovenet::wire;

// Calls WSAStartup on construction and WSACleanup on destruction. Each test declares it before the
// peer, so the peer is destroyed before Winsock is cleaned up.
struct Winsock {
    Winsock()
    {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~Winsock() { WSACleanup(); }
};

// Builds an IPv4 address with the port in network order; port 0 lets bind pick a free port.
sockaddr_in Loopback(const char* address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A failed connect is a non-fatal expectation, so the test goes on and fails later. The 5-second
// receive timeout makes RecvBlock and plain recv calls return an error instead of hanging when the
// peer sends nothing.
SOCKET ConnectTcp(uint16_t port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in a = Loopback("127.0.0.1", port);
    EXPECT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    DWORD ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    return s;
}

// An identification block asking for one base read of 2 bytes at 0x0238, built in a 256-byte
// buffer and then shrunk to the length the builder returns.
std::vector<uint8_t> IdentBlock()
{
    const BaseRead reads[] = {{0x0238, 2}};
    std::vector<uint8_t> b(256);
    b.resize(BuildIdentificationBlock(b.data(), b.size(), "PC2", 0, 0x7159, reads, 1));
    return b;
}

// Reads one whole block from a stream socket (empty on close, error or timeout).
std::vector<uint8_t> RecvBlock(SOCKET s)
{
    // Starts with a header-sized buffer. Since recv never returns more than is asked for, have
    // reaches exactly kBlockHeaderSize once, and the buffer then grows by the size field in the
    // first four bytes. A block with a zero size field ends right there.
    std::vector<uint8_t> b(kBlockHeaderSize);
    size_t have = 0;
    while (have < b.size()) {
        const int n = recv(s, reinterpret_cast<char*>(b.data() + have), static_cast<int>(b.size() - have), 0);
        // 0 is an orderly close and a negative value is an error or the receive timeout; a partly
        // received block is dropped.
        if (n <= 0)
            return {};
        have += static_cast<size_t>(n);
        if (have == kBlockHeaderSize)
            b.resize(kBlockHeaderSize + LoadU32(b.data()));
    }
    return b;
}

TEST(TestPeer, TcpRecordsEveryBlockAndAnswersReads)
{
    Winsock ws;
    TestPeer peer;
    std::string error;
    ASSERT_TRUE(peer.Start(PeerOptions{Transport::Tcp, "127.0.0.1", 0, 0}, &error)) << error;
    peer.SetAutoServe(true);
    peer.SetImage(0x0238, {0x12, 0x34});
    SOCKET s = ConnectTcp(peer.Port());
    ASSERT_TRUE(peer.WaitConnections(1, 5000));

    // The identification split over two sends, then a block with a bad sum.
    const auto ident = IdentBlock();
    // Only 5 bytes first, then a pause, so that the peer is likely to see the identification in
    // two reads and must join them.
    send(s, reinterpret_cast<const char*>(ident.data()), 5, 0);
    Sleep(50);
    send(s, reinterpret_cast<const char*>(ident.data() + 5), static_cast<int>(ident.size() - 5), 0);
    // An 18-byte write payload with address 0x5000 and count 2, of which only the first 14 bytes
    // are framed. The checks below show that the frame carries flag byte 5 and a sum that does not
    // match.
    std::vector<uint8_t> payload(18, 0);
    StoreU32(payload.data(), kTypeWrite);
    StoreU32(payload.data() + 4, 0x5000);
    StoreU32(payload.data() + 8, 2);
    auto bad = FrameBlock(std::vector<uint8_t>(payload.begin(), payload.begin() + 14), 0, 5, true);
    send(s, reinterpret_cast<const char*>(bad.data()), static_cast<int>(bad.size()), 0);
    ASSERT_TRUE(peer.WaitBlocks(2, 5000));
    const auto blocks = peer.Blocks();
    EXPECT_EQ(blocks[0].raw, ident);
    EXPECT_TRUE(blocks[0].sumOk);
    // The first accepted connection is numbered 1.
    EXPECT_EQ(blocks[0].connection, 1);
    EXPECT_FALSE(blocks[1].sumOk);
    EXPECT_EQ(blocks[1].header.fUsed, 5);

    // The answer: compact (the identification announced it), sequence 0, then the status read.
    const auto answer = RecvBlock(s);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(CheckBlock(answer.data(), answer.size()).status, BlockStatus::Accepted);
    // ulTime carries the peer's sequence number, and the first answer on a connection is 0.
    EXPECT_EQ(ReadBlockHeader(answer.data()).ulTime, 0u);
    // The answer's payload holds a 24-bit address at offset 0, the form byte at offset 3 and the
    // image bytes from offset 6.
    EXPECT_EQ(answer[kBlockHeaderSize + 3], kCompactData);
    EXPECT_EQ(LoadU24(answer.data() + kBlockHeaderSize), 0x0238u);
    EXPECT_EQ(answer[kBlockHeaderSize + 6], 0x12);

    // Scripted blocks carry the next number and the flags asked for.
    peer.SetBroadcast(true);
    // With broadcast on, the event carries sequence 1 after the answer's 0 and flag byte 0x80;
    // once the peer is silent, SendEvent reports false.
    ASSERT_TRUE(peer.SendEvent(kEventServerClosing, kStateModuleClosing));
    const auto event = RecvBlock(s);
    ASSERT_EQ(event.size(), kEventBlockSize);
    EXPECT_EQ(ReadBlockHeader(event.data()).ulTime, 1u);
    EXPECT_EQ(ReadBlockHeader(event.data()).fUsed, 0x80);
    peer.SetSilent(true);
    EXPECT_FALSE(peer.SendEvent(kEventServerClosing, kStateModuleClosing));

    // An orderly close reaches the client as the end of the stream.
    peer.Close();
    char c;
    // A recv result of 0 means the stream has ended.
    EXPECT_EQ(recv(s, &c, 1, 0), 0);
    closesocket(s);

    // A new connection starts again at sequence 0; a reset reaches the client as one.
    peer.SetSilent(false);
    peer.SetBroadcast(false);
    s = ConnectTcp(peer.Port());
    ASSERT_TRUE(peer.WaitConnections(2, 5000));
    ASSERT_TRUE(peer.SendData({DataItem{0x0238, {1}, DataForm::Standard}}));
    const auto data = RecvBlock(s);
    ASSERT_FALSE(data.empty());
    // Sequence 0 again on the second connection, so numbering is per connection.
    EXPECT_EQ(ReadBlockHeader(data.data()).ulTime, 0u);
    peer.Reset();
    // Wine 8 sometimes reports a reset as an orderly end; where an error is given it is the reset.
    const int ended = recv(s, &c, 1, 0);
    // Accepts 0 as well as SOCKET_ERROR (-1).
    EXPECT_LE(ended, 0);
    if (ended == SOCKET_ERROR) {
        EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    }
    closesocket(s);

    // The client closing is counted.
    s = ConnectTcp(peer.Port());
    ASSERT_TRUE(peer.WaitConnections(3, 5000));
    closesocket(s);
    EXPECT_TRUE(peer.WaitClosures(1, 5000));
}

// With reading off, the peer never drains the socket, so flow control fills the buffers and a
// non-blocking send fails with WSAEWOULDBLOCK. The 10000 × 4096-byte bound ends the loop if that
// never happens, and the byte count is printed on failure. A zero block count shows that nothing
// was read.
TEST(TestPeer, NotReadingLetsTheClientsSendsBlock)
{
    Winsock ws;
    TestPeer peer;
    ASSERT_TRUE(peer.Start(PeerOptions{Transport::Tcp, "127.0.0.1", 0, 2048}));
    peer.SetReading(false);
    SOCKET s = ConnectTcp(peer.Port());
    ASSERT_TRUE(peer.WaitConnections(1, 5000));
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    std::vector<char> chunk(4096, 'x');
    size_t sent = 0;
    int last = 0;
    for (int i = 0; i < 10000; ++i) {
        const int n = send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (n == SOCKET_ERROR) {
            last = WSAGetLastError();
            break;
        }
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(last, WSAEWOULDBLOCK) << sent << " bytes went out";
    EXPECT_EQ(peer.BlockCount(), 0u);
    closesocket(s);
}

TEST(TestPeer, UdpAnswersTheSenderFromItsOwnAddress)
{
    Winsock ws;
    TestPeer peer;
    std::string error;
    ASSERT_TRUE(peer.Start(PeerOptions{Transport::Udp, "127.0.0.1", 0, 0}, &error)) << error;
    peer.SetAutoServe(true);
    peer.SetImage(0x0238, {0x56, 0x78});

    // Bound to loopback with port 0, so the client has a fixed address for the peer to answer.
    SOCKET c = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in any = Loopback("127.0.0.1", 0);
    ASSERT_EQ(bind(c, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0) << WSAGetLastError();
    DWORD ms = 5000;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    const sockaddr_in server = Loopback("127.0.0.1", peer.Port());
    const auto ident = IdentBlock();
    for (int i = 0; i < 2; ++i) {
        sendto(c, reinterpret_cast<const char*>(ident.data()), static_cast<int>(ident.size()), 0,
               reinterpret_cast<const sockaddr*>(&server), sizeof server);
        std::vector<uint8_t> answer(2048);
        sockaddr_in from{};
        int fromLen = sizeof from;
        const int n = recvfrom(c, reinterpret_cast<char*>(answer.data()), static_cast<int>(answer.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        ASSERT_GT(n, 0) << WSAGetLastError();
        // Both ports are in network order, so they are compared as stored.
        EXPECT_EQ(from.sin_port, server.sin_port) << "the answer must come from the server's port";
        EXPECT_EQ(CheckBlock(answer.data(), static_cast<size_t>(n)).status, BlockStatus::Accepted);
        // The sequence rises by one for each answer to the same sender: 0, then 1.
        EXPECT_EQ(ReadBlockHeader(answer.data()).ulTime, static_cast<uint32_t>(i));
        EXPECT_EQ(answer[kBlockHeaderSize + 6], 0x56);
    }
    ASSERT_TRUE(peer.WaitBlocks(2, 5000));
    EXPECT_EQ(peer.Blocks()[0].raw, ident);
    // One datagram is one block: a datagram holding part of a block is recorded as it came
    // (and fails the sum check), leaving nothing behind for the next one.
    sendto(c, reinterpret_cast<const char*>(ident.data()), 20, 0, reinterpret_cast<const sockaddr*>(&server),
           sizeof server);
    sendto(c, reinterpret_cast<const char*>(ident.data()), static_cast<int>(ident.size()), 0,
           reinterpret_cast<const sockaddr*>(&server), sizeof server);
    ASSERT_TRUE(peer.WaitBlocks(4, 5000));
    const auto blocks = peer.Blocks();
    EXPECT_EQ(blocks[2].raw.size(), 20u);
    EXPECT_FALSE(blocks[2].sumOk);
    EXPECT_EQ(blocks[3].raw, ident);
    EXPECT_TRUE(blocks[3].sumOk);
    // Four datagrams from one sender address count as a single connection.
    EXPECT_EQ(peer.Connections(), 1);
    closesocket(c);
}

TEST(TestPeer, RefusesAnyAddressOffLoopback)
{
    TestPeer peer;
    std::string error;
    // Both a LAN address and the any-address are refused, and the error names the allowed range;
    // Stop follows the failed starts.
    EXPECT_FALSE(peer.Start(PeerOptions{Transport::Udp, "10.0.0.1", 18198, 0}, &error));
    EXPECT_NE(error.find("127.0.0.0/8"), std::string::npos) << error;
    EXPECT_FALSE(peer.Start(PeerOptions{Transport::Tcp, "0.0.0.0", 18198, 0}, &error));
    peer.Stop();
}

}  // namespace
}  // namespace kovenet::testpeer
