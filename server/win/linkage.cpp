// Kovehub's Cordix entry: EXTRA_DATA relayed to the clients that take it, and the remote file
// copy service with the jobs Cordix starts and watches through it.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "server/log_format.h"
#include "server/win/hub.h"
#include "wire/filecopy/filecopy_adapters.h"
#include "wire/filecopy/filecopy_service.h"
#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::hub {

using server::Format;

namespace {

constexpr int kExtraTypeFirst = -1;
constexpr int kExtraTypeLast = 6;
constexpr uint32_t kMaxExtraLength = wire::kServerMaxPayload - wire::kRecordHeaderSize;

// The service logs from its own threads; the log file belongs to the simulator's thread,
// which writes these lines out at its next timer message.
void QueueFileCopyLine(void* context, const char* line)
{
    Hub& h = *static_cast<Hub*>(context);
    std::lock_guard<std::mutex> guard(h.relay.lock);
    if (h.relay.fileCopyLines.size() < 256) h.relay.fileCopyLines.emplace_back(line);
}

uint8_t CapabilityBit(int extraType) { return static_cast<uint8_t>(1u << (extraType + 1)); }

int RelayExtraData(Hub& h, int extraType, const uint8_t* data, uint32_t length)
{
    if (!h.window || (data == nullptr && length != 0)) return 0;
    if (length > kMaxExtraLength) {
        LogAt(h, 1, Format("EXTRA_DATA of %lu bytes refused: more than one block takes",
                           static_cast<unsigned long>(length)));
        return 0;
    }
    std::vector<uint8_t> block(wire::kBlockHeaderSize + wire::kRecordHeaderSize + length);
    wire::BlockWriter w(block.data(), block.size());
    w.AppendExtraData(static_cast<uint32_t>(extraType), data, length);
    w.Finish(0, 0);

    const uint8_t bit = CapabilityBit(extraType);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(h.relay.lock);
        id = ++h.relay.nextId;
        h.relay.blocks.emplace(id, std::move(block));
    }
    int queued = 0;
    for (int i = 0; i < h.highWater; ++i) {
        const server::ClientSlot& c = h.core.clients[static_cast<size_t>(i)];
        if (!c.used || (c.data.capability & bit) == 0) continue;
        if (PostMessageA(h.window, kMsgExtraData, static_cast<WPARAM>(i), static_cast<LPARAM>(id))) ++queued;
    }
    // The release follows the sends in the window's queue; if it cannot be queued the record
    // is released at close instead.
    PostMessageA(h.window, kMsgExtraData, static_cast<WPARAM>(-1), static_cast<LPARAM>(id));
    return queued;
}

}  // namespace

void OnExtraDataMessage(Hub& h, WPARAM wParam, LPARAM lParam)
{
    // The record is found by its number, never by a pointer: anyone who can find the window
    // can post it this message.
    const uint32_t id = static_cast<uint32_t>(lParam);
    if (wParam == static_cast<WPARAM>(-1)) {
        std::lock_guard<std::mutex> guard(h.relay.lock);
        h.relay.blocks.erase(id);
        return;
    }
    const int slot = wParam < static_cast<WPARAM>(server::kMaxClients) ? static_cast<int>(wParam) : -1;
    if (slot < 0 || !h.core.clients[static_cast<size_t>(slot)].used) return;
    std::vector<uint8_t> block;
    {
        std::lock_guard<std::mutex> guard(h.relay.lock);
        const auto it = h.relay.blocks.find(id);
        if (it == h.relay.blocks.end()) return;
        block = it->second;
        if (h.inSendLoop) {
            // The send buffer is in use (a message box inside the send loop lets this in):
            // once more after the loop, under a number of its own, as this one's release
            // is already queued.
            const uint32_t again = ++h.relay.nextId;
            h.relay.blocks.emplace(again, std::move(block));
            PostMessageA(h.window, kMsgExtraData, wParam, static_cast<LPARAM>(again));
            PostMessageA(h.window, kMsgExtraData, static_cast<WPARAM>(-1), static_cast<LPARAM>(again));
            return;
        }
    }
    const int extraType = static_cast<int>(wire::LoadU32(block.data() + wire::kBlockHeaderSize + 4));
    if ((h.core.clients[static_cast<size_t>(slot)].data.capability & CapabilityBit(extraType)) == 0) return;
    SendEventBlock(h, slot, block.data(), block.size());
}

int CordixLinkage(Hub& h, int type, void* data, uint32_t length)
{
    if (type >= kExtraTypeFirst && type <= kExtraTypeLast)
        return RelayExtraData(h, type, static_cast<const uint8_t*>(data), length);
    if (data == nullptr || length < sizeof(cordix::FileJob)) return -1;
    cordix::FileJob job;
    std::memcpy(&job, data, sizeof job);
    const wire::FileCopyOps ops = h.fileCopy ? wire::FileCopyServiceOps(h.fileCopy) : wire::FileCopyOps{};
    return wire::FileCopyLinkage(ops, static_cast<int32_t>(job.kind), job.code, static_cast<uint8_t*>(job.pointer),
                                 job.length);
}

void StartFileCopy(Hub& h)
{
    wire::FileCopyConfig config;
    config.port = static_cast<uint16_t>(h.core.config.port2);
    config.receiveFolder =
        h.core.config.receiveFolder.empty() ? wire::FileCopyDefaultReceiveFolder() : h.core.config.receiveFolder;
    config.programFolder = wire::FileCopyModuleFolder(h.instance);
    config.limits = wire::FileCopyLimitsFromSettings(h.core.config.receiveMaxTransfers, h.core.config.receiveMaxPerPC,
                                                     h.core.config.receiveMaxFileMB, h.core.config.receiveFolderMB);
    config.log = QueueFileCopyLine;
    config.logContext = &h;
    if (!h.fileCopy) h.fileCopy = wire::FileCopyCreateService();
    // The service logs its own failures (through QueueFileCopyLine).
    wire::FileCopyStartService(h.fileCopy, config, nullptr);
}

void StopFileCopy(Hub& h)
{
    if (!h.fileCopy) return;
    wire::FileCopyStopService(h.fileCopy);
    wire::FileCopyDestroyService(h.fileCopy);
    h.fileCopy = nullptr;
}

void FlushFileCopyLog(Hub& h)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(h.relay.lock);
        lines.swap(h.relay.fileCopyLines);
    }
    for (const std::string& line : lines) LogAt(h, 1, server::Printable(line.data(), line.size()));
}

void ReleaseRelay(Hub& h)
{
    std::lock_guard<std::mutex> guard(h.relay.lock);
    h.relay.blocks.clear();
}

}  // namespace kovenet::hub
