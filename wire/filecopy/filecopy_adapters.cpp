// Remote file copy adapters for the copy offsets and the module's Linkage entry.
#include "wire/filecopy/filecopy_adapters.h"

#include <algorithm>
#include <vector>

#include "wire/filecopy/filecopy_command.h"
#include "wire/filecopy/filecopy_types.h"
#include "wire/le.h"

namespace kovenet::wire {

uint32_t FileCopyOffsetWrite(const FileCopyOps& ops, uint32_t offset, const uint8_t* data, size_t size)
{
    if (!FileCopyIsCopyOffset(offset) || ops.startJob == nullptr)
        return 0;
    return ops.startJob(ops.context, data, std::min(size, kFileCopyMaxCommand));
}

size_t FileCopyOffsetRead(const FileCopyOps& ops, uint32_t offset, uint8_t* data, size_t size)
{
    if (!FileCopyIsCopyOffset(offset) || ops.status == nullptr)
        return 0;
    uint8_t value[4];
    StoreU32(value, static_cast<uint32_t>(ops.status(ops.context, offset & 0xFF)));
    size_t n = std::min<size_t>(size, sizeof value);
    std::copy(value, value + n, data);
    return n;
}

int32_t FileCopyLinkage(const FileCopyOps& ops, int32_t kind, uint32_t code, uint8_t* data, uint32_t length)
{
    if (!FileCopyIsCopyOffset(code) || (data == nullptr && length != 0))
        return -1;
    if (kind == kFileCopyLinkageStart)
        return static_cast<int32_t>(FileCopyOffsetWrite(ops, code, data, length));
    if (kind == kFileCopyLinkageStatus)
        return static_cast<int32_t>(FileCopyOffsetRead(ops, code, data, length));
    return -1;
}

uint32_t FileCopyStartLogCopy(const FileCopyOps& ops, const char* localLog, const char* logPath,
                              const char* program, const char* computerName)
{
    std::vector<uint8_t> command;
    if (ops.startJob == nullptr ||
        !FileCopyBuildCommand(localLog, FileCopyLogDestination(logPath, program, computerName), &command))
        return kFileCopyRefusedJob;
    return ops.startJob(ops.context, command.data(), command.size());
}

}  // namespace kovenet::wire
