// Program slots (keeps the slot numbering of the Run, RunReady and RunKey keys and how a Run command line names its program and folder).
#pragma once

#include <string>
#include <string_view>

namespace kovenet::client::input {

// The INI key of family `family` for slot 0-26: "Run1", "RunReady2", "CloseKey9", ...
std::string SlotKey(const char* family, int slot);

// A Run value taken apart: the program path and the folder it starts in.
struct ProgramCommand {
    std::string path;    // up to and including ".exe"/".com"/".bat", or the quoted part
    std::string folder;  // the path up to its last backslash; iniFolder when it has none
};
ProgramCommand AnalyseCommand(std::string_view command, std::string_view iniFolder);

}  // namespace kovenet::client::input
