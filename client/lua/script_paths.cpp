// Script file names (how scripts' names are made full, and where their logs go).
#include "client/lua/script_paths.h"

#include <cctype>

namespace kovenet::lua {

namespace {

// Only the characters of s are lowered, so tail must be given in lower case: ".lua" matches
// "X.LUA", but a tail of ".LUA" would match nothing.
bool EndsWithNoCase(const std::string& s, const char* tail)
{
    const std::string t = tail;
    if (s.size() < t.size())
        return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - t.size() + i])) != t[i])
            return false;
    return true;
}

// Both backslash and forward slash count as separators here.
size_t LastSeparator(const std::string& path)
{
    return path.find_last_of("\\/");
}

}  // namespace

// UNC names (two leading backslashes) and names with a drive colon pass through unchanged.
// Otherwise exactly one backslash joins the parts: folder "C:\a\" with "\b" gives "C:\a\b", and
// folder "C:\a" with "b" also gives "C:\a\b".
std::string ScriptRelativeName(const std::string& folder, const std::string& name)
{
    if (folder.empty() || name.compare(0, 2, "\\\\") == 0 || name.find(':') != std::string::npos)
        return name;
    std::string base = folder;
    if (base.back() == '\\' && !name.empty() && name[0] == '\\')
        base.pop_back();
    else if (base.back() != '\\' && (name.empty() || name[0] != '\\'))
        base += '\\';
    return base + name;
}

std::string RunLuaPath(const std::string& programFolder, const std::string& name)
{
    if (name.empty())
        return {};
    // A name without a colon is resolved against the program folder; a leading double backslash is
    // still left alone by ScriptRelativeName.
    std::string path = name.find(':') == std::string::npos ? ScriptRelativeName(programFolder, name) : name;
    if (!EndsWithNoCase(path, ".lua"))
        path += ".lua";
    return path;
}

std::string ScriptBaseName(const std::string& scriptPath)
{
    const size_t sep = LastSeparator(scriptPath);
    std::string name = sep == std::string::npos ? scriptPath : scriptPath.substr(sep + 1);
    // The dot is searched in the file part only, so a dot in a folder name is ignored, and only
    // the last extension goes: "x.tar.lua" gives "x.tar".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

std::string ScriptLogPath(const std::string& scriptPath, const std::string& logFolder)
{
    const size_t sep = LastSeparator(scriptPath);
    std::string file = sep == std::string::npos ? scriptPath : scriptPath.substr(sep + 1);
    const size_t dot = file.rfind('.');
    if (dot != std::string::npos)
        file.erase(dot);
    file += ".log";
    if (!logFolder.empty()) {
        std::string folder = logFolder;
        if (folder.back() != '\\')
            folder += '\\';
        return folder + file;
    }
    // With no log folder, the script's own folder prefix, separator included, is kept in front of
    // the log name.
    return (sep == std::string::npos ? std::string() : scriptPath.substr(0, sep + 1)) + file;
}

// The characters are compared before the terminator is checked, so "ab" against "abc" fails where
// '\0' meets 'c', and two equal strings end true.
bool SamePathNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
        if (*a == 0)
            return true;
    }
}

}  // namespace kovenet::lua
