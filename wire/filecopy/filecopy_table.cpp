// Remote file copy job table (shared by the callers that start jobs and the job threads).
#include "wire/filecopy/filecopy_table.h"

namespace kovenet::wire {

FileCopyJobTable::FileCopyJobTable()
{
    // Never-used slots read "stopped with data not sent": nothing was copied.
    for (auto& s : status)
        s.store(kFileCopyStopped);
    for (auto& b : busy)
        b.store(true);
}

void FileCopyTableOpen(FileCopyJobTable* table)
{
    std::lock_guard<std::mutex> lock(table->reserveLock);
    for (uint32_t n = 1; n <= kFileCopyUsableJobs; ++n)
        table->busy[n].store(false);
    table->busy[kFileCopyRefusedJob].store(true);
    table->status[kFileCopyRefusedJob].store(kFileCopyStopped);
    table->open.store(true);
}

void FileCopyTableClose(FileCopyJobTable* table)
{
    std::lock_guard<std::mutex> lock(table->reserveLock);
    table->open.store(false);
    for (auto& b : table->busy)
        b.store(true);
}

uint32_t FileCopyTableReserve(FileCopyJobTable* table)
{
    std::lock_guard<std::mutex> lock(table->reserveLock);
    // A refused start becomes the latest job too: its number reads "stopped", so a caller that
    // checks the latest job sees the refusal rather than an earlier job's success.
    if (!table->open.load()) {
        table->latestRefused.store(true);
        return kFileCopyRefusedJob;
    }
    uint32_t latest = table->latest.load();
    for (uint32_t i = 0; i < kFileCopyUsableJobs; ++i) {
        uint32_t n = (latest + i) % kFileCopyUsableJobs + 1;
        if (!table->busy[n].load()) {
            table->busy[n].store(true);
            table->status[n].store(kFileCopyRunning);
            table->latest.store(n);
            table->latestRefused.store(false);
            return n;
        }
    }
    table->latestRefused.store(true);
    return kFileCopyRefusedJob;
}

void FileCopyTableRelease(FileCopyJobTable* table, uint32_t job, int32_t status)
{
    if (job == 0 || job >= kFileCopyRefusedJob)
        return;
    FileCopyTableFinish(table, job, status);
}

void FileCopyTableSetStatus(FileCopyJobTable* table, uint32_t job, int32_t status)
{
    if (job == 0 || job >= kFileCopyRefusedJob)
        return;
    table->status[job].store(status);
}

void FileCopyTableFinish(FileCopyJobTable* table, uint32_t job, int32_t status)
{
    if (job == 0 || job >= kFileCopyRefusedJob)
        return;
    table->status[job].store(status);
    // A closed table keeps every slot busy until it is opened again.
    if (table->open.load())
        table->busy[job].store(false);
}

int32_t FileCopyTableStatus(const FileCopyJobTable* table, uint32_t n)
{
    if (n == 0)
        return static_cast<int32_t>(table->latestRefused.load() ? kFileCopyRefusedJob : table->latest.load());
    if (n > kFileCopyJobs)
        return kFileCopyStopped;
    return table->status[n].load();
}

}  // namespace kovenet::wire
