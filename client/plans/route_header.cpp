// Reading a route text's header: origin, destination, cruise level, callsign and where lists start.
#include "client/plans/route_header.h"

#include "client/plans/plan_format.h"
#include "client/plans/plan_text.h"

namespace kovenet::plans {

static void CopyCode(std::string_view code, std::array<char, 5>* out)
{
    *out = {};
    // The array is zeroed first, so a code shorter than four leaves zeros and the fifth byte
    // always stays a terminator.
    for (size_t i = 0; i < 4 && i < code.size(); ++i)
        (*out)[i] = code[i];
}

bool ReadRouteHeader(const PlanLog& log, const ProsimText& pt, RouteSource source, RouteHeader* h)
{
    *h = {};
    std::string_view text = pt.text;
    std::string_view orig, dest;
    if (source == RouteSource::CduRoute) {
        size_t o = text.find("orig=");
        size_t d = text.find("dest=");
        if (o == kNone || d == kNone)
            return false;
        // The four bytes after each marker; Sub keeps a marker at the text end from throwing, and
        // a short remainder fails IsSafeCode below.
        orig = Sub(text, o + 5, 4);
        dest = Sub(text, d + 5, 4);
        h->afterDest = d + 5;
        size_t c = text.find("crzalt=");
        // ParseInt stops at the first non-digit, so only the number right after "crzalt=" counts;
        // a missing key leaves cruise 0.
        h->cruise = c == kNone ? 0 : ParseInt(Sub(text, c + 7));
    } else {
        size_t o = text.find("origin");
        if (o == kNone)
            return false;
        // Origin and destination are the first two quoted fields counted from the line after the
        // one holding "origin", each cut to four characters.
        size_t line = pt.LineAfter(o);
        if (line == kNone)
            return false;
        bool f1 = false, f2 = false;
        orig = Sub(pt.Quoted(line, 1, 63, &f1), 0, 4);
        dest = Sub(pt.Quoted(line, 2, 63, &f2), 0, 4);
        if (!f1 || !f2)
            return false;
        h->cruise = ParseInt(ProsimValue(pt, "cruiseLevel"));
    }
    // Both codes are checked before either is copied, so on refusal h stays cleared.
    for (std::string_view code : {orig, dest}) {
        if (!IsSafeCode(code)) {
            LogLine(log, "Error: airport code \"%s\" is not 4 letters or digits: no plan made",
                    Printable(code, 4).c_str());
            return false;
        }
    }
    CopyCode(orig, &h->origin);
    CopyCode(dest, &h->destination);
    return true;
}

size_t FindRouteList(std::string_view text, size_t from, bool* found)
{
    *found = false;
    for (size_t p = text.find("[routelist]", from); p != kNone; p = text.find("[routelist]", p + 1)) {
        size_t after = p + 11;
        // Text such as "[routelist]x" is skipped and the search goes on from the next byte.
        if (after < text.size() && !IsLineBreak(text[after]))
            continue;  // the marker is a line of its own
        *found = true;
        // found is true even when NextLine gives kNone because the marker is the last line.
        return NextLine(text, p);
    }
    return kNone;
}

ProsimEntries FindProsimEntries(const ProsimText& pt)
{
    std::string_view text = pt.text;
    ProsimEntries e;
    e.cut = text.size();
    size_t ds = text.find("displayString");
    e.first = ds == kNone ? kNone : pt.LineAfter(ds);
    int runways = 0;
    size_t last = kNone;
    // Each position is what LineAfter returns, so it may lie past the leading blanks of an entry
    // line.
    for (size_t p = e.first; p != kNone; p = pt.LineAfter(p)) {
        if (LineAt(text, p).find("\"RW") != kNone) {
            ++runways;
            last = p;
        }
    }
    // With a single runway entry the cut stays at the text size.
    if (runways >= 2)
        e.cut = last;
    return e;
}

std::string_view ProsimValue(const ProsimText& pt, std::string_view key)
{
    size_t k = pt.text.find(key);
    if (k == kNone)
        return {};
    size_t line = pt.LineAfter(k);
    if (line == kNone)
        return {};
    return pt.Quoted(line, 1, 63);
}

char TypeLetter(size_t nameLength)
{
    if (nameLength <= 2)
        return 'N';
    if (nameLength == 3)
        return 'V';
    if (nameLength == 4)
        return 'A';
    return 'I';
}

// Characters a callsign or pid may hold: they end up between double quotes in the APL file.
static bool CallsignChar(char c)
{
    return !IsBlankOrBelow(c) && c != '"';
}

void ReadCallsign(const ProsimText& pt, RouteSource source, Callsign* out)
{
    std::string_view text = pt.text;
    *out = {};
    size_t cs = 0, pid = 0;
    auto addCall = [&](char c) {
        // Characters past 11 for the callsign or 15 for the pid are dropped silently.
        if (cs < 11)
            out->callsign[cs++] = ToUpper(c);
    };
    auto addPid = [&](char c) {
        if (pid < 15)
            out->pid[pid++] = c;
    };
    if (source == RouteSource::CduRoute) {
        size_t p = text.find("callsign=");
        if (p == kNone)
            return;
        size_t i = p + 9;
        // Letters before the number stay on the callsign's own line.
        for (; i < text.size() && !IsDigit(text[i]) && !IsLineBreak(text[i]); ++i) {
            // Slashes are only counted; blanks and quotes are dropped, and every other character
            // is upper-cased into the callsign.
            if (text[i] == '/')
                ++out->slashes;
            else if (CallsignChar(text[i]))
                addCall(text[i]);
        }
        // Without a digit on that line the letters read so far stay in the callsign and pid stays
        // empty.
        if (i >= text.size() || !IsDigit(text[i]))
            return;
        // From the first digit on, every character up to a blank, control byte or quote goes to
        // both, and the pid keeps its case. Example: "callsign=ab/c 123x" gives callsign ABC123X,
        // pid 123x and one slash.
        for (; i < text.size() && CallsignChar(text[i]); ++i) {
            addCall(text[i]);
            addPid(text[i]);
        }
    } else {
        std::string_view f = ProsimValue(pt, "flightNumber");
        size_t i = 0;
        // Only the first run of digits in the flightNumber value is used; letters never reach the
        // callsign here.
        while (i < f.size() && !IsDigit(f[i]))
            ++i;
        for (; i < f.size() && IsDigit(f[i]); ++i) {
            addCall(f[i]);
            addPid(f[i]);
        }
    }
}

}  // namespace kovenet::plans
