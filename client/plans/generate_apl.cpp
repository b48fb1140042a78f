// Radar Contact plan (.APL) from a CDU route text or a ProSim text.
#include <cstdio>
#include <memory>

#include "client/plans/apl.h"
#include "client/plans/plan_io.h"

namespace kovenet::plans {

static constexpr const char kRule[] =
    "; ----------------------------------------------------------------------\r\n";

// Must run after the checkpoint list is final: number_of_checkpoints counts the closing
// checkpoint. filed_altitude is written divided by ten.
static void AppendHeader(AplPlan& plan, const RouteHeader& h, const char* fileName)
{
    TextBuffer& out = plan.header;
    out.Append(kRule);
    out.Appendf("; Plan %s generated from PM CDU 'ROUTE.BIN'\r\n", fileName);
    out.Append(kRule);
    out.Append("\r\n");
    out.Appendf("ARRIVAL_ID = \"%s\"\r\n", h.destination.data());
    out.Appendf("HOLD_ID = \"%s\"\r\n", plan.holdId.data());
    out.Appendf("DEPARTURE_ID = \"%s\"\r\n", h.origin.data());
    out.Append("\r\n");
    out.Append("GET_FLIGHT_PLAN:\r\n");
    out.Appendf("   Title \"!RC %s to %s (file %s)\"\r\n", h.origin.data(), h.destination.data(), fileName);
    out.Append("\r\n");
    out.Append("   flight_planner = 9\r\n");
    out.Appendf("   filed_altitude = %d\r\n", plan.filedAltitude / 10);
    out.Appendf("   number_of_checkpoints = %d\r\n", static_cast<int>(plan.checkpoints.size()));
    out.Append("\r\n");
}

// Streams the sections into the file; the first failure is logged and ends the writing.
struct AplWriter {
    PlanConverter& conv;
    int32_t handle;
    bool failed = false;

