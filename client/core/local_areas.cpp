// Local request areas: claim, release and removal, with the busy mark kept apart from the size.
#include "client/core/local_areas.h"

#include <algorithm>

namespace kovenet::client {

bool LocalAreaClaim(std::vector<LocalArea>& areas, uintptr_t address, size_t* size)
{
    for (LocalArea& a : areas) {
        // Entries of size 0 never match, so they cannot be claimed.
        if (reinterpret_cast<uintptr_t>(a.area) == address && a.size != 0) {
            if (a.busy)
                return false;
            a.busy = true;
            *size = a.size;
            return true;
        }
    }
    return false;
}

void LocalAreaRelease(std::vector<LocalArea>& areas, uintptr_t address)
{
    // Every entry with this address is cleared, whether it was claimed or not.
    for (LocalArea& a : areas)
        if (reinterpret_cast<uintptr_t>(a.area) == address)
            a.busy = false;
}

bool LocalAreaRemove(std::vector<LocalArea>& areas, const uint8_t* area)
{
    auto it = std::find_if(areas.begin(), areas.end(), [area](const LocalArea& a) { return a.area == area; });
    // An area that is not registered counts as removed.
    if (it == areas.end())
        return true;
    // A busy area stays registered and the caller gets false.
    if (it->busy)
        return false;
    areas.erase(it);
    return true;
}

}  // namespace kovenet::client
