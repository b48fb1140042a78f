// Remote file copy service lifetime: start, stop with bounded waits, job start and status.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "wire/filecopy/filecopy_internal.h"

namespace kovenet::wire {

static void LogV(FileCopyService* service, const char* format, va_list args)
{
    char line[768];
    // vsnprintf truncates to 767 characters; the explicit terminator on the next line keeps the
    // buffer a valid C string whatever vsnprintf returns.
    vsnprintf(line, sizeof line, format, args);
    line[sizeof line - 1] = '\0';
    service->config.log(service->config.logContext, line);
}

// Formats only when a log callback is set, so a service without one pays nothing for logging.
void FileCopyLog(FileCopyService* service, const char* format, ...)
{
    if (service->config.log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    LogV(service, format, args);
    va_end(args);
}

// Used for lines a peer can cause: the gate decides under gateLock, but formatting and the
// callback run after the lock is released, so a slow log callback never holds up other threads
// checking the gate.
void FileCopyLogLimited(FileCopyService* service, const char* format, ...)
{
    if (service->config.log == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(service->gateLock);
        if (!FileCopyGateAllow(&service->gate, GetTickCount()))
            return;
    }
    va_list args;
    va_start(args, format);
    LogV(service, format, args);
    va_end(args);
}

// Reports in one line how many limited lines the gate held back since its last flush, then resets
// its count through FileCopyGateFlush; nothing is logged when none were held.
void FileCopyFlushLogGate(FileCopyService* service)
{
    uint32_t held = 0;
    {
        std::lock_guard<std::mutex> lock(service->gateLock);
        held = FileCopyGateFlush(&service->gate, GetTickCount());
    }
    if (held > 0)
        FileCopyLog(service, "FileCopy: %u more line(s) about incoming transfers left out", held);
}

// Makes peer-supplied text fit for a log line: at most 300 characters, with control characters and
// DEL replaced, so "a\nb" becomes "a?b".
std::string FileCopyPrintable(const std::string& text)
{
    std::string s = text.substr(0, 300);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return s;
}

FileCopyService* FileCopyCreateService()
{
    return new FileCopyService();
}

void FileCopyDestroyService(FileCopyService* service)
{
    if (service == nullptr)
        return;
    FileCopyStopService(service);
    delete service;
}

// Returns an empty string both for empty input and for failure. GetFullPathNameA returns the size
// it needs when the buffer is too small, which is why n >= sizeof full is also treated as failure.
static std::string FullPath(const std::string& path)
{
    if (path.empty())
        return path;
    char full[MAX_PATH + 1];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full)
        return std::string();
    return std::string(full, n);
}

// Opens the receiver: a safe receive folder that exists, then the listening socket.
static bool StartReceiver(FileCopyService* service, std::string* error)
{
    const FileCopyConfig& config = service->config;
    // An empty configured folder falls back to the default one; an empty full path is reported as
    // "not a usable path" rather than a reason from the check.
    std::string wanted = config.receiveFolder.empty() ? FileCopyDefaultReceiveFolder() : config.receiveFolder;
    std::string folder, reason;
    std::string full = FullPath(wanted);
    if (full.empty() || !FileCopyCheckReceiveFolder(full, FullPath(config.programFolder), &folder, &reason)) {
        if (full.empty())
            reason = "not a usable path";
        FileCopyLog(service, "FileCopy: receive folder \"%s\" refused: %s; not receiving",
                    FileCopyPrintable(wanted).c_str(), reason.c_str());
        *error = "receive folder refused: " + reason;
        return false;
    }
    // CreateDirectoryA also fails with ERROR_ALREADY_EXISTS when a plain file has that name, so
    // the attribute check below is still needed to be sure a folder is there.
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        unsigned long code = GetLastError();
        FileCopyLog(service, "FileCopy: cannot create receive folder \"%s\" (error %lu); not receiving",
                    folder.c_str(), code);
        *error = "cannot create the receive folder";
        return false;
    }
    DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        FileCopyLog(service, "FileCopy: receive folder \"%s\" is not a folder; not receiving", folder.c_str());
        *error = "receive folder is not a folder";
        return false;
    }
    service->receiveFolder = folder;
    service->receiveFinal = FileCopyFinalPathOf(folder, true);

    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        int code = WSAGetLastError();
        FileCopyLog(service, "FileCopy: cannot create the listening socket (error %d)", code);
        *error = "cannot create the listening socket";
        return false;
    }
    // No other program may take over the port while we listen on it.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(config.port);
    // Binds every IPv4 interface with a backlog of 64. The error code is read before closesocket,
    // which could replace it.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 64) != 0) {
        int code = WSAGetLastError();
        closesocket(s);
        FileCopyLog(service, "FileCopy: cannot listen on port %u (error %d)", static_cast<unsigned>(config.port), code);
        *error = "cannot listen on port " + std::to_string(config.port);
        return false;
    }
    service->listener = s;
    service->listenThread = CreateThread(nullptr, kFileCopyReceiverStack, FileCopyListenThread, service,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // The listener is reset to INVALID_SOCKET here so that a later stop does not close the same
    // socket a second time.
    if (service->listenThread == nullptr) {
        closesocket(s);
        service->listener = INVALID_SOCKET;
        FileCopyLog(service, "FileCopy: cannot start the listening thread (error %lu)",
                    static_cast<unsigned long>(GetLastError()));
        *error = "cannot start the listening thread";
        return false;
    }
    FileCopyLog(service, "FileCopy: receiving on port %u into \"%s\"", static_cast<unsigned>(config.port),
                folder.c_str());
    return true;
}

