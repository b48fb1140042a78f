// Sound file names (the sound folder, environment names, the ".wav" ending, staying inside the folder).
#include "client/sound/sound_names.h"

#include <cctype>

namespace kovenet::sound {

namespace {

// A colon marks a name as already complete, such as one with a drive, so no folder is put before
// it.
bool HasColon(const std::string& s)
{
    return s.find(':') != std::string::npos;
}

// An empty string becomes a lone backslash; a trailing forward slash is kept as it stands, so
// "Sounds/" is returned unchanged.
std::string WithBackslash(std::string s)
{
    if (s.empty() || (s.back() != '\\' && s.back() != '/'))
        s += '\\';
    return s;
}

// Compares the last four characters without regard to case, so "Bell.WAV" counts and ".wav" is not
// appended again; a name under four characters never matches.
bool EndsWithWav(const std::string& s)
{
    static const char kWav[] = ".wav";
    if (s.size() < 4)
        return false;
    for (size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - 4 + i])) != kWav[i])
            return false;
    return true;
}

// True when walking the relative name's parts never goes above its starting folder.
bool StaysInside(const std::string& relative)
{
    int depth = 0;
    size_t start = 0;
    // The loop runs one step past the last separator, so a trailing separator gives an empty part
    // that counts for nothing; "a\..\.." reaches depth -1 at its second ".." and is refused.
    while (start <= relative.size()) {
        size_t end = relative.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string SoundFolder(const std::string& programFolder, const std::string& pathValue)
{
    if (pathValue.empty())
        return programFolder + "Sound\\";
    if (HasColon(pathValue))
        return WithBackslash(pathValue);
    return WithBackslash(programFolder + pathValue);
}

std::string ScriptSoundFolder(const std::string& folder)
{
    // Without the empty check, WithBackslash would turn an empty folder into a lone backslash that
    // would then prefix every relative name.
    return folder.empty() ? folder : WithBackslash(folder);
}

std::string SoundFileName(const std::string& scriptFolder, const std::string& name, const std::string& soundFolder,
                          EnvLookup env, void* envCtx, std::string& why)
{
    std::string file = name;
    // A script folder containing a colon makes the name complete here, so the sound folder and the
    // ".." check are skipped: "C:\s\" with "door" gives "C:\s\door.wav".
    if (!HasColon(file) && (file.empty() || file[0] != '%'))
        file = scriptFolder + file;
    if (!file.empty() && file[0] == '%') {
        const size_t close = file.find('%', 1);
        // Without a closing '%', the whole rest of the name is taken as the variable, and nothing
        // follows its value.
        const std::string variable = file.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        std::string value;
        if (!env || !env(envCtx, variable, value)) {
            why = "the environment variable " + variable + " is not set";
            return "";
        }
        // The else-if means an expanded name gets neither the sound folder nor the ".." check:
        // "%SND%\a" with SND set to "D:\x" gives "D:\x\a.wav".
        file = value + (close == std::string::npos ? std::string() : file.substr(close + 1));
    } else if (!HasColon(file)) {
        if (!StaysInside(file)) {
            why = "the name leaves the sound folder";
            return "";
        }
        file = soundFolder + file;
    }
    if (!EndsWithWav(file))
        file += ".wav";
    return file;
}

}  // namespace kovenet::sound
