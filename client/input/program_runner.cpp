// Program runner rules: per-slot INI keys, command kinds, and the plan placeholders of a command line.
#include "client/input/program_runner.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "client/input/program_slots.h"
#include "client/plans/plan_text.h"

namespace kovenet::client::input {

namespace {

constexpr size_t kMaxRouteFile = 4u << 20;  // a route file is a few kilobytes; refuse anything huge

// Reads a [User] value into a buffer of `size` bytes (260 unless given). A missing `get` seam or a
// failed read gives an empty string. The resize cuts the buffer at its first zero, so only the C
// string that `get` wrote is kept.
std::string Get(const ProfileIo& p, const std::string& key, size_t size = 260)
{
    if (!p.get)
        return {};
    std::string v(size, '\0');
    if (!p.get(p.ctx, "User", key.c_str(), v.data(), v.size()))
        return {};
    v.resize(std::char_traits<char>::length(v.c_str()));
    return v;
}

// Only the return value of `get` matters here, so a 4-byte probe is enough. This lets a key that
// is present but empty be told apart from an absent one. Without a `get` seam the answer is false.
bool Has(const ProfileIo& p, const std::string& key)
{
    char probe[4];
    return p.get && p.get(p.ctx, "User", key.c_str(), probe, sizeof probe);
}

std::string Lower(std::string_view s)
{
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return l;
}

// Any byte at or below space counts as blank, including control characters and zero. The unsigned
// cast keeps bytes above 127 from counting as blank.
bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view SkipBlanks(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && Lower(a) == Lower(b);
}

// The next search starts after the inserted text, so a replacement that contains `what` is not
// searched again. For example, replacing "%P" with "%P1" still ends.
void ReplaceAll(std::string& s, std::string_view what, std::string_view with)
{
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// An empty folder stays empty, so a path built from it is just the bare file name.
std::string WithBackslash(std::string folder)
{
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    return folder;
}

// Text after `key` up to the first blank or control character.
std::string_view WordAfter(std::string_view text, std::string_view key, size_t maxKeep)
{
    // Only the first occurrence of `key` counts. The word is cut at `maxKeep` characters.
    const size_t at = text.find(key);
    if (at == std::string_view::npos)
        return {};
    size_t i = at + key.size();
    const size_t start = i;
    while (i < text.size() && !IsBlank(text[i]))
        ++i;
    return text.substr(start, std::min(i - start, maxKeep));
}

// The nth double-quoted string after position from (empty when the quotes run out).
std::string_view QuotedAfter(std::string_view text, size_t from, int n)
{
    // `n` counts from 1, so n = 2 skips the first quoted pair and returns the second. Contents are
    // returned without their quotes.
    size_t pos = from;
    for (int k = 0; k < n; ++k) {
        const size_t open = text.find('"', pos);
        if (open == std::string_view::npos)
            return {};
        const size_t close = text.find('"', open + 1);
        if (close == std::string_view::npos)
            return {};
        if (k == n - 1)
            return text.substr(open + 1, close - open - 1);
        pos = close + 1;
    }
    return {};
}

// A plan name the route text itself names: "coroute=" in a CDU text, the two airports in ProSim's.
std::string ExistingPlanName(std::string_view text, plans::RouteSource source)
{
    // In a CDU text the name is the word after "coroute=", at most 259 characters. In a ProSim
    // text it is the first four characters of each of the first two quoted strings after "origin",
    // so it has at most eight characters. Missing quotes give empty pieces.
    if (source == plans::RouteSource::CduRoute)
        return std::string(WordAfter(text, "coroute=", 259));
    const size_t origin = text.find("origin");
    if (origin == std::string_view::npos)
        return {};
    const std::string_view a = QuotedAfter(text, origin, 1);
    const std::string_view b = QuotedAfter(text, origin, 2);
    return std::string(a.substr(0, 4)) + std::string(b.substr(0, 4));
}

std::string_view SkipNonAlnum(std::string_view s)
{
    while (!s.empty() && !plans::IsAlnum(s.front()))
        s.remove_prefix(1);
    return s;
}

// Flight number and cruise level of a route naming an existing plan.
void RouteFlight(std::string_view text, plans::RouteSource source, std::string* flight, int32_t* cruise)
{
    if (source == plans::RouteSource::CduRoute) {
        std::string_view f;
        const size_t at = text.find("callsign=");
        if (at != std::string_view::npos) {
            // Skips the 9 characters of "callsign=" and any non-alphanumeric lead. The value is
            // cut at the first blank and at 15 characters. An absent "crzalt=" gives a cruise of
            // 0.
            f = SkipNonAlnum(text.substr(at + 9));
            size_t n = 0;
            while (n < f.size() && !IsBlank(f[n]))
                ++n;
            f = f.substr(0, std::min<size_t>(n, 15));
        }
        *flight = std::string(f);
        const size_t c = text.find("crzalt=");
        *cruise = c == std::string_view::npos ? 0 : plans::ParseInt(text.substr(c + 7, 16));
        return;
    }
    // Each value is the first quoted string after its key. Leading non-alphanumerics are dropped
    // from the flight, which is capped at 15 characters. An absent key gives an empty flight or a
    // cruise of 0.
    const size_t fn = text.find("flightNumber");
    *flight = fn == std::string_view::npos ? std::string()
                                           : std::string(SkipNonAlnum(QuotedAfter(text, fn, 1)).substr(0, 15));
    const size_t cl = text.find("cruiseLevel");
    *cruise = cl == std::string_view::npos ? 0 : plans::ParseInt(QuotedAfter(text, cl, 1));
}

}  // namespace

// Leading blanks are skipped and only three letters are compared. So "Yesterday" matches "Yes",
// while "Ye" never matches.
bool WordIs3(std::string_view value, const char* word)
{
    value = SkipBlanks(value);
    return value.size() >= 3 && EqualsNoCase(value.substr(0, 3), std::string_view(word).substr(0, 3));
}

// Values of 60 seconds or more are clamped before multiplying, so the product cannot overflow. For
// example, "5" gives 5000, "90" gives 60000, and "0" or "-3" give 0.
int DelayMsFromSeconds(std::string_view value)
{
    const int32_t seconds = plans::ParseInt(value);
    if (seconds <= 0)
        return 0;
    return seconds >= kMaxDelayMs / 1000 ? kMaxDelayMs : seconds * 1000;
}

// A leading number is a delay in seconds, capped at 3600. The word, if any, follows the first
// comma. For example, "10,MAX" gives 10000 ms with Pending|Max, and "10" alone gives Pending only.
// kShowPending is always set, so the flags are never 0 once this runs.
ShowWish ParseShow(std::string_view value)
{
    ShowWish w;
    value = SkipBlanks(value);
    std::string_view word = value;
    if (!value.empty() && plans::IsDigit(value.front())) {
        w.delayMs = static_cast<uint32_t>(std::min<int32_t>(plans::ParseInt(value), 3600) * 1000);
        const size_t comma = value.find(',');
        word = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    w.flags = kShowPending;
    if (WordIs3(word, "MIN"))
        w.flags |= kShowMin;
    else if (WordIs3(word, "MAX"))
        w.flags |= kShowMax;
    else if (WordIs3(word, "HID"))
        w.flags |= kShowHide;
    return w;
}

// The word is the text before the first comma, with trailing blanks trimmed. KILL and LAST must
// match whole, while Yes matches on three letters. For example, `KILL, "app.exe" x` gives kill
// with the name app.exe. An unclosed quote runs the name to the end.
CloseWish ParseClose(std::string_view value)
{
    CloseWish w;
    value = SkipBlanks(value);
    const size_t comma = value.find(',');
    std::string_view word = value.substr(0, comma);
    while (!word.empty() && IsBlank(word.back()))
        word.remove_suffix(1);
    if (EqualsNoCase(word, "KILL"))
        w.mode = kCloseKill;
    else if (EqualsNoCase(word, "LAST"))
        w.mode = kCloseLast;
    else if (WordIs3(word, "Yes"))
        w.mode = kCloseYes;
    if (w.mode == kCloseNone || comma == std::string_view::npos)
        return w;
    std::string_view name = SkipBlanks(value.substr(comma + 1));
    if (!name.empty() && name.front() == '"') {
        name.remove_prefix(1);
        name = name.substr(0, name.find('"'));
    } else {
        while (!name.empty() && IsBlank(name.back()))
            name.remove_suffix(1);
    }
    w.name = std::string(name.substr(0, 259));
    return w;
}

// An unquoted value is kept whole, including any trailing blanks.
std::string ParseIntercept(std::string_view value)
{
    value = SkipBlanks(value);
    if (!value.empty() && value.front() == '"') {
        const size_t close = value.find('"', 1);
        return close == std::string_view::npos ? std::string() : std::string(value.substr(1, close - 1));
    }
    return std::string(value);
}

// The extensions are case-insensitive substrings found anywhere in the command. Program extensions
// are checked first, so "tool.exe notes.txt" is a Program. A command with no known extension also
// counts as a Program.
CommandKind ClassifyCommand(std::string_view command)
{
    const std::string l = Lower(command);
    if (l.find(".exe") != std::string::npos || l.find(".com") != std::string::npos ||
        l.find(".bat") != std::string::npos)
        return CommandKind::Program;
    if (l.find(".appref-ms") != std::string::npos)
        return CommandKind::Shortcut;
    if (l.find(".txt") != std::string::npos)
        return CommandKind::CommandFile;
    return CommandKind::Program;
}

std::string CommandFileLine(std::string_view bytes)
{
    bytes = bytes.substr(0, 260);
    // The explicit length 4 puts the zero byte into the set of stop characters.
    const size_t end = bytes.find_first_of(std::string_view("\r\n\x1a\0", 4));
    return std::string(bytes.substr(0, end));
}

SlotSettings ReadSlotSettings(const ProfileIo& p, int slot)
{
    SlotSettings s;
    s.run = Get(p, SlotKey("Run", slot));
    // Each family reads keys such as Wave1, WaveRestore1 and WaveAfter1 through SlotKey. The
    // has-flags keep "present but empty" apart from "absent".
    for (size_t i = 0; i < 3; ++i) {
        const std::string family = kSoundFamilies[i];
        s.hasDevice[i] = Has(p, SlotKey(family.c_str(), slot));
        s.device[i] = Get(p, SlotKey(family.c_str(), slot));
        s.restore[i] = WordIs3(Get(p, SlotKey((family + "Restore").c_str(), slot)), "Yes");
        s.hasAfter[i] = Has(p, SlotKey((family + "After").c_str(), slot));
        s.after[i] = Get(p, SlotKey((family + "After").c_str(), slot));
    }
    const int32_t kb = plans::ParseInt(Get(p, SlotKey("Keyboard", slot)));
    s.keyboard = kb >= 1 && kb <= 16 ? kb : 0;
    // RESTORE must match whole after leading blanks, with no trailing blanks allowed. Otherwise a
    // Yes-like word gives Yes.
    const std::string focus = Get(p, SlotKey("Focus", slot));
    if (EqualsNoCase(SkipBlanks(focus), "RESTORE"))
        s.focus = FocusWish::Restore;
    else if (WordIs3(focus, "Yes"))
        s.focus = FocusWish::Yes;
    s.deny = Get(p, SlotKey("Deny", slot), 1024);
    if (Has(p, SlotKey("Show", slot)))
        s.show = ParseShow(Get(p, SlotKey("Show", slot)));
    s.intercept = ParseIntercept(Get(p, SlotKey("Intercept", slot)));
    s.hasClose = Has(p, SlotKey("Close", slot));
    if (s.hasClose)
        s.close = ParseClose(Get(p, SlotKey("Close", slot)));
    // Per SlotKey, slots 0-17 are the Run and RunReady groups. The RunKey slots 18-26 keep delayMs
    // at -1.
    if (slot < 18 && Has(p, SlotKey("Delay", slot)))
        s.delayMs = DelayMsFromSeconds(Get(p, SlotKey("Delay", slot)));
    return s;
}

bool IsSafePlanName(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), plans::IsAlnum);
}

bool IsSafeFlightNumber(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return plans::IsAlnum(c) || c == '-' || c == '_'; });
}

