// Remote file copy job table: 256 job slots, their status values and the latest job number.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "wire/filecopy/filecopy_types.h"

namespace kovenet::wire {

// Job threads only ever store their own slot's status and busy flag, with
// atomics, so a job thread that has to be terminated holds no lock. The mutex
// serialises callers that start jobs (main thread, scripts) against each other.
struct FileCopyJobTable {
    std::mutex reserveLock;
    std::array<std::atomic<int32_t>, kFileCopyJobs + 1> status;  // [1..256]; [0] unused
    std::array<std::atomic<bool>, kFileCopyJobs + 1> busy;
    std::atomic<uint32_t> latest{0};
    // The latest start was refused: the latest number reads as the refused job's until a job starts.
    std::atomic<bool> latestRefused{false};
    std::atomic<bool> open{false};

    FileCopyJobTable();
};

// Service start: every usable slot free; statuses and the latest number of an
// earlier run stay readable.
void FileCopyTableOpen(FileCopyJobTable* table);
// Service stop: every slot busy, so no job starts until the next open.
void FileCopyTableClose(FileCopyJobTable* table);
// Takes the next free slot after the latest job (wrapping), so a finished
// job's status stays readable for as long as possible. Returns its number with
// status kFileCopyRunning, or kFileCopyRefusedJob when closed or all busy.
uint32_t FileCopyTableReserve(FileCopyJobTable* table);
// Hands back a reserved slot whose job could not be started at all.
void FileCopyTableRelease(FileCopyJobTable* table, uint32_t job, int32_t status);
void FileCopyTableSetStatus(FileCopyJobTable* table, uint32_t job, int32_t status);
// The job's last act: the final status becomes visible before the slot is free.
void FileCopyTableFinish(FileCopyJobTable* table, uint32_t job, int32_t status);
// n = 0: the latest job's number; 1..256: job n's status; above: kFileCopyStopped.
int32_t FileCopyTableStatus(const FileCopyJobTable* table, uint32_t n);

}  // namespace kovenet::wire
