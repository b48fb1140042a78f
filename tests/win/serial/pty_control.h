// What the serial tests share: the plug and pull requests to pfc_pty_run.sh.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/win/support/win_test_support.h"

namespace pfctest {

inline std::string PtyEnv(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Whether the test runs under pfc_pty_run.sh.
inline bool PtyAvailable()
{
    return !PtyEnv("KOVENET_PTY_DIR").empty();
}

// Asks pfc_pty_run.sh (through files in its folder, seen here through Z:) to plug the serial pair
// in or pull it out; true when it was done.
inline bool PtyRequest(const std::string& verb)
{
    std::string dir = "Z:" + PtyEnv("KOVENET_PTY_DIR") + "/";
    for (char& c : dir)
        if (c == '/')
            c = '\\';
    const std::string request = dir + verb;
    DeleteFileA((dir + "result").c_str());
    wintest::WriteText(request, verb);
    if (!wintest::WaitUntil([&] { return GetFileAttributesA(request.c_str()) == INVALID_FILE_ATTRIBUTES; }, 15000))
        return false;
    const std::string result = wintest::Slurp(dir + "result");
    if (result.rfind("0", 0) != 0)
        std::printf("%s: %s\n%s\n", verb.c_str(), result.c_str(), wintest::Slurp(dir + "log").c_str());
    return result.rfind("0", 0) == 0;
}

}  // namespace pfctest
