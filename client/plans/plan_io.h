// File access of the converter through its seam: size limits and whole-file writes.
#pragma once

#include <string>
#include <string_view>

#include "client/plans/plans.h"

namespace kovenet::plans {

// Data files larger than this are refused as "no memory": it bounds what a damaged or hostile
// file can make the client allocate, and is far above any real database.
constexpr size_t kMaxDataFileBytes = 64u * 1024u * 1024u;
// Longest path handed to the file seam (Windows MAX_PATH less its zero).
constexpr size_t kMaxPathChars = 259;

FileRead ReadDataFile(const PlanConverter& conv, const std::string& path, size_t maxBytes,
                      std::string* out);

// Creates (or replaces) path and writes text in one piece. False when the file could not be
// created or not all bytes were written; err then says why.
bool WriteWholeFile(const PlanConverter& conv, const std::string& path, std::string_view text,
                    FileError* err, size_t* written);

}  // namespace kovenet::plans
