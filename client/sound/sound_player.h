// Sound player (keeps the 256 sound requests, the device names and the list of playing sounds).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/sound/wave_file.h"

namespace kovenet::sound {

constexpr int kSoundRequests = 256;
constexpr int kSoundDevices = 17;  // 0 is the system's default device
constexpr size_t kDeviceNameLength = 127;
// A wave file larger than this is refused before it is read (a sound effect is far smaller).
constexpr size_t kMaxWaveFileBytes = 64u * 1024 * 1024;

enum SoundFlags : uint32_t {
    kSoundPlaying = 0x1,
    kSoundEnded = 0x2,
    kSoundLoop = 0x10000,
    kSoundStopRequested = 0x20000,
    kSoundAdjustRequested = 0x40000,
    kSoundPositional = 0x80000,
};

struct SoundRequest {
    uint32_t flags = 0;
    int32_t volume = 0;  // hundredths of a decibel, -1000 to 0
    int device = 0;      // 0 to 15
    int32_t pan = 0;     // -10000, 0 or 10000
    float x = 0;
    float z = 0;
    int reference = 0;  // index + 1 while in use, 0 when free
};

// The kinds of output buffer, tried in this order until one can be made.
enum class BufferKind { Positional, Panned, Plain };

// The audio output: DirectSound in the program, a recorder in tests. Buffers are the backend's.
struct AudioOutput {
    void* ctx = nullptr;
    // Opens device n (0 to 16) when not yet open; name is its configured name ("" for none).
    bool (*openDevice)(void* ctx, int device, const char* name) = nullptr;
    // A static buffer of the kind holding the 16-bit PCM data; null when this kind cannot be made.
    void* (*createBuffer)(void* ctx, int device, const WaveFormat& format, const uint8_t* data, size_t size,
                          BufferKind kind, bool globalFocus) = nullptr;
    void (*setVolume)(void* ctx, void* buffer, int32_t hundredthsDb) = nullptr;
    void (*setPan)(void* ctx, void* buffer, int32_t pan) = nullptr;
    void (*setPosition)(void* ctx, void* buffer, float x, float y, float z) = nullptr;
    bool (*play)(void* ctx, void* buffer, bool loop) = nullptr;
    void (*stop)(void* ctx, void* buffer) = nullptr;
    bool (*isPlaying)(void* ctx, void* buffer) = nullptr;
    void (*release)(void* ctx, void* buffer) = nullptr;
};

struct SoundPlayer;

// What the player needs from the platform besides the output. Null members are absent.
struct SoundSeams {
    void* ctx = nullptr;
    // The whole file, or false when it cannot be read or exceeds `limit` bytes.
    bool (*readFile)(void* ctx, const char* path, size_t limit, std::vector<uint8_t>& bytes) = nullptr;
    // Any format to 16-bit PCM of the same channels and rate; "" on success, else the reason.
    std::string (*convert)(void* ctx, const WaveData& in, WaveData& out) = nullptr;
    bool (*getEnv)(void* ctx, const std::string& name, std::string& value) = nullptr;
    // Runs StartSound on the main thread and returns when it has run; absent: StartSound runs here.
    void (*startOnMain)(void* ctx, SoundPlayer& player, int index, const char* file) = nullptr;
    void (*log)(void* ctx, const char* text) = nullptr;
    void (*yield)(void* ctx) = nullptr;
};

struct PlayingSound {
    int index = -1;
    void* buffer = nullptr;
    BufferKind kind = BufferKind::Plain;
};

struct SoundPlayer {
    std::mutex lock;  // guards requests, next and playing
    std::array<SoundRequest, kSoundRequests> requests{};
    int next = 0;  // where the search for a free request starts
    std::vector<PlayingSound> playing;  // newest first
    std::string folder;                 // with its trailing backslash
    std::array<std::string, kSoundDevices> deviceNames;
    AudioOutput output;
    SoundSeams seams;
};

// Converts a script's volume (negative: positional) and direction into the request.
void EvaluateSound(SoundRequest& r, int volume, int direction);

// sound.play / sound.playloop: a reference 1 to 256, or 0 when no request is free or there is no name.
int PlaySound(SoundPlayer& p, const std::string& scriptFolder, const std::string& name, int device, int volume,
              int direction, bool loop);
// On the main thread: opens the device, reads and converts the file, makes and starts the buffer.
// On failure the request is freed and marked ended.
void StartSound(SoundPlayer& p, int index, const char* file);
void StopSound(SoundPlayer& p, int reference);
bool QuerySound(SoundPlayer& p, int reference);
void AdjustSound(SoundPlayer& p, int reference, int volume, int direction);
// sound.device: device n's name (0 gives device 1's), "" above 16.
std::string SoundDeviceName(SoundPlayer& p, int n);
// At program exit: releases every sound that no longer plays; those still playing end with the process.
void CloseSounds(SoundPlayer& p);

}  // namespace kovenet::sound
