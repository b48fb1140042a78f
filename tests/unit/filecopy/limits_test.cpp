// Receiver limits: admission per peer and in total, byte quotas, the log gate, numbered names, final paths.
#include <gtest/gtest.h>

#include <string>

#include "wire/filecopy/filecopy_limits.h"
#include "wire/filecopy/filecopy_types.h"

namespace kovenet::wire {
namespace {

TEST(FileCopyLimits, AdmissionCapsEachPeerAndTheTotal)
{
    FileCopyLimits limits;
    limits.maxTransfers = 5;
    limits.maxTransfersPerPeer = 2;
    FileCopyAdmission a;
    const uint32_t p1 = 0x0100007F, p2 = 0x0200007F, p3 = 0x0300007F;
    EXPECT_EQ(FileCopyAdmit(&a, limits, p1), FileCopyAdmitResult::kAdmitted);
    EXPECT_EQ(FileCopyAdmit(&a, limits, p1), FileCopyAdmitResult::kAdmitted);
    // One peer at its cap leaves room for the others.
    EXPECT_EQ(FileCopyAdmit(&a, limits, p1), FileCopyAdmitResult::kTooManyFromPeer);
    EXPECT_EQ(FileCopyAdmit(&a, limits, p2), FileCopyAdmitResult::kAdmitted);
    EXPECT_EQ(FileCopyAdmit(&a, limits, p2), FileCopyAdmitResult::kAdmitted);
    EXPECT_EQ(FileCopyAdmit(&a, limits, p3), FileCopyAdmitResult::kAdmitted);
    EXPECT_EQ(FileCopyAdmit(&a, limits, p3), FileCopyAdmitResult::kTooMany);
    EXPECT_EQ(a.total, 5u);

    // A release frees exactly one slot of that peer; refused admits held nothing.
    FileCopyRelease(&a, p1);
    EXPECT_EQ(FileCopyAdmit(&a, limits, p2), FileCopyAdmitResult::kTooManyFromPeer);
    EXPECT_EQ(FileCopyAdmit(&a, limits, p1), FileCopyAdmitResult::kAdmitted);
    for (uint32_t peer : {p1, p1, p2, p2, p3})
        FileCopyRelease(&a, peer);
    EXPECT_EQ(a.total, 0u);
    EXPECT_TRUE(a.peers.empty());
    // A stray release cannot make room beyond the caps.
    FileCopyRelease(&a, p1);
    EXPECT_EQ(a.total, 0u);
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(FileCopyAdmit(&a, limits, p1), FileCopyAdmitResult::kAdmitted);
    EXPECT_EQ(FileCopyAdmit(&a, limits, p1), FileCopyAdmitResult::kTooManyFromPeer);
}

TEST(FileCopyLimits, Quota)
{
    FileCopyLimits limits;
    limits.maxFileBytes = 1000;
    limits.maxFolderBytes = 5000;
    struct {
        uint64_t folder, reserved, size;
        FileCopyQuotaResult expected;
    } cases[] = {
        {0, 0, 1000, FileCopyQuotaResult::kFits},
        {0, 0, 1001, FileCopyQuotaResult::kFileTooLarge},
        {0, 0, 0xFFFFFFFFu, FileCopyQuotaResult::kFileTooLarge},
        {4000, 0, 1000, FileCopyQuotaResult::kFits},
        {4000, 1, 1000, FileCopyQuotaResult::kFolderFull},  // transfers under way count
        {3000, 1000, 1000, FileCopyQuotaResult::kFits},
        {5000, 0, 1, FileCopyQuotaResult::kFolderFull},
        {9000, 0, 1, FileCopyQuotaResult::kFolderFull},  // already over (the user put files there)
        {0, 0xFFFFFFFFFFFFFFFFull, 1, FileCopyQuotaResult::kFolderFull},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 1, FileCopyQuotaResult::kFolderFull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileCopyCheckQuota(limits, c.folder, c.reserved, c.size), c.expected)
            << c.folder << " + " << c.reserved << " + " << c.size;

    // Files and folders count too, those under way included.
    limits.maxFolderEntries = 10;
    EXPECT_EQ(FileCopyCheckQuota(limits, 0, 0, 1, 9, 0), FileCopyQuotaResult::kFits);
    EXPECT_EQ(FileCopyCheckQuota(limits, 0, 0, 1, 10, 0), FileCopyQuotaResult::kTooManyFiles);
    EXPECT_EQ(FileCopyCheckQuota(limits, 0, 0, 1, 8, 2), FileCopyQuotaResult::kTooManyFiles);
    EXPECT_EQ(FileCopyCheckQuota(limits, 0, 0, 1, 11, 0), FileCopyQuotaResult::kTooManyFiles);
    EXPECT_EQ(FileCopyCheckQuota(limits, 0, 0, 1, 0, 0xFFFFFFFFFFFFFFFFull), FileCopyQuotaResult::kTooManyFiles);
}

TEST(FileCopyLimits, SettingValues)
{
    struct {
        int64_t value;
        uint32_t expected;
    } cases[] = {{0, 16}, {-5, 16}, {1, 1}, {64, 64}, {65, 64}, {1000000000000ll, 64}};
    for (const auto& c : cases)
        EXPECT_EQ(FileCopyLimitValue(c.value, 16, kFileCopyMaxTransfersCeiling), c.expected) << c.value;
}

TEST(FileCopyLimits, FromSettings)
{
    FileCopyLimits defaults = FileCopyLimitsFromSettings(0, 0, 0, 0);
    EXPECT_EQ(defaults.maxTransfers, 16u);
    EXPECT_EQ(defaults.maxTransfersPerPeer, 4u);
    EXPECT_EQ(defaults.maxFileBytes, 256ull << 20);
    EXPECT_EQ(defaults.maxFolderBytes, 1024ull << 20);
    FileCopyLimits given = FileCopyLimitsFromSettings(8, 2, 10, 20);
    EXPECT_EQ(given.maxTransfers, 8u);
    EXPECT_EQ(given.maxTransfersPerPeer, 2u);
    EXPECT_EQ(given.maxFileBytes, 10ull << 20);
    EXPECT_EQ(given.maxFolderBytes, 20ull << 20);
    // Past the ceilings: a file stays below the stream's 4 GB, the folder's bytes fit 64 bits.
    FileCopyLimits huge = FileCopyLimitsFromSettings(1000, 1000, 1ll << 40, 1ll << 40);
    EXPECT_EQ(huge.maxTransfers, 64u);
    EXPECT_EQ(huge.maxTransfersPerPeer, 64u);
    EXPECT_EQ(huge.maxFileBytes, 4095ull << 20);
    EXPECT_EQ(huge.maxFolderBytes, 1048576ull << 20);
}

TEST(FileCopyLimits, LogGateHoldsAFloodBackAndCountsIt)
{
    FileCopyLogGate gate;
    gate.windowMs = 1000;
    gate.burst = 3;
    uint32_t now = 0xFFFFFF00u;  // the tick count wraps inside the test
    int written = 0;
    for (int k = 0; k < 100; ++k)
        written += FileCopyGateAllow(&gate, now + static_cast<uint32_t>(k)) ? 1 : 0;
    EXPECT_EQ(written, 3);
    EXPECT_EQ(FileCopyGateFlush(&gate, now + 500), 0u) << "not before the window is over";
    // A line after the window but before its summary waits for the summary.
    EXPECT_FALSE(FileCopyGateAllow(&gate, now + 1200));
    EXPECT_EQ(FileCopyGateFlush(&gate, now + 1200), 98u);
    EXPECT_EQ(FileCopyGateFlush(&gate, now + 5000), 0u) << "told once";
    // The summary opened a window of its own: a steady flood gives a few lines per window.
    written = 0;
    for (int k = 0; k < 100; ++k)
        written += FileCopyGateAllow(&gate, now + 1300 + static_cast<uint32_t>(k)) ? 1 : 0;
    EXPECT_EQ(written, 2);
    // Quiet for a while: lines pass again at once.
    EXPECT_EQ(FileCopyGateFlush(&gate, now + 2300), 98u);
    EXPECT_TRUE(FileCopyGateAllow(&gate, now + 9000));
    EXPECT_EQ(FileCopyGateFlush(&gate, now + 20000), 0u);
}

TEST(FileCopyLimits, NumberedNames)
{
    struct {
        const char* path;
        uint32_t n;
        size_t max;
        const char* expected;
    } cases[] = {
        {"C:\\R\\Logs\\PANELPC.log", 2, 259, "C:\\R\\Logs\\PANELPC (2).log"},
        {"C:\\R\\archive.tar.gz", 3, 259, "C:\\R\\archive.tar (3).gz"},
        {"C:\\R\\README", 2, 259, "C:\\R\\README (2)"},
        {"C:\\R\\.profile", 2, 259, "C:\\R\\.profile (2)"},
        {"C:\\R.d\\file", 2, 259, "C:\\R.d\\file (2)"},  // a dot in a folder name is no extension
        {"C:\\R\\f.txt", 99, 259, "C:\\R\\f (99).txt"},
        {"C:\\R\\f.txt", 2, 14, "C:\\R\\f (2).txt"},
        {"C:\\R\\f.txt", 10, 14, ""},  // would not fit
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileCopyNumberedName(c.path, c.n, c.max), c.expected) << c.path << " " << c.n;
}

TEST(FileCopyLimits, FinalPathMustStayBeneathTheFolder)
{
    const char* folder = "\\\\?\\C:\\Users\\pilot\\Documents\\Kovenet Received";
    struct {
        const char* path;
        bool inside;
    } cases[] = {
        {"\\\\?\\C:\\Users\\pilot\\Documents\\Kovenet Received\\x.log", true},
        {"\\\\?\\c:\\users\\PILOT\\documents\\kovenet received\\Logs\\x.log", true},
        // Where a junction or link inside the folder really leads.
        {"\\\\?\\C:\\Windows\\System32\\x.log", false},
        {"\\\\?\\Z:\\tmp\\outside\\x.log", false},
        {"\\\\?\\UNC\\OTHERPC\\share\\x.log", false},
        {"\\\\?\\C:\\Users\\pilot\\Documents\\Kovenet Received2\\x.log", false},
        {"\\\\?\\C:\\Users\\pilot\\Documents\\Kovenet Received", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileCopyFinalPathInside(c.path, folder), c.inside) << c.path;
    // The receive folder itself may lie on a share; its own final path is then a UNC one.
    EXPECT_TRUE(FileCopyFinalPathInside("\\\\?\\UNC\\NAS\\recv\\a.txt", "\\\\?\\UNC\\NAS\\recv"));
    EXPECT_FALSE(FileCopyFinalPathInside("\\\\?\\UNC\\NAS\\other\\a.txt", "\\\\?\\UNC\\NAS\\recv"));
    EXPECT_FALSE(FileCopyFinalPathInside("\\\\?\\C:\\R\\a.txt", ""));
}

}  // namespace
}  // namespace kovenet::wire
