// Client application list: ids from mapping names, the lookup of new applications and the activity report.
#include "client/core/client_apps.h"

#include "client/core/digits.h"
#include "wire/text_format.h"

#include <cctype>
#include <cstring>
#include <string>

namespace kovenet::client {

namespace {

// Compares the first three characters without regard to case, so "ipc", "Ipc" and "IPC" all match;
// a view shorter than three characters never matches.
bool StartsWithIpc(std::string_view s)
{
    return s.size() >= 3 && std::toupper(static_cast<unsigned char>(s[0])) == 'I' &&
           std::toupper(static_cast<unsigned char>(s[1])) == 'P' && std::toupper(static_cast<unsigned char>(s[2])) == 'C';
}

// Digits from the start of s; 0 when there are none or they do not fit 32 bits.
uint32_t Digits(std::string_view s, int base)
{
    // An overflowing run gives 0, which callers read as "the name carries no id", the same as a
    // name with no digits.
    const DigitRun r = ScanDigits(s, 0, base);
    return r.overflow ? 0 : static_cast<uint32_t>(r.value);
}

}  // namespace

AppIdFromName ParseClientAppName(std::string_view name)
{
    AppIdFromName result;
    // The name is split at its last two colons. For "X:IPC:42" the last colon is at 5 and the one
    // before at 1, so the "IPC" form applies and the id is decimal 42. For "X:1A2B:9" the id is
    // the hex run read from "1A2B:9".
    const size_t bang = name.rfind(':');  // becomes the "!"
    // A last colon at position 0 leaves nothing before it to search, and bang - 1 would wrap to
    // npos.
    if (bang == std::string_view::npos || bang == 0)
        return result;
    const size_t colon = name.rfind(':', bang - 1);
    if (colon == std::string_view::npos)
        return result;
    const std::string_view after = name.substr(colon + 1);
    if (StartsWithIpc(after)) {
        result.id = Digits(name.substr(bang + 1), 10);
        result.low16 = true;
    } else {
        result.id = Digits(after, 16);
    }
    return result;
}

uint32_t IdentifyClientApp(ClientNameList& list, CoreLog& log, const ProcessLookup& lookup, uint32_t atom,
                           const char* atomName, uint32_t** bytes)
{
    // Cleared first so that every return of 0 leaves the caller with a null counter.
    if (bytes)
        *bytes = nullptr;
    const char* name = atomName ? atomName : "";
    // The atom's name is the application's to choose: shown only in printable form.
    auto shown = [name] { return wire::PrintableText(name, std::strlen(name)); };
    // This changes the shared config, so application logging stays on for later calls too.
    if (log.config.logDeny)
        log.config.logApp = true;
    for (ClientNameEntry& e : list.entries) {
        // Entries with id 0 are free and never match, even when their atom equals the one asked
        // for.
        if (e.id != 0 && e.atom == atom) {
            ++e.requests;
            if (bytes)
                *bytes = &e.bytes;
            if (log.config.logDeny)
                LogLine(log, 0, "ClientNameList[Atom=%d, Str=\"%s\"], Result PID=%d", static_cast<int>(atom), shown().c_str(),
                        static_cast<int>(e.id));
            return e.id;
        }
    }
    if (log.config.logApp)
        LogLine(log, 0, "Client App: \"%s\" (AtomId=%d)", shown().c_str(), static_cast<int>(atom));
    const AppIdFromName parsed = ParseClientAppName(name);
    if (parsed.id == 0)
        return 0;
    // A known application seen under a new atom is re-bound to that atom, so its next request is
    // found by the first loop.
    for (ClientNameEntry& e : list.entries) {
        if (e.id == parsed.id) {
            ++e.requests;
            e.atom = atom;
            if (bytes)
                *bytes = &e.bytes;
            return e.id;
        }
    }
    char exe[261] = {};
    // Without a lookup callback, or when no process matches, the application stays unknown and
    // nothing is stored.
    if (!lookup.find || !lookup.find(lookup.ctx, parsed.id, parsed.low16, exe, sizeof exe))
        return 0;
    // Forces a terminator in case the callback filled all 261 bytes.
    exe[sizeof exe - 1] = '\0';
    // The list is a ring: the slot at next is overwritten whatever it holds, so after 256 new
    // applications the oldest slot is reused. The new entry starts with one request and no bytes.
    ClientNameEntry& e = list.entries[list.next];
    list.next = (list.next + 1) % kClientNameCount;
    e = ClientNameEntry{atom, parsed.id, 1, 0};
    if (bytes)
        *bytes = &e.bytes;
    LogLine(log, 0, "New Client Application: \"%s\" (Id=%d)", exe, static_cast<int>(parsed.id));
    return parsed.id;
}

void ReportClientActivity(const ClientNameList& list, const CoreLog& log, uint32_t connectedSeconds)
{
    // A zero connection time counts as one second so the rates never divide by zero; 30 requests
    // in 0 seconds shows "Ave 30/sec".
    const uint32_t secs = connectedSeconds == 0 ? 1 : connectedSeconds;
    bool first = true;
    for (const ClientNameEntry& e : list.entries) {
        if (e.id == 0)
            continue;
        // The heading is written only when at least one entry is in use.
        if (first) {
            LogLine(log, kLogAlways | kLogNewline,
                    "**************** Individual client application activity ****************");
            first = false;
        }
        LogLine(log, kLogAlways,
                "Client %d requests: %d (Ave %d/sec), Data: %d bytes (%d/sec), Average %d bytes/Process",
                static_cast<int>(e.id), static_cast<int>(e.requests), static_cast<int>(e.requests / secs),
                static_cast<int>(e.bytes), static_cast<int>(e.bytes / secs),
                static_cast<int>(e.requests ? e.bytes / e.requests : 0));
    }
}

}  // namespace kovenet::client
