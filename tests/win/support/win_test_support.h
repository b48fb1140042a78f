// What the Windows system tests share: the test's own folder, small file tools, waiting, loopback
// ports, and other programs run as child processes (to their end with their output captured, or
// kept running and ended at tear-down).
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace wintest {

// The folder of the running test program, with a trailing separator.
inline std::string ExeFolder()
{
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string s = exe;
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// A whole file as it is on disk (empty when it cannot be read).
inline std::string Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// As Slurp, for a file another process keeps open for writing (a log): opened with every share
// flag, as such a writer opens it.
inline std::string SlurpShared(const std::string& path)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        text.append(buf, got);
    CloseHandle(h);
    return text;
}

// Copies program (a file name) from beside the test into folder (ending in a separator).
inline bool CopyFromExeFolder(const std::string& program, const std::string& folder)
{
    return CopyFileA((ExeFolder() + program).c_str(), (folder + program).c_str(), FALSE) != 0;
}

// Deletes files (names in folder, which ends in a separator), then the folder if it is empty.
inline void RemoveFolder(const std::string& folder, std::initializer_list<const char*> files)
{
    for (const char* f : files)
        DeleteFileA((folder + f).c_str());
    RemoveDirectoryA(folder.c_str());
}

// Replaces the file with text (a settings file, a script).
inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

inline void AppendLine(const std::string& path, const std::string& line)
{
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << line << "\n";
}

// How often part stands in text (overlapping places counted).
inline size_t CountOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Asks done every 20 ms until it holds or timeoutMs have passed; asks once more at the end.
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

// The window class of a client instance: "FS98MAIN", or "FS98MAINnn" for instance nn > 0.
inline std::string ClassName(int instance)
{
    char name[16];
    if (instance > 0)
        std::snprintf(name, sizeof name, "FS98MAIN%02d", instance);
    else
        std::snprintf(name, sizeof name, "FS98MAIN");
    return name;
}

inline sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The folder where the module keeps its settings and log: the documents folder of the prefix
// (it moves them there from beside itself when none exist there yet).
inline std::string HubSettingsFolder()
{
    char docs[MAX_PATH] = {};
    SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, 0, docs);
    return std::string(docs) + "\\Flight Simulator Files\\";
}

// Makes run (ending in a separator) a folder of the host with the module in its Modules folder,
// both copied from beside the test; false when a copy failed.
inline bool PrepareHostFolder(const std::string& run)
{
    const std::string here = ExeFolder();
    CreateDirectoryA(run.c_str(), nullptr);
    CreateDirectoryA((run + "Modules").c_str(), nullptr);
    return CopyFileA((here + "Kovehub.dll").c_str(), (run + "Modules\\Kovehub.dll").c_str(), FALSE) &&
           CopyFileA((here + "simhost.exe").c_str(), (run + "simhost.exe").c_str(), FALSE);
}

// Whether a TCP connection to port on loopback is taken now.
inline bool ServiceOpen(int port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in srv = Loopback(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&srv), sizeof srv) == 0;
    closesocket(s);
    return ok;
}

// Whether a TCP connection to port on loopback is taken within timeoutMs.
inline bool WaitForService(int port, DWORD timeoutMs)
{
    return WaitUntil([port] { return ServiceOpen(port); }, timeoutMs);
}

// count ports loopback hands out now for the socket type, all held until all are known so
// that they differ.
inline std::vector<int> FreePorts(int count, int type)
{
    std::vector<SOCKET> probes;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
        SOCKET s = socket(AF_INET, type, 0);
        sockaddr_in a = Loopback(0);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        probes.push_back(s);
        ports.push_back(ntohs(a.sin_port));
    }
    for (SOCKET s : probes)
        closesocket(s);
    return ports;
}

// A port loopback hands out now for the socket type.
inline int FreePort(int type)
{
    return FreePorts(1, type)[0];
}

// Starts a program with no window of the test's and no handles inherited; commandLine quotes the
// program as needed. folder is its working folder (nullptr: the test's).
// The server PC of the two-PC tests: a Wine prefix of its own (KOVENET_SERVER_PREFIX), seen from
// this one through Z:, both belonging to the same user.
inline std::string ServerPcPrefix()
{
    char prefix[1024] = {};
    GetEnvironmentVariableA("KOVENET_SERVER_PREFIX", prefix, sizeof prefix);
    return prefix;
}

