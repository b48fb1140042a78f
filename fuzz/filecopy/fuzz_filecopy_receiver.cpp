// Fuzzes what a LAN peer controls in a file copy: the stream header, the sent name (and the names it may
// end up under), and job commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire/filecopy/filecopy_command.h"
#include "wire/filecopy/filecopy_limits.h"
#include "wire/filecopy/filecopy_name.h"
#include "wire/filecopy/filecopy_stream.h"
#include "wire/filecopy/filecopy_types.h"

using namespace kovenet::wire;

namespace {

const char kFolder[] = "C:\\Users\\pilot\\Documents\\Kovenet Received";

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Whatever the receiver accepts must be a plain path strictly beneath its folder.
void CheckAccepted(const FileCopyNameResult& r)
{
    const std::string folder = kFolder;
    Check(r.path.size() > folder.size() + 1);
    Check(r.path.compare(0, folder.size(), folder) == 0 && r.path[folder.size()] == '\\');
    Check(r.path.size() + kFileCopyTempSuffixLength <= kFileCopyMaxPath);
    Check(FileCopyPathIsInside(r.path, folder));
    std::string rest = r.path.substr(folder.size() + 1);
    Check(rest.find(':') == std::string::npos);
    Check(rest.find('/') == std::string::npos);
    Check(rest.find("\\\\") == std::string::npos);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(start, end - start);
        Check(!part.empty() && part != "." && part != ".." && part.back() != '.' && part.back() != ' ');
        start = end + 1;
    }
    // Where the file system puts it, as the receiver compares it.
    Check(FileCopyFinalPathInside("\\\\?\\" + r.path, std::string("\\\\?\\") + kFolder));
    // The other names a taken name gets stay beside it, as plain names.
    for (uint32_t n : {2u, 99u}) {
        std::string other = FileCopyNumberedName(r.path, n, kFileCopyMaxPath);
        if (other.empty())
            continue;
        Check(other.size() <= kFileCopyMaxPath);
        Check(FileCopyPathIsInside(other, folder));
        Check(other.substr(0, other.find_last_of('\\')) == r.path.substr(0, r.path.find_last_of('\\')));
        Check(other.back() != '.' && other.back() != ' ');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FileCopyIdentity self;
    self.names = {"SIMPC"};
    self.addresses = {{{192, 168, 1, 20}}};

    FileCopyStreamHeader header;
    FileCopyHeaderResult result = FileCopyParseStreamHeader(data, size, &header);
    if (result == FileCopyHeaderResult::kReady) {
        Check(header.headerLength <= size && header.name.size() <= kFileCopyMaxName);
        Check(header.headerLength == 4 + header.name.size() + 1);
        FileCopyNameResult r = FileCopyCheckName(header.name, self, kFolder);
        if (r.accepted)
            CheckAccepted(r);
    }
    // The name check on its own, for names the header would not reach.
    std::string name(reinterpret_cast<const char*>(data), size);
    FileCopyNameResult direct = FileCopyCheckName(name, self, kFolder);
    if (direct.accepted)
        CheckAccepted(direct);
    // Behind a host that names this PC, so the path checks see every input.
    FileCopyNameResult local = FileCopyCheckName("\\\\127.0.0.1\\" + name, self, kFolder);
    if (local.accepted)
        CheckAccepted(local);

    FileCopyCommand command;
    if (FileCopyParseCommand(data, size, &command) == kFileCopyDone) {
        Check(command.destination.size() <= kFileCopyMaxDestination);
        Check(command.localPath.size() + command.destination.size() + 2 <= kFileCopyMaxCommand);
        std::string host;
        FileCopySplitHost(command.destination, &host);
    }
    return 0;
}
