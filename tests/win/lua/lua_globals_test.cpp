// Lua globals in the real Kovelon: a value set by one script is read by another, values travel
// to and from other PCs by UDP on loopback and by the local mailslot, a message whose length does
// not add up is never stored, and a name too long to send stays on this PC.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"

namespace {

using namespace wintest;

// Numbered window classes of their own, so these tests need no lock on the plain one.
constexpr int kFirst = 46;
constexpr int kSecond = 47;

std::vector<uint8_t> GlobalMessage(const std::string& name, int lengthByte, int type, const std::string& data)
{
    std::vector<uint8_t> m(36, 0);
    std::memcpy(m.data(), name.data(), name.size());
    m[33] = static_cast<uint8_t>(lengthByte);
    m[34] = static_cast<uint8_t>(type);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The Lua lines of a script that waits (at most about 10 s) for a shared value.
const char kWaitFor[] = "local function waitfor(name)\n"
                        "  for i = 1, 400 do\n"
                        "    local v = ipc.get(name)\n"
                        "    if v ~= nil then return v end\n"
                        "    ipc.sleep(25)\n"
                        "  end\n"
                        "end\n";

class LuaGlobals : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = ExeFolder() + "luaglob_" + info->name() + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        RemoveTree(base);
        CreateDirectoryA(base.c_str(), nullptr);
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
    }

    void TearDown() override
    {
        EndProgram(second, ClassName(kSecond), 15000);
        EndProgram(first, ClassName(kFirst), 15000);
        if (peer != INVALID_SOCKET)
            closesocket(peer);
        WSACleanup();
        if (!HasFailure())
            RemoveTree(base);
    }

