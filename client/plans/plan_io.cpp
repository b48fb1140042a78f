// File access of the converter through its seam: size limits and whole-file writes.
#include "client/plans/plan_io.h"

#include <cstdio>

namespace kovenet::plans {

FileRead ReadDataFile(const PlanConverter& conv, const std::string& path, size_t maxBytes,
                      std::string* out)
{
    // Cleared first, so every return, including the refusals below, leaves no earlier content in
    // out.
    out->clear();
    // A host without a read function and a path longer than kMaxPathChars both report Missing, the
    // same as a file that cannot be opened.
    if (!conv.files.read || path.size() > kMaxPathChars)
        return FileRead::Missing;
    return conv.files.read(conv.files.ctx, path.c_str(), maxBytes, out);
}

bool WriteWholeFile(const PlanConverter& conv, const std::string& path, std::string_view text,
                    FileError* err, size_t* written)
{
    *written = 0;
    // Refused before anything is created, so err gets its code and message here; on the later
    // failures the seam fills err itself.
    if (!conv.files.create || !conv.files.write || path.size() > kMaxPathChars) {
        err->code = 206;
        std::snprintf(err->text.data(), err->text.size(), "%s", "path too long or no file access");
        return false;
    }
    int32_t h = conv.files.create(conv.files.ctx, path.c_str(), err);
    if (h < 0)
        return false;
    *written = text.empty() ? 0 : conv.files.write(conv.files.ctx, h, text.data(), text.size(), err);
    if (conv.files.close)
        conv.files.close(conv.files.ctx, h);
    // Empty text skips the write call, but the file has still been created, and the result is
    // true.
    return *written == text.size();
}

}  // namespace kovenet::plans