    void Write(const TextBuffer& b)
    {
        // An empty buffer makes no write call, and once a write has failed no later section is
        // written.
        if (failed || b.text.empty())
            return;
        FileError err;
        size_t n = conv.files.write(conv.files.ctx, handle, b.text.data(), b.text.size(), &err);
        if (n != b.text.size()) {
            LogLine(conv.log, "Error %s [%08X] writing APL file, %d bytes written out of %d", err.text.data(),
                    err.code, static_cast<int>(n), static_cast<int>(b.text.size()));
            failed = true;
        }
    }
};

static void WriteAplFile(PlanConverter& conv, AplPlan& plan, const RouteHeader& h, const char* fileName)
{
    if (!plan.checkpoints.empty()) {
        // The closing checkpoint is added before the count checks below, so it counts toward the
        // limit of 29.
        AddClosingCheckpoint(plan, h.destination.data());
        AppendCheckpointText(plan);
    }
    if (plan.checkpoints.size() > 29)
        plan.flags |= kAplTooManyCheckpoints;
    AppendHeader(plan, h, fileName);
    if (plan.checkpoints.empty())
        plan.flags |= kAplNoCheckpoints;
    LogLine(conv.log, "Creating Route file: \"%s\"", fileName);
    // RETURN and the rule are appended before the overflow check, so they count toward the runways
    // section's capacity.
    plan.runways.Append("RETURN\r\n");
    plan.runways.Append(kRule);

    // All sections are checked before the file is created. An overflowing plan therefore leaves no
    // file at all, only the kAplUnusable flag.
    for (const TextBuffer* b : {&plan.header, &plan.frequencies, &plan.checkpointText, &plan.runways}) {
        if (b->overflowed) {
            LogLine(conv.log, "Error: plan %s exceeds a %d-byte section: no APL file written", fileName,
                    static_cast<int>(b->cap));
            plan.flags |= kAplUnusable;
            return;
        }
    }
    std::string path = JoinPath(conv.folders.planPath, fileName);
    FileError err;
    int32_t handle = -1;
    // Creating needs both the create and write seams and a path within kMaxPathChars. Otherwise
    // only err.text is filled, and the handle stays -1.
    if (conv.files.create && conv.files.write && path.size() <= kMaxPathChars)
        handle = conv.files.create(conv.files.ctx, path.c_str(), &err);
    else
        std::snprintf(err.text.data(), err.text.size(), "%s", "path too long or no file access");
    if (handle < 0) {
        LogLine(conv.log, "Error %s [%08X] creating RC APL file \"%s\"", err.text.data(), err.code, path.c_str());
        return;
    }
    AplWriter w{conv, handle};
    TextBuffer warnings(40000);
    // The warnings block is always the first thing written, built from the flags gathered so far.
    AppendWarnings(warnings, plan.flags);
    w.Write(warnings);
    if (!w.failed) {
        // Transition altitudes and Defaults.APL are read only after the warnings were written.
        // AppendControllerOptions needs the values these two calls set.
        ReadTransitionAltitudes(conv, plan, h.origin.data(), h.destination.data());
        ReadDefaultOptions(conv, plan);
        TextBuffer options(40000);
        AppendControllerOptions(options, plan);
        w.Write(options);
        w.Write(plan.header);
        w.Write(plan.frequencies);
        w.Write(plan.checkpointText);
        w.Write(plan.runways);
    }
    // The file is closed after a failed write too, when a close seam exists.
    if (conv.files.close)
        conv.files.close(conv.files.ctx, handle);
}

// The pid's leading digits as a decimal number (0 when it does not begin with one). The flight
// number is a signed 32-bit value: a longer number is capped and said so.
static int32_t FlightNumber(PlanConverter& conv, const char* pid)
{
    constexpr uint64_t kMax = 2147483647;
    uint64_t v = 0;
    bool capped = false;
    // Reading stops at the first non-digit, so "12AB" gives 12.
    for (const char* p = pid; IsDigit(*p); ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Once capped, v stays at most about 2.1e10 after the next digit, far within 64 bits. So
        // "99999999999" ends at 2147483647 with one log line.
        if (v > kMax) {
            v = kMax;
            capped = true;
        }
    }
    if (capped)
        LogLine(conv.log, "Flight number from pid \"%s\" is too large: %d used", pid, static_cast<int>(kMax));
    return static_cast<int32_t>(v);
}

int32_t GenerateApl(PlanConverter& conv, std::string_view text, RouteSource source, PlanName* name,
                    AplResult* out)
{
    *out = {};
    ProsimText pt(UpToZero(text));
    auto plan = std::make_unique<AplPlan>();
    RunwayData runways;
    LoadRunwayData(conv, &runways, &plan->flags);
    RouteHeader h;
    // An unreadable header returns 0 without writing any file or setting name. Only the flags from
    // loading the runways are reported.
    if (!ReadRouteHeader(conv.log, pt, source, &h)) {
        out->errorFlags = plan->flags;
        return 0;
    }
    const char* orig = h.origin.data();
    const char* dest = h.destination.data();
    // Only the low four bits that LoadRunwayData may have set are kept, and the fixed bits 0x3F00
    // are set on top of them.
    plan->flags = (plan->flags & 0xFu) | 0x3F00u;

    AppendFrequencies(conv, *plan, orig, false);
    // Cleared between the two calls so that what the origin's pass recorded does not carry into
    // the destination's.
    plan->frequencyUsed = {};
    AppendFrequencies(conv, *plan, dest, true);

    AppendRunwayDetails(conv, runways, *plan, orig, false);
    AppendRunwayDetails(conv, runways, *plan, dest, true);

    GateFile g5;
    LoadGateFile(conv, &g5);
    DepartureGate(conv, g5, orig, &plan->dgate);
    ArrivalGate(conv, g5, dest, &plan->agate, &out->gate);
    // The gate data is released once both gates are taken.
    g5 = {};

    ReadCallsign(pt, source, &plan->call);
    if (source == RouteSource::CduRoute) {
        // Only CDU routes take NOTAM settings from the slash count: 1 sets anotam, 2 sets dnotam,
        // 3 sets both.
        plan->anotam = plan->call.slashes == 1 || plan->call.slashes == 3;
        plan->dnotam = plan->call.slashes == 2 || plan->call.slashes == 3;
    }
    plan->filedAltitude = h.cruise;
    // A zero cruise altitude marks the plan unusable, but the file is still generated.
    if (plan->filedAltitude == 0) {
        LogLine(conv.log, "Error: filed altitude not set! Plan unusable!");
        plan->flags |= kAplUnusable;
    }
    ReadCheckpoints(pt, source, &plan->checkpoints);
    DistancesToGo(plan->checkpoints);

    // Four characters of each airport plus "X.apl", e.g. origin "EGLL" and destination "LFPG" give
    // "EGLLLFPGX.apl". The result is cut to the size of name->text.
    std::snprintf(name->text.data(), name->text.size(), "%.4s%.4sX.apl", orig, dest);
    WriteAplFile(conv, *plan, h, name->text.data());

    out->callsign = plan->call.callsign;
    out->flightNumber = FlightNumber(conv, plan->call.pid.data());
    out->errorFlags = plan->flags;
    return out->flightNumber;
}

}  // namespace kovenet::plans
