// Sound file names (the sound folder, environment names, the ".wav" ending, staying inside the folder).
#pragma once

#include <string>

namespace kovenet::sound {

// The sound folder from the program folder (with its backslash) and the [Sounds] Path value: a value
// with a colon replaces the folder, any other is appended to the program folder, no value means
// "Sound"; the result ends in a backslash.
std::string SoundFolder(const std::string& programFolder, const std::string& pathValue);

// A script's own sound folder as sound.path sets it: a backslash added when missing.
std::string ScriptSoundFolder(const std::string& folder);

// Looks up an environment variable; false when it is not set.
using EnvLookup = bool (*)(void* ctx, const std::string& name, std::string& value);

// The full file name for a script's play: the script's folder is put before a name without a colon
// or a leading '%'; a leading %NAME% is replaced by the variable's value (once: the value is not
// expanded again); a name still without a colon is taken in the sound folder, and may not leave
// it with ".."; ".wav" is appended unless present (any case). Empty when refused, with the reason
// in `why`.
std::string SoundFileName(const std::string& scriptFolder, const std::string& name, const std::string& soundFolder,
                          EnvLookup env, void* envCtx, std::string& why);

}  // namespace kovenet::sound