std::string RouteFilePath(const PlanStepInput& in)
{
    if (!in.prosimPlan.empty())
        return in.prosimPlan;
    const std::string folder = in.routeFolder.empty() ? in.exeFolder : in.routeFolder;
    return WithBackslash(folder) + "ROUTE.BIN";
}

PlanStepResult FillPlanPlaceholders(plans::PlanConverter& conv, const PlanStepInput& in)
{
    PlanStepResult r;
    const plans::RouteSource source =
        in.prosimPlan.empty() ? plans::RouteSource::CduRoute : plans::RouteSource::Prosim;
    std::string bytes;
    // A missing read seam, a failed read or an empty file returns the default Failed result with
    // nothing else filled in.
    if (!conv.files.read || conv.files.read(conv.files.ctx, RouteFilePath(in).c_str(), kMaxRouteFile, &bytes) !=
                                plans::FileRead::Ok ||
        bytes.empty())
        return r;
    const std::string text = plans::ReduceRouteFile(bytes, source);
    // Sets Refused and quotes at most 40 characters of the offending value. Any byte outside
    // printable ASCII becomes '?'. It returns a copy of r.
    auto refuse = [&](const char* what, std::string_view value) {
        r.status = PlanStepResult::Refused;
        r.refusal = std::string(what) + " \"" + std::string(value.substr(0, 40)) + "\"";
        for (char& c : r.refusal)
            if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > 126)
                c = '?';
        return r;
    };

    std::string name, origin, destination, flight;
    int32_t cruise = 0;
    bool existing = false;
    // With MakePlanFiles=Yes no existing plan is looked for, so the route is always converted.
    if (!in.makePlanFiles) {
        name = ExistingPlanName(text, source);
        if (!name.empty() && !IsSafePlanName(name))
            return refuse("plan name", name);
        // When a plan folder is set, an eight-character name is split into origin and destination
        // for UpdateApl. Only a Missing .apl clears the name, so the plan is then made fresh.
        // Without a plan folder the name is kept unchecked.
        if (!name.empty() && !conv.folders.planPath.empty()) {
            if (name.size() >= 8) {
                origin = name.substr(0, 4);
                destination = name.substr(4, 4);
            }
            std::string probe;
            const std::string apl = WithBackslash(conv.folders.planPath) + name + ".apl";
            if (conv.files.read(conv.files.ctx, apl.c_str(), 1, &probe) == plans::FileRead::Missing)
                name.clear();
        }
        existing = !name.empty();
    }
    if (existing) {
        RouteFlight(text, source, &flight, &cruise);
        if (!IsSafeFlightNumber(flight))
            return refuse("flight number", flight);
    }

    // APL mode needs ".apl" or ".APL" in the command and no "%Q" in it.
    const bool aplMode = (in.command.find(".apl") != std::string::npos || in.command.find(".APL") != std::string::npos) &&
                         in.command.find("%Q") == std::string::npos;
    plans::ConvertResult made;
    if (!existing) {
        // Derives the converter's program folder from the text before the first ".exe"/".EXE", cut
        // after its last backslash, with a leading quote dropped. For example,
        // `"C:\Apps\Fp\fp.exe" %P` gives `C:\Apps\Fp\`. Without a backslash the folder is empty.
        std::string program = in.command;
        size_t exe = program.find(".exe");
        if (exe == std::string::npos)
            exe = program.find(".EXE");
        program = program.substr(0, exe);
        const size_t slash = program.find_last_of('\\');
        program = slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
        if (!program.empty() && program.front() == '"')
            program.erase(0, 1);
        conv.folders.programFolder = program;
        plans::ConvertRequest req;
        req.text = text;
        req.source = source;
        req.apl = aplMode;
        // A failed conversion leaves the result Failed.
        if (!plans::ConvertRoute(conv, req, &made))
            return r;
        name = made.placeholder.data();
        if (!IsSafePlanName(name))
            return refuse("plan name", name);
        // Only APL mode takes a flight number from the converter. Otherwise %F becomes empty for a
        // converted plan.
        if (aplMode) {
            flight = made.flightNumberText.data();
            r.unusable = (made.apl.errorFlags & plans::kAplUnusable) != 0;
        }
    }

    r.command = in.command;
    ReplaceAll(r.command, "%P", name);
    // %Q becomes "apl" for an existing plan or APL mode, and "pln" otherwise. %R is always "pln".
    ReplaceAll(r.command, "%Q", existing || aplMode ? "apl" : "pln");
    ReplaceAll(r.command, "%R", "pln");
    ReplaceAll(r.command, "%F", flight);

    // An existing plan with a flight has its APL data refreshed by UpdateApl. Otherwise the
    // converter's APL result is used, which is the default for an existing plan without a flight.
    plans::AplResult apl = made.apl;
    if (existing && !flight.empty())
        plans::UpdateApl(conv, flight, cruise, r.command, origin, destination, &apl);
    // The gate is written only when both latitude and longitude are nonzero.
    if (apl.gate.latitude != 0 && apl.gate.longitude != 0) {
        r.writeGate = true;
        r.gate = apl.gate;
    }
    // Needs a second plan path and offset 0x3308 above 7. The flight prefers the APL callsign,
    // which strnlen bounds in case it has no zero. Otherwise it takes the first 12 characters of
    // the flight number, and nothing is written when both are empty.
    if (!conv.folders.planPath2.empty() && in.byte3308 > 7) {
        r.writePlanPath2 = true;
        r.planPath2Text = WithBackslash(conv.folders.planPath2) + name + ".pln";
        const std::string callsign(apl.callsign.data(), strnlen(apl.callsign.data(), apl.callsign.size()));
        r.flight = !callsign.empty() ? callsign : flight.substr(0, 12);
        r.writeFlight = !r.flight.empty();
    }
    r.status = PlanStepResult::Filled;
    return r;
}

}  // namespace kovenet::client::input
