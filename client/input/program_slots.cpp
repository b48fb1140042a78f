// Program slots: INI key names and the program path and folder of a Run command line.
#include "client/input/program_slots.h"

#include <algorithm>
#include <cctype>

namespace kovenet::client::input {

std::string SlotKey(const char* family, int slot)
{
    static const char* const groups[] = {"", "Ready", "Key"};
    if (slot < 0 || slot > 26)
        return {};
    return std::string(family) + groups[slot / 9] + static_cast<char>('1' + slot % 9);
}

ProgramCommand AnalyseCommand(std::string_view command, std::string_view iniFolder)
{
    std::string lower(command);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t end = std::string::npos;
    for (const char* ext : {".exe", ".com", ".bat"}) {
        const size_t at = lower.find(ext);
        if (at != std::string::npos && (end == std::string::npos || at + 4 < end))
            end = at + 4;
    }
    ProgramCommand c;
    if (!command.empty() && command[0] == '"') {
        // A quoted program: the path runs to the first blank after the closing quote.
        const size_t close = command.find('"', 1);
        size_t stop = close == std::string_view::npos ? command.size() : close + 1;
        while (stop < command.size() && static_cast<unsigned char>(command[stop]) > ' ')
            ++stop;
        c.path = std::string(command.substr(0, stop));
    } else if (end != std::string::npos && command.substr(0, end).find('"') == std::string_view::npos) {
        c.path = std::string(command.substr(0, end));
    } else {
        const size_t blank = command.find(' ');
        c.path = std::string(command.substr(0, blank));
    }
    std::string unquoted = c.path;
    unquoted.erase(std::remove(unquoted.begin(), unquoted.end(), '"'), unquoted.end());
    const size_t slash = unquoted.find_last_of('\\');
    if (slash != std::string::npos)
        c.folder = unquoted.substr(0, slash == 2 && unquoted[1] == ':' ? 3 : slash);  // a drive root keeps its backslash
    else
        c.folder = std::string(iniFolder);
    return c;
}

}  // namespace kovenet::client::input
