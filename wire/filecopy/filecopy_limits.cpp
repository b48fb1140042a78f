// Remote file copy receiver limits: admission per peer, byte quotas, log gate, numbered names.
#include "wire/filecopy/filecopy_limits.h"

#include <algorithm>

#include "wire/filecopy/filecopy_name.h"

namespace kovenet::wire {

// Gives the fallback for any value of zero or below and otherwise clamps to the ceiling, so the
// result always fits the uint32_t limit fields: with ceiling 64, a setting of 100 gives 64, 0 or
// -5 give the fallback, and 10 stays 10.
uint32_t FileCopyLimitValue(int64_t value, uint32_t fallback, uint32_t ceiling)
{
    if (value <= 0)
        return fallback;
    return static_cast<uint32_t>(std::min<int64_t>(value, ceiling));
}

// Starts from a default-constructed FileCopyLimits, so maxFolderEntries and headerTimeoutMs always
// keep their defaults. The byte limits arrive in MB: each default is turned into MB with >> 20
// (256 MiB gives 256) to serve as the fallback, and the clamped MB count is turned back into
// bytes.
FileCopyLimits FileCopyLimitsFromSettings(int64_t maxTransfers, int64_t maxPerPC, int64_t maxFileMB,
                                          int64_t folderMB)
{
    const FileCopyLimits defaults;
    FileCopyLimits limits;
    limits.maxTransfers = FileCopyLimitValue(maxTransfers, defaults.maxTransfers, kFileCopyMaxTransfersCeiling);
    limits.maxTransfersPerPeer =
        FileCopyLimitValue(maxPerPC, defaults.maxTransfersPerPeer, kFileCopyMaxTransfersCeiling);
    limits.maxFileBytes = static_cast<uint64_t>(FileCopyLimitValue(
                              maxFileMB, static_cast<uint32_t>(defaults.maxFileBytes >> 20), kFileCopyMaxFileMBCeiling))
                          << 20;
    // The cast to uint64_t comes before the shift because the folder ceiling of 1048576 MB shifted
    // by 20 is 2^40 bytes, far past what 32 bits hold.
    limits.maxFolderBytes =
        static_cast<uint64_t>(FileCopyLimitValue(folderMB, static_cast<uint32_t>(defaults.maxFolderBytes >> 20),
                                                 kFileCopyMaxFolderMBCeiling))
        << 20;
    return limits;
}

// Checks the overall cap before looking up the peer, so a full receiver refuses everyone with
// kTooMany. Counts change only on kAdmitted, and each admitted transfer needs one later
// FileCopyRelease with the same peer. With the defaults of 16 in total and 4 per peer, a peer
// holding 4 gets kTooManyFromPeer while the total is 10, and any peer gets kTooMany once the total
// is 16.
FileCopyAdmitResult FileCopyAdmit(FileCopyAdmission* admission, const FileCopyLimits& limits, uint32_t peer)
{
    if (admission->total >= limits.maxTransfers)
        return FileCopyAdmitResult::kTooMany;
    auto& peers = admission->peers;
    auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.first == peer; });
    if (it != peers.end() && it->second >= limits.maxTransfersPerPeer)
        return FileCopyAdmitResult::kTooManyFromPeer;
    // A new peer is listed only when it will be admitted, so the vector never holds a zero count.
    // With a per-peer limit of 0, every new peer is refused here, because the test above only sees
    // listed peers.
    if (it == peers.end()) {
        if (limits.maxTransfersPerPeer == 0)
            return FileCopyAdmitResult::kTooManyFromPeer;
        peers.emplace_back(peer, 0);
        // emplace_back may reallocate and invalidate the old iterator, so the iterator is taken
        // again from the new end.
        it = peers.end() - 1;
    }
    ++it->second;
    ++admission->total;
    return FileCopyAdmitResult::kAdmitted;
}

void FileCopyRelease(FileCopyAdmission* admission, uint32_t peer)
{
    auto& peers = admission->peers;
    auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.first == peer; });
    // A release without its admit would let the counts drift below what is held.
    if (it == peers.end() || admission->total == 0)
        return;
    --admission->total;
    // A peer's entry goes away when its last transfer ends, which keeps the vector no longer than
    // the number of transfers under way.
    if (--it->second == 0)
        peers.erase(it);
}

