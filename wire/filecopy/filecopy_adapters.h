// Remote file copy as the programs reach it: Kovelon's copy offsets and Kovehub's Linkage requests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovenet::wire {

constexpr uint32_t kFileCopyOffsetFirst = 0x1000000;
constexpr uint32_t kFileCopyOffsetLast = 0x10000FF;
constexpr int32_t kFileCopyLinkageStatus = 1;  // Linkage kind: read a job status
constexpr int32_t kFileCopyLinkageStart = 2;   // Linkage kind: start a job

// The service operations the adapters need; FileCopyServiceOps() (Windows
// layer) fills this for a running service, tests fill it with fakes.
struct FileCopyOps {
    void* context = nullptr;
    uint32_t (*startJob)(void* context, const uint8_t* command, size_t size) = nullptr;
    int32_t (*status)(void* context, uint32_t n) = nullptr;
};

inline bool FileCopyIsCopyOffset(uint32_t offset)
{
    return offset >= kFileCopyOffsetFirst && offset <= kFileCopyOffsetLast;
}

// Kovelon, pass 1 of a WRITESTATEDATA record to a copy offset: starts a job
// from the first min(size, 536) data bytes. Returns the job number (256: none
// started), or 0 when the offset is not a copy offset.
uint32_t FileCopyOffsetWrite(const FileCopyOps& ops, uint32_t offset, const uint8_t* data, size_t size);

// Kovelon, serving a read of a copy offset: the status of job (offset AND
// 0xFF), offset 0x1000000 giving the latest job's number, as a little-endian
// 32-bit value cut to min(size, 4) bytes. Returns the bytes filled (0 when the
// offset is not a copy offset).
size_t FileCopyOffsetRead(const FileCopyOps& ops, uint32_t offset, uint8_t* data, size_t size);

// Kovehub, a Linkage request {kind, code, length, pointer} with code in the
// copy range: kind 2 starts a job from min(length, 536) bytes at data and
// returns its number; kind 1 writes job (code AND 0xFF, 0 = latest) status
// into min(length, 4) bytes at data and returns the bytes written. Returns -1
// for any other request, which the caller handles itself.
int32_t FileCopyLinkage(const FileCopyOps& ops, int32_t kind, uint32_t code, uint8_t* data, uint32_t length);

// The log copy at close: starts a job sending localLog to the LogPath folder
// (a network folder, \\host\...) as program + "_" + computer name + ".Log".
// Returns the job number, or 256 when no job was started (the command would
// be too long).
uint32_t FileCopyStartLogCopy(const FileCopyOps& ops, const char* localLog, const char* logPath,
                              const char* program, const char* computerName);

}  // namespace kovenet::wire
