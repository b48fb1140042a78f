// Controller options of Radar Contact plans: Defaults.APL, transition altitudes, warning block.
#include "client/plans/apl.h"
#include "client/plans/plan_io.h"

namespace kovenet::plans {

// The text written to Defaults.APL when that file is missing, and the fallback for each option. It
// carries all five keys that ReadDefaultOptions looks up, so every option always ends up set.
static constexpr const char kDefaultsText[] =
    "nodp = \"true\"\r\nnosr = \"true\"\r\nnoar = \"false\"\r\nar = \"false\"\r\nrvsm = \"true\"\r\n";

static bool IsWordChar(char c)
{
    return IsAlnum(c) || c == '_';
}

// The option's value in a defaults text: true when "true" (or "TRUE") follows the key on its
// line. The key must stand as a word of its own, so "ar" is not found inside "noar".
static bool OptionValue(std::string_view text, std::string_view key, bool* value)
{
    // Each hit of the key is tested in turn. The next search starts one byte past the last hit, so
    // a rejected hit inside a longer word does not hide a later standalone one.
    for (size_t p = text.find(key); p != kNone; p = text.find(key, p + 1)) {
        if (p > 0 && IsWordChar(text[p - 1]))
            continue;
        size_t after = p + key.size();
        if (after < text.size() && IsWordChar(text[after]))
            continue;
        // The value is searched for anywhere on the rest of the key's line. It does not have to
        // sit inside the quotes; any "true" after the key on that line gives true.
        std::string_view rest = text.substr(after, LineEnd(text, after) - after);
        *value = rest.find("true") != kNone || rest.find("TRUE") != kNone;
        // Only the first standalone hit counts, so a key repeated later in the text is ignored.
        return true;
    }
    // On false, *value is left unchanged, which lets the caller fall back to the defaults text.
    return false;
}

void ReadDefaultOptions(PlanConverter& conv, AplPlan& plan)
{
    std::string path = JoinPath(conv.folders.exeFolder, "Defaults.APL");
    std::string text;
    // A missing file is recreated from kDefaultsText. The write result is not checked, and the
    // values are then taken from kDefaultsText.
    FileRead r = ReadDataFile(conv, path, kMaxDataFileBytes, &text);
    if (r == FileRead::Missing) {
        FileError err;
        size_t written = 0;
        WriteWholeFile(conv, path, kDefaultsText, &err, &written);
    }
    std::string_view defaults = kDefaultsText;
    // The file's text is used only on Ok. TooBig or Failed falls back to the built-in defaults,
    // even though ReadDataFile may have filled text with a prefix.
    std::string_view user = r == FileRead::Ok ? std::string_view(text) : defaults;
    struct Option {
        const char* key;
        bool* value;
    };
    for (Option o : {Option{"nodp", &plan.nodp}, Option{"nosr", &plan.nosr}, Option{"noar", &plan.noar},
                     Option{"ar", &plan.ar}, Option{"rvsm", &plan.rvsm}}) {
        // A key absent from the user's file takes its value from the defaults. The word check in
        // OptionValue keeps "ar" from matching inside "noar".
        if (!OptionValue(user, o.key, o.value))
            OptionValue(defaults, o.key, o.value);
    }
}

static int32_t TransitionAltitude(std::string_view text, std::string_view code)
{
    // The first occurrence of code anywhere in the CSV selects the line, even if it falls in
    // another field of that line.
    size_t at = text.find(code);
    if (at == kNone)
        return 0;
    std::string_view line = LineAt(text, LineStart(text, at));
    // The value is the field after the second comma, so a line "A,B,6000" gives 6000. A line with
    // fewer than two commas gives 0, as does a code not found at all.
    size_t c2 = CommaPos(line, 2);
    return c2 == kNone ? 0 : ParseInt(Sub(line, c2 + 1));
}

void ReadTransitionAltitudes(PlanConverter& conv, AplPlan& plan, std::string_view origin,
                             std::string_view destination)
{
    // Without a program folder, or when M4.CSV cannot be read, both transition altitudes keep
    // their previous values.
    if (conv.folders.programFolder.empty())
        return;
    std::string text;
    std::string path = JoinPath(JoinPath(conv.folders.programFolder, "data"), "M4.CSV");
    if (ReadDataFile(conv, path, kMaxDataFileBytes, &text) != FileRead::Ok)
        return;
    LogLine(conv.log, "Opened M4.CSV, size=%d", static_cast<int>(text.size()));
    plan.departureTa = TransitionAltitude(text, origin);
    plan.arrivalTa = TransitionAltitude(text, destination);
}

namespace {
struct FlagMessage {
    uint32_t bit;
    const char* text;
};
// The table order is the order of the ERROR lines. Flag bits without an entry here add no line.
constexpr std::array<FlagMessage, 9> kFlagMessages = {{
    {kAplNoRunwayDb, "Can't find or open the runways database (Rwydat.rws)"},
    {kAplNoRunwayMemory, "Can't get enough memory to load runways database"},
    {kAplRunwayDbRead, "Error reading runways database (Rwydat.rws)"},
    {kAplNoCheckpoints, "No suitable checkpoints! Need at least one"},
    {kAplTooManyCheckpoints, "Too many checkpoints: please remove some in planner"},
    {kAplNoDepartureRunways, "No runways found for departure airport"},
    {kAplNoArrivalRunways, "No runways found for arrival airport"},
    {kAplNoSuitableDeparture, "No suitable runways found for departure airport"},
    {kAplNoSuitableArrival, "No suitable runways found for arrival airport"},
}};
}  // namespace

void AppendWarnings(TextBuffer& out, uint32_t flags)
{
    // Any fatal bit switches the headline. The block is written even when no flag bit is set.
    const char* headline = (flags & kAplFatalMask) ? "this plan has fatal errors which need correcting!"
                                                   : "note the following possible problems in your plan";
    out.Appendf("; WARNING: %s\r\n; ", headline);
    // The underline is as long as "WARNING: " (9 characters) plus the headline, so it lines up
    // under the text after "; ".
    out.Append(std::string(9 + std::string_view(headline).size(), '='));
    out.Append("\r\n\r\n");
    for (const FlagMessage& m : kFlagMessages)
        if (flags & m.bit)
            out.Appendf("; ERROR: %s\r\n", m.text);
    out.Append("\r\n\r\n");
}

static int32_t RoundHundreds(int32_t v)
{
    // Rounds half up to a multiple of 100, e.g. 5950 gives 6000 and 5949 gives 5900. Callers pass
    // only values of at least 1000.
    return (v + 50) / 100 * 100;
}

void AppendControllerOptions(TextBuffer& out, const AplPlan& plan)
{
    auto yes = [](bool b) { return b ? "true" : "false"; };
    out.Append("; Controller Options for RCV4:\r\n");
    // The pid, dgate and agate lines are written only when their text is non-empty.
    if (plan.call.pid[0])
        out.Appendf("pid = \"%s\"\r\n", plan.call.pid.data());
    if (plan.dgate[0])
        out.Appendf("dgate = \"%s\"\r\n", plan.dgate.data());
    // Altitudes below 1000, including the 0 meaning "not found", leave out the dta and ata lines.
    if (plan.departureTa >= 1000)
        out.Appendf("dta = \"%d\"\r\n", RoundHundreds(plan.departureTa));
    out.Appendf("dnotam = \"%s\"\r\n", yes(plan.dnotam));
    if (plan.agate[0])
        out.Appendf("agate = \"%s\"\r\n", plan.agate.data());
    if (plan.arrivalTa >= 1000)
        out.Appendf("ata = \"%d\"\r\n", RoundHundreds(plan.arrivalTa));
    out.Appendf("anotam = \"%s\"\r\n", yes(plan.anotam));
    out.Appendf("nodp = \"%s\"\r\n", yes(plan.nodp));
    out.Appendf("nosr = \"%s\"\r\n", yes(plan.nosr));
    out.Appendf("noar = \"%s\"\r\n", yes(plan.noar));
    out.Appendf("ar = \"%s\"\r\n", yes(plan.ar));
    out.Appendf("rvsm = \"%s\"\r\n", yes(plan.rvsm));
    out.Append("\r\n\r\n");
}

}  // namespace kovenet::plans
