// What the discovery system tests share: scratch folders, programs found beside the test,
// loopback sockets and the simulator host with Kovehub.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/win/support/win_test_support.h"
#include "wire/advert.h"

namespace discovery_test {

using Bytes = std::vector<uint8_t>;

using wintest::ExeFolder;
using wintest::FreePort;
using wintest::Loopback;
using wintest::Slurp;
using wintest::ToolRun;
using wintest::WaitUntil;
using wintest::WriteText;

inline void SendUdp(int port, const Bytes& bytes)
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = Loopback(port);
    sendto(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
    closesocket(s);
}

inline Bytes CloseRequest(uint8_t parameter)
{
    const auto b = kovenet::wire::BuildCloseRequest(parameter);
    return Bytes(b.begin(), b.end());
}

// A UDP socket on 127.0.0.1 that collects what arrives.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    int port = 0;
    Listener()
    {
        s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a = Loopback(0);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { closesocket(s); }
    // Datagrams that arrive within ms (returns as soon as one has, unless all is set).
    std::vector<Bytes> Receive(DWORD ms, bool all = false)
    {
        std::vector<Bytes> got;
        const DWORD start = GetTickCount();
        for (;;) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= ms)
                break;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(s, &set);
            const DWORD left = ms - spent;
            timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
            if (select(0, &set, nullptr, nullptr, &tv) <= 0)
                break;
            char buf[2048];
            const int n = recv(s, buf, sizeof buf, 0);
            if (n >= 0)
                got.emplace_back(buf, buf + n);
            if (!all && !got.empty())
                break;
        }
        return got;
    }
};

// Runs a program of folder, without arguments, to its end (at most timeoutMs, then it is ended)
// with its output captured.
inline ToolRun RunProgram(const std::string& folder, const std::string& exe, DWORD timeoutMs = 30000)
{
    return wintest::RunProgram(folder, exe + "\"", timeoutMs);
}

// A scratch folder beside the test, removed with what the test put there.
struct Scratch {
    std::string folder;
    std::vector<std::string> files;
    explicit Scratch(const std::string& name)
    {
        folder = ExeFolder() + name + "_" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    ~Scratch()
    {
        for (const std::string& f : files)
            DeleteFileA((folder + f).c_str());
        RemoveDirectoryA(folder.c_str());
    }
    bool Copy(const std::string& program)
    {
        files.push_back(program);
        return wintest::CopyFromExeFolder(program, folder);
    }
    void Write(const std::string& name, const std::string& text)
    {
        files.push_back(name);
        WriteText(folder + name, text);
    }
    void Owns(const std::string& name) { files.push_back(name); }
};

// One running Kovelon in a scratch folder.
struct Kovelon {
    Scratch scratch;
    PROCESS_INFORMATION pi{};
    explicit Kovelon(const std::string& name, const std::string& ini) : scratch(name)
    {
        EXPECT_TRUE(scratch.Copy("Kovelon.exe"));
        scratch.Write("Kovelon.ini", ini);
        scratch.Owns("Kovelon.log");
        scratch.Owns("Kovelon0.log");
        SetEnvironmentVariableA("KOVELON_UNATTENDED", "1");
        EXPECT_TRUE(wintest::StartProgram("\"" + scratch.folder + "Kovelon.exe\"", scratch.folder.c_str(), &pi));
        EXPECT_TRUE(WaitUntil([] { return FindWindowA("FS98MAIN", nullptr) != nullptr; }, 20000));
    }
    ~Kovelon() { wintest::EndProgram(pi, "FS98MAIN", 10000); }
    bool Running() const { return WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0; }
    // Exit code once ended within ms, else 0xFFFFFFFF.
    DWORD WaitExit(DWORD ms) const
    {
        if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0)
            return 0xFFFFFFFF;
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        return code;
    }
    std::string Log() const { return Slurp(scratch.folder + "Kovelon.log"); }
};

// The simulator host with Kovehub in a Modules folder. The module keeps its settings and log in
// the documents folder of the prefix (moved there from beside it when none exist there).
struct Hub {
    Scratch scratch;
    std::string settingsFolder;
    std::string commands;
    PROCESS_INFORMATION pi{};
    DWORD exitCode = 0xFFFFFFFF;

    Hub(const std::string& name, const std::string& ini) : scratch(name)
    {
        EXPECT_TRUE(wintest::PrepareHostFolder(scratch.folder));
        scratch.Owns("simhost.exe");
        settingsFolder = wintest::HubSettingsFolder();
        for (const char* f : {"Kovehub.ini", "Kovehub.log", "Kovehub0.log"})
            DeleteFileA((settingsFolder + f).c_str());
        WriteText(scratch.folder + "Modules\\Kovehub.ini", ini);
        commands = scratch.folder + "commands.txt";
        scratch.Write("commands.txt", "");
        const std::string cmd = "\"" + scratch.folder + "simhost.exe\" --modules \"" + scratch.folder +
                                "Modules\" --commands \"" + commands + "\" --fps 30 --seconds 180";
        EXPECT_TRUE(wintest::StartProgram(cmd, scratch.folder.c_str(), &pi));
    }
    // Asks the host to quit; true when it ended by itself with code 0.
    bool Stop()
    {
        if (!pi.hProcess)
            return exitCode == 0;
        wintest::AppendLine(commands, "quit");
        if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        GetExitCodeProcess(pi.hProcess, &exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        pi = PROCESS_INFORMATION{};
        return exitCode == 0;
    }
    ~Hub()
    {
        Stop();
        for (const char* f : {"Kovehub.ini", "Kovehub.log", "Kovehub0.log"})
            DeleteFileA((settingsFolder + f).c_str());
        RemoveDirectoryA(settingsFolder.c_str());
        for (const char* f : {"Modules\\Kovehub.dll", "Modules\\Kovehub.ini"})
            DeleteFileA((scratch.folder + f).c_str());
        RemoveDirectoryA((scratch.folder + "Modules").c_str());
        RemoveDirectoryA((scratch.folder + "received").c_str());
    }
    std::string Log() const { return Slurp(settingsFolder + "Kovehub.log"); }
};

inline std::string ComputerName()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD len = sizeof name;
    GetComputerNameA(name, &len);
    return std::string(name, len < 15 ? len : 15);
}

}  // namespace discovery_test
