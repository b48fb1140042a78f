// Settings file access through the Windows profile-file calls.
#include <windows.h>

#include <string>

#include "client/core/win/kovelon_app.h"

namespace kovenet::client {

namespace {

// A key absent from the file reads as this, which no user value is.
constexpr const char kAbsent[] = "\x01";

bool Get(void* ctx, const char* section, const char* key, char* value, size_t size)
{
    const auto* path = static_cast<const std::string*>(ctx);
    if (size == 0)
        return false;
    GetPrivateProfileStringA(section, key, kAbsent, value, static_cast<DWORD>(size), path->c_str());
    value[size - 1] = '\0';
    return value[0] != '\0' && std::string(value) != kAbsent;
}

void Put(void* ctx, const char* section, const char* key, const char* value)
{
    const auto* path = static_cast<const std::string*>(ctx);
    WritePrivateProfileStringA(section, key, value, path->c_str());
}

}  // namespace

ProfileIo WinProfileIo(const std::string* settingsPath)
{
    ProfileIo io;
    io.ctx = const_cast<std::string*>(settingsPath);
    io.get = Get;
    io.put = Put;
    return io;
}

}  // namespace kovenet::client
