// Test peer scripts (the command language kvpeer runs: one command a line, parsed into records).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/testpeer/peer_blocks.h"

namespace kovenet::testpeer {

enum class Verb : uint8_t {
    None,          // empty line or comment
    Listen,        // listen tcp|udp PORT [ADDRESS]
    Accept,        // accept [TIMEOUT]
    ExpectIdent,   // expect ident [TIMEOUT]
    ExpectRead,    // expect read OFFSET SIZE [TIMEOUT]
    ExpectWrite,   // expect write OFFSET [HEX|any] [TIMEOUT]
    ExpectBlocks,  // expect blocks N [TIMEOUT]
    ExpectClosed,  // expect closed [TIMEOUT]
    SendData,      // send data [FORM] OFFSET:HEX [OFFSET:HEX ...]
    SendEvent,     // send event CODE [STATE]
    SendRaw,       // send raw HEX
    Close,         // close
    Reset,         // reset
    Sleep,         // sleep MS
    SetAuto,       // set auto on|off
    SetImage,      // set image OFFSET HEX
    SetReading,    // set reading on|off
    SetSilent,     // set silent on|off
    SetBroadcast,  // set broadcast on|off
    SetBadSum,     // set badsum on|off
    SetSequence,   // set sequence N
};

enum class Transport : uint8_t { Tcp, Udp };

constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr size_t kMaxScriptBytes = 0x7F00;  // data of one command; a block never holds more

struct ScriptCommand {
    Verb verb = Verb::None;
    int line = 0;
    Transport transport = Transport::Tcp;
    std::string address = "127.0.0.1";
    uint32_t number = 0;   // port, offset, count, code, ms or sequence, by verb
    uint32_t number2 = 0;  // size, or the event state
    bool hasBytes = false;
    std::vector<uint8_t> bytes;
    std::vector<DataItem> items;
    bool on = false;
    uint32_t timeoutMs = kDefaultTimeoutMs;
};

// Parses one line. Returns false with a reason in error; a blank or comment line ('#') gives
// Verb::None. Addresses must lie in 127.0.0.0/8: the peer never serves any other network.
bool ParseScriptLine(std::string_view line, ScriptCommand& out, std::string& error);

// Parses a whole script; stops at the first bad line, whose number and reason are in error.
bool ParseScript(std::string_view text, std::vector<ScriptCommand>& out, std::string& error);

// Helpers shared with the tool: hexadecimal numbers (optional 0x), decimal numbers, byte strings
// of hex digit pairs, and a dotted address inside 127.0.0.0/8.
bool ParseHexNumber(std::string_view text, uint32_t& value);
bool ParseDecimalNumber(std::string_view text, uint32_t& value);
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& bytes);
bool IsLoopbackAddress(std::string_view text);

}  // namespace kovenet::testpeer
