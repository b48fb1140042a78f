// Remote file copy job commands: validation, the host split and building commands for callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/filecopy/filecopy_types.h"

namespace kovenet::wire {

struct FileCopyCommand {
    std::string localPath;
    std::string destination;  // as given: two backslashes, host, backslash, rest
};

// Checks a job command (at most kFileCopyMaxCommand bytes are looked at) the
// way a job does before it opens a socket: kFileCopyDone when usable, else
// kFileCopyMalformed (a NUL missing, an empty local path, or a destination
// longer than kFileCopyMaxDestination) or kFileCopyNoDoubleBackslash.
int32_t FileCopyParseCommand(const uint8_t* data, size_t size, FileCopyCommand* out);

// Takes the host out of a validated destination: kFileCopyDone, or
// kFileCopyNoBackslashAfterHost when no backslash follows the host.
int32_t FileCopySplitHost(std::string_view destination, std::string* host);

// Builds the bytes of a job command; false when the result would be refused as
// malformed (empty local path, destination too long, command too long).
bool FileCopyBuildCommand(std::string_view localPath, std::string_view destination,
                          std::vector<uint8_t>* out);

// The name a log copied to a LogPath folder gets there: the folder (a backslash
// added when missing) + program + "_" + computer name + ".Log".
std::string FileCopyLogDestination(std::string_view logPath, std::string_view program,
                                   std::string_view computerName);

}  // namespace kovenet::wire
