// Program entries (the Run, RunIf and Action values of the settings, taken apart).
#include "server/program_entry.h"

#include <algorithm>

#include "server/config.h"

namespace kovenet::server {

namespace {

// Removes only spaces and tabs at both ends; a value of nothing but blanks gives an empty string.
std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool Quoted(const std::string& s) { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

// An empty path is never passed to the exists callback.
bool IsFile(FileExists exists, const std::string& path) { return !path.empty() && exists(path); }

// An unquoted program with its parameters, as users write it: "C:\Tools\x.exe /a".
void SplitUnquoted(const std::string& v, ProgramEntry& out, FileExists exists)
{
    out.program = v;
    // With no space there are no arguments, so the whole value is the program.
    if (v.find(' ') == std::string::npos) return;
    if (exists != nullptr) {
        // A path with spaces that names a file as a whole is the program alone.
        if (IsFile(exists, v)) return;
        // Tries each space from the left, and the first prefix naming a file (as it is or with
        // ".exe" added) wins: in "C:\Program Files\x.exe /a", "C:\Program" fails and "C:\Program
        // Files\x.exe" matches.
        for (size_t sp = v.find(' '); sp != std::string::npos; sp = v.find(' ', sp + 1)) {
            const std::string head = Trim(v.substr(0, sp));
            if (IsFile(exists, head) || IsFile(exists, head + ".exe")) {
                out.program = head;
                out.arguments = Trim(v.substr(sp + 1));
                return;
            }
        }
    }
    // Without file checks, or when none matched, the value splits at the first space directly
    // after ".exe" or ".com" in any case; failing that, program keeps the whole value.
    for (size_t sp = v.find(' '); sp != std::string::npos; sp = v.find(' ', sp + 1)) {
        // Skipping sp < 4 keeps the four-byte look-back inside the string.
        if (sp < 4) continue;
        const std::string ext = v.substr(sp - 4, 4);
        if (EqualsNoCase(ext, ".exe") || EqualsNoCase(ext, ".com")) {
            out.program = v.substr(0, sp);
            out.arguments = Trim(v.substr(sp + 1));
            return;
        }
    }
}

}  // namespace

std::string ProgramKey(int index, int number)
{
    if (index < 0) return "Action" + std::to_string(number);
    // Indices 0-2 give Run1-Run3 and 3-5 give RunIf1-RunIf3, e.g. index 4 gives "RunIf2".
    return std::string(index >= 3 ? "RunIf" : "Run") + std::to_string(index % 3 + 1);
}

std::string CloseKey(int index) { return std::string(index >= 3 ? "CloseIf" : "Close") + std::to_string(index % 3 + 1); }

bool ParseProgramEntry(const std::string& value, bool runIf, ProgramEntry& out, FileExists exists)
{
    out = ProgramEntry();
    std::string v = Trim(value);
    // Outer quotes go only when the second quote is the last character, so "\"a\" \"b\"" keeps its
    // quotes.
    if (Quoted(v) && v.find('"', 1) == v.size() - 1) v = v.substr(1, v.size() - 2);
    if (runIf) {
        const size_t comma = v.find(',');
        if (comma == std::string::npos) return false;
        out.windowClass = Trim(v.substr(0, comma));
        v = Trim(v.substr(comma + 1));
        if (out.windowClass.empty()) return false;
    } else {
        // Words before a comma are options; a path with a comma in it must be quoted.
        while (!v.empty() && v.front() != '"') {
            const size_t comma = v.find(',');
            if (comma == std::string::npos) break;
            const std::string word = Trim(v.substr(0, comma));
            // A word holding a path character ends the options, so "C:\x,y" is not taken as an
            // option.
            if (word.find_first_of("\\/:.") != std::string::npos) break;  // a path, not an option
            // HIDE sets high as well.
            if (EqualsNoCase(word, "HIDE")) out.hidden = out.high = true;
            else if (EqualsNoCase(word, "HIGH")) out.high = true;
            v = Trim(v.substr(comma + 1));
        }
    }
    if (!v.empty() && v.front() == '"') {
        const size_t close = v.find('"', 1);
        // An unclosed quote makes the rest of the value the program, with no arguments.
        if (close == std::string::npos) {
            out.program = v.substr(1);
        } else {
            out.program = v.substr(1, close - 1);
            out.arguments = Trim(v.substr(close + 1));
        }
    } else {
        SplitUnquoted(v, out, exists);
    }
    out.program = Trim(out.program);
    if (out.program.empty()) return false;
    const size_t slash = out.program.find_last_of("\\/");
    if (slash != std::string::npos) {
        out.folder = out.program.substr(0, slash);
        // A root keeps its separator: "C:\x.exe" gives "C:\" and "/x" gives "/".
        if (out.folder.empty() || out.folder.back() == ':') out.folder = out.program.substr(0, slash + 1);  // a root
    }
    return true;
}

std::vector<uint16_t> ActionNumbers(const std::vector<std::string>& keys)
{
    std::vector<uint16_t> out;
    for (const std::string& k : keys) {
        // Only "Action" followed by one to five characters, compared without case, is looked at.
        if (k.size() <= 6 || k.size() > 11 || !StartsWithNoCase(k, "Action")) continue;
        if (k[6] == '0' && k.size() > 7) continue;  // "Action07" is not the key of request 7
        uint32_t n = 0;
        bool digits = true;
        for (size_t i = 6; i < k.size() && digits; ++i) {
            digits = k[i] >= '0' && k[i] <= '9';
            // A non-digit stops the loop after one more step, and that key's number is then
            // discarded.
            n = n * 10 + static_cast<uint32_t>(k[i] - '0');
        }
        if (digits && n <= 0xFFFF) out.push_back(static_cast<uint16_t>(n));
    }
    // Keys naming the same number, such as "Action3" and "ACTION3", give one entry.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace kovenet::server
