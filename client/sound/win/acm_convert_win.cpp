// Conversion of wave data to 16-bit PCM through the audio compression manager.
#include <windows.h>
// msacm.h needs the multimedia types first (WIN32_LEAN_AND_MEAN leaves them out).
#include <mmsystem.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstring>

#include "client/sound/win/sound_win.h"

namespace kovenet::sound {

namespace {

// Lays out a WAVEFORMATEX followed at once by the codec's extra bytes, with cbSize giving their
// count, so ACM can read the whole format from one buffer.
std::vector<uint8_t> FormatBytes(const WaveFormat& f)
{
    std::vector<uint8_t> bytes(sizeof(WAVEFORMATEX) + f.extra.size());
    WAVEFORMATEX w{};
    w.wFormatTag = f.tag;
    w.nChannels = f.channels;
    w.nSamplesPerSec = f.rate;
    w.nAvgBytesPerSec = f.bytesPerSecond;
    w.nBlockAlign = f.blockAlign;
    w.wBitsPerSample = f.bits;
    w.cbSize = static_cast<WORD>(f.extra.size());
    std::memcpy(bytes.data(), &w, sizeof w);
    if (!f.extra.empty())
        std::memcpy(bytes.data() + sizeof w, f.extra.data(), f.extra.size());
    return bytes;
}

std::string Code(const char* what, MMRESULT rc)
{
    return std::string(what) + " failed (" + std::to_string(rc) + ")";
}

}  // namespace

std::string ConvertToPcm16(const WaveData& in, WaveData& out)
{
    // 16-bit PCM needs no codec; Pcm16Like rebuilds the header, so blockAlign and bytesPerSecond
    // are recomputed from channels and rate instead of taken from the file.
    if (in.format.tag == kWaveFormatPcm && in.format.bits == 16) {
        out.format = Pcm16Like(in.format);
        out.samples = in.samples;
        return "";
    }
    // ACM lengths are DWORDs, so larger data cannot be passed to it.
    if (in.samples.size() > 0xFFFFFFFFu)
        return "the sound data are too large";
    std::vector<uint8_t> source = FormatBytes(in.format);
    const WaveFormat target = Pcm16Like(in.format);
    std::vector<uint8_t> destination = FormatBytes(target);
    HACMSTREAM stream = nullptr;
    MMRESULT rc = acmStreamOpen(&stream, nullptr, reinterpret_cast<WAVEFORMATEX*>(source.data()),
                                reinterpret_cast<WAVEFORMATEX*>(destination.data()), nullptr, 0, 0,
                                ACM_STREAMOPENF_NONREALTIME);
    if (rc != 0)
        return Code("opening the format conversion", rc);
    DWORD outSize = 0;
    // With ACM_STREAMSIZEF_SOURCE this asks how many output bytes the whole input may need; an
    // answer of 0 is refused even when rc is 0, and the message then shows 0.
    rc = acmStreamSize(stream, static_cast<DWORD>(in.samples.size()), &outSize, ACM_STREAMSIZEF_SOURCE);
    if (rc != 0 || outSize == 0) {
        acmStreamClose(stream, 0);
        return Code("sizing the format conversion", rc);
    }
    std::vector<uint8_t> converted(outSize);
    ACMSTREAMHEADER header{};
    header.cbStruct = sizeof header;
    header.pbSrc = const_cast<BYTE*>(in.samples.data());
    header.cbSrcLength = static_cast<DWORD>(in.samples.size());
    header.pbDst = converted.data();
    header.cbDstLength = outSize;
    rc = acmStreamPrepareHeader(stream, &header, 0);
    if (rc == 0) {
        // START and END in one call convert the whole input as a single block and flush whatever
        // the converter still holds.
        rc = acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END);
        acmStreamUnprepareHeader(stream, &header, 0);
    }
    // The stream is closed before rc is checked, so every path after a successful open closes it.
    acmStreamClose(stream, 0);
    if (rc != 0)
        return Code("the format conversion", rc);
    // Only the bytes actually written count, and they may be fewer than the estimate; they are
    // then cut to whole frames, the same as ReadWave does.
    const size_t used = header.cbDstLengthUsed - header.cbDstLengthUsed % target.blockAlign;
    if (used == 0)
        return "the conversion gave no sound";
    converted.resize(used);
    out.format = target;
    out.samples = std::move(converted);
    return "";
}

bool ReadWholeFile(const char* path, size_t limit, std::vector<uint8_t>& bytes)
{
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    // The size is checked against limit before any memory is allocated.
    bool ok = GetFileSizeEx(f, &size) && size.QuadPart >= 0 && static_cast<uint64_t>(size.QuadPart) <= limit;
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // An empty file succeeds without a read; otherwise a short read fails.
        ok = bytes.empty() || (ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                               got == bytes.size());
    }
    CloseHandle(f);
    return ok;
}

}  // namespace kovenet::sound
