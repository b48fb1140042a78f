// Remote file copy receiver limits: how many transfers at once, how many bytes, and how often it logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovenet::wire {

// What one receiver lets its peers hold. Every peer is untrusted: each limit
// bounds something a peer could otherwise make the receiving program keep.
struct FileCopyLimits {
    uint32_t maxTransfers = 16;        // transfers under way at once, from all PCs
    uint32_t maxTransfersPerPeer = 4;  // ... from one peer address
    uint64_t maxFileBytes = 256ull * 1024 * 1024;
    uint64_t maxFolderBytes = 1024ull * 1024 * 1024;  // everything beneath the receive folder
    // Files and folders beneath the receive folder: bounds what tiny files can
    // make the disk hold beyond their bytes, and the work of counting them.
    uint32_t maxFolderEntries = 10000;
    // From the connection until size and name have arrived; after that the
    // service's idle time-out applies.
    uint32_t headerTimeoutMs = 5000;
};

// Bounds of the settings that fill FileCopyLimits (in MB for the byte limits).
constexpr uint32_t kFileCopyMaxTransfersCeiling = 64;
constexpr uint32_t kFileCopyMaxFileMBCeiling = 4095;        // the stream's size field is 32 bits
constexpr uint32_t kFileCopyMaxFolderMBCeiling = 1048576;  // 1 TB
// A setting's value made valid: 0 or anything unreadable gives the default,
// anything above the ceiling gives the ceiling.
uint32_t FileCopyLimitValue(int64_t value, uint32_t fallback, uint32_t ceiling);

// The limits from the receiver's settings (ReceiveMaxTransfers, ReceiveMaxPerPC,
// ReceiveMaxFileMB, ReceiveFolderMB) as read; 0 keeps a default.
FileCopyLimits FileCopyLimitsFromSettings(int64_t maxTransfers, int64_t maxPerPC, int64_t maxFileMB,
                                          int64_t folderMB);

// Transfers under way, counted in total and per peer address. Kept by the
// listener (admit) and the transfer threads (release) under one lock.
struct FileCopyAdmission {
    uint32_t total = 0;
    std::vector<std::pair<uint32_t, uint32_t>> peers;  // address, transfers under way
};

enum class FileCopyAdmitResult { kAdmitted, kTooMany, kTooManyFromPeer };

FileCopyAdmitResult FileCopyAdmit(FileCopyAdmission* admission, const FileCopyLimits& limits, uint32_t peer);
void FileCopyRelease(FileCopyAdmission* admission, uint32_t peer);

enum class FileCopyQuotaResult { kFits, kFileTooLarge, kFolderFull, kTooManyFiles };

// Whether a file of size bytes may start: folderBytes and folderEntries are
// what the receive folder holds now, reserved what the transfers under way
// (reservedCount of them) may still add.
FileCopyQuotaResult FileCopyCheckQuota(const FileCopyLimits& limits, uint64_t folderBytes, uint64_t reservedBytes,
                                       uint64_t size, uint64_t folderEntries = 0, uint64_t reservedCount = 0);

// Keeps a flood of connections from flooding the log: at most burst lines per
// window; the lines held back are counted and told in one summary line once
// the window is over.
struct FileCopyLogGate {
    uint32_t windowMs = 10000;
    uint32_t burst = 20;
    bool open = false;  // a window has started
    uint32_t windowStart = 0;
    uint32_t written = 0;
    uint32_t suppressed = 0;
};

// True when a line may be written now; otherwise it is counted as held back.
bool FileCopyGateAllow(FileCopyLogGate* gate, uint32_t nowMs);
// Lines held back in a window that is over (then forgotten); 0 while the
// window runs or nothing was held back.
uint32_t FileCopyGateFlush(FileCopyLogGate* gate, uint32_t nowMs);

// The n-th other name for a received file whose name is taken: " (n)" goes
// before the extension of the last component ("Logs\PC.log" -> "Logs\PC (2).log"),
// or at its end when it has none. Empty when the result would be longer than
// maxLength.
std::string FileCopyNumberedName(std::string_view path, uint32_t n, size_t maxLength);

// Whether a path as the file system reports it for an open handle
// ("\\?\C:\..." or "\\?\UNC\server\share\...") lies strictly beneath the
// folder as reported for the receive folder's own handle. This is what stops a
// junction or symbolic link inside the folder from sending a file elsewhere.
bool FileCopyFinalPathInside(std::string_view finalPath, std::string_view finalFolder);

}  // namespace kovenet::wire
