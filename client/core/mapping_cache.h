// Request areas kept mapped between an application's requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "client/core/request_slots.h"

namespace kovenet::client {

struct RequestEngine;

// An application sends every request through the same atom and mapping, so opening, mapping,
// unmapping and closing it each time is four system calls per request that need only be made once.
// The atom's name is still looked up for every request: an atom deleted and added again may name
// another mapping, and then the kept one is not used.
constexpr int kKeptMappings = 8;
// A kept mapping holds the application's section alive after the application closed it; idle ones
// are let go soon, so that an application that opens a mapping of the same name again gets a new one.
constexpr uint32_t kKeptMappingIdleMs = 1000;

struct KeptMapping {
    uint32_t atom = 0;  // 0: the entry is empty
    std::array<char, kSlotNameSize + 1> name{};
    void* mapping = nullptr;
    uint8_t* view = nullptr;
    size_t viewSize = 0;
    uint32_t lastUse = 0;
    bool inUse = false;  // a slot is walking it (a request can re-enter through the message pump)
};

struct MappingCache {
    std::array<KeptMapping, kKeptMappings> entries;
};

// The slot's name holds the atom's name just looked up. On a match the slot gets the kept view and
// mapping and true is returned.
bool TakeKeptMapping(RequestEngine& e, RequestSlot& slot, uint32_t atom);
// After the slot opened and mapped its area: keeps it for the next requests (letting go of the
// least recently used idle entry when all are taken). Entries in use are never let go.
void KeepMapping(RequestEngine& e, RequestSlot& slot, uint32_t atom, uint32_t now);
// FreeSlot's part: true when the slot's area is a kept one, which then stays mapped.
bool ReturnKeptMapping(RequestEngine& e, RequestSlot& slot, uint32_t now);
// Lets go of entries idle for kKeptMappingIdleMs (of all idle ones with everything set).
void ExpireKeptMappings(RequestEngine& e, uint32_t now, bool everything);

}  // namespace kovenet::client
