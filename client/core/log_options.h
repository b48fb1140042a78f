// Log options (keeps the log level, debug level and switches, and the table that sets them from the Log setting).
#pragma once

#include <string_view>

namespace kovenet::client {

struct LogOptions {
    int level = 4;        // 0 nothing, bit 0 request lines, 2 errors only, 4 normal, bit 3 size lines, 0x20 checks
    int debug = 0;        // 0 none, -1 full detail, 1, 3 (3 also copies lines to the debug output)
    int readsWrites = 0;  // request-line filter: 1 reads only, -1 writes only
    int rxDump = 0;       // received blocks: 1 dumped in part, -1 whole
    int serial = 0;       // 1 both ways, -1 transmit only
    bool keys = false;
    bool keyBinds = false;
    bool keySend = false;
    bool textMenu = false;
    bool mailslot = false;
    bool hid = false;
    bool weather = false;
    bool luaKeys = false;
    bool extraDebug = false;
    bool rxFrame = false;
    int perf = 0;          // 1 on, -1 low
    bool rcqnh = false;    // FiddleRCV4 word copies also applied
    int logHotKey = 0;     // hot key number from "K<n>"
    int hotKeyState = 0;   // 0 none, negative logging off, positive logging on
};

// Applies one Log value: the first matching entry of the option table wins; a value that matches
// nothing leaves the defaults.
void ApplyLogOption(std::string_view value, LogOptions& o);

// The Log hot key: switches between full logging and errors only. Returns the new state.
int ToggleLogHotKey(LogOptions& o);

// Whether the log file is opened at all.
inline bool LoggingWanted(const LogOptions& o)
{
    return o.level != 0 || o.logHotKey != 0;
}

}  // namespace kovenet::client
