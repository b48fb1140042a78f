// Shared globals (named values every script of this Kovelon can set and read, behind ipc.set and ipc.get).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kovenet::lua {

// A value as scripts share it: nil, a boolean, a number or a string (zeros allowed).
struct SharedValue {
    enum Type : uint8_t { kNil, kBoolean, kNumber, kString };
    Type type = kNil;
    bool boolean = false;
    double number = 0;
    std::string text;
};

// One per program; every use is under its lock. Setting nil removes the name.
struct SharedGlobals {
    std::mutex lock;
    std::map<std::string, SharedValue> values;
};

// The program's own table, shared by every script state of this Kovelon.
SharedGlobals& ProgramGlobals();

void SetGlobal(SharedGlobals& g, const char* name, size_t nameLength, const SharedValue& value);

// The value of name (type kNil when there is none). A string is copied to text only when all of
// it fits in textCapacity; *textLength is always its full length, so that a caller can make room
// and ask again.
SharedValue::Type GetGlobal(SharedGlobals& g, const char* name, size_t nameLength, bool* boolean, double* number,
                            char* text, size_t textCapacity, size_t* textLength);

// Forgets every value (at program exit).
void ClearGlobals(SharedGlobals& g);

}  // namespace kovenet::lua
