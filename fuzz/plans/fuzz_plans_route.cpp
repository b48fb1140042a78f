// Fuzz target: route texts of both sources and the data files beside them, through the whole
// plan converter (PLN, APL and the APL updater), on an in-memory file system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/plans/plan_files.h"
#include "client/plans/plans.h"

namespace {

namespace kp = kovenet::plans;

void DropLine(void*, const char*) {}

uint32_t Random(void* ctx)
{
    auto* s = static_cast<uint32_t*>(ctx);
    *s = *s * 1103515245u + 12345u;
    return *s >> 8;
}

bool Aircraft(void*, int64_t* lat, int64_t* lon)
{
    *lat = 24566836000000000;  // about 51.47 degrees north
    *lon = -5636613000000000;  // about 0.11 degrees west
    return true;
}

// The input after its first byte is split at 0x01 bytes: the route text, then the data files.
constexpr const char* kFiles[] = {
    "C:\\K\\Airports.fsm", "C:\\K\\Rwydat.rws", "RwydatR.txt",      "C:\\K\\F4.CSV",
    "C:\\K\\g5.csv",       "C:\\K\\MyGates.txt", "C:\\P\\data\\M4.CSV", "C:\\K\\Defaults.APL",
    "C:\\Plans\\EGLLLFPG.apl",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string_view> parts;
    while (parts.size() < 1 + sizeof kFiles / sizeof kFiles[0]) {
        size_t cut = rest.find('\x01');
        parts.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }

    kp::MemoryFiles fs;
    for (size_t i = 1; i < parts.size(); ++i)
        fs.files[kFiles[i - 1]] = std::string(parts[i]);
    if (mode & 0x10)
        fs.writeBudget = mode;  // a disk that fills up part way

    uint32_t seed = mode;
    kp::PlanConverter conv;
    conv.log.log = DropLine;
    conv.files = kp::MemoryPlanFiles(&fs);
    conv.random.ctx = &seed;
    conv.random.next = Random;
    conv.aircraft.read = Aircraft;
    conv.folders.exeFolder = "C:\\K\\";
    conv.folders.programFolder = "C:\\P";
    conv.folders.planPath = "C:\\Plans\\";
    conv.folders.planPath2 = (mode & 0x20) ? "D:\\Plans\\" : "";

    kp::RouteSource source = (mode & 1) ? kp::RouteSource::Prosim : kp::RouteSource::CduRoute;
    std::string text = (mode & 2) ? kp::ReduceRouteFile(parts[0], source) : std::string(parts[0]);
    kp::ConvertRequest req;
    req.text = text;
    req.source = source;
    req.apl = (mode & 4) != 0;
    kp::ConvertResult res;
    kp::ConvertRoute(conv, req, &res);
    if (mode & 8) {
        kp::AplResult r;
        kp::UpdateApl(conv, std::string_view(text).substr(0, 20), static_cast<int32_t>(size),
                      "rcv4.exe /f:C:\\Plans\\EGLLLFPG.apl", std::string_view(text).substr(0, 4), "LFPG", &r);
    }
    // Whatever the input, files appear only in the plan folders (and the created defaults).
    for (const auto& f : fs.files) {
        bool ok = f.first.rfind("C:\\Plans\\", 0) == 0 || f.first.rfind("D:\\Plans\\", 0) == 0 ||
                  f.first == "C:\\K\\Defaults.APL";
        bool given = false;
        for (size_t i = 1; i < parts.size(); ++i)
            given = given || f.first == kFiles[i - 1];
        if (!ok && !given)
            __builtin_trap();
    }
    return 0;
}
