// Wave file reading (keeps the RIFF/WAVE chunk walk; every size is checked against the file's bytes).
#include "client/sound/wave_file.h"

#include <cstring>

#include "wire/le.h"

namespace kovenet::sound {

namespace {

// The fixed fields, tag through bits, take 16 bytes; 18 adds the two-byte count of the codec's
// extra bytes.
constexpr size_t kFmtMinimum = 16;
constexpr size_t kFmtWithExtraSize = 18;

bool Tag(const uint8_t* p, const char* four)
{
    return std::memcmp(p, four, 4) == 0;
}

// Bytes that are not printable become '?', so a damaged chunk ID still gives readable log text.
std::string ChunkName(const uint8_t* p)
{
    std::string name;
    for (int i = 0; i < 4; ++i)
        name += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
    return name;
}

std::string ReadFormat(const uint8_t* p, size_t size, WaveFormat& f)
{
    if (size < kFmtMinimum)
        return "its format chunk is too short";
    f.tag = wire::LoadU16(p);
    f.channels = wire::LoadU16(p + 2);
    f.rate = wire::LoadU32(p + 4);
    f.bytesPerSecond = wire::LoadU32(p + 8);
    f.blockAlign = wire::LoadU16(p + 12);
    f.bits = wire::LoadU16(p + 14);
    f.extra.clear();
    if (f.tag != kWaveFormatPcm) {
        if (size < kFmtWithExtraSize)
            return "its format chunk lacks the codec's size field";
        const size_t extra = wire::LoadU16(p + 16);
        // The extra bytes must fit in the chunk, so a 20-byte chunk allows at most 2.
        if (extra > size - kFmtWithExtraSize)
            return "its format chunk is shorter than its codec's bytes";
        f.extra.assign(p + kFmtWithExtraSize, p + kFmtWithExtraSize + extra);
    }
    // These checks also keep ReadWave's later % blockAlign from dividing by zero.
    if (f.channels == 0 || f.rate == 0 || f.blockAlign == 0)
        return "its format has no channels, rate or block size";
    return "";
}

}  // namespace

std::string ReadWave(const uint8_t* file, size_t size, WaveData& out)
{
    if (size < 12 || !Tag(file, "RIFF") || !Tag(file + 8, "WAVE"))
        return "not a RIFF file of form WAVE";
    // A RIFF size larger than the file (a truncated copy) is cut to the file; chunks then must fit.
    const uint64_t riffEnd = 8 + static_cast<uint64_t>(wire::LoadU32(file + 4));
    // riffEnd is 64-bit, so 8 plus a RIFF size near 4 GiB cannot wrap before the comparison.
    const size_t end = riffEnd < size ? static_cast<size_t>(riffEnd) : size;
    bool haveFormat = false;
    bool haveData = false;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    size_t at = 12;
    // at < end is tested before end - at, so the subtraction cannot wrap; the walk stops as soon
    // as both chunks are found, so later chunks are never checked.
    while (at < end && end - at >= 8 && !(haveFormat && haveData)) {
        const uint8_t* header = file + at;
        const uint32_t chunkSize = wire::LoadU32(header + 4);
        at += 8;
        // The size is compared with the remaining bytes instead of being added to at, so a huge
        // value cannot overflow the offset.
        if (chunkSize > end - at)
            return "its '" + ChunkName(header) + "' chunk runs past the end of the file";
        // Only the first fmt chunk and the first data chunk count; repeats and any other chunks
        // are stepped over.
        if (Tag(header, "fmt ") && !haveFormat) {
            std::string why = ReadFormat(file + at, chunkSize, out.format);
            if (!why.empty())
                return why;
            haveFormat = true;
        } else if (Tag(header, "data") && !haveData) {
            data = file + at;
            dataSize = chunkSize;
            haveData = true;
        }
        at += chunkSize;
        // Chunks start on even offsets; a missing pad byte at the very end is forgiven.
        if ((chunkSize & 1) != 0 && at < end)
            ++at;
    }
    if (!haveFormat)
        return "it has no format chunk";
    if (!haveData)
        return "it has no data chunk";
    // The data are cut to whole blocks: 1001 bytes with a blockAlign of 4 keep 1000.
    dataSize -= dataSize % out.format.blockAlign;
    if (dataSize == 0)
        return "it holds no whole block of sound";
    out.samples.assign(data, data + dataSize);
    return "";
}

WaveFormat Pcm16Like(const WaveFormat& from)
{
    WaveFormat f;
    f.tag = kWaveFormatPcm;
    f.channels = from.channels;
    f.rate = from.rate;
    f.bits = 16;
    // Two bytes per channel: stereo at 44100 gives a blockAlign of 4 and 176400 bytes a second.
    f.blockAlign = static_cast<uint16_t>(from.channels * 2);
    f.bytesPerSecond = from.rate * f.blockAlign;
    return f;
}

}  // namespace kovenet::sound
