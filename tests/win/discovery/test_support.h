// What the discovery system tests share: scratch folders, programs found beside the test,
// loopback sockets and the simulator host with Kovehub.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "wire/advert.h"

namespace discovery_test {

using Bytes = std::vector<uint8_t>;

inline std::string ExeFolder()
{
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string s = exe;
    return s.substr(0, s.find_last_of("\\/") + 1);
}

inline std::string Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        if (done())
            return true;
        Sleep(20);
    }
    return done();
}

inline sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port loopback hands out now for the given socket type.
inline int FreePort(int type)
{
    SOCKET s = socket(AF_INET, type, 0);
    sockaddr_in a = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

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

struct ToolRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
};

// Runs a program to its end (at most timeoutMs, then it is ended) with its output captured.
inline ToolRun RunProgram(const std::string& folder, const std::string& exe, DWORD timeoutMs = 30000)
{
    ToolRun r;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readPipe = nullptr, writePipe = nullptr;
    if (!CreatePipe(&readPipe, &writePipe, &sa, 0))
        return r;
    SetHandleInformation(readPipe, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writePipe;
    si.hStdError = writePipe;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string cmd = "\"" + folder + exe + "\"";
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &si, &pi);
    CloseHandle(writePipe);
    if (!ok) {
        CloseHandle(readPipe);
        return r;
    }
    const DWORD start = GetTickCount();
    auto drain = [&] {
        DWORD avail = 0;
        bool any = false;
        while (PeekNamedPipe(readPipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
            std::vector<char> buf(avail);
            DWORD got = 0;
            if (!ReadFile(readPipe, buf.data(), avail, &got, nullptr))
                break;
            r.out.append(buf.data(), got);
            any = true;
        }
        return any;
    };
    for (;;) {
        drain();
        if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) {
            drain();
            break;
        }
        if (GetTickCount() - start > timeoutMs) {
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 5000);
            break;
        }
    }
    GetExitCodeProcess(pi.hProcess, &r.exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readPipe);
    return r;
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
        return CopyFileA((ExeFolder() + program).c_str(), (folder + program).c_str(), FALSE) != 0;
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
        std::string cmd = "\"" + scratch.folder + "Kovelon.exe\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        EXPECT_TRUE(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, scratch.folder.c_str(), &si,
                                   &pi));
        EXPECT_TRUE(WaitUntil([] { return FindWindowA("FS98MAIN", nullptr) != nullptr; }, 20000));
    }
    ~Kovelon()
    {
        if (pi.hProcess && WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
            if (HWND w = FindWindowA("FS98MAIN", nullptr))
                PostMessageA(w, WM_CLOSE, 0, 0);
            if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
                TerminateProcess(pi.hProcess, 99);
                WaitForSingleObject(pi.hProcess, 5000);
            }
        }
        if (pi.hProcess) {
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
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
        CreateDirectoryA((scratch.folder + "Modules").c_str(), nullptr);
        EXPECT_TRUE(CopyFileA((ExeFolder() + "Kovehub.dll").c_str(), (scratch.folder + "Modules\\Kovehub.dll").c_str(),
                              FALSE));
        EXPECT_TRUE(scratch.Copy("simhost.exe"));
        char docs[MAX_PATH] = {};
        SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, 0, docs);
        settingsFolder = std::string(docs) + "\\Flight Simulator Files\\";
        for (const char* f : {"Kovehub.ini", "Kovehub.log", "Kovehub0.log"})
            DeleteFileA((settingsFolder + f).c_str());
        WriteText(scratch.folder + "Modules\\Kovehub.ini", ini);
        commands = scratch.folder + "commands.txt";
        scratch.Write("commands.txt", "");
        std::string cmd = "\"" + scratch.folder + "simhost.exe\" --modules \"" + scratch.folder + "Modules\" --commands \"" +
                          commands + "\" --fps 30 --seconds 180";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        EXPECT_TRUE(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, scratch.folder.c_str(), &si,
                                   &pi));
    }
    // Asks the host to quit; true when it ended by itself with code 0.
    bool Stop()
    {
        if (!pi.hProcess)
            return exitCode == 0;
        std::ofstream(commands, std::ios::binary | std::ios::app) << "quit\n";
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
