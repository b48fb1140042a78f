// Script file names (relative names, runlua names, the script log's name, the auto-run rule).
#pragma once

#include <string>

namespace kovenet::lua {

// A name that neither starts with two backslashes nor contains a colon is taken relative to
// folder (which ends in a backslash, or is empty for no change).
std::string ScriptRelativeName(const std::string& folder, const std::string& name);

// runlua's name: relative to the program folder unless it holds a colon; ".lua" appended unless
// it already ends so in any case. Empty for an empty name.
std::string RunLuaPath(const std::string& programFolder, const std::string& name);

// The script's log: its file name with the extension replaced by ".log", in logFolder (a
// trailing backslash added when missing) or, when that is empty, beside the script.
std::string ScriptLogPath(const std::string& scriptPath, const std::string& logFolder);

// The script's file name without folder and extension (the log header's name).
std::string ScriptBaseName(const std::string& scriptPath);

bool SamePathNoCase(const char* a, const char* b);

}  // namespace kovenet::lua