bool FileCopyStartService(FileCopyService* service, const FileCopyConfig& config, std::string* error)
{
    std::string ignored;
    if (error == nullptr)
        error = &ignored;
    // lifeLock serializes start and stop, so they never interleave on the same service.
    std::lock_guard<std::mutex> life(service->lifeLock);
    if (service->started) {
        *error = "already running";
        return false;
    }
    // Every failure below is logged here, through the owner's log: callers need not log it again.
    service->config = config;
    WSADATA data;
    // socketsStarted is set only after WSAStartup succeeds, so stop calls WSACleanup only when it
    // has a matching startup. On this failure started stays false.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        FileCopyLog(service, "FileCopy: cannot start sockets");
        *error = "cannot start sockets";
        return false;
    }
    service->socketsStarted = true;
    service->identity = FileCopyLocalIdentity();
    // Whatever a terminated transfer of an earlier run left counted is forgotten.
    service->admission = FileCopyAdmission{};
    service->inFlight.clear();
    service->madeFiles.clear();
    service->gate = FileCopyLogGate{};
    // A window of 0 ms is raised to 1.
    service->gate.windowMs = std::max<uint32_t>(config.logWindowMs, 1);
    service->receiveFinal.clear();
    service->running.store(true);
    // started is set before the receiver starts, so a receiver failure still leaves a service that
    // runs jobs; a second start then answers "already running" until stop is called.
    service->started = true;
    FileCopyTableOpen(&service->table);
    if (!config.receive)
        return true;
    return StartReceiver(service, error);
}

// Waits until every handle has ended or the deadline passes; returns the handles still running.
static std::vector<HANDLE> WaitAll(std::vector<HANDLE> handles, DWORD deadline)
{
    for (;;) {
        std::vector<HANDLE> alive;
        for (HANDLE h : handles)
            if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT)
                alive.push_back(h);
        handles.swap(alive);
        // Compares ticks as a signed difference so GetTickCount wrapping is handled: with deadline
        // 0x100 and a tick of 0xFFFFFF00, the difference is -512 and waiting goes on.
        if (handles.empty() || static_cast<int32_t>(GetTickCount() - deadline) >= 0)
            return handles;
        Sleep(kFileCopyStopStepMs);
    }
}

