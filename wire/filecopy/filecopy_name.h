// Remote file copy receiver: which sent names it accepts, and where they land beneath its receive folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovenet::wire {

// A received file is first written under its final name plus this suffix
// (".XXXXXXXX.part") and renamed only once complete.
constexpr size_t kFileCopyTempSuffixLength = 14;

// What "this PC" is called: the host part of a sent name must be one of these
// names (compared without case) or addresses. Any 127.x.x.x address also names
// this PC.
struct FileCopyIdentity {
    std::vector<std::string> names;
    std::vector<std::array<uint8_t, 4>> addresses;
};

struct FileCopyNameResult {
    bool accepted = false;
    std::string path;    // receive folder + '\' + the sent path after the host
    std::string reason;  // why a name was refused, for the log
};

// The receiver's whole decision on a sent name. A name is accepted only when
// it is \\host\rest with host naming this PC, and every component of rest is
// a plain file or folder name: no "..", no ':' (drive letters, alternate
// streams), no device names, no wildcard or control characters, no trailing
// dot or space (which Windows strips, making one name alias another), and the
// result fits MAX_PATH with the temporary suffix. '/' counts as '\'.
FileCopyNameResult FileCopyCheckName(std::string_view name, const FileCopyIdentity& self,
                                     std::string_view receiveFolder);

// Strict dotted quad: four decimal numbers 0-255, nothing else.
bool FileCopyParseDottedAddress(std::string_view text, std::array<uint8_t, 4>* address);

bool FileCopyHostIsSelf(std::string_view host, const FileCopyIdentity& self);

// True when path lies strictly beneath folder (component-wise, without case).
bool FileCopyPathIsInside(std::string_view path, std::string_view folder);

// Checks a receive folder from the settings against the program folder: it
// must be an absolute drive path ("X:\...") and neither the program folder nor
// a folder above or inside it. On success *normalised has '/' made '\' and no
// trailing backslash. programFolder may be empty (nothing to compare with).
bool FileCopyCheckReceiveFolder(std::string_view folder, std::string_view programFolder,
                                std::string* normalised, std::string* reason);

}  // namespace kovenet::wire
