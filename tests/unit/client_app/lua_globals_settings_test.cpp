// The [Config] keys of the UDP way of Lua globals: read with their defaults, never written back.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "client/core/client_settings.h"

namespace kovenet::client {
namespace {

// In-memory Config section behind ProfileIo; the callbacks get this object back through ctx, so it
// must stay at one address while io is used.
struct ConfigFile {
    std::map<std::string, std::string> keys;
    ProfileIo io;
    ConfigFile()
    {
        io.ctx = this;
        io.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto* f = static_cast<ConfigFile*>(ctx);
            auto it = f->keys.find(key);
            // Only the Config section answers; a missing or empty key reads as absent, so the
            // reader falls back to that key's default.
            if (std::string(section) != "Config" || it == f->keys.end() || it->second.empty())
                return false;
            // snprintf truncates to the caller's buffer size and always ends the text with a
            // terminator.
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        io.put = [](void* ctx, const char* section, const char* key, const char* value) {
            auto* f = static_cast<ConfigFile*>(ctx);
            // Puts outside Config, or with a null value, are ignored, so only Config writes could
            // change keys.
            if (std::string(section) == "Config" && value)
                f->keys[key] = value;
        };
    }
};

// Each case reads the three keys, checks the values, writes back, then requires each key's
// presence and text to be as before; e.g. 70000 reads as 65535 and a send port of -1 as 0, yet the
// file keeps "70000" and "-1".
TEST(LuaGlobalsSettings, ReadWithDefaultsAndLeftAsWritten)
{
    struct Case {
        const char* port;  // null: key absent
        const char* address;
        const char* sendPort;
        uint32_t portValue;
        std::string addressValue;
        uint32_t sendPortValue;
    } cases[] = {
        {nullptr, nullptr, nullptr, 8005, "255.255.255.255", 0},
        {"47005", "192.168.2.255", "47006", 47005, "192.168.2.255", 47006},
        {"0", "", "0", 0, "255.255.255.255", 0},  // 0: no UDP; an empty value keeps the default
        {"70000", "127.0.0.1", "-1", 65535, "127.0.0.1", 0},
        {"x", "not an address", "8005", 0, "not an address", 8005},
    };
    for (const Case& c : cases) {
        ConfigFile f;
        if (c.port)
            f.keys["LuaGlobalsPort"] = c.port;
        if (c.address)
            f.keys["LuaGlobalsAddress"] = c.address;
        if (c.sendPort)
            f.keys["LuaGlobalsSendPort"] = c.sendPort;
        // A copy taken before write-back, so any key added, removed or changed shows up in the
        // comparison below.
        const std::map<std::string, std::string> before = f.keys;
        ClientSettings s;
        ReadConfigSettings(f.io, s);
        EXPECT_EQ(s.luaGlobalsPort, c.portValue) << (c.port ? c.port : "<absent>");
        EXPECT_EQ(s.luaGlobalsAddress, c.addressValue);
        EXPECT_EQ(s.luaGlobalsSendPort, c.sendPortValue);
        WriteBackConfigSettings(f.io, s);
        for (const char* key : {"LuaGlobalsPort", "LuaGlobalsAddress", "LuaGlobalsSendPort"}) {
            const auto was = before.find(key);
            const auto now = f.keys.find(key);
            // Presence must match both ways: an absent key must not gain its default, and a
            // present one must not be erased.
            EXPECT_EQ(was == before.end(), now == f.keys.end()) << key;
            if (was != before.end() && now != f.keys.end()) {
                EXPECT_EQ(was->second, now->second) << key;
            }
        }
    }
}

}  // namespace
}  // namespace kovenet::client
