// Remote file copy service state shared by its Win32 parts (service, receiver, jobs); not for callers.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "wire/filecopy/filecopy_service.h"
#include "wire/filecopy/filecopy_table.h"

namespace kovenet::wire {

// How often every service thread looks at the run flag: it bounds how long a
// stop waits for a thread that is blocked on the network.
constexpr DWORD kFileCopyPollMs = 50;
constexpr DWORD kFileCopyStopWaitMs = 1000;
constexpr DWORD kFileCopyStopStepMs = 10;
constexpr DWORD kFileCopyConnectLimitMs = 30000;

struct FileCopyService {
    FileCopyJobTable table;
    std::atomic<bool> running{false};
    FileCopyConfig config;
    std::string receiveFolder;  // full path, no trailing backslash
    FileCopyIdentity identity;
    std::atomic<uint32_t> transferCounter{0};

    std::mutex lifeLock;  // start and stop
    bool started = false;
    bool socketsStarted = false;
    SOCKET listener = INVALID_SOCKET;
    HANDLE listenThread = nullptr;

    // Job threads never take these locks, so terminating one cannot leave them held.
    std::mutex jobsLock;
    std::array<HANDLE, kFileCopyJobs + 1> jobThreads{};
    std::mutex receiversLock;
    std::vector<HANDLE> receiverThreads;
};

void FileCopyLog(FileCopyService* service, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A sent name made safe for one log line (control characters shown as '?').
std::string FileCopyPrintable(const std::string& text);

DWORD WINAPI FileCopyListenThread(LPVOID parameter);
DWORD WINAPI FileCopyJobThread(LPVOID parameter);

struct FileCopyJobContext {
    FileCopyService* service;
    uint32_t job;
    std::vector<uint8_t> command;
};

}  // namespace kovenet::wire
