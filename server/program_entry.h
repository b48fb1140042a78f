// Program entries of the settings (Run1-3, RunIf1-3, Action<n>): what to start and how.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovenet::server {

struct ProgramEntry {
    std::string program;      // the program file, quotes taken off
    std::string arguments;    // what follows a quoted program, passed on as they stand
    std::string folder;       // the program's folder: its working folder ("" when it names none)
    std::string windowClass;  // RunIf: not started while a window of this class exists
    bool hidden = false;
    bool high = false;
};

// The key of an entry: index 0-2 "Run1".."Run3", 3-5 "RunIf1".."RunIf3", -1 "Action<number>".
std::string ProgramKey(int index, int number);
// The "Close" key that goes with a Run or RunIf entry ("Close1", "CloseIf2", ...).
std::string CloseKey(int index);

// Whether a file of that name exists (the platform's look-up), for unquoted values.
using FileExists = bool (*)(const std::string& path);

// Reads an entry's value. false when nothing can be started from it (empty program, or a
// RunIf without its class). The program is a file name, never a command line for a shell.
// An unquoted program followed by parameters ("C:\Tools\x.exe /a") ends at the first space
// where an existing file's name (asked through exists, with or without ".exe") ends; without
// such a file, after the first ".exe" or ".com" that a space follows; else the whole text is
// the program.
bool ParseProgramEntry(const std::string& value, bool runIf, ProgramEntry& out, FileExists exists = nullptr);

// The numbers of the Action<n> keys among a section's keys, sorted, each once.
std::vector<uint16_t> ActionNumbers(const std::vector<std::string>& keys);

}  // namespace kovenet::server
