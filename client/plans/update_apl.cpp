// Rewrites an existing Radar Contact plan: pid, filed altitude and gates.
#include <cstdio>

#include "client/plans/apl.h"
#include "client/plans/plan_io.h"

namespace kovenet::plans {

static constexpr size_t kMaxAplPath = 260;
static constexpr size_t kMaxAplBytes = 4u * 1024u * 1024u;

// The file after "/f:" or "/F:", cut after ".apl". Only a name ending in ".apl" is accepted:
// the command line could otherwise make the updater rewrite any file.
static bool AplPath(std::string_view cmd, std::string* path)
{
    size_t a = cmd.find("/f:");
    size_t b = cmd.find("/F:");
    size_t at = a < b ? a : b;
    if (at == kNone)
        return false;
    std::string_view rest = Sub(cmd, at + 3, kMaxAplPath);
    if (!rest.empty() && rest[0] == '"')
        rest.remove_prefix(1);
    size_t ext = FindNoCase(rest, ".apl");
    if (ext == kNone)
        return false;
    *path = std::string(rest.substr(0, ext + 4));
    return true;
}

static bool AtLineStart(const std::string& t, size_t p)
{
    return p == 0 || t[p - 1] == '\n' || t[p - 1] == '\r';
}

// Puts a line at the start of the text; it takes no CR LF of its own when the text already
// begins with a line break.
static void InsertFirstLine(std::string& t, const std::string& line)
{
    bool breakFollows = !t.empty() && IsLineBreak(t[0]);
    t.insert(0, breakFollows ? line : line + "\r\n");
}

// Replaces what follows key up to the end of its line, or inserts "key = value" when absent.
static void SetValue(std::string& t, const char* key, const std::string& rest)
{
    size_t p = t.find(key);
    if (p == kNone) {
        InsertFirstLine(t, key + rest);
        return;
    }
    size_t from = p + std::string_view(key).size();
    size_t to = LineEnd(t, from);
    t.replace(from, to - from, rest);
}

static std::string Quoted(std::string_view value)
{
    return " = \"" + std::string(value) + "\"";
}

void UpdateApl(PlanConverter& conv, std::string_view flightNumber, int32_t cruiseAltitude,
               std::string_view commandLine, std::string_view origin, std::string_view destination,
               AplResult* out)
{
    *out = {};
    std::string path;
    if (!AplPath(UpToZero(commandLine), &path)) {
        LogLine(conv.log, "Error: no \".apl\" file after /f: in \"%s\": plan not updated",
                Printable(commandLine, 200).c_str());
        return;
    }
    std::string t;
    FileRead r = ReadDataFile(conv, path, kMaxAplBytes, &t);
    if (r == FileRead::TooBig) {
        LogLine(conv.log, "Error: APL file \"%s\" is too large to update", path.c_str());
        return;
    }
    if (r != FileRead::Ok || t.empty())
        return;

    std::string fn;
    for (char c : UpToZero(flightNumber)) {
        if (IsBlankOrBelow(c) || c == '"' || fn.size() >= 15)
            break;
        fn.push_back(c);
    }
    for (size_t p = t.find("pid"); p != kNone; p = t.find("pid", p + 1)) {
        if (AtLineStart(t, p)) {
            t.erase(p, LineEnd(t, p) - p);
            break;
        }
    }
    InsertFirstLine(t, "pid = \"" + fn + "\"");

    if (cruiseAltitude != 0) {
        size_t p = t.find("filed_altitude");
        if (p != kNone) {
            size_t from = p + 14;
            std::array<char, 32> v{};
            std::snprintf(v.data(), v.size(), " = %d", cruiseAltitude / 10);
            t.replace(from, LineEnd(t, from) - from, v.data());
        }
    }

    origin = Sub(UpToZero(origin), 0, 4);
    destination = Sub(UpToZero(destination), 0, 4);
    if (!origin.empty() || !destination.empty()) {
        GateFile g5;
        LoadGateFile(conv, &g5);
        std::array<char, 16> gate{};
        if (!origin.empty() && DepartureGate(conv, g5, origin, &gate))
            SetValue(t, "dgate", Quoted(gate.data()));
        if (!destination.empty() && ArrivalGate(conv, g5, destination, &gate, &out->gate))
            SetValue(t, "agate", Quoted(gate.data()));
    }

    FileError err;
    size_t written = 0;
    if (!WriteWholeFile(conv, path, t, &err, &written))
        LogLine(conv.log, "Error %s [%08X] writing APL file, %d bytes written out of %d", err.text.data(),
                err.code, static_cast<int>(written), static_cast<int>(t.size()));
    if (cruiseAltitude == 0)
        out->errorFlags |= kAplUnusable;
}

}  // namespace kovenet::plans
