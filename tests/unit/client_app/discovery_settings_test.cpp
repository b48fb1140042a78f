// The [Config] ports on which Kovelon hears advertisements and close requests by UDP.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "client/core/client_settings.h"

namespace kovenet::client {
namespace {

// A [Config]-only profile file; keys as written (the settings code uses one spelling).
struct ConfigFile {
    // The [Config] keys, by name, to their text; an empty value reads as absent.
    std::map<std::string, std::string> keys;
    ProfileIo io;
    ConfigFile()
    {
        io.ctx = this;
        // Only the Config section answers; any other section, or a missing or empty key, returns
        // false.
        io.get = [](void* ctx, const char* section, const char* key, char* value, size_t size) {
            auto* f = static_cast<ConfigFile*>(ctx);
            auto it = f->keys.find(key);
            if (std::string(section) != "Config" || it == f->keys.end() || it->second.empty())
                return false;
            std::snprintf(value, size, "%s", it->second.c_str());
            return true;
        };
        // A null value removes the key, and writes to other sections are ignored.
        io.put = [](void* ctx, const char* section, const char* key, const char* value) {
            auto* f = static_cast<ConfigFile*>(ctx);
            if (std::string(section) != "Config")
                return;
            if (value)
                f->keys[key] = value;
            else
                f->keys.erase(key);
        };
    }
};

// Absent or empty keys take the defaults 8003 and 8004. 70000 is clamped to 65535 and -3 to 0,
// while "x" reads as 0, not as the default. Whatever was read is written back as a number.
TEST(DiscoverySettings, PortsAreReadClampedAndWrittenBack)
{
    struct Case {
        const char* advertise;  // null: key absent
        const char* closer;
        uint32_t advertiseValue, closerValue;
        const char* advertiseBack;
        const char* closerBack;
    } cases[] = {
        {nullptr, nullptr, 8003, 8004, "8003", "8004"},
        {"47001", "47002", 47001, 47002, "47001", "47002"},
        {"0", "0", 0, 0, "0", "0"},  // 0: no socket
        {"70000", "-3", 65535, 0, "65535", "0"},
        {"", "x", 8003, 0, "8003", "0"},
    };
    for (const Case& c : cases) {
        ConfigFile f;
        if (c.advertise)
            f.keys["AdvertisePort"] = c.advertise;
        if (c.closer)
            f.keys["CloserPort"] = c.closer;
        ClientSettings s;
        ReadConfigSettings(f.io, s);
        EXPECT_EQ(s.advertisePort, c.advertiseValue) << (c.advertise ? c.advertise : "<absent>");
        EXPECT_EQ(s.closerPort, c.closerValue) << (c.closer ? c.closer : "<absent>");
        WriteBackConfigSettings(f.io, s);
        EXPECT_EQ(f.keys["AdvertisePort"], c.advertiseBack);
        EXPECT_EQ(f.keys["CloserPort"], c.closerBack);
    }
}

}  // namespace
}  // namespace kovenet::client
