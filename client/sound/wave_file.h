// Wave file reading (keeps the RIFF/WAVE chunk walk; every size is checked against the file's bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovenet::sound {

constexpr uint16_t kWaveFormatPcm = 1;

struct WaveFormat {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint32_t bytesPerSecond = 0;
    uint16_t blockAlign = 0;
    uint16_t bits = 0;
    std::vector<uint8_t> extra;  // the codec's bytes after the 18-byte header (non-PCM only)
};

struct WaveData {
    WaveFormat format;
    std::vector<uint8_t> samples;
};

// The fmt and data chunks of a RIFF file of form WAVE; the data are cut to whole blocks. Returns
// "" on success, else why the file was refused (for the log).
std::string ReadWave(const uint8_t* file, size_t size, WaveData& out);

// A PCM format of 16 bits per sample with the channels and rate of `from`.
WaveFormat Pcm16Like(const WaveFormat& from);

}  // namespace kovenet::sound
