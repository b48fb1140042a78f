// Remote file copy job commands (what a job accepts before it touches the network).
#include "wire/filecopy/filecopy_command.h"

#include <algorithm>
#include <cstring>

namespace kovenet::wire {

int32_t FileCopyParseCommand(const uint8_t* data, size_t size, FileCopyCommand* out)
{
    size = std::min(size, kFileCopyMaxCommand);
    const uint8_t* end = data + size;
    const uint8_t* localEnd = size ? static_cast<const uint8_t*>(std::memchr(data, 0, size)) : nullptr;
    if (localEnd == nullptr || localEnd == data)
        return kFileCopyMalformed;
    const uint8_t* dest = localEnd + 1;
    const uint8_t* destEnd =
        dest < end ? static_cast<const uint8_t*>(std::memchr(dest, 0, static_cast<size_t>(end - dest))) : nullptr;
    if (destEnd == nullptr || static_cast<size_t>(destEnd - dest) > kFileCopyMaxDestination)
        return kFileCopyMalformed;
    if (destEnd - dest < 2 || dest[0] != '\\' || dest[1] != '\\')
        return kFileCopyNoDoubleBackslash;
    out->localPath.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(localEnd - data));
    out->destination.assign(reinterpret_cast<const char*>(dest), static_cast<size_t>(destEnd - dest));
    return kFileCopyDone;
}

int32_t FileCopySplitHost(std::string_view destination, std::string* host)
{
    if (destination.size() < 2)
        return kFileCopyNoBackslashAfterHost;
    size_t slash = destination.find('\\', 2);
    if (slash == std::string_view::npos)
        return kFileCopyNoBackslashAfterHost;
    host->assign(destination.substr(2, slash - 2));
    return kFileCopyDone;
}

bool FileCopyBuildCommand(std::string_view localPath, std::string_view destination,
                          std::vector<uint8_t>* out)
{
    if (localPath.empty() || destination.size() > kFileCopyMaxDestination ||
        localPath.size() + destination.size() + 2 > kFileCopyMaxCommand ||
        localPath.find('\0') != std::string_view::npos || destination.find('\0') != std::string_view::npos)
        return false;
    out->assign(localPath.begin(), localPath.end());
    out->push_back(0);
    out->insert(out->end(), destination.begin(), destination.end());
    out->push_back(0);
    return true;
}

std::string FileCopyLogDestination(std::string_view logPath, std::string_view program,
                                   std::string_view computerName)
{
    std::string name(logPath);
    if (name.empty() || name.back() != '\\')
        name += '\\';
    name.append(program);
    name += '_';
    name.append(computerName);
    name += ".Log";
    return name;
}

}  // namespace kovenet::wire