// Tests in a fixed order and returns the first reason that applies: file size, then entry count,
// then bytes. QuotaRefusal relies on this when it passes zeros to test the size alone.
FileCopyQuotaResult FileCopyCheckQuota(const FileCopyLimits& limits, uint64_t folderBytes, uint64_t reservedBytes,
                                       uint64_t size, uint64_t folderEntries, uint64_t reservedCount)
{
    if (size > limits.maxFileBytes)
        return FileCopyQuotaResult::kFileTooLarge;
    // The subtraction runs only after the first test has shown folderEntries below the limit. A
    // new file needs folderEntries + reservedCount + 1 within the limit: with 10000 allowed, 9998
    // held and 2 reserved, 2 >= 2 refuses it.
    if (folderEntries >= limits.maxFolderEntries || reservedCount >= limits.maxFolderEntries - folderEntries)
        return FileCopyQuotaResult::kTooManyFiles;
    // Each term is bounded (a folder walk, a sum of 32-bit sizes), but compare without adding anyway.
    if (folderBytes > limits.maxFolderBytes || reservedBytes > limits.maxFolderBytes - folderBytes ||
        size > limits.maxFolderBytes - folderBytes - reservedBytes)
        return FileCopyQuotaResult::kFolderFull;
    // A size equal to what is left still fits: 1024 MB allowed, 1000 held and 20 reserved leave 4
    // MB, so a 4 MB file fits and one byte more gives kFolderFull.
    return FileCopyQuotaResult::kFits;
}

// Opens a new window when none has started or the current one has lasted windowMs. The unsigned
// subtraction keeps the elapsed time right when the millisecond tick wraps. With burst 20, the
// first 20 calls in a window return true and each later one only adds to suppressed.
bool FileCopyGateAllow(FileCopyLogGate* gate, uint32_t nowMs)
{
    if (!gate->open || nowMs - gate->windowStart >= gate->windowMs) {
        if (gate->open && gate->suppressed > 0) {
            // The summary of the last window has not been written yet: hold this line too,
            // so the summary comes first.
            ++gate->suppressed;
            return false;
        }
        gate->open = true;
        gate->windowStart = nowMs;
        gate->written = 0;
    }
    if (gate->written < gate->burst) {
        ++gate->written;
        return true;
    }
    ++gate->suppressed;
    return false;
}

// Reports held-back lines only after their window is over, and then starts a new window at nowMs.
// written is set to 1 because the summary line the caller writes counts against that window's
// burst: 35 lines flushed at 10500 ms leave 19 more lines before 20500 ms.
uint32_t FileCopyGateFlush(FileCopyLogGate* gate, uint32_t nowMs)
{
    if (!gate->open || gate->suppressed == 0 || nowMs - gate->windowStart < gate->windowMs)
        return 0;
    uint32_t held = gate->suppressed;
    gate->suppressed = 0;
    // The summary line opens the next window, so a steady flood gives one summary per window.
    gate->windowStart = nowMs;
    gate->written = 1;
    return held;
}

// Only the last backslash splits folder from name, and a dot starts the extension only when it
// lies in that last component. So "Logs.old\PC" with n 3 gives "Logs.old\PC (3)", and ".profile"
// gives ".profile (3)". An empty result tells KeepFile to stop trying further numbers.
std::string FileCopyNumberedName(std::string_view path, uint32_t n, size_t maxLength)
{
    size_t slash = path.find_last_of('\\');
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    // A leading dot (".profile") is the name itself, not an extension.
    size_t at = dot != std::string_view::npos && dot > start ? dot : path.size();
    std::string result(path.substr(0, at));
    result += " (" + std::to_string(n) + ")";
    result += path.substr(at);
    if (result.size() > maxLength)
        return std::string();
    return result;
}

// Brings both sides of a comparison to one form: "\\?\C:\x" becomes "C:\x" and
// "\\?\UNC\srv\share\x" becomes "\\srv\share\x". The UNC form is rebuilt in *unc, and the view
// returned points into it, so that string must outlive the view.
static std::string_view WithoutLongPrefix(std::string_view path, std::string* unc)
{
    if (path.substr(0, 8) == "\\\\?\\UNC\\") {
        *unc = "\\\\" + std::string(path.substr(8));
        return *unc;
    }
    if (path.substr(0, 4) == "\\\\?\\")
        return path.substr(4);
    return path;
}

// pathUnc and folderUnc live for the whole call because the views may point into them. An empty
// folder after stripping gives false; otherwise FileCopyPathIsInside decides, including its
// refusal of any "." or ".." component.
bool FileCopyFinalPathInside(std::string_view finalPath, std::string_view finalFolder)
{
    std::string pathUnc, folderUnc;
    std::string_view path = WithoutLongPrefix(finalPath, &pathUnc);
    std::string_view folder = WithoutLongPrefix(finalFolder, &folderUnc);
    return !folder.empty() && FileCopyPathIsInside(path, folder);
}

}  // namespace kovenet::wire
