// plancvt: runs one plan conversion from files, as Kovelon's program runner would, so a user can
// check what a route file turns into without the whole client.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/plans/plan_files.h"
#include "client/plans/plan_text.h"
#include "client/plans/plans.h"

namespace {

namespace kp = kovenet::plans;

// Printed by Usage: to stdout with exit status 0 for -h/--help, or to stderr after the problem
// line with status 2.
const char kUsage[] =
    "usage: plancvt [options] ROUTEFILE\n"
    "       plancvt [options] --update-apl CMDLINE [--flight TEXT] [--cruise FEET]\n"
    "               [--origin ICAO] [--destination ICAO]\n"
    "\n"
    "Converts one route file into a simulator plan NAME.pln and, with --apl, a Radar Contact\n"
    "plan NAME.apl, as Kovelon does for a program command line holding %P. NAME is the origin,\n"
    "the destination and X (EGLLLFPGX). Log lines go to standard output.\n"
    "\n"
    "  --prosim              ROUTEFILE is a ProSim route export (UTF-16); default: a PM CDU\n"
    "                        ROUTE.BIN text\n"
    "  --text                ROUTEFILE is already 8-bit text: skip the UTF-16 and top-bit\n"
    "                        reduction\n"
    "  --apl                 also write the Radar Contact plan\n"
    "  --exe-folder DIR      Kovelon's folder, holding Airports.fsm, Rwydat.rws, g5.csv,\n"
    "                        MyGates.txt, Defaults.APL and F4.CSV (default: current folder)\n"
    "  --program-folder DIR  the started program's folder: DIR\\data\\F4.CSV and\n"
    "                        DIR\\data\\M4.CSV are read from it\n"
    "  --plan-path DIR       [User] PlanPath: where NAME.pln and NAME.apl are written\n"
    "                        (without it no .pln is written and the .apl goes to the\n"
    "                        current folder)\n"
    "  --plan-path2 DIR      [User] PlanPath2: a second folder for NAME.pln\n"
    "  --aircraft LAT,LON    aircraft position in degrees, for the departure gate\n"
    "  --seed N              seed of the random arrival gate choice (default 1)\n"
    "  --update-apl CMDLINE  update the existing APL named after /f: in CMDLINE instead\n"
    "  --flight TEXT         flight number for --update-apl\n"
    "  --cruise FEET         cruise altitude for --update-apl (0 marks the plan unusable)\n"
    "  --origin ICAO, --destination ICAO   airports whose gates --update-apl sets\n"
    "  -h, --help            show this text\n"
    "\n"
    "Exit status: 0 a plan was made or updated, 1 no plan was made (see the log), 2 usage\n"
    "error, 3 the route file could not be read.\n";

// Filled by ParseArgs. main copies folders into the converter and hands this object itself to
// ReadAircraft as context, so it must outlive the converter's use.
struct Options {
    std::string routeFile;
    bool prosim = false;
    // When set, the file's bytes go to the converter unchanged instead of through ReduceRouteFile.
    bool rawText = false;
    bool apl = false;
    bool haveAircraft = false;
    double aircraftLat = 0;
    double aircraftLon = 0;
    // Start state for NextRandom. ParseInt's result is cast to uint32_t, so a negative seed wraps
    // around.
    uint32_t seed = 1;
    bool update = false;
    std::string commandLine, flight, origin, destination;
    // Passed to UpdateApl unchanged; only used with --update-apl.
    int32_t cruise = 0;
    kp::PlanFolders folders;
};

// Set first thing in main, so each log line's number counts milliseconds since the run began.
std::chrono::steady_clock::time_point g_start;

void PrintLog(void* /*ctx*/, const char* line)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start);
    // The count is cast to 32 bits and printed right-aligned in nine columns before the
    // converter's own text.
    std::printf("%9u %s\n", static_cast<unsigned>(ms.count()), line);
}

// A fixed linear congruential sequence, so a given seed picks the same gates on every platform.
uint32_t NextRandom(void* ctx)
{
    // ctx is main's randomState, seeded from --seed. Each call advances it and returns bits 16-30,
    // so results run 0-32767. Example: seed 1 becomes 1*214013+2531011 = 2745024, and 2745024>>16
    // = 41.
    auto* state = static_cast<uint32_t*>(ctx);
    *state = *state * 214013u + 2531011u;
    return (*state >> 16) & 0x7FFFu;
}

bool ReadAircraft(void* ctx, int64_t* lat, int64_t* lon)
{
    const auto* o = static_cast<const Options*>(ctx);
    // Without --aircraft the converter is told no position is known.
    if (!o->haveAircraft)
        return false;
    // The clamps keep the products in range. At longitude 180 the longitude product would be
    // exactly 2^63, one past int64's maximum, so longitude stops just short of it.
    double la = o->aircraftLat, lo = o->aircraftLon;
    if (la > 90) la = 90;
    if (la < -90) la = -90;
    if (lo > 179.999999) lo = 179.999999;
    // Latitude is scaled so 90 degrees gives 10001750*2^32, and longitude so 360 degrees spans
    // 2^64. Example: longitude 90 gives 2^62, and latitude 45 gives 10001750*2^31.
    if (lo < -179.999999) lo = -179.999999;
    *lat = static_cast<int64_t>(la * (10001750.0 * 65536.0 * 65536.0) / 90.0);
    *lon = static_cast<int64_t>(lo * (65536.0 * 65536.0 * 65536.0 * 65536.0) / 360.0);
    return true;
}

