// Log options: the Log setting's table of values, compared over the letters each entry names.
#include "client/core/log_options.h"

#include <cctype>

#include "client/core/client_settings.h"

namespace kovenet::client {

namespace {

// Effect bits: each one names a field or switch that Apply sets when an entry carries it.
enum : unsigned {
    kSetLevel = 1u << 0,
    kReadsOnly = 1u << 1,
    kWritesOnly = 1u << 2,
    kRxPart = 1u << 3,
    kRxWhole = 1u << 4,
    kSerialBoth = 1u << 5,
    kSerialTx = 1u << 6,
    kKeys = 1u << 7,
    kKeyBinds = 1u << 8,
    kKeySend = 1u << 9,
    kTextMenu = 1u << 10,
    kMailslot = 1u << 11,
    kHid = 1u << 12,
    kWeather = 1u << 13,
    kLuaKeys = 1u << 14,
    kExtraDebug = 1u << 15,
    kPerf = 1u << 16,
    kRxFrame = 1u << 17,
    kRcqnh = 1u << 18,
};

// A letters value of kExact marks entries that must match the whole value, not a prefix.
constexpr size_t kExact = 0;

struct Option {
    const char* word;
    size_t letters;  // kExact: the whole value must match
    unsigned effects;
    int level;
    int debug;
};

// Order matters: the first match wins ("RXFRAME" before "RX", "TXALL" before "TX", "DEBUGALL"
// before "DEBUG").
constexpr Option kOptions[] = {
    {"YES", 3, kSetLevel, 1, 0},
    {"INTERNAL", 8, kSetLevel, 0x20, 0},
    {"KEYBINDS", 8, kKeyBinds, 0, 0},
    {"RXFRAME", 8, kPerf | kRxFrame, 0, 0},
    {"RX", 2, kSetLevel | kReadsOnly, 1, 0},
    {"TXALL", 5, kSetLevel | kWritesOnly, 9, 0},
    {"TX", 2, kSetLevel | kWritesOnly, 1, 0},
    {"NO", 2, kSetLevel, 0, 0},
    {"ERRORS+", 7, kSetLevel, 4, 0},
    {"TEXTMENU", 8, kTextMenu, 0, 0},
    {"KEYSEND", 7, kKeySend, 0, 0},
    {"KEYS", 4, kSetLevel | kKeys, 4, 0},
    {"PARTRX", kExact, kSetLevel | kRxPart, 4, 0},
    {"ALLRX", kExact, kSetLevel | kRxWhole | kSerialBoth, 4, 0},
    {"PFCTX", 5, kSerialTx, 0, 0},
    {"PFC", 3, kSerialBoth, 0, 0},
    {"ALL", kExact, kSetLevel | kRxWhole | kSerialBoth, 5, 0},
    {"ERRORS", 6, kSetLevel, 2, 0},
    {"RCQNH", 5, kRcqnh, 0, 0},
    {"LUAKEYS", 5, kLuaKeys, 0, 0},
    {"DEBUGALL", 8, kSetLevel | kRxWhole | kSerialBoth | kMailslot | kKeys, 5, -1},
    {"DEBUG+", 6, kSetLevel | kExtraDebug | kKeys, 5, -1},
    {"DEBUGWIN", 8, kSetLevel | kKeys, 4, 3},
    {"DEBUG", 5, kSetLevel | kMailslot | kKeys, 4, 1},
    {"MAILSLOT", 5, kMailslot, 0, 0},
    {"HID", 3, kHid, 0, 0},
    {"ASE", 3, kWeather, 0, 0},
};

// Exact entries also need equal length, so "ALLX" does not match the "ALL" entry. Other entries
// hand their letter count to StartsWithWord.
bool Matches(std::string_view value, const Option& option)
{
    if (option.letters == kExact) {
        const std::string_view word = option.word;
        return value.size() == word.size() && StartsWithWord(value, word, word.size());
    }
    return StartsWithWord(value, option.word, option.letters);
}

// Level and the three-way fields are overwritten. The boolean switches are only ever turned on
// here, so switches from several Log values build up.
void Apply(const Option& option, LogOptions& o)
{
    const unsigned e = option.effects;
    if (e & kSetLevel)
        o.level = option.level;
    // A debug of 0 in the table means "leave as is", so "NO" does not clear an earlier debug
    // level.
    if (option.debug != 0)
        o.debug = option.debug;
    if (e & kReadsOnly)
        o.readsWrites = 1;
    if (e & kWritesOnly)
        o.readsWrites = -1;
    if (e & kRxPart)
        o.rxDump = 1;
    if (e & kRxWhole)
        o.rxDump = -1;
    if (e & kSerialBoth)
        o.serial = 1;
    if (e & kSerialTx)
        o.serial = -1;
    o.keys = o.keys || (e & kKeys);
    o.keyBinds = o.keyBinds || (e & kKeyBinds);
    o.keySend = o.keySend || (e & kKeySend);
    o.textMenu = o.textMenu || (e & kTextMenu);
    o.mailslot = o.mailslot || (e & kMailslot);
    o.hid = o.hid || (e & kHid);
    o.weather = o.weather || (e & kWeather);
    o.luaKeys = o.luaKeys || (e & kLuaKeys);
    o.extraDebug = o.extraDebug || (e & kExtraDebug);
    if (e & kPerf)
        o.perf = 1;
    o.rxFrame = o.rxFrame || (e & kRxFrame);
    o.rcqnh = o.rcqnh || (e & kRcqnh);
}

}  // namespace

void ApplyLogOption(std::string_view value, LogOptions& o)
{
    // Only leading blanks are removed; trailing ones stay part of the value.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    // The table is tried in order and the first match ends the search, so later entries never see
    // a value already matched.
    for (const Option& option : kOptions) {
        if (Matches(value, option)) {
            Apply(option, o);
            return;
        }
    }
    // This runs only after no entry matched. "K" plus digits sets level 2, takes the hot key from
    // the digits and sets state -1 (logging off), so the first toggle turns full logging on.
    if (value.size() >= 2 && (value[0] == 'K' || value[0] == 'k') &&
        std::isdigit(static_cast<unsigned char>(value[1]))) {
        o.level = 2;
        o.logHotKey = ParseDecimal(value.substr(1));
        o.hotKeyState = -1;
    }
}

int ToggleLogHotKey(LogOptions& o)
{
    // Only a negative state switches to full logging. From -1 the result is level 5, whole rx
    // dumps, debug 1 and state 1. A state of 0 or 1 goes to level 2 with dumps and debug off, and
    // state -1.
    if (o.hotKeyState < 0) {
        o.level = 5;
        o.rxDump = -1;
        o.debug = 1;
        o.hotKeyState = 1;
    } else {
        o.level = 2;
        o.rxDump = 0;
        o.debug = 0;
        o.hotKeyState = -1;
    }
    return o.hotKeyState;
}

}  // namespace kovenet::client
