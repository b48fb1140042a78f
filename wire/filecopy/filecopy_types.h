// Remote file copy: limits, job status values and the logging seam shared by both halves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovenet::wire {

constexpr uint16_t kFileCopyDefaultPort2 = 9002;

constexpr size_t kFileCopyMaxCommand = 536;      // local path, NUL, destination, NUL
constexpr size_t kFileCopyMaxDestination = 276;  // characters, NUL not counted
constexpr size_t kFileCopyMaxName = 261;         // receiver: longest name it will use
constexpr size_t kFileCopyChunk = 16 * 1024;     // sender chunk and receiver buffer
constexpr size_t kFileCopyMaxPath = 259;         // longest full path CreateFileA takes (MAX_PATH - 1)

// Jobs are numbered 1..kFileCopyJobs. The last number doubles as the "no job
// started" answer of FileCopyStartJob, so it is never handed to a real job and
// its status always reads kFileCopyStopped: a caller that checks the status of
// a refused start sees a failure, not the success of some earlier job.
constexpr uint32_t kFileCopyJobs = 256;
constexpr uint32_t kFileCopyRefusedJob = kFileCopyJobs;
constexpr uint32_t kFileCopyUsableJobs = kFileCopyJobs - 1;

// Job status values as callers read them through the copy offsets and Linkage.
enum FileCopyStatusValue : int32_t {
    kFileCopyRunning = -1,
    kFileCopyDone = 0,
    kFileCopyNoDoubleBackslash = 1,
    kFileCopySocketFailed = 2,
    kFileCopyNoBackslashAfterHost = 3,
    kFileCopyHostNotFound = 4,
    kFileCopyConnectFailed = 5,
    kFileCopyCannotOpenLocal = 6,
    kFileCopyBadLocalSize = 7,
    kFileCopyMalformed = 8,
    kFileCopySendError = 9,
    kFileCopyStopped = 11,
};

// Where the service's log lines go (the owning program's log). Called from the
// service's own threads, so the sink must be safe to call from any thread.
using FileCopyLogFn = void (*)(void* context, const char* line);

}  // namespace kovenet::wire