// Appends to *out without clearing it. Returns false if the file cannot be opened or a read fails;
// bytes read before a failure stay in *out.
bool ReadFile(const std::string& path, std::string* out)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    // fread returning 0 ends the loop both at end of file and on error; ferror tells the two
    // apart.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// With a null problem this is the help path and returns 0; otherwise it returns 2.
int Usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "plancvt: %s\n\n", problem);
    std::fputs(kUsage, problem ? stderr : stdout);
    return problem ? 2 : 0;
}

// Returns -1 when the options are fine, else the exit status.
int ParseArgs(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as this option's value and advances i past it. It fails when the
        // option is the last argument.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            return Usage(nullptr);
        } else if (a == "--prosim") {
            o->prosim = true;
        } else if (a == "--text") {
            o->rawText = true;
        } else if (a == "--apl") {
            o->apl = true;
        } else if (a == "--exe-folder" || a == "--program-folder" || a == "--plan-path" || a == "--plan-path2") {
            if (!value(&v))
                return Usage(("missing folder after " + a).c_str());
            // The four folder options share one branch by binding a reference to the matching
            // field.
            std::string& dst = a == "--exe-folder"       ? o->folders.exeFolder
                               : a == "--program-folder" ? o->folders.programFolder
                               : a == "--plan-path"      ? o->folders.planPath
                                                         : o->folders.planPath2;
            dst = v;
        } else if (a == "--aircraft") {
            size_t comma = 0;
            // The comma is required. Text before it becomes the latitude and text after it the
            // longitude.
            if (!value(&v) || (comma = v.find(',')) == std::string::npos)
                return Usage("--aircraft wants LAT,LON in degrees");
            o->haveAircraft = true;
            o->aircraftLat = kp::ParseDecimal(std::string_view(v).substr(0, comma));
            o->aircraftLon = kp::ParseDecimal(std::string_view(v).substr(comma + 1));
        } else if (a == "--seed") {
            if (!value(&v))
                return Usage("missing number after --seed");
            o->seed = static_cast<uint32_t>(kp::ParseInt(v));
        } else if (a == "--update-apl") {
            if (!value(&o->commandLine))
                return Usage("missing command line after --update-apl");
            o->update = true;
        } else if (a == "--flight") {
            if (!value(&o->flight))
                return Usage("missing text after --flight");
        } else if (a == "--cruise") {
            if (!value(&v))
                return Usage("missing number after --cruise");
            o->cruise = kp::ParseInt(v);
        } else if (a == "--origin") {
            if (!value(&o->origin))
                return Usage("missing code after --origin");
        } else if (a == "--destination") {
            if (!value(&o->destination))
                return Usage("missing code after --destination");
        } else if (!a.empty() && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else if (o->routeFile.empty()) {
            o->routeFile = a;
        } else {
            return Usage("only one route file");
        }
    }
    // Update mode needs no route file. If one is given with --update-apl, main returns before
    // reading it.
    if (!o->update && o->routeFile.empty())
        return Usage("no route file given");
    // -1 cannot be confused with the 0 and 2 that Usage returns.
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    g_start = std::chrono::steady_clock::now();
    Options o;
    // A status of 0 or above means help was shown or the arguments were wrong.
    int status = ParseArgs(argc, argv, &o);
    if (status >= 0)
        return status;

    // The converter keeps pointers to files, randomState and o, so all three must live until main
    // returns.
    kp::StdioFiles files;
    uint32_t randomState = o.seed;
    kp::PlanConverter conv;
    conv.log.log = PrintLog;
    conv.files = kp::StdioPlanFiles(&files);
    conv.random.ctx = &randomState;
    conv.random.next = NextRandom;
    conv.aircraft.ctx = &o;
    conv.aircraft.read = ReadAircraft;
    conv.folders = o.folders;

    // Update mode ignores --apl, --prosim and --text, and exits with 0 whatever UpdateApl reports.
    if (o.update) {
        kp::AplResult r;
        kp::UpdateApl(conv, o.flight, o.cruise, o.commandLine, o.origin, o.destination, &r);
        if (r.errorFlags & kp::kAplUnusable)
            std::printf("Plan unusable: no filed altitude\n");
        return 0;
    }

    std::string bytes;
    if (!ReadFile(o.routeFile, &bytes)) {
        std::fprintf(stderr, "plancvt: cannot read route file \"%s\"\n", o.routeFile.c_str());
        return 3;
    }
    // The source goes into the request as well, so the converter knows the format even when --text
    // skips the reduction.
    kp::RouteSource source = o.prosim ? kp::RouteSource::Prosim : kp::RouteSource::CduRoute;
    std::string text = o.rawText ? bytes : kp::ReduceRouteFile(bytes, source);

    kp::ConvertRequest req;
    req.text = text;
    req.source = source;
    req.apl = o.apl;
    kp::ConvertResult res;
    // A false return is the only case that gives exit status 1.
    if (!kp::ConvertRoute(conv, req, &res)) {
        std::printf("No plan made\n");
        return 1;
    }
    std::printf("Plan: %s\n", res.placeholder.data());
    if (o.apl) {
        std::printf("Flight number: %s\n", res.flightNumberText.data());
        // An unusable APL is reported, but the exit status stays 0 because a plan was still made.
        if (res.apl.errorFlags & kp::kAplUnusable)
            std::printf("Plan unusable: the APL has errors (flags %08X)\n", static_cast<unsigned>(res.apl.errorFlags));
    }
    return 0;
}
