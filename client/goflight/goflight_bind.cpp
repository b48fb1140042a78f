// GoFlight library binding (the exports of each option group, unit counts, model names).
#include <cstdio>

#include "client/goflight/goflight.h"

namespace kovenet::goflight {

namespace {

// Indexed by model number, so the order must follow the model values; GfModelName and
// GfDetectedLine read it directly.
constexpr const char* kNames[kGfModels] = {
    "GFunknown", "GF45",  "GFP8",   "GFT8",     "GFLGT",  "GF166",  "GFMCP", "GFRP48", "GF46",  "GFTQ6",
    "GFATC",     "GFLGT2", "GFMCPPRO", "GFEFIS", "GFSECM", "GFFMC", "GFTPM", "GFMESM", "GFWCP", "GFDIO",
};

// Expands to the five table entries shared by models that have a device count, a read call,
// brightness and both indicator calls. The read suffix is joined to the prefix by string-literal
// concatenation, so GF_FIVE("GFP8", "GetSwitchVals", ...) yields "GFP8_GetSwitchVals".
#define GF_FIVE(prefix, read, group, model)                                                                  \
    {prefix "_GetNumDevices", group, model, kSlotCount}, {prefix "_" read, group, model, kSlotRead},        \
        {prefix "_SetBrightness", group, model, kSlotBrightness},                                           \
        {prefix "_SetIndicators", group, model, kSlotSetLights},                                            \
        {prefix "_GetIndicators", group, model, kSlotGetLights}

}  // namespace

// Each entry gives an export name, the option bit that GfBind needs before it looks the name up,
// and the model row and slot it fills in gf.fns. Display slots count up from kSlotDisplay0, so
// DisplayOf's display index selects the export directly: GFMCP display 3 is kSlotDisplay0 + 3,
// SetDDisplayText. GFDIO entries carry group 0 and are bound for any nonzero options.
const GfExport kGfExports[] = {
    {"GF45_GetNumDevices", 0x2, kGf45, kSlotCount},
    {"GF45_GetDialVals", 0x2, kGf45, kSlotRead},
    {"GF45_SetBrightness", 0x2, kGf45, kSlotBrightness},
    {"GF45_SetAlpha", 0x2, kGf45, kSlotDisplay0},
    {"GF45_SetNumeric", 0x2, kGf45, GfSlot(kSlotDisplay0 + 1)},
    {"GF46_GetNumDevices", 0x4, kGf46, kSlotCount},
    {"GF46_GetControlVals", 0x4, kGf46, kSlotRead},
    {"GF46_SetBrightness", 0x4, kGf46, kSlotBrightness},
    {"GF46_SetAlpha", 0x4, kGf46, kSlotDisplay0},
    {"GF46_SetNumeric", 0x4, kGf46, GfSlot(kSlotDisplay0 + 1)},
    GF_FIVE("GFP8", "GetSwitchVals", 0x8, kGfP8),
    GF_FIVE("GFT8", "GetSwitchVals", 0x8, kGfT8),
    GF_FIVE("GFRP48", "GetControlVals", 0x10, kGfRp48),
    GF_FIVE("GFLGT", "GetControlVals", 0x20, kGfLgt),
    GF_FIVE("GFLGT2", "GetControlVals", 0x40, kGfLgt2),
    GF_FIVE("GF166", "GetControlVals", 0x80, kGf166),
    {"GF166_SetLDisplayText", 0x80, kGf166, kSlotDisplay0},
    {"GF166_SetRDisplayText", 0x80, kGf166, GfSlot(kSlotDisplay0 + 1)},
    GF_FIVE("GFMCP", "GetControlVals", 0x100, kGfMcp),
    {"GFMCP_SetADisplayText", 0x100, kGfMcp, kSlotDisplay0},
    {"GFMCP_SetBDisplayText", 0x100, kGfMcp, GfSlot(kSlotDisplay0 + 1)},
    {"GFMCP_SetCDisplayText", 0x100, kGfMcp, GfSlot(kSlotDisplay0 + 2)},
    {"GFMCP_SetDDisplayText", 0x100, kGfMcp, GfSlot(kSlotDisplay0 + 3)},
    {"GFMCP_SetEDisplayText", 0x100, kGfMcp, GfSlot(kSlotDisplay0 + 4)},
    GF_FIVE("GFMCPPro", "GetControlVals", 0x200, kGfMcpPro),
    {"GFMCPPro_SetADisplayText", 0x200, kGfMcpPro, kSlotDisplay0},
    {"GFMCPPro_SetBDisplayText", 0x200, kGfMcpPro, GfSlot(kSlotDisplay0 + 1)},
    {"GFMCPPro_SetCDisplayText", 0x200, kGfMcpPro, GfSlot(kSlotDisplay0 + 2)},
    {"GFMCPPro_SetDDisplayText", 0x200, kGfMcpPro, GfSlot(kSlotDisplay0 + 3)},
    {"GFMCPPro_SetEDisplayText", 0x200, kGfMcpPro, GfSlot(kSlotDisplay0 + 4)},
    {"GFMCPPro_SetFDisplayText", 0x200, kGfMcpPro, GfSlot(kSlotDisplay0 + 5)},
    {"GFATC_GetNumDevices", 0x400, kGfAtc, kSlotCount},
    {"GFATC_GetControlVals", 0x400, kGfAtc, kSlotRead},
    {"GFATC_SetDigit", 0x400, kGfAtc, kSlotDisplay0},
    {"GFATC_SetBrightness", 0x400, kGfAtc, kSlotBrightness},
    {"GFEFIS_GetNumDevices", 0x800, kGfEfis, kSlotCount},
    {"GFEFIS_GetControlVals", 0x800, kGfEfis, kSlotRead},
    {"GFTQ6_GetNumDevices", 0x1000, kGfTq6, kSlotCount},
    {"GFTQ6_GetControlVals", 0x1000, kGfTq6, kSlotRead},
    {"GFFMC_GetNumDevices", 0x2000, kGfFmc, kSlotCount},
    {"GFFMC_SetBrightness", 0x2000, kGfFmc, kSlotBrightness},
    {"GFFMC_GetIndicators", 0x2000, kGfFmc, kSlotGetLights},
    {"GFFMC_SetIndicators", 0x2000, kGfFmc, kSlotSetLights},
    {"GFSECM_GetNumDevices", 0x4000, kGfSecm, kSlotCount},
    {"GFSECM_GetControlVals", 0x4000, kGfSecm, kSlotRead},
    {"GFMESM_GetNumDevices", 0x8000, kGfMesm, kSlotCount},
    {"GFMESM_GetControlVals", 0x8000, kGfMesm, kSlotRead},
    {"GFWCP_GetNumDevices", 0x10000, kGfWcp, kSlotCount},
    {"GFWCP_GetControlVals", 0x10000, kGfWcp, kSlotRead},
    {"GFWCP_SetBrightness", 0x10000, kGfWcp, kSlotBrightness},
    {"GFWCP_SetIndColor", 0x10000, kGfWcp, kSlotSetColour},
    {"GFWCP_SetIndColorValue", 0x10000, kGfWcp, kSlotSetColourValue},
    {"GFWCP_GetIndColor", 0x10000, kGfWcp, kSlotGetColour},
    {"GFWCP_GetIndColorValue", 0x10000, kGfWcp, kSlotGetColourValue},
    {"GFDIO_GetNumDevices", 0, kGfDio, kSlotCount},
    {"GFDIO_GetSwitchVals", 0, kGfDio, kSlotRead},
    {"GFDIO_SetBrightness", 0, kGfDio, kSlotBrightness},
    {"GFDIO_GetBrightness", 0, kGfDio, kSlotGetBrightness},
    {"GFDIO_GetIndicators", 0, kGfDio, kSlotGetLights},
    {"GFDIO_SetIndicators", 0, kGfDio, kSlotSetLights},
};
// Derived from the array itself, so adding an entry needs no separate count change.
const size_t kGfExportCount = sizeof kGfExports / sizeof kGfExports[0];

// Function-local static: one GoFlight for the whole program, built on the first call.
GoFlight& ProgramGoFlight()
{
    static GoFlight gf;
    return gf;
}

const char* GfModelName(uint32_t model)
{
    // An out-of-range model reads entry 0 instead of going past the table.
    return model < kGfModels ? kNames[model] : kNames[0];
}

uint32_t GfDeviceCount(GoFlight& gf, uint32_t model)
{
    // Gives the count stored by the last GfCountDevices; after GfBind every count is zero until
    // devices are counted again.
    return model < kGfModels ? gf.counts[model] : 0;
}

// Holds the recursive lock for the whole rebind and clears all slots, both connect callbacks and
// all counts first, so a rebind with fewer options keeps no export from an earlier call.
void GfBind(GoFlight& gf, uint32_t options, bool pollTq6, GfProc (*lookup)(void* ctx, const char* name),
            void* lookupCtx)
{
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    for (auto& model : gf.fns)
        model.fill(nullptr);
    gf.registerConnect = gf.unregisterConnect = nullptr;
    gf.counts.fill(0);
    // Stored even when binding stops below, because GfEncodeInput also reads it.
    gf.pollTq6 = pollTq6;
    // With options 0 or no lookup function, every slot stays null and every count stays zero.
    if (options == 0 || !lookup)
        return;
    // Bit 0x1 selects only the connect callbacks; no table entry carries that bit.
    if (options & 0x1) {
        gf.registerConnect = lookup(lookupCtx, "GFDev_RegisterConnectCallback");
        gf.unregisterConnect = lookup(lookupCtx, "GFDev_UnregisterConnectCallback");
    }
    for (size_t i = 0; i < kGfExportCount; ++i) {
        const GfExport& e = kGfExports[i];
        // Example: options 0x9 binds the connect callbacks, the GFP8 and GFT8 entries (group 0x8)
        // and the group-0 GFDIO entries.
        if (e.group != 0 && !(options & e.group))
            continue;
        // TQ6 exports stay null unless polling was requested, which also keeps its count at zero
        // in GfCountDevices.
        if (e.model == kGfTq6 && !pollTq6)
            continue;
        // A name the lookup cannot resolve leaves the slot null; every caller tests the slot
        // before calling.
        gf.fns[e.model][e.slot] = lookup(lookupCtx, e.name);
    }
}

std::string GfDetectedLine(uint32_t model, uint32_t count)
{
    char line[96];
    // A count of 1 puts a space where the plural 's' would go, so 1 gives "1 device " with a
    // trailing space and 3 gives "3 devices".
    std::snprintf(line, sizeof line, "GoFlight %s detected: %d device%c", GfModelName(model), static_cast<int>(count),
                  count == 1 ? ' ' : 's');
    return line;
}

std::string GfCountDevices(GoFlight& gf)
{
    std::string lines;
    std::lock_guard<std::recursive_mutex> hold(gf.lock);
    for (uint32_t m = 0; m < kGfModels; ++m) {
        GfProc p = gf.fns[m][kSlotCount];
        // The count export is called with no arguments and only the low 16 bits of its int result
        // are kept, so a return of -1 becomes 65535. A model without a bound count export gets 0.
        gf.counts[m] = p ? static_cast<uint32_t>(reinterpret_cast<int(KOVENET_GFCALL*)()>(p)()) & 0xFFFF : 0;
    }
    // One newline-terminated line per model with a nonzero count; the result is empty when nothing
    // is found.
    for (uint32_t m = 0; m < kGfModels; ++m)
        if (gf.counts[m] != 0)
            lines += GfDetectedLine(m, gf.counts[m]) + "\n";
    return lines;
}

}  // namespace kovenet::goflight
