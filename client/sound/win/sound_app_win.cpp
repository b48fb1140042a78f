// Kovelon's sound player: the [Sounds] settings, the hand-over of starts to the main thread, and the end at exit.
#include <windows.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <string>

#include "client/core/win/kovelon_app.h"
#include "client/sound/sound_names.h"
#include "client/sound/win/sound_app_win.h"
#include "client/sound/win/sound_win.h"

namespace kovenet::client {

namespace {

// Sets up the program's single SoundPlayer from the [Sounds] profile section and gives it Windows
// seams. A start requested on a thread other than the main window's goes through StartOnMain. The
// file is parked in pending under the request index, and the main window is sent kMsgSound with
// that index. OnSoundMessage then takes the file out on the main thread and starts it. Until
// StartSoundPlayer has run, ProgramSoundPlayer returns null and OnSoundMessage and StopSounds do
// nothing.
constexpr const char kSection[] = "Sounds";

struct SoundSide {
    sound::SoundPlayer player;
    // A start waiting for the main thread, by request index: the message itself carries only the
    // index, so that a 0x50E from anywhere else finds nothing to start.
    std::mutex pendingLock;
    std::array<std::string, sound::kSoundRequests> pending;
};

SoundSide* soundSide = nullptr;

void StartOnMain(void* ctx, sound::SoundPlayer& player, int index, const char* file)
{
    KovelonApp& app = *static_cast<KovelonApp*>(ctx);
    // Starts directly when there is no main window yet, or when the caller already runs on the
    // main window's thread.
    if (!app.main || GetWindowThreadProcessId(app.main, nullptr) == GetCurrentThreadId()) {
        sound::StartSound(player, index, file);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(soundSide->pendingLock);
        soundSide->pending[index] = file;
    }
    // SendMessageA blocks until the main thread has handled the message, which swaps the file out.
    // The clear afterwards also empties the slot when the send did not deliver.
    SendMessageA(app.main, kMsgSound, static_cast<WPARAM>(index), 0);
    std::lock_guard<std::mutex> guard(soundSide->pendingLock);
    soundSide->pending[index].clear();
}

std::string ProfileValue(KovelonApp& app, const char* key, size_t size)
{
    // The buffer is size bytes and is cut at the first zero. A missing get callback or a failed
    // read gives "".
    std::string value(size, '\0');
    if (!app.profile.get || !app.profile.get(app.profile.ctx, kSection, key, &value[0], value.size()))
        return "";
    value.resize(std::strlen(value.c_str()));
    return value;
}

void ReadDevices(KovelonApp& app, sound::SoundPlayer& p)
{
    bool any = false;
    // Keys run from Device1 to Device(kSoundDevices-1); slot 0 is never read from the profile.
    for (int n = 1; n < sound::kSoundDevices; ++n) {
        char key[16];
        std::snprintf(key, sizeof key, "Device%d", n);
        p.deviceNames[n] = ProfileValue(app, key, sound::kDeviceNameLength + 1);
        // A single non-empty name keeps the configured list as it is, with no enumeration.
        any = any || !p.deviceNames[n].empty();
    }
    if (any)
        return;
    // None configured: the system's devices are listed so that the user can see and edit them.
    const std::vector<std::string> names = sound::DirectSoundDeviceNames();
    // Enumeration entry i goes to slot i+1. Names beyond the free slots are dropped, and each name
    // is cut to kDeviceNameLength characters before it is stored and written.
    for (size_t i = 0; i < names.size() && i + 1 < sound::kSoundDevices; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "Device%d", static_cast<int>(i + 1));
        p.deviceNames[i + 1] = names[i].substr(0, sound::kDeviceNameLength);
        if (app.profile.put)
            app.profile.put(app.profile.ctx, kSection, key, p.deviceNames[i + 1].c_str());
    }
}

}  // namespace

void StartSoundPlayer(KovelonApp& app)
{
    // A second call keeps the existing player.
    if (soundSide)
        return;
    soundSide = new SoundSide();
    sound::SoundPlayer& p = soundSide->player;
    // The folder is derived from the program folder and the Path setting. It is written back, when
    // put exists, so the profile shows the folder actually used.
    p.folder = sound::SoundFolder(app.programFolder, ProfileValue(app, "Path", MAX_PATH));
    if (app.profile.put)
        app.profile.put(app.profile.ctx, kSection, "Path", p.folder.c_str());
    ReadDevices(app, p);
    // app.main may still be null here; the output then uses the desktop window when it opens a
    // device.
    p.output = sound::CreateDirectSoundOutput(app.main);
    sound::SoundSeams& s = p.seams;
    s.ctx = &app;
    s.readFile = [](void*, const char* path, size_t limit, std::vector<uint8_t>& bytes) {
        return sound::ReadWholeFile(path, limit, bytes);
    };
    s.convert = [](void*, const sound::WaveData& in, sound::WaveData& out) { return sound::ConvertToPcm16(in, out); };
    s.getEnv = [](void*, const std::string& name, std::string& value) {
        char buffer[MAX_PATH * 2];
        // A return of 0 means unset or empty. A value too long for the buffer makes the call
        // return the needed size, which is at least sizeof buffer, so such values are refused.
        const DWORD n = GetEnvironmentVariableA(name.c_str(), buffer, sizeof buffer);
        if (n == 0 || n >= sizeof buffer)
            return false;
        value.assign(buffer, n);
        return true;
    };
    s.startOnMain = StartOnMain;
    s.log = [](void*, const char* text) { AppLog("%s", text); };
    // Sleeping one millisecond lets a waiting player loop give up the processor.
    s.yield = [](void*) { Sleep(1); };
}

sound::SoundPlayer* ProgramSoundPlayer()
{
    return soundSide ? &soundSide->player : nullptr;
}

LRESULT OnSoundMessage(KovelonApp&, WPARAM wParam)
{
    // wParam is checked because the message can carry any value.
    if (!soundSide || wParam >= static_cast<WPARAM>(sound::kSoundRequests))
        return 0;
    const int index = static_cast<int>(wParam);
    std::string file;
    {
        std::lock_guard<std::mutex> guard(soundSide->pendingLock);
        // The swap leaves the slot empty, so a repeated message for the same index starts nothing.
        file.swap(soundSide->pending[index]);
    }
    if (!file.empty())
        sound::StartSound(soundSide->player, index, file.c_str());
    return 0;
}

void StopSounds(KovelonApp&)
{
    if (soundSide)
        sound::CloseSounds(soundSide->player);
}

}  // namespace kovenet::client
