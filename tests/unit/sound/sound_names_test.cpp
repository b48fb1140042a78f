// Sound file names and the sound folder: one table of cases each.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "client/sound/sound_names.h"

namespace kovenet::sound {
namespace {

// Checks the name helpers with tables of cases. SoundFileName turns a script's folder and a sound
// name into a full wave path, or refuses the name and gives a reason. SoundFolder and
// ScriptSoundFolder build the folders that SoundFileName works from. FakeEnv answers environment
// lookups from a fixed map, so %NAME% expansion gives known results, including a value that itself
// holds %TEMP% and a relative value.
bool FakeEnv(void*, const std::string& name, std::string& value)
{
    static const std::map<std::string, std::string> kEnv = {
        {"TEMP", "C:\\Temp"}, {"LOOP", "%TEMP%"}, {"REL", "rel"}};
    auto it = kEnv.find(name);
    if (it == kEnv.end())
        return false;
    value = it->second;
    return true;
}

struct NameCase {
    const char* scriptFolder;
    const char* name;
    const char* expected;  // "" when refused
};

const NameCase kNames[] = {
    {"", "ding", "C:\\K\\Sound\\ding.wav"},
    {"", "ding.WAV", "C:\\K\\Sound\\ding.WAV"},
    {"", "ding.mp3", "C:\\K\\Sound\\ding.mp3.wav"},
    {"", "sub\\ding", "C:\\K\\Sound\\sub\\ding.wav"},
    {"", "sub\\..\\ding", "C:\\K\\Sound\\sub\\..\\ding.wav"},  // stays inside
    {"", "D:\\x\\ding", "D:\\x\\ding.wav"},                     // a colon: as it stands
    {"", "%TEMP%\\x", "C:\\Temp\\x.wav"},
    {"", "%LOOP%\\x", "%TEMP%\\x.wav"},                         // expanded once only
    {"", "%REL%\\x", "rel\\x.wav"},
    {"", "%NOSUCH%\\x", ""},
    {"", "..\\ding", ""},
    {"", "sub\\..\\..\\ding", ""},
    {"", "sub/../../ding", ""},
    {"", ".\\..\\ding", ""},
    {"", "..", ""},
    {"Alerts\\", "ding", "C:\\K\\Sound\\Alerts\\ding.wav"},
    {"Alerts\\", "..\\ding", "C:\\K\\Sound\\Alerts\\..\\ding.wav"},  // back to the sound folder
    {"Alerts\\", "..\\..\\ding", ""},
    {"Alerts\\", "%TEMP%\\x", "C:\\Temp\\x.wav"},  // not put after the script's folder
    {"E:\\Mine\\", "ding", "E:\\Mine\\ding.wav"},
    {"E:\\Mine\\", "..\\..\\ding", "E:\\Mine\\..\\..\\ding.wav"},  // the script chose a full folder
};

TEST(SoundNames, TableOfCases)
{
    for (const NameCase& c : kNames) {
        std::string why;
        // The lookup receives the context pointer passed here (nullptr), which FakeEnv ignores.
        const std::string got = SoundFileName(c.scriptFolder, c.name, "C:\\K\\Sound\\", FakeEnv, nullptr, why);
        EXPECT_EQ(got, c.expected) << c.scriptFolder << " | " << c.name;
        // A reason is written exactly when the name is refused.
        EXPECT_EQ(got.empty(), !why.empty()) << c.name;
    }
}

TEST(SoundNames, FolderFromSettings)
{
    struct Case {
        const char* value;
        const char* expected;
    };
    // An empty setting gives the Sound folder under the base. A relative setting is put under the
    // base, a full one is used as it stands, and every result ends with a backslash.
    const Case cases[] = {
        {"", "C:\\K\\Sound\\"},
        {"Noises", "C:\\K\\Noises\\"},
        {"Noises\\", "C:\\K\\Noises\\"},
        {"D:\\Noises", "D:\\Noises\\"},
        {"D:\\Noises\\", "D:\\Noises\\"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SoundFolder("C:\\K\\", c.value), c.expected) << c.value;
    EXPECT_EQ(ScriptSoundFolder("Alerts"), "Alerts\\");
    EXPECT_EQ(ScriptSoundFolder("Alerts\\"), "Alerts\\");
    EXPECT_EQ(ScriptSoundFolder(""), "");
}

}  // namespace
}  // namespace kovenet::sound
