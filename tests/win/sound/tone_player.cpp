// Plays a generated 440 Hz tone through the sound player and DirectSound, one looped sound after
// another, while the script that started it records the sound device's output. The two sides take
// turns through marker files in the work folder:
//   <name>.playing  written here once the sound plays   -> the script records, then writes <name>.stop
//   <name>.stopped  written here once the sound stopped -> the script records silence, then writes <name>.next
// Usage: kvtone FOLDER NAME:CHANNELS:DIRECTION:BUFFER...   (FOLDER with its trailing backslash)
//   BUFFER: "any" lets the player make the buffer it prefers (positional where it can); "pan" refuses it
//   positional buffers, as a device without 3D control would, so that it falls back to pan control.
// Exits 0 when every sound played and stopped, 3 when there is no sound device, 1 on any other fault.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "client/sound/win/sound_win.h"
#include "tests/unit/sound/recording_output.h"

namespace kovenet::sound {
namespace {

constexpr uint32_t kRate = 44100;
constexpr int kAmplitude = 12000;
// Long enough for the markers' round trip; the script gives up on a silent partner well before.
constexpr DWORD kMarkerWaitMs = 60000;

// One second of 440 Hz: a whole number of periods, so the loop joins without a click.
std::vector<uint8_t> Tone(uint16_t channels)
{
    std::vector<uint8_t> samples;
    for (uint32_t i = 0; i < kRate; ++i) {
        const double s = kAmplitude * std::sin(2 * 3.14159265358979323846 * 440.0 * i / kRate);
        const auto v = static_cast<int16_t>(std::lround(s));
        for (uint16_t c = 0; c < channels; ++c)
            PutU16(samples, static_cast<uint16_t>(v));
    }
    return PcmWave(channels, kRate, 16, samples);
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(h);
    return ok;
}

bool WaitForFile(const std::string& path)
{
    const DWORD start = GetTickCount();
    while (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - start > kMarkerWaitMs)
            return false;
        Sleep(20);
    }
    return true;
}

struct Phase {
    std::string name;
    int channels = 0;
    int direction = 0;
    bool panned = false;
};

// The DirectSound output, and one that refuses positional buffers in front of it.
AudioOutput gDirectSound;
bool gRefusePositional = false;

void* CreateBuffer(void* ctx, int device, const WaveFormat& format, const uint8_t* data, size_t size, BufferKind kind,
                   bool globalFocus)
{
    if (gRefusePositional && kind == BufferKind::Positional)
        return nullptr;
    return gDirectSound.createBuffer(ctx, device, format, data, size, kind, globalFocus);
}

bool ParsePhase(const char* text, Phase& phase)
{
    char name[64] = {};
    char buffer[8] = {};
    if (std::sscanf(text, "%63[a-z0-9]:%d:%d:%7[a-z]", name, &phase.channels, &phase.direction, buffer) != 4 ||
        (phase.channels != 1 && phase.channels != 2) || phase.direction < 0)
        return false;
    const std::string kind = buffer;
    if (kind != "any" && kind != "pan")
        return false;
    phase.name = name;
    phase.panned = kind == "pan";
    return true;
}

int Run(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("usage: kvtone FOLDER NAME:CHANNELS:DIRECTION:BUFFER...\n");
        return 1;
    }
    const std::string folder = argv[1];
    std::vector<Phase> phases;
    for (int i = 2; i < argc; ++i) {
        Phase phase;
        if (!ParsePhase(argv[i], phase)) {
            std::printf("bad sound %s\n", argv[i]);
            return 1;
        }
        phases.push_back(phase);
    }
    const std::vector<std::string> devices = DirectSoundDeviceNames();
    for (const std::string& d : devices)
        std::printf("device: %s\n", d.c_str());
    if (devices.empty()) {
        std::printf("no sound device\n");
        return 3;
    }
    for (int channels : {1, 2})
        if (!WriteBytes(folder + "tone" + std::to_string(channels) + ".wav", Tone(static_cast<uint16_t>(channels)))) {
            std::printf("cannot write the tones into %s\n", folder.c_str());
            return 1;
        }

    SoundPlayer player;
    player.folder = folder;
    gDirectSound = CreateDirectSoundOutput(nullptr);
    player.output = gDirectSound;
    player.output.createBuffer = CreateBuffer;
    player.seams.readFile = [](void*, const char* path, size_t limit, std::vector<uint8_t>& bytes) {
        return ReadWholeFile(path, limit, bytes);
    };
    player.seams.convert = [](void*, const WaveData& in, WaveData& out) { return ConvertToPcm16(in, out); };
    player.seams.log = [](void*, const char* text) { std::printf("log: %s\n", text); };
    player.seams.yield = [](void*) { Sleep(1); };

    int result = 0;
    for (const Phase& phase : phases) {
        gRefusePositional = phase.panned;
        const int ref = PlaySound(player, "", "tone" + std::to_string(phase.channels), 0, 100, phase.direction, true);
        if (ref == 0 || !QuerySound(player, ref)) {
            std::printf("%s: the sound does not play\n", phase.name.c_str());
            result = 1;
            break;
        }
        const BufferKind kind = player.playing.front().kind;
        const char* kinds[] = {"positional", "panned", "plain"};
        std::printf("%s: playing in a %s buffer\n", phase.name.c_str(), kinds[static_cast<int>(kind)]);
        std::fflush(stdout);
        if (phase.panned && kind != BufferKind::Panned) {
            std::printf("%s: a panned buffer was wanted\n", phase.name.c_str());
            result = 1;
            break;
        }
        if (!WriteBytes(folder + phase.name + ".playing", {}) || !WaitForFile(folder + phase.name + ".stop")) {
            std::printf("%s: no word to stop\n", phase.name.c_str());
            result = 1;
            break;
        }
        StopSound(player, ref);
        if (QuerySound(player, ref)) {
            std::printf("%s: still playing after stop\n", phase.name.c_str());
            result = 1;
            break;
        }
        std::printf("%s: stopped\n", phase.name.c_str());
        std::fflush(stdout);
        if (!WriteBytes(folder + phase.name + ".stopped", {}) || !WaitForFile(folder + phase.name + ".next")) {
            std::printf("%s: no word to go on\n", phase.name.c_str());
            result = 1;
            break;
        }
    }
    CloseSounds(player);
    DestroyDirectSoundOutput(gDirectSound);
    std::fflush(stdout);
    return result;
}

}  // namespace
}  // namespace kovenet::sound

int main(int argc, char** argv)
{
    return kovenet::sound::Run(argc, argv);
}