void FileCopyStopService(FileCopyService* service)
{
    std::lock_guard<std::mutex> life(service->lifeLock);
    if (!service->started)
        return;
    // stopTick is stored before running is cleared.
    service->stopTick.store(GetTickCount());
    service->running.store(false);
    FileCopyTableClose(&service->table);
    // One deadline covers every wait below, so the listener wait and the combined wait share the
    // same total budget.
    DWORD deadline = GetTickCount() + kFileCopyStopWaitMs;

    std::vector<HANDLE> all;
    std::array<HANDLE, kFileCopyJobs + 1> jobs{};
    {
        // Handles are taken out under jobsLock and their slots cleared, so from here on stop alone
        // closes them and FileCopyStartJob will not close them again.
        std::lock_guard<std::mutex> lock(service->jobsLock);
        jobs = service->jobThreads;
        service->jobThreads.fill(nullptr);
    }
    std::vector<HANDLE> receivers;
    if (service->listenThread != nullptr) {
        // The listener may still be adding a transfer thread: let it end first.
        std::vector<HANDLE> left = WaitAll({service->listenThread}, deadline);
        for (HANDLE h : left)
            TerminateThread(h, 1);
        CloseHandle(service->listenThread);
        service->listenThread = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(service->receiversLock);
        // Taken only after the listener has ended, so the list can no longer grow while it is
        // being waited on.
        receivers.swap(service->receiverThreads);
    }
    for (HANDLE h : jobs)
        if (h != nullptr)
            all.push_back(h);
    all.insert(all.end(), receivers.begin(), receivers.end());
    // Jobs and incoming transfers are waited on together. left counts only these threads, not a
    // listener ended above.
    std::vector<HANDLE> left = WaitAll(all, deadline);
    for (HANDLE h : left)
        TerminateThread(h, 1);
    // Slot 0 is never used; job numbers run from 1 to kFileCopyJobs.
    for (uint32_t n = 1; n <= kFileCopyJobs; ++n) {
        if (jobs[n] == nullptr)
            continue;
        // A job that could not finish by itself sent nothing complete.
        if (FileCopyTableStatus(&service->table, n) == kFileCopyRunning)
            FileCopyTableSetStatus(&service->table, n, kFileCopyStopped);
        CloseHandle(jobs[n]);
    }
    for (HANDLE h : receivers)
        CloseHandle(h);
    if (service->listener != INVALID_SOCKET) {
        closesocket(service->listener);
        service->listener = INVALID_SOCKET;
    }
    if (!left.empty())
        FileCopyLog(service, "FileCopy: %u thread(s) did not stop in time and were ended",
                    static_cast<unsigned>(left.size()));
    // Balances the WSAStartup of the matching start.
    if (service->socketsStarted)
        WSACleanup();
    service->socketsStarted = false;
    service->started = false;
}

uint32_t FileCopyStartJob(FileCopyService* service, const uint8_t* command, size_t size)
{
    // jobsLock is held from reservation until the handle is stored, so stop's snapshot of
    // jobThreads sees either no handle or the finished one, never a half-started job.
    std::lock_guard<std::mutex> lock(service->jobsLock);
    uint32_t job = FileCopyTableReserve(&service->table);
    if (job == kFileCopyRefusedJob)
        return job;
    if (service->jobThreads[job] != nullptr) {
        CloseHandle(service->jobThreads[job]);  // that job has finished: its slot was free
        service->jobThreads[job] = nullptr;
    }
    // A null command gives an empty copy; otherwise the size is capped at kFileCopyMaxCommand. The
    // bytes are copied into the context, so the caller's buffer may be freed once this returns.
    size = command == nullptr ? 0 : std::min(size, kFileCopyMaxCommand);
    auto* context = new FileCopyJobContext{service, job, std::vector<uint8_t>(command, command + size)};
    HANDLE thread = CreateThread(nullptr, kFileCopyJobStack, FileCopyJobThread, context,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // When the thread cannot be created, the context is freed here and the reserved slot is
    // released as stopped, so the number is not handed out as a running job.
    if (thread == nullptr) {
        delete context;
        FileCopyTableRelease(&service->table, job, kFileCopyStopped);
        return kFileCopyRefusedJob;
    }
    service->jobThreads[job] = thread;
    return job;
}

int32_t FileCopyStatus(FileCopyService* service, uint32_t n)
{
    return FileCopyTableStatus(&service->table, n);
}

static uint32_t OpsStartJob(void* context, const uint8_t* command, size_t size)
{
    return FileCopyStartJob(static_cast<FileCopyService*>(context), command, size);
}

static int32_t OpsStatus(void* context, uint32_t n)
{
    return FileCopyStatus(static_cast<FileCopyService*>(context), n);
}

// Exposes the service through plain function pointers: context carries the service, and each Ops
// function casts it back before calling the matching FileCopy function.
FileCopyOps FileCopyServiceOps(FileCopyService* service)
{
    FileCopyOps ops;
    ops.context = service;
    ops.startJob = OpsStartJob;
    ops.status = OpsStatus;
    return ops;
}

FileCopyService* FileCopyProgramService()
{
    // Lives until the process ends: threads of a stopped service may still be
    // unwinding when static destructors would run.
    static FileCopyService* const service = FileCopyCreateService();
    return service;
}

// Each wrapper forwards to the program's single service, which is created on the first call to any
// of them.
bool FileCopyStartService(const FileCopyConfig& config, std::string* error)
{
    return FileCopyStartService(FileCopyProgramService(), config, error);
}

void FileCopyStopService()
{
    FileCopyStopService(FileCopyProgramService());
}

uint32_t FileCopyStartJob(const uint8_t* command, size_t size)
{
    return FileCopyStartJob(FileCopyProgramService(), command, size);
}

int32_t FileCopyStatus(uint32_t n)
{
    return FileCopyStatus(FileCopyProgramService(), n);
}

}  // namespace kovenet::wire
