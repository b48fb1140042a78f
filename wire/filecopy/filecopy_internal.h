// Remote file copy service state shared by its Win32 parts (service, receiver, jobs); not for callers.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "wire/filecopy/filecopy_limits.h"
#include "wire/filecopy/filecopy_service.h"
#include "wire/filecopy/filecopy_table.h"

namespace kovenet::wire {

// How often every service thread looks at the run flag: it bounds how long a
// stop waits for a thread that is blocked on the network.
constexpr DWORD kFileCopyPollMs = 50;
constexpr DWORD kFileCopyStopWaitMs = 1000;
constexpr DWORD kFileCopyStopStepMs = 10;
// After a stop, a transfer still reads what has already arrived for this long,
// so a file whose sender has finished (the log copy just before a program
// closes) is kept rather than cut.
constexpr DWORD kFileCopyStopDrainMs = 500;
constexpr DWORD kFileCopyConnectLimitMs = 30000;
// Stack reservations (address space only; pages are committed as used). The
// default megabyte per thread is what would run a 32-bit host out of address
// space under many connections; these threads use a few kilobytes.
constexpr SIZE_T kFileCopyReceiverStack = 128 * 1024;
constexpr SIZE_T kFileCopyJobStack = 256 * 1024;
// Other names tried for a received file whose name is taken: "name (2).ext" .. "name (99).ext".
constexpr uint32_t kFileCopyLastNumberedName = 99;
// Received files this run made and may replace again (oldest forgotten first).
constexpr size_t kFileCopyMadeFiles = 1024;

// Identifies one file on one volume, across renames.
// A file as the receiver left it. A file index alone is not enough: a file deleted and made
// again under the same name can get the same index, so its size and last write must match too.
struct FileCopyFileId {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    uint64_t size = 0;
    uint64_t written = 0;
    bool operator==(const FileCopyFileId& o) const
    {
        return volume == o.volume && high == o.high && low == o.low && size == o.size && written == o.written;
    }
};

struct FileCopyMadeFile {
    std::string path;  // upper-cased, as the file system compares names
    FileCopyFileId id;
};

struct FileCopyInFlight {
    std::string temp;  // upper-cased
    uint32_t size;
};

struct FileCopyService {
    FileCopyJobTable table;
    std::atomic<bool> running{false};
    std::atomic<DWORD> stopTick{0};  // when running last became false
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

    // What the receive folder's own handle resolves to: every received file
    // must resolve beneath it. Empty where the system cannot tell (then the
    // check of each folder on the way for links stands alone).
    std::string receiveFinal;
    std::mutex admissionLock;
    FileCopyAdmission admission;
    // Quota and names: the folder walk, the reservation of a new transfer and
    // the final rename happen under this lock, so two transfers never both
    // take the last bytes of the quota or the same free name.
    std::mutex folderLock;
    std::vector<FileCopyInFlight> inFlight;
    std::vector<FileCopyMadeFile> madeFiles;
    std::mutex gateLock;
    FileCopyLogGate gate;
};

void FileCopyLog(FileCopyService* service, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for lines a peer can cause: at most a burst per window, the rest counted.
void FileCopyLogLimited(FileCopyService* service, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the count of lines FileCopyLogLimited held back once their window is over.
void FileCopyFlushLogGate(FileCopyService* service);
// A sent name made safe for one log line (control characters shown as '?').
std::string FileCopyPrintable(const std::string& text);

// What an existing file or folder resolves to ("\\?\C:\..."), or empty when the
// system cannot tell (GetFinalPathNameByHandle is looked up at run time).
std::string FileCopyFinalPathOf(const std::string& path, bool folder);
std::string FileCopyFinalPathOf(HANDLE handle);

DWORD WINAPI FileCopyListenThread(LPVOID parameter);
DWORD WINAPI FileCopyJobThread(LPVOID parameter);

struct FileCopyJobContext {
    FileCopyService* service;
    uint32_t job;
    std::vector<uint8_t> command;
};

}  // namespace kovenet::wire
