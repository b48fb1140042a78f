// Windows side of the request engine: request areas from global atoms, the process lookup and the client clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/core/client_apps.h"
#include "client/core/request_engine.h"

namespace kovenet::client {

// The atom's name (a file mapping name); false when the atom names nothing.
bool WinAtomName(uint32_t atom, char* name, size_t nameSize);
// Opens the named mapping for writing; null when it cannot be opened.
void* WinOpenMapping(const char* name);
// Maps the whole mapping for writing. viewSize receives the bytes really mapped, learned from the
// system rather than from anything the application wrote.
uint8_t* WinMapView(void* mapping, size_t* viewSize);
void WinUnmapView(uint8_t* view);
void WinCloseMapping(void* mapping);

// Fills the request-area seams of an engine with the functions above.
void InstallWinRequestArea(EngineSeams& seams);

// Toolhelp snapshot lookup: the first process whose id matches (all 32 bits, or the low 16).
bool WinFindProcess(uint32_t id, bool low16, char* exeName, size_t exeNameSize);
ProcessLookup WinProcessLookup();

// The client clock: tick count, or the high-resolution counter when precise.
uint32_t NowMs(bool precise);

}  // namespace kovenet::client
