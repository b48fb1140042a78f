// Kovelon's remote file copy: the service (started with the network window), the copy offsets
// applications use to start jobs and read their status, and the log's copy to LogPath at close.
#include <atomic>
#include <string>

#include "client/core/win/kovelon_app.h"
#include "wire/filecopy/filecopy_adapters.h"
#include "wire/filecopy/filecopy_service.h"

namespace kovenet::client {
namespace {

// Set once the service runs; the hooks below answer "stopped" until then and after it.
std::atomic<wire::FileCopyService*> service{nullptr};

// How long the close waits for the log's copy before the service is stopped (which then ends
// whatever is still running).
constexpr uint32_t kLogCopyWaitMs = 5000;

void ServiceLog(void*, const char* line)
{
    AppLog("%s", line);
}

uint32_t StartJob(void*, const uint8_t* command, size_t size)
{
    wire::FileCopyService* s = service.load();
    return s ? wire::FileCopyStartJob(s, command, size) : wire::kFileCopyRefusedJob;
}

int32_t JobStatus(void*, uint32_t n)
{
    wire::FileCopyService* s = service.load();
    if (!s)
        return n == 0 ? 0 : wire::kFileCopyStopped;
    return wire::FileCopyStatus(s, n);
}

wire::FileCopyOps Ops()
{
    wire::FileCopyOps ops;
    ops.startJob = StartJob;
    ops.status = JobStatus;
    return ops;
}

// The log could not be written at LogPath and went beside the program: send it there now that it
// is complete, so the LogPath location still receives it.
void CopyLogToLogPath(KovelonApp& app)
{
    if (!app.log.logPathFailed || app.settings.logPath.empty() || !service.load())
        return;
    const wire::FileCopyOps ops = Ops();
    const uint32_t job = wire::FileCopyStartLogCopy(ops, app.log.path.c_str(), app.settings.logPath.c_str(),
                                                    "Kovelon", app.computerName.c_str());
    if (job >= wire::kFileCopyRefusedJob)
        return;
    const DWORD start = GetTickCount();
    while (JobStatus(nullptr, job) == wire::kFileCopyRunning && GetTickCount() - start < kLogCopyWaitMs)
        Sleep(20);
}

}  // namespace

void StartFileCopyService(KovelonApp& app)
{
    if (service.load())
        return;
    wire::FileCopyConfig config;
    config.port = static_cast<uint16_t>(app.settings.port2);
    config.receiveFolder =
        app.settings.receiveFolder.empty() ? wire::FileCopyDefaultReceiveFolder() : app.settings.receiveFolder;
    config.programFolder = app.programFolder;
    config.limits = wire::FileCopyLimitsFromSettings(app.settings.receiveMaxTransfers, app.settings.receiveMaxPerPC,
                                                     app.settings.receiveMaxFileMB, app.settings.receiveFolderMB);
    config.log = ServiceLog;
    wire::FileCopyService* s = wire::FileCopyCreateService();
    // The service logs its own failures through ServiceLog.
    wire::FileCopyStartService(s, config, nullptr);
    service.store(s);
}

void StopFileCopyService(KovelonApp& app)
{
    CopyLogToLogPath(app);
    wire::FileCopyService* s = service.exchange(nullptr);
    if (!s)
        return;
    wire::FileCopyStopService(s);
    wire::FileCopyDestroyService(s);
}

void InstallFileCopySeams(KovelonApp& app)
{
    app.engine->seams.fileCopyStart = [](void*, const uint8_t* data, uint32_t length) {
        StartJob(nullptr, data, length);
    };
    app.store->hooks.fileCopyStatus = [](void*, uint32_t offset, uint8_t* data, uint32_t size) {
        wire::FileCopyOffsetRead(Ops(), offset, data, size);
    };
}

}  // namespace kovenet::client
