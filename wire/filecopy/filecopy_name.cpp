// Remote file copy receiver's name checks: the only gate between a LAN peer and this PC's disk.
#include "wire/filecopy/filecopy_name.h"

#include <algorithm>
#include <cstring>

#include "wire/filecopy/filecopy_types.h"

namespace kovenet::wire {

// Folds only ASCII a-z; bytes above 0x7F pass unchanged, so name and device comparisons ignore
// case for ASCII letters alone.
static char AsciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

static bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

// Returns a copy with every '/' made '\', so later checks need to look for one separator only.
static std::string Slashes(std::string_view text)
{
    std::string s(text);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

bool FileCopyParseDottedAddress(std::string_view text, std::array<uint8_t, 4>* address)
{
    std::array<uint8_t, 4> bytes{};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        // Stopping at three digits keeps value below 1000, so it cannot overflow; a fourth digit
        // is then refused by the test that follows.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 255 || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9'))
            return false;
        bytes[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
    }
    if (pos != text.size())
        return false;
    *address = bytes;
    return true;
}

// A host that parses as a dotted quad is judged only by address, with any 127.x.x.x counting as
// this PC. Any other host is compared with the names, ignoring ASCII case.
bool FileCopyHostIsSelf(std::string_view host, const FileCopyIdentity& self)
{
    if (host.empty())
        return false;
    std::array<uint8_t, 4> address{};
    if (FileCopyParseDottedAddress(host, &address)) {
        if (address[0] == 127)
            return true;
        return std::find(self.addresses.begin(), self.addresses.end(), address) != self.addresses.end();
    }
    for (const std::string& name : self.names)
        if (!name.empty() && EqualNoCase(host, name))
            return true;
    return false;
}

// Device names are reserved in every folder and with any extension ("NUL.txt").
static bool IsDeviceName(std::string_view component)
{
    // The base is the text before the first dot with trailing spaces removed, so "nul .txt" and
    // "COM1.log" both count. "COM10" does not, because the COM/LPT test needs exactly four
    // characters.
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    static const char* const kFixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char* fixed : kFixed)
        if (EqualNoCase(base, fixed))
            return true;
    if (base.size() == 4 && (EqualNoCase(base.substr(0, 3), "COM") || EqualNoCase(base.substr(0, 3), "LPT"))) {
        unsigned char last = static_cast<unsigned char>(base[3]);
        // Windows also treats the superscript digits 1, 2, 3 of the ANSI code page as port numbers.
        return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
    }
    return false;
}

// Returns the reason for the log, or nullptr when the component is acceptable. The trailing-dot
// test also refuses "." and "..". A NUL byte is caught by c < 0x20 before strchr, which would
// otherwise match the string's own terminator.
static const char* CheckComponent(std::string_view component)
{
    if (component.empty())
        return "empty path component";
    if (component.back() == '.' || component.back() == ' ')
        return "\"..\" or a name ending in a dot or space";
    for (char ch : component) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == ':')
            return "drive letter or alternate data stream";
        if (c < 0x20 || std::strchr("<>\"|?*", ch) != nullptr)
            return "character not allowed in a file name";
    }
    if (IsDeviceName(component))
        return "device name";
    return nullptr;
}

