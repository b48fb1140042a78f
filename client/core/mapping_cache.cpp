// Request areas kept mapped between an application's requests.
#include "client/core/mapping_cache.h"

#include <cstring>

#include "client/core/request_engine.h"

namespace kovenet::client {

namespace {

// The view is unmapped before the mapping is closed, and null seams are skipped. Resetting the
// entry sets atom 0, which marks it empty.
void LetGo(RequestEngine& e, KeptMapping& k)
{
    if (k.view && e.seams.unmapView)
        e.seams.unmapView(e.seams.ctx, k.view);
    if (k.mapping && e.seams.closeMapping)
        e.seams.closeMapping(e.seams.ctx, k.mapping);
    k = KeptMapping{};
}

}  // namespace

bool TakeKeptMapping(RequestEngine& e, RequestSlot& slot, uint32_t atom)
{
    for (int i = 0; i < kKeptMappings; ++i) {
        KeptMapping& k = e.mappings.entries[i];
        // The atom alone is not enough: the name just looked up must also match, and an entry
        // being walked is never handed out twice.
        if (k.atom != atom || k.inUse || std::strcmp(k.name.data(), slot.name.data()) != 0)
            continue;
        k.inUse = true;
        slot.mapping = k.mapping;
        slot.view = k.view;
        slot.viewSize = k.viewSize;
        // kept holds the index plus one, so 0 means the slot has no kept mapping.
        slot.kept = i + 1;
        return true;
    }
    return false;
}

void KeepMapping(RequestEngine& e, RequestSlot& slot, uint32_t atom, uint32_t now)
{
    KeptMapping* chosen = nullptr;
    for (KeptMapping& k : e.mappings.entries) {
        if (k.inUse)
            continue;
        // An empty entry is taken at once. Otherwise the idle entry with the longest time since
        // last use wins; the unsigned subtraction orders them correctly even across a tick
        // wraparound.
        if (k.atom == 0) {
            chosen = &k;
            break;
        }
        if (!chosen || now - k.lastUse > now - chosen->lastUse)
            chosen = &k;
    }
    if (!chosen)
        return;  // every entry is being walked: this area is closed as before
    // Whatever the chosen entry held is unmapped and closed before it is overwritten.
    LetGo(e, *chosen);
    chosen->atom = atom;
    chosen->name = slot.name;
    chosen->mapping = slot.mapping;
    chosen->view = slot.view;
    chosen->viewSize = slot.viewSize;
    chosen->lastUse = now;
    // The entry starts out in use because the slot is walking it now; ReturnKeptMapping clears the
    // mark.
    chosen->inUse = true;
    slot.kept = static_cast<int>(chosen - e.mappings.entries.data()) + 1;
}

bool ReturnKeptMapping(RequestEngine& e, RequestSlot& slot, uint32_t now)
{
    // Outside 1..kKeptMappings the slot's area is not a kept one. False then tells FreeSlot to
    // close it itself.
    if (slot.kept <= 0 || slot.kept > kKeptMappings)
        return false;
    KeptMapping& k = e.mappings.entries[slot.kept - 1];
    slot.kept = 0;
    k.inUse = false;
    k.lastUse = now;
    return true;
}

void ExpireKeptMappings(RequestEngine& e, uint32_t now, bool everything)
{
    // Entries in use are skipped even when everything is set.
    for (KeptMapping& k : e.mappings.entries)
        if (k.atom != 0 && !k.inUse && (everything || now - k.lastUse >= kKeptMappingIdleMs))
            LetGo(e, k);
}

}  // namespace kovenet::client
