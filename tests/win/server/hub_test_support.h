// Helpers of the Kovehub system tests: a test client over loopback and small file and wait tools.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "wire/block.h"
#include "wire/le.h"
#include "wire/records.h"
#include "wire/rle.h"
#include "wire/walk.h"

namespace hubtest {

using Bytes = std::vector<uint8_t>;
namespace wire = kovenet::wire;

using wintest::AppendLine;
using wintest::ExeFolder;
using wintest::FreePorts;
using wintest::HubSettingsFolder;
using wintest::Loopback;
using wintest::PrepareHostFolder;
using wintest::Slurp;
using wintest::StartProgram;
using wintest::WaitForService;
using wintest::WaitUntil;
using wintest::WriteText;

template <typename Fill>
Bytes MakeBlock(Fill fill)
{
    Bytes b(wire::kServerBufferSize);
    wire::BlockWriter w(b.data(), b.size());
    fill(w);
    b.resize(w.Finish(0, 0));
    return b;
}

inline Bytes Identification(const std::string& name, uint8_t capability = 0)
{
    Bytes b(4096);
    const wire::BaseRead reads[] = {{0x3304, 4}};
    b.resize(wire::BuildIdentificationBlock(b.data(), b.size(), name, capability, 0x7159, reads, 1));
    return b;
}

// A client of the hub: keeps the offset space as the blocks it received made it.
struct TestClient {
    SOCKET s = INVALID_SOCKET;
    bool udp = false;
    sockaddr_in server{};
    Bytes pending;
    std::vector<uint8_t> mirror = std::vector<uint8_t>(0x10000);
    std::vector<uint32_t> sequence;
    std::vector<std::pair<uint32_t, uint32_t>> records;  // offset, size of every data record
    std::vector<std::pair<uint32_t, uint16_t>> words;    // offset and first word of every data record of 2 bytes
    std::vector<std::pair<uint32_t, Bytes>> extras;      // extra type, data of every EXTRA_DATA record
    bool sawCompact = false;
    bool sawEncoded = false;
    bool badBlock = false;

    ~TestClient()
    {
        if (s != INVALID_SOCKET) closesocket(s);
    }

    bool Connect(int port, bool datagram)
    {
        udp = datagram;
        server = Loopback(port);
        s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (s == INVALID_SOCKET) return false;
        if (udp) {
            sockaddr_in local = Loopback(0);
            return bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        }
        return connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }

    void Send(const Bytes& b)
    {
        if (udp) sendto(s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                        reinterpret_cast<sockaddr*>(&server), sizeof server);
        else send(s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0);
    }

    void Take(const uint8_t* block, size_t len)
    {
        const wire::BlockCheck check = wire::CheckBlock(block, len);
        if (check.status != wire::BlockStatus::Accepted) {
            badBlock = true;
            return;
        }
        sequence.push_back(wire::ReadBlockHeader(block).ulTime);
        Bytes copy(block + wire::kBlockHeaderSize, block + len);
        struct V : wire::ServerPayloadVisitor {
            TestClient* c;
            void OnData(const wire::DataRecord& r) override
            {
                c->sawCompact = c->sawCompact || r.compact;
                c->sawEncoded = c->sawEncoded || r.encoded;
                uint32_t n = r.size;
                if (r.offset < c->mirror.size()) {
                    if (r.encoded) {
                        n = static_cast<uint32_t>(
                            wire::RleDecode(r.data, r.size, &c->mirror[r.offset], c->mirror.size() - r.offset));
                    } else {
                        n = std::min<uint32_t>(r.size, static_cast<uint32_t>(c->mirror.size() - r.offset));
                        std::memcpy(&c->mirror[r.offset], r.data, n);
                    }
                }
                c->records.emplace_back(r.offset, n);
                if (!r.encoded && r.size == 2) c->words.emplace_back(r.offset, wire::LoadU16(r.data));
            }
            void OnExtraData(uint32_t extraType, const uint8_t* data, uint32_t length) override
            {
                c->extras.emplace_back(extraType, Bytes(data, data + length));
            }
        } v;
        v.c = this;
        wire::WalkServerPayload(copy.data(), copy.size(), v);
    }

    // Takes whatever arrived within waitMs.
    void Pump(DWORD waitMs)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{0, static_cast<long>(waitMs) * 1000};
        while (select(0, &set, nullptr, nullptr, &tv) > 0) {
            std::array<uint8_t, 65536> buf;
            const int n = recv(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
            if (n <= 0) return;
            if (udp) {
                Take(buf.data(), static_cast<size_t>(n));
            } else {
                pending.insert(pending.end(), buf.begin(), buf.begin() + n);
                while (pending.size() >= wire::kBlockHeaderSize) {
                    const size_t total = wire::LoadU32(pending.data()) + wire::kBlockHeaderSize;
                    if (pending.size() < total) break;
                    Take(pending.data(), total);
                    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
                }
            }
            FD_ZERO(&set);
            FD_SET(s, &set);
            tv = timeval{0, 0};
        }
    }

    bool WaitForBytes(uint32_t offset, const Bytes& want, DWORD timeoutMs)
    {
        return WaitUntil(
            [&] {
                Pump(20);
                return std::equal(want.begin(), want.end(), mirror.begin() + offset);
            },
            timeoutMs);
    }

    // The words of the 2-byte records at offset, in the order they came.
    std::vector<uint16_t> WordsAt(uint32_t offset) const
    {
        std::vector<uint16_t> out;
        for (const auto& w : words)
            if (w.first == offset) out.push_back(w.second);
        return out;
    }

    size_t RecordsFor(uint32_t offset) const
    {
        size_t n = 0;
        for (const auto& r : records) n += r.first <= offset && offset < r.first + std::max<uint32_t>(r.second, 1);
        return n;
    }
};

// Whether the server has closed c's connection; data still arriving is read and dropped.
inline bool ClosedByServer(TestClient& c)
{
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(c.s, &set);
        timeval tv{0, 0};
        if (select(0, &set, nullptr, nullptr, &tv) <= 0) return false;
        char b[4096];
        if (recv(c.s, b, sizeof b, 0) <= 0) return true;
    }
}

// Asks the host to quit and waits for it (ends it after 30 s); the handles are closed. The exit
// code, when wanted, is 99 for a host that had to be ended.
inline void QuitHost(const std::string& commands, PROCESS_INFORMATION& host, DWORD* exitCode = nullptr)
{
    if (!host.hProcess) return;
    AppendLine(commands, "quit");
    if (WaitForSingleObject(host.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(host.hProcess, 99);
    if (exitCode) GetExitCodeProcess(host.hProcess, exitCode);
    CloseHandle(host.hProcess);
    CloseHandle(host.hThread);
    host = PROCESS_INFORMATION{};
}

// Removes Kovehub's settings and logs from its settings folder.
inline void RemoveHubFiles(const std::string& settingsFolder)
{
    for (const char* f : {"Kovehub.ini", "Kovehub.log", "Kovehub0.log"}) DeleteFileA((settingsFolder + f).c_str());
}

// Starts the host of run with its module, its commands file (emptied first) and its writes file,
// at 60 frames a second for at most seconds.
inline bool StartHostProgram(const std::string& run, const std::string& commands, const std::string& writes,
                             int seconds, PROCESS_INFORMATION* host)
{
    WriteText(commands, "");
    const std::string cmd = "\"" + run + "simhost.exe\" --modules \"" + run + "Modules\" --commands \"" + commands +
                            "\" --writes \"" + writes + "\" --fps 60 --seconds " + std::to_string(seconds);
    return StartProgram(cmd, run.c_str(), host);
}


}  // namespace hubtest
