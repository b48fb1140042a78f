// An audio output that plays nothing and records what the player asked of it, and small wave file builders.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/sound/sound_player.h"

namespace kovenet::sound {

struct RecordedBuffer {
    int device = 0;
    WaveFormat format;
    std::vector<uint8_t> data;
    BufferKind kind = BufferKind::Plain;
    bool globalFocus = false;
    int32_t volume = 1;  // 1: never set
    int32_t pan = 1;
    float x = 9, y = 9, z = 9;
    bool playing = false;
    bool looping = false;
    int plays = 0;
    bool released = false;
};

struct RecordingOutput {
    // The output owns every buffer it made; release only sets released and the destructor deletes,
    // so tests can inspect buffers after the player lets them go.
    std::vector<RecordedBuffer*> buffers;  // every buffer made, in order (kept after release)
    std::vector<std::string> opened;       // "n:name" per device open
    bool refuseDevice = false;
    bool refusePositional = false;
    bool refusePan = false;
    bool refusePlain = false;

    ~RecordingOutput()
    {
        for (RecordedBuffer* b : buffers)
            delete b;
    }

    // Valid only after at least one buffer was created.
    RecordedBuffer& Last() { return *buffers.back(); }

    AudioOutput Output()
    {
        AudioOutput o;
        // Each callback casts ctx back to this object, so it must outlive and stay at the same
        // address as the AudioOutput it returns.
        o.ctx = this;
        o.openDevice = [](void* ctx, int device, const char* name) {
            auto* r = static_cast<RecordingOutput*>(ctx);
            r->opened.push_back(std::to_string(device) + ":" + name);
            // The open is recorded even when refused.
            return !r->refuseDevice;
        };
        o.createBuffer = [](void* ctx, int device, const WaveFormat& f, const uint8_t* data, size_t size,
                            BufferKind kind, bool globalFocus) -> void* {
            auto* r = static_cast<RecordingOutput*>(ctx);
            // A refused kind returns nullptr and records nothing, so buffers holds only buffers
            // that were actually made.
            if ((kind == BufferKind::Positional && r->refusePositional) || (kind == BufferKind::Panned && r->refusePan) ||
                (kind == BufferKind::Plain && r->refusePlain))
                return nullptr;
            auto* b = new RecordedBuffer();
            b->device = device;
            b->format = f;
            b->data.assign(data, data + size);
            b->kind = kind;
            b->globalFocus = globalFocus;
            r->buffers.push_back(b);
            return b;
        };
        o.setVolume = [](void*, void* b, int32_t v) { static_cast<RecordedBuffer*>(b)->volume = v; };
        o.setPan = [](void*, void* b, int32_t v) { static_cast<RecordedBuffer*>(b)->pan = v; };
        o.setPosition = [](void*, void* b, float x, float y, float z) {
            auto* rb = static_cast<RecordedBuffer*>(b);
            rb->x = x;
            rb->y = y;
            rb->z = z;
        };
        o.play = [](void*, void* b, bool loop) {
            auto* rb = static_cast<RecordedBuffer*>(b);
            rb->playing = true;
            rb->looping = loop;
            // Play always succeeds, and plays counts every call, including repeats on a playing
            // buffer.
            ++rb->plays;
            return true;
        };
        o.stop = [](void*, void* b) { static_cast<RecordedBuffer*>(b)->playing = false; };
        o.isPlaying = [](void*, void* b) { return static_cast<RecordedBuffer*>(b)->playing; };
        o.release = [](void*, void* b) { static_cast<RecordedBuffer*>(b)->released = true; };
        return o;
    }
};

// Values are written little-endian, low byte first; only the low 16 bits of x are kept.
inline void PutU16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

inline void PutU32(std::vector<uint8_t>& v, uint32_t x)
{
    PutU16(v, x & 0xFFFF);
    PutU16(v, x >> 16);
}

inline void PutChunk(std::vector<uint8_t>& v, const char* id, const std::vector<uint8_t>& body)
{
    v.insert(v.end(), id, id + 4);
    PutU32(v, static_cast<uint32_t>(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    // An odd-sized body gets one zero pad byte that the size field does not count: a 3-byte body
    // writes size 3 followed by 4 bytes.
    if (body.size() & 1)
        v.push_back(0);
}

inline std::vector<uint8_t> FmtBody(uint16_t channels, uint32_t rate, uint16_t bits)
{
    std::vector<uint8_t> f;
    // Block align is channels times bits over 8, for example 2 channels at 16 bits give 4, so
    // 44100 Hz gives a byte rate of 176400.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    // Format tag 1 marks plain PCM.
    PutU16(f, 1);
    PutU16(f, channels);
    PutU32(f, rate);
    PutU32(f, rate * align);
    PutU16(f, align);
    PutU16(f, bits);
    return f;
}

// A PCM wave file with the given sample bytes.
inline std::vector<uint8_t> PcmWave(uint16_t channels, uint32_t rate, uint16_t bits, const std::vector<uint8_t>& samples)
{
    std::vector<uint8_t> body;
    body.insert(body.end(), {'W', 'A', 'V', 'E'});
    PutChunk(body, "fmt ", FmtBody(channels, rate, bits));
    PutChunk(body, "data", samples);
    std::vector<uint8_t> file;
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts everything after itself, starting at WAVE, but not the 8 bytes of the
    // RIFF tag and the size field.
    PutU32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

}  // namespace kovenet::sound