// Normalises slashes first, so every later test sees '\' only. It then checks, in order, the
// length, the two leading backslashes, the host, each component, the full length with the
// temporary suffix, and containment. For "//pc/Logs/x.log" when this PC is named PC, the host is
// "pc", rest is "Logs\x.log", and the path becomes the receive folder plus "\Logs\x.log".
// result.path is set only when the name is accepted.
FileCopyNameResult FileCopyCheckName(std::string_view sent, const FileCopyIdentity& self,
                                     std::string_view receiveFolder)
{
    FileCopyNameResult result;
    std::string name = Slashes(sent);
    if (name.size() > kFileCopyMaxName) {
        result.reason = "name too long";
        return result;
    }
    if (name.size() < 2 || name[0] != '\\' || name[1] != '\\') {
        result.reason = "name does not start with two backslashes";
        return result;
    }
    // hostEnd is npos when no backslash follows the host, and then the host runs to the end of the
    // name.
    size_t hostEnd = name.find('\\', 2);
    std::string_view host = std::string_view(name).substr(2, hostEnd == std::string::npos ? std::string::npos
                                                                                            : hostEnd - 2);
    if (host == "?" || host == ".") {
        result.reason = "\\\\?\\ and \\\\.\\ names are not accepted";
        return result;
    }
    if (!FileCopyHostIsSelf(host, self)) {
        result.reason = "host does not name this PC";
        return result;
    }
    // Both "\\PC" and "\\PC\" end here, having no file name after the host.
    if (hostEnd == std::string::npos || hostEnd + 1 == name.size()) {
        result.reason = "no file name after the host";
        return result;
    }
    std::string_view rest = std::string_view(name).substr(hostEnd + 1);
    size_t start = 0;
    // Running while start <= size also checks the component after a final backslash, so "Logs\"
    // yields an empty component and is refused.
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string_view::npos)
            end = rest.size();
        if (const char* why = CheckComponent(rest.substr(start, end - start))) {
            result.reason = why;
            return result;
        }
        start = end + 1;
    }
    std::string path(receiveFolder);
    path += '\\';
    path.append(rest);
    // The temporary name adds kFileCopyTempSuffixLength characters, so the final name must leave
    // room for them.
    if (path.size() + kFileCopyTempSuffixLength > kFileCopyMaxPath) {
        result.reason = "path too long for the receive folder";
        return result;
    }
    if (!FileCopyPathIsInside(path, receiveFolder)) {
        result.reason = "lands outside the receive folder";
        return result;
    }
    result.accepted = true;
    result.path = std::move(path);
    return result;
}

// Trailing separators on folder are dropped, so "C:\Recv\" and "C:\Recv" compare alike. path must
// be at least two characters longer than folder, leaving room for a separator and one character
// after it. The prefix is compared without ASCII case and must be followed by a backslash, so
// "C:\Recv2\a" is not inside "C:\Recv".
bool FileCopyPathIsInside(std::string_view path, std::string_view folder)
{
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        folder.remove_suffix(1);
    if (folder.empty() || path.size() <= folder.size() + 1)
        return false;
    std::string p = Slashes(path);
    if (!EqualNoCase(std::string_view(p).substr(0, folder.size()), Slashes(folder)) || p[folder.size()] != '\\')
        return false;
    // A lexical "." or ".." anywhere after the folder could climb back out.
    std::string_view rest = std::string_view(p).substr(folder.size() + 1);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view part = rest.substr(start, end - start);
        // An empty part means a doubled or trailing separator.
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

static bool IsAbsoluteDrivePath(std::string_view path)
{
    return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && path[2] == '\\';
}

// Drops trailing backslashes but never below three characters, so a drive root keeps the form
// "C:\".
static std::string TrimFolder(std::string_view folder)
{
    std::string s = Slashes(folder);
    while (s.size() > 3 && s.back() == '\\')
        s.pop_back();
    return s;
}

// Same folder, or one above the other, judged on whole components.
static bool FoldersOverlap(const std::string& a, const std::string& b)
{
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    if (!EqualNoCase(std::string_view(longer).substr(0, shorter.size()), shorter))
        return false;
    return longer.size() == shorter.size() || shorter.back() == '\\' || longer[shorter.size()] == '\\';
}

// *reason is set only on failure and *normalised only on success. Components are checked from
// index 3, just after "X:\". A bare root has none and passes that loop, but with a program folder
// on the same drive the overlap test then refuses it.
bool FileCopyCheckReceiveFolder(std::string_view folder, std::string_view programFolder,
                                std::string* normalised, std::string* reason)
{
    std::string f = TrimFolder(folder);
    if (!IsAbsoluteDrivePath(f)) {
        *reason = "receive folder must be an absolute drive path";
        return false;
    }
    for (size_t start = 3; start < f.size();) {
        size_t end = f.find('\\', start);
        if (end == std::string::npos)
            end = f.size();
        std::string_view part = std::string_view(f).substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            *reason = "receive folder must be a full path without \".\" or \"..\"";
            return false;
        }
        start = end + 1;
    }
    if (!programFolder.empty() && FoldersOverlap(f, TrimFolder(programFolder))) {
        *reason = "receive folder must not be the program folder, above it or inside it";
        return false;
    }
    *normalised = std::move(f);
    return true;
}

}  // namespace kovenet::wire
