// Remote file copy service (Win32): the receiver on Port2, copy jobs, start and stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/filecopy/filecopy_adapters.h"
#include "wire/filecopy/filecopy_limits.h"
#include "wire/filecopy/filecopy_name.h"
#include "wire/filecopy/filecopy_types.h"

namespace kovenet::wire {

struct FileCopyConfig {
    uint16_t port = kFileCopyDefaultPort2;  // Port2: the receiver listens here, jobs connect here
    // Received files land only beneath this folder (the program's setting;
    // FileCopyDefaultReceiveFolder() when unset). Empty: no receiver, jobs only.
    std::string receiveFolder;
    // The program's own folder: a receive folder equal to it, above it or
    // inside it is refused (the receiver is not started).
    std::string programFolder;
    FileCopyLogFn log = nullptr;
    void* logContext = nullptr;
    // A transfer with no byte for this long is dropped (and leaves no file).
    uint32_t idleTimeoutMs = 120000;
    // Transfers at once, bytes per file and for the folder, time until the header.
    FileCopyLimits limits;
    // Lines a peer can cause: at most 20 per this many ms, then one line counting the rest.
    uint32_t logWindowMs = 10000;
    // Start the receiver; false gives a service that only runs jobs.
    bool receive = true;
};

struct FileCopyService;

FileCopyService* FileCopyCreateService();
// Stops the service first if it still runs.
void FileCopyDestroyService(FileCopyService* service);

// Starts sockets, the job table and (unless config.receive is false) the
// receiver listening on config.port; the receiver listens when this returns.
// Returns false with *error set when the receiver could not be started; jobs
// still run unless sockets themselves failed (then *error says so too). Every
// failure is also logged through config.log, so callers need not log *error.
bool FileCopyStartService(FileCopyService* service, const FileCopyConfig& config, std::string* error);
// Stops accepting, then waits at most about 1000 ms in all for the listening
// thread, every job and every incoming transfer; threads still running then
// are terminated. Jobs ended that way read kFileCopyStopped. Every job slot is
// left busy until the next start. Safe to call twice.
void FileCopyStopService(FileCopyService* service);
// Starts a job from a command of min(size, 536) bytes, copied before the call
// returns. Returns the job number 1..255, or 256 when no job was started.
uint32_t FileCopyStartJob(FileCopyService* service, const uint8_t* command, size_t size);
int32_t FileCopyStatus(FileCopyService* service, uint32_t n);
FileCopyOps FileCopyServiceOps(FileCopyService* service);

// The same operations on the program's one service (created on first use).
FileCopyService* FileCopyProgramService();
bool FileCopyStartService(const FileCopyConfig& config, std::string* error);
void FileCopyStopService();
uint32_t FileCopyStartJob(const uint8_t* command, size_t size);
int32_t FileCopyStatus(uint32_t n);

// What this PC answers to: its computer names and its IPv4 addresses, read
// from the system without any network traffic.
FileCopyIdentity FileCopyLocalIdentity();
// "<My Documents>\Kovenet Received": a folder of the user's, never the program folder.
std::string FileCopyDefaultReceiveFolder();
// The folder a module or program file lies in (GetModuleFileName of the given
// module; nullptr: the process's program).
std::string FileCopyModuleFolder(void* module);

}  // namespace kovenet::wire
