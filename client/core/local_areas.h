// Local request areas (keeps which buffers the client's own code handed to the local-request message, and which are being walked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovenet::client {

// A request area our own code hands to the 0x40D message; only these are ever walked.
struct LocalArea {
    const uint8_t* area = nullptr;
    size_t size = 0;
    bool busy = false;  // a request is walking it: it must stay registered, and alive, until released
};

// The size of the registered area at address, marking it busy. False for an address that is not
// ours, and for one already being walked: a second message for it (a nested or repeated one) must
// neither walk it twice nor release it under the first.
bool LocalAreaClaim(std::vector<LocalArea>& areas, uintptr_t address, size_t* size);
void LocalAreaRelease(std::vector<LocalArea>& areas, uintptr_t address);
// Removes the area unless it is busy; true once it is gone (or was never there).
bool LocalAreaRemove(std::vector<LocalArea>& areas, const uint8_t* area);

}  // namespace kovenet::client