    static void RemoveTree(const std::string& path)
    {
        if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return;
        PROCESS_INFORMATION pi{};
        if (StartProgram("cmd /c rmdir /s /q \"" + path + "\"", nullptr, &pi)) {
            WaitForSingleObject(pi.hProcess, 10000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }

    // A Kovelon folder (one PC's program folder) hearing on listenPort and sending to sendPort.
    std::string MakeClient(const std::string& name, int instance, int listenPort, int sendPort)
    {
        const std::string folder = base + name + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
        CreateDirectoryA((folder + "sub").c_str(), nullptr);
        EXPECT_TRUE(CopyFromExeFolder("Kovelon.exe", folder));
        WriteText(folder + "Kovelon.ini",
                  "[Config]\r\nClassInstance=" + std::to_string(instance) +
                      "\r\nServerName=127.0.0.1\r\nProtocol=TCP\r\nPort=1\r\nLuaGlobalsPort=" +
                      std::to_string(listenPort) + "\r\nLuaGlobalsAddress=127.0.0.1\r\nLuaGlobalsSendPort=" +
                      std::to_string(sendPort) + "\r\n");
        return folder;
    }

    static void Start(const std::string& folder, int instance, PROCESS_INFORMATION* pi)
    {
        ASSERT_TRUE(StartProgram("\"" + folder + "Kovelon.exe\"", folder.c_str(), pi));
        ASSERT_TRUE(
            WaitUntil([instance] { return FindWindowA(ClassName(instance).c_str(), nullptr) != nullptr; }, 20000));
    }

    static bool WaitFor(const std::string& path, const std::string& text, DWORD ms = 15000)
    {
        return WaitUntil([&] { return Contains(SlurpShared(path), text); }, ms);
    }

    // A UDP socket on loopback standing in for another PC.
    int OpenPeer()
    {
        peer = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a = Loopback(0);
        bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
        u_long nonBlocking = 1;
        ioctlsocket(peer, FIONBIO, &nonBlocking);
        return ntohs(a.sin_port);
    }

    void SendTo(int port, const std::vector<uint8_t>& bytes)
    {
        const sockaddr_in to = Loopback(port);
        sendto(peer, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // Every datagram that reached the peer until `until` is among them or ms pass.
    std::vector<std::string> Received(const std::string& until, DWORD ms)
    {
        std::vector<std::string> got;
        WaitUntil(
            [&] {
                char buffer[600];
                for (;;) {
                    const int n = recv(peer, buffer, sizeof buffer, 0);
                    if (n < 0)
                        break;
                    got.emplace_back(buffer, static_cast<size_t>(n));
                }
                for (const std::string& g : got)
                    if (g == until)
                        return true;
                return false;
            },
            ms);
        return got;
    }

    std::string base;
    PROCESS_INFORMATION first{}, second{};
    SOCKET peer = INVALID_SOCKET;
};

TEST_F(LuaGlobals, ScriptsShareValuesAndPeersSendAndReceiveThem)
{
    const int peerPort = OpenPeer();
    const int listenPort = FreePort(SOCK_DGRAM);
    const std::string folder = MakeClient("pc", kFirst, listenPort, peerPort);
    WriteText(folder + "Initial.LUA", "ipc.runlua('sub\\\\Setter') ipc.runlua('sub\\\\Getter')\n");
    WriteText(folder + "sub\\Setter.lua", "ipc.set(string.rep('n', 33), 33)\n"
                                          "ipc.set('flag', true)\n"
                                          "ipc.set('shared', 'from setter')\n");
    WriteText(folder + "sub\\Getter.lua", std::string(kWaitFor) +
                                              "ipc.log('got ' .. tostring(waitfor('shared')))\n"
                                              "ipc.log('long ' .. tostring(waitfor(string.rep('n', 33))))\n"
                                              "ipc.log('peer ' .. tostring(waitfor('peer')))\n"
                                              "ipc.log('slot ' .. tostring(waitfor('slot')))\n"
                                              "ipc.log('bad ' .. tostring(ipc.get('bad')))\n");
    Start(folder, kFirst, &first);
    const std::string getterLog = folder + "sub\\Getter.log";
    ASSERT_TRUE(WaitFor(getterLog, "LUA: got from setter")) << SlurpShared(getterLog);
    EXPECT_TRUE(WaitFor(getterLog, "LUA: long 33")) << SlurpShared(getterLog);

    // What went out: the exact bytes, and nothing for the 33-character name.
    const std::string shared = Text(GlobalMessage("shared", 12, 4, std::string("from setter") + '\0'));
    const std::vector<std::string> out = Received(shared, 10000);
    EXPECT_EQ(out, (std::vector<std::string>{Text(GlobalMessage("flag", 4, 1, std::string("\1\0\0\0", 4))), shared}));

    // From the peer: first a message one byte longer than its length byte says, then good ones by
    // UDP and by the local mailslot.
    SendTo(listenPort, GlobalMessage("bad", 2, 4, std::string("xy\0", 3)));
    SendTo(listenPort, GlobalMessage("peer", 6, 4, std::string("hello\0", 6)));
    HANDLE slot = CreateFileA("\\\\.\\MAILSLOT\\LuaServerGlobal", GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(slot, INVALID_HANDLE_VALUE);
    const std::vector<uint8_t> slotMessage = GlobalMessage("slot", 8, 3, std::string("\0\0\0\0\0\0\x45\x40", 8));
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(slot, slotMessage.data(), static_cast<DWORD>(slotMessage.size()), &written, nullptr));
    CloseHandle(slot);
    ASSERT_TRUE(WaitFor(getterLog, "LUA: bad ")) << SlurpShared(getterLog);
    const std::string log = SlurpShared(getterLog);
    EXPECT_TRUE(Contains(log, "LUA: peer hello\r\n")) << log;
    EXPECT_TRUE(Contains(log, "LUA: slot 42\r\n")) << log;
    EXPECT_TRUE(Contains(log, "LUA: bad nil\r\n")) << log;
    const std::string clientLog = SlurpShared(folder + "Kovelon.log");
    EXPECT_TRUE(Contains(clientLog, "Lua globals: message from 127.0.0.1:" + std::to_string(peerPort) +
                                        " refused: byte count is not its length byte + 36"))
        << clientLog;
    EXPECT_FALSE(Contains(clientLog, "cannot create MailSlot")) << clientLog;
}

// Two Kovelons, each sending to the other's port: a value set by a plug-in of one is read by a
// plug-in of the other. The second finds the local mailslot name taken and says so once.
TEST_F(LuaGlobals, TwoClientsShareAValueByUdp)
{
    const std::vector<int> ports = FreePorts(2, SOCK_DGRAM);
    const std::string a = MakeClient("a", kFirst, ports[0], ports[1]);
    const std::string b = MakeClient("b", kSecond, ports[1], ports[0]);
    WriteText(a + "Initial.LUA", std::string(kWaitFor) + "ipc.get('nothing') ipc.log('listening')\n"
                                                         "ipc.log('b says ' .. tostring(waitfor('fromB')))\n"
                                                         "ipc.set('fromA', 'hello from a')\n");
    WriteText(b + "Initial.LUA", std::string(kWaitFor) + "ipc.set('fromB', 7)\n"
                                                         "ipc.log('a says ' .. tostring(waitfor('fromA')))\n");
    Start(a, kFirst, &first);
    ASSERT_TRUE(WaitFor(a + "Initial.log", "LUA: listening")) << SlurpShared(a + "Initial.log");
    Start(b, kSecond, &second);
    EXPECT_TRUE(WaitFor(a + "Initial.log", "LUA: b says 7\r\n")) << SlurpShared(a + "Initial.log");
    EXPECT_TRUE(WaitFor(b + "Initial.log", "LUA: a says hello from a\r\n")) << SlurpShared(b + "Initial.log");
    const std::string logB = SlurpShared(b + "Kovelon.log");
    EXPECT_TRUE(Contains(logB, "Error: cannot create MailSlot for Lua Globals! Error ")) << logB;
    const size_t at = logB.find("cannot create MailSlot");
    EXPECT_EQ(logB.find("cannot create MailSlot", at + 1), std::string::npos) << logB;
}

// Sending to its own port, a Kovelon hears its own datagrams: they are dropped, so an older value
// of its own never overwrites a newer one (here one too long to send).
TEST_F(LuaGlobals, OwnDatagramsNeverOverwriteNewerValues)
{
    const int port = FreePort(SOCK_DGRAM);
    const std::string folder = MakeClient("pc", kFirst, port, 0);
    WriteText(folder + "Initial.LUA", "ipc.get('open') ipc.set('x', 'short') ipc.set('x', string.rep('y', 400))\n"
                                      "for i = 1, 8 do ipc.get('x') ipc.sleep(100) end\n"
                                      "ipc.log('x has ' .. #ipc.get('x'))\n");
    Start(folder, kFirst, &first);
    ASSERT_TRUE(WaitFor(folder + "Initial.log", "LUA: x has ")) << SlurpShared(folder + "Initial.log");
    EXPECT_TRUE(Contains(SlurpShared(folder + "Initial.log"), "LUA: x has 400\r\n"))
        << SlurpShared(folder + "Initial.log");
}

}  // namespace
