// kvpeer as a person runs it: a script file, a client on loopback, and the exit code.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "tools/testpeer/peer_blocks.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::testpeer {
namespace {

using namespace kovenet::wire;

// The process id in the name keeps test processes from sharing a script file in the executable's
// folder.
std::string ScriptPath()
{
    return wintest::ExeFolder() + "kvpeer_test_" + std::to_string(GetCurrentProcessId()) + ".txt";
}

// Writes the script to a file and starts kvpeer.exe on it with its output piped; the destructor
// ends the program if it still runs, closes it and deletes the script file.
struct Tool {
    wintest::PipedProgram program;

    bool Start(const std::string& script)
    {
        const std::string path = ScriptPath();
        wintest::WriteText(path, script);
        // Both the program path and the script path are quoted so folders with spaces still work.
        return program.Start("\"" + wintest::ExeFolder() + "kvpeer.exe\" \"" + path + "\"", nullptr, false);
    }
    const std::string& Output() const { return program.out; }
    // Returns the program's exit code, which the tests compare with 0, 1 and 3; waits up to 20
    // seconds by default.
    DWORD Wait(DWORD ms = 20000) { return program.Wait(ms, 20); }
    ~Tool()
    {
        wintest::EndProgram(program.pi, "", 0);
        program.Close();
        DeleteFileA(ScriptPath().c_str());
    }
};

// kvpeer needs time to start and listen, so the connect is retried up to 200 times 50 ms apart,
// about 10 seconds in all; the 5-second receive timeout makes a missing reply fail Receive instead
// of hanging the test.
SOCKET ConnectWhenListening(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    for (int i = 0; i < 200; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            DWORD ms = 5000;
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
            return s;
        }
        closesocket(s);
        Sleep(50);
    }
    return INVALID_SOCKET;
}

// Loops because recv may return fewer bytes than asked; a close, error or timeout returns an empty
// vector, which callers check.
std::vector<uint8_t> Receive(SOCKET s, size_t n)
{
    std::vector<uint8_t> b(n);
    size_t have = 0;
    while (have < n) {
        const int got = recv(s, reinterpret_cast<char*>(b.data() + have), static_cast<int>(n - have), 0);
        if (got <= 0)
            return {};
        have += static_cast<size_t>(got);
    }
    return b;
}

struct KvPeerTool : ::testing::Test {
    // Winsock is started for each test and cleaned up in TearDown.
    void SetUp() override
    {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    void TearDown() override { WSACleanup(); }
};

TEST_F(KvPeerTool, ScriptServesAClientAndEndsWithZero)
{
    Tool tool;
    ASSERT_TRUE(tool.Start("# a first connection\n"
                           "listen tcp 18191\n"
                           "set auto on\n"
                           "set image 0238 1234\n"
                           "accept 10000\n"
                           "expect ident\n"
                           "expect read 0238 2\n"
                           "expect write 5000 A1B2 5000\n"
                           "send data compact 3320:BADC\n"
                           "send event ADBC 8\n"
                           "sleep 300\n"  // a reset throws away what the client has not read
                           "reset\n"));
    SOCKET s = ConnectWhenListening(18191);
    ASSERT_NE(s, INVALID_SOCKET);
    const BaseRead reads[] = {{0x0238, 2}};
    std::vector<uint8_t> ident(256);
    // One base read of 2 bytes at 0x0238, the offset the script's image sets, so the peer's auto
    // answer carries 0x12 0x34.
    ident.resize(BuildIdentificationBlock(ident.data(), ident.size(), "PC2", 0, 0x7159, reads, 1));
    send(s, reinterpret_cast<const char*>(ident.data()), static_cast<int>(ident.size()), 0);

    // The auto answer: the value from the image, in the compact form the client announced.
    auto header = Receive(s, kBlockHeaderSize);
    ASSERT_FALSE(header.empty());
    // The header's first four bytes give the payload length.
    auto payload = Receive(s, LoadU32(header.data()));
    ASSERT_GE(payload.size(), 8u);
    // In a compact record byte 3 is the form and data starts at byte 6, after the 3-byte offset,
    // form byte and 2-byte size.
    EXPECT_EQ(payload[3], kCompactData);
    EXPECT_EQ(payload[6], 0x12);

    // A 12-byte write header (type, offset 0x5000, size 2) then the two data bytes the script's
    // expect write names.
    std::vector<uint8_t> write(14);
    StoreU32(write.data(), kTypeWrite);
    StoreU32(write.data() + 4, 0x5000);
    StoreU32(write.data() + 8, 2);
    write[12] = 0xA1;
    write[13] = 0xB2;
    const auto block = FrameBlock(write, 0, 1, false);
    send(s, reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size()), 0);

    // The scripted data block, then the event block, then the reset.
    header = Receive(s, kBlockHeaderSize);
    ASSERT_FALSE(header.empty()) << tool.Output();
    payload = Receive(s, LoadU32(header.data()));
    // The compact record for 3320:BADC: offset 20 33 00, form FE, size 02 00, then BA DC.
    EXPECT_EQ(payload, (std::vector<uint8_t>{0x20, 0x33, 0x00, 0xFE, 0x02, 0x00, 0xBA, 0xDC}));
    header = Receive(s, kBlockHeaderSize);
    ASSERT_FALSE(header.empty());
    ASSERT_EQ(LoadU32(header.data()), kEventPayloadSize);
    Receive(s, kEventPayloadSize);
    char c;
    // After the peer's reset, recv reports SOCKET_ERROR rather than 0 for an orderly close.
    EXPECT_EQ(recv(s, &c, 1, 0), SOCKET_ERROR);
    closesocket(s);
    EXPECT_EQ(tool.Wait(), 0u) << tool.Output();
    EXPECT_NE(tool.Output().find("record type=1002"), std::string::npos) << tool.Output();
    EXPECT_NE(tool.Output().find("write offset=5000 size=2 data=A1B2"), std::string::npos) << tool.Output();
}

TEST_F(KvPeerTool, UnmetExpectationEndsWithThreeAndNamesTheLine)
{
    Tool tool;
    ASSERT_TRUE(tool.Start("listen tcp 18192\naccept 10000\nexpect write 5000 FFFF 300\n"));
    SOCKET s = ConnectWhenListening(18192);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(tool.Wait(), 3u) << tool.Output();
    EXPECT_NE(tool.Output().find("line 3:"), std::string::npos) << tool.Output();
    closesocket(s);
}

TEST_F(KvPeerTool, BadScriptsAreRefusedBeforeAnythingIsServed)
{
    struct Case {
        const char* script;
        DWORD code;
        const char* says;
    } cases[] = {
        {"listen tcp 18193 192.168.0.255\n", 1, "line 1: address must lie in 127.0.0.0/8"},
        {"listen tcp 18193\nsend data 0238:1\n", 1, "line 2: bad byte string"},  // refused before listening
        {"accept\n", 3, "line 1: listen first"},
    };
    for (const Case& c : cases) {
        Tool tool;
        ASSERT_TRUE(tool.Start(c.script));
        EXPECT_EQ(tool.Wait(), c.code) << c.script << tool.Output();
        EXPECT_NE(tool.Output().find(c.says), std::string::npos) << c.script << tool.Output();
        // No case may reach listening: the second case fails at parsing even though its first line
        // would listen.
        EXPECT_EQ(tool.Output().find("listening"), std::string::npos) << c.script << tool.Output();
    }
}

}  // namespace
}  // namespace kovenet::testpeer
