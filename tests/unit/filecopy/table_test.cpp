// Job table: job numbers, the latest job, slot reuse and what a stopped table answers.
#include <gtest/gtest.h>

#include "wire/filecopy/filecopy_table.h"

namespace kovenet::wire {
namespace {

TEST(FileCopyTable, ClosedTableStartsNothing)
{
    FileCopyJobTable table;
    EXPECT_EQ(FileCopyTableReserve(&table), kFileCopyRefusedJob);
    FileCopyTableOpen(&table);
    EXPECT_EQ(FileCopyTableReserve(&table), 1u);
    FileCopyTableClose(&table);
    EXPECT_EQ(FileCopyTableReserve(&table), kFileCopyRefusedJob);
}

TEST(FileCopyTable, LatestJobAfterTwoStartsIsTwo)
{
    FileCopyJobTable table;
    FileCopyTableOpen(&table);
    EXPECT_EQ(FileCopyTableStatus(&table, 0), 0);
    uint32_t first = FileCopyTableReserve(&table);
    // The first job has already ended: its slot is free, yet the next job takes a new one.
    FileCopyTableFinish(&table, first, kFileCopyHostNotFound);
    uint32_t second = FileCopyTableReserve(&table);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(FileCopyTableStatus(&table, 0), 2);
    EXPECT_EQ(FileCopyTableStatus(&table, 1), kFileCopyHostNotFound);
    EXPECT_EQ(FileCopyTableStatus(&table, 2), kFileCopyRunning);
}

TEST(FileCopyTable, StatusQueries)
{
    FileCopyJobTable table;
    FileCopyTableOpen(&table);
    uint32_t job = FileCopyTableReserve(&table);
    FileCopyTableFinish(&table, job, kFileCopyDone);
    struct {
        uint32_t n;
        int32_t status;
    } cases[] = {
        {0, 1},                                // latest job number
        {1, kFileCopyDone},                    // finished job
        {2, kFileCopyStopped},                 // never used: nothing was copied
        {kFileCopyRefusedJob, kFileCopyStopped},  // the "no job started" answer never reads as success
        {257, kFileCopyStopped},
        {0xFFFFFFFFu, kFileCopyStopped},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileCopyTableStatus(&table, c.n), c.status) << c.n;
}

TEST(FileCopyTable, FullTableRefusesAndReusesFreedSlots)
{
    FileCopyJobTable table;
    FileCopyTableOpen(&table);
    for (uint32_t n = 1; n <= kFileCopyUsableJobs; ++n)
        ASSERT_EQ(FileCopyTableReserve(&table), n);
    EXPECT_EQ(FileCopyTableReserve(&table), kFileCopyRefusedJob);
    // The refusal is the latest job now, and it reads as a failure, not as job 255's success.
    EXPECT_EQ(FileCopyTableStatus(&table, 0), static_cast<int32_t>(kFileCopyRefusedJob));
    EXPECT_EQ(FileCopyTableStatus(&table, kFileCopyRefusedJob), kFileCopyStopped);
    FileCopyTableFinish(&table, 7, kFileCopyDone);
    EXPECT_EQ(FileCopyTableReserve(&table), 7u);
    EXPECT_EQ(FileCopyTableStatus(&table, 7), kFileCopyRunning);
    EXPECT_EQ(FileCopyTableStatus(&table, 0), 7);
    // Next search starts after job 7 and wraps to the first free slot.
    FileCopyTableFinish(&table, 3, kFileCopyDone);
    EXPECT_EQ(FileCopyTableReserve(&table), 3u);
}

TEST(FileCopyTable, ReopenKeepsStatusesAndFreesSlots)
{
    FileCopyJobTable table;
    FileCopyTableOpen(&table);
    uint32_t job = FileCopyTableReserve(&table);
    FileCopyTableClose(&table);
    // A job ending after the stop must not free its slot while the table is closed.
    FileCopyTableFinish(&table, job, kFileCopyStopped);
    EXPECT_EQ(FileCopyTableReserve(&table), kFileCopyRefusedJob);
    FileCopyTableOpen(&table);
    EXPECT_EQ(FileCopyTableStatus(&table, job), kFileCopyStopped);
    EXPECT_EQ(FileCopyTableStatus(&table, 0), static_cast<int32_t>(kFileCopyRefusedJob));
    EXPECT_EQ(FileCopyTableReserve(&table), job + 1);
    EXPECT_EQ(FileCopyTableStatus(&table, 0), static_cast<int32_t>(job + 1));
}

}  // namespace
}  // namespace kovenet::wire
