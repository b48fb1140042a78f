// Shared globals (one table of named values for every script of the program, under one lock).
#include "client/lua/shared_globals.h"

#include <cstring>

namespace kovenet::lua {

SharedGlobals& ProgramGlobals()
{
    static SharedGlobals globals;
    return globals;
}

void SetGlobal(SharedGlobals& g, const char* name, size_t nameLength, const SharedValue& value)
{
    std::string key(name, nameLength);
    std::lock_guard<std::mutex> hold(g.lock);
    if (value.type == SharedValue::kNil) {
        g.values.erase(key);
        return;
    }
    g.values[std::move(key)] = value;
}

SharedValue::Type GetGlobal(SharedGlobals& g, const char* name, size_t nameLength, bool* boolean, double* number,
                            char* text, size_t textCapacity, size_t* textLength)
{
    const std::string key(name, nameLength);
    std::lock_guard<std::mutex> hold(g.lock);
    const auto found = g.values.find(key);
    *textLength = 0;
    if (found == g.values.end())
        return SharedValue::kNil;
    const SharedValue& v = found->second;
    *boolean = v.boolean;
    *number = v.number;
    if (v.type == SharedValue::kString) {
        *textLength = v.text.size();
        if (text && v.text.size() <= textCapacity && !v.text.empty())
            std::memcpy(text, v.text.data(), v.text.size());
    }
    return v.type;
}

void ClearGlobals(SharedGlobals& g)
{
    std::lock_guard<std::mutex> hold(g.lock);
    g.values.clear();
}

}  // namespace kovenet::lua