// The module's settings folder on the server PC, as this PC sees it.
inline std::string ServerPcDocuments()
{
    char user[256] = {};
    DWORD size = sizeof user;
    GetUserNameA(user, &size);
    std::string path = "Z:" + ServerPcPrefix() + "/drive_c/users/" + user + "/Documents/Flight Simulator Files/";
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// A command run on the server PC: Wine starts Unix programs given by their Unix path.
inline std::string ServerPcCommand(const std::string& command)
{
    return "Z:\\usr\\bin\\env WINEPREFIX=" + ServerPcPrefix() +
           " WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml,winedbg.exe=d " + command;
}

inline bool StartProgram(const std::string& commandLine, const char* folder, PROCESS_INFORMATION* pi)
{
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder, &si, pi) != 0;
}

// Ends a program the test started, if it still runs: a WM_CLOSE to the window of windowClass
// (none when empty), up to graceMs for it to end, else it is terminated. Closes the handles.
inline void EndProgram(PROCESS_INFORMATION& pi, const std::string& windowClass, DWORD graceMs)
{
    if (!pi.hProcess)
        return;
    if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
        if (!windowClass.empty())
            if (HWND w = FindWindowA(windowClass.c_str(), nullptr))
                PostMessageA(w, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(pi.hProcess, graceMs) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 5000);
        }
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi = PROCESS_INFORMATION{};
}

// Ends every program (up to four) that shows a top-level window of windowClass: programs another
// program started are no children of the test, so they are asked by WM_CLOSE and, after 3 s,
// terminated.
inline void CloseWindowsOfClass(const char* windowClass)
{
    for (int i = 0; i < 4; ++i) {
        HWND w = FindWindowA(windowClass, nullptr);
        if (!w)
            break;
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        PostMessageA(w, WM_CLOSE, 0, 0);
        if (!WaitUntil([&] { return !IsWindow(w); }, 3000))
            if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(h, 9);
                WaitForSingleObject(h, 3000);
                CloseHandle(h);
            }
    }
}

// A child process whose stdout and stderr go into a pipe that the test reads without blocking.
struct PipedProgram {
    PROCESS_INFORMATION pi{};
    HANDLE readPipe = nullptr;
    std::string out;

    PipedProgram() = default;
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;
    ~PipedProgram() { Close(); }

    // Starts commandLine in folder (nullptr: the test's); the child gets the test's stdin when
    // passStdin is set, else none.
    bool Start(const std::string& commandLine, const char* folder, bool passStdin = true)
    {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE writePipe = nullptr;
        if (!CreatePipe(&readPipe, &writePipe, &sa, 0))
            return false;
        SetHandleInformation(readPipe, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writePipe;
        si.hStdError = writePipe;
        if (passStdin)
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::vector<char> line(commandLine.begin(), commandLine.end());
        line.push_back('\0');
        const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder, &si, &pi);
        CloseHandle(writePipe);
        return ok != 0;
    }

    // Appends to out whatever output waits in the pipe.
    void Drain()
    {
        DWORD avail = 0;
        while (PeekNamedPipe(readPipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
            std::vector<char> buf(avail);
            DWORD got = 0;
            if (!ReadFile(readPipe, buf.data(), avail, &got, nullptr))
                break;
            out.append(buf.data(), got);
        }
    }

    // Reads the output until the program ends, at most timeoutMs (then it is terminated), polling
    // every pollMs; returns its exit code (0xFFFFFFFF when there is none).
    DWORD Wait(DWORD timeoutMs, DWORD pollMs = 10)
    {
        const DWORD start = GetTickCount();
        for (;;) {
            Drain();
            if (WaitForSingleObject(pi.hProcess, pollMs) == WAIT_OBJECT_0)
                break;
            if (GetTickCount() - start > timeoutMs) {
                TerminateProcess(pi.hProcess, 99);
                WaitForSingleObject(pi.hProcess, 5000);
                break;
            }
        }
        Drain();
        DWORD code = 0xFFFFFFFF;
        GetExitCodeProcess(pi.hProcess, &code);
        return code;
    }

    void Close()
    {
        if (pi.hProcess) {
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
            pi = PROCESS_INFORMATION{};
        }
        if (readPipe) {
            CloseHandle(readPipe);
            readPipe = nullptr;
        }
    }
};

struct ToolRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
};

// Runs a program of folder to its end (at most timeoutMs, then it is ended) with its output
// captured. The command line is a quote, folder, then commandTail: commandTail closes the quote
// after the program's name and adds the arguments, e.g. `kvipc.exe" read 0238 4`.
inline ToolRun RunProgram(const std::string& folder, const std::string& commandTail, DWORD timeoutMs)
{
    ToolRun r;
    PipedProgram p;
    if (!p.Start("\"" + folder + commandTail, folder.c_str()))
        return r;
    r.exitCode = p.Wait(timeoutMs);
    r.out = p.out;
    return r;
}

}  // namespace wintest
