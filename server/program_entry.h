// Program entries of the settings (Run1-3, RunIf1-3, Action<n>): what to start and how.
#pragma once

#include <string>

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

// Reads an entry's value. false when nothing can be started from it (empty program, or a
// RunIf without its class). The program is a file name, never a command line for a shell.
bool ParseProgramEntry(const std::string& value, bool runIf, ProgramEntry& out);

}  // namespace kovenet::server
