// The outside device-intercept component, reached through the entries the program runner found
// in the library it loaded for a program.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kovenet::lua {

struct InterceptTable;

// The program's intercept table, with the event system's handle check and first-use hook set.
InterceptTable* InitIntercepts();
// Takes a loaded library's entries (any may be missing); a library loaded later replaces the one
// before.
void SetInterceptLibrary(HMODULE library);

// The callback the component is given: (result word, handle, data, length) → whether a script's
// trap took the data. The data and the result word are only used during the call.
int WINAPI KovelonInterceptCallback(int32_t* result, int handle, uint8_t* data, int length);

}  // namespace kovenet::lua
