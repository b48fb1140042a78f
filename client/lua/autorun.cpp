// Auto-run scan (the periodic start of new and edited scripts).
#include "client/lua/autorun.h"

#include <vector>

#include "client/lua/script_paths.h"

namespace kovenet::lua {

bool AutoRunDue(const AutoRunState& state, uint8_t status, uint32_t firstDataTime, uint32_t now)
{
    // Bits 0 or 1 of status must be set, and data must be at least 1000 ms old. For example,
    // firstDataTime 2000 and now 2999 is not due. Unsigned subtraction keeps this right across a
    // wrap of the clock.
    if ((status & 3) == 0 || firstDataTime == 0 || now - firstDataTime < 1000)
        return false;
    return state.forcePending || (state.scanned && now - state.lastScan >= 5000);
}

void ScanAutoRun(AutoRunState& state, const std::string& folder, const AutoRunSeams& seams, uint32_t now)
{
    // A forced or first scan takes every file; later scans take only files with Archive set.
    const bool all = state.forcePending || !state.firstDone;
    struct Found {
        std::vector<std::string> names;
        bool all;
    } found{{}, all};
    if (seams.list)
        seams.list(
            seams.ctx, folder,
            [](void* ctx, const char* name, uint32_t attributes) {
                auto* f = static_cast<Found*>(ctx);
                // INITIAL.LUA is skipped in both cases.
                if (SamePathNoCase(name, "INITIAL.LUA"))
                    return;
                if (f->all || (attributes & kAttributeArchive))
                    f->names.push_back(name);
            },
            &found);
    // Each file is started and then set to Normal. This clears Archive, so a regular scan picks
    // the file again only after its Archive bit is set again.
    for (const std::string& name : found.names) {
        const std::string path = folder + name;
        if (seams.start)
            seams.start(seams.ctx, path);
        if (seams.setNormal)
            seams.setNormal(seams.ctx, path);
    }
    // The scan is recorded, so the next regular scan is due 5000 ms after now.
    state.forcePending = false;
    state.firstDone = true;
    state.scanned = true;
    state.lastScan = now;
}

void AutoRunForce(AutoRunState& state)
{
    state.forcePending = true;
    state.scanned = false;
}

void AutoRunForget(AutoRunState& state)
{
    state.scanned = false;
}

}  // namespace kovenet::lua
