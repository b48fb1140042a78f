// The sound player's Windows services: conversion to 16-bit PCM checked sample for sample, the player
// reading real files through them, and DirectSound on a machine without a sound device.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/sound/win/sound_win.h"
#include "tests/unit/sound/recording_output.h"
#include "tests/win/support/win_test_support.h"

namespace kovenet::sound {
namespace {

// Packs samples two bytes each through PutU16, giving the byte layout that converted output is
// compared against; three samples give six bytes.
std::vector<uint8_t> Pcm16(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> v;
    for (int16_t s : samples)
        PutU16(v, static_cast<uint16_t>(s));
    return v;
}

// "" when `got` begins with every sample of `want`, else where and how they first differ.
std::string FirstDifference(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got)
{
    // Only a short result is reported by byte count; bytes in got past the end of want are ignored
    // here, so callers check sizes on their own.
    if (got.size() < want.size())
        return "only " + std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes";
    // Stepping by two with i + 1 bounded stops before an odd trailing byte, so a lone last byte is
    // never read.
    for (size_t i = 0; i + 1 < want.size(); i += 2) {
        // Low byte first, and the int16_t cast restores the sign: bytes 0xFF, 0xFF give -1, not
        // 65535.
        const int16_t w = static_cast<int16_t>(want[i] | want[i + 1] << 8);
        const int16_t g = static_cast<int16_t>(got[i] | got[i + 1] << 8);
        if (w != g)
            return "sample " + std::to_string(i / 2) + ": " + std::to_string(g) + " instead of " + std::to_string(w);
    }
    return "";
}

// The block-wise adaptive PCM decoding as its format defines it (the predictor divides by 256,
// rounding toward zero), written out here to check the system's converter against.
std::vector<uint8_t> DecodeAdpcm(const WaveData& in)
{
    // Indexed by the raw nibble 0..15; each step scales delta by entry/256, e.g. delta 100 with
    // nibble 8 becomes 768 * 100 / 256 = 300.
    static const int kAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
    const std::vector<uint8_t>& x = in.format.extra;
    const int channels = in.format.channels;
    // The extra bytes hold samples per block, then the coefficient count, then 4-byte coefficient
    // pairs, as coef reads them.
    const int perBlock = x[0] | x[1] << 8;
    const int coefs = x[2] | x[3] << 8;
    auto coef = [&](int i, int which) {
        const size_t at = 4 + static_cast<size_t>(i) * 4 + static_cast<size_t>(which) * 2;
        return static_cast<int>(static_cast<int16_t>(x[at] | x[at + 1] << 8));
    };
    auto s16 = [](const uint8_t* p) { return static_cast<int>(static_cast<int16_t>(p[0] | p[1] << 8)); };
    std::vector<int16_t> out;
    // Only whole blocks are decoded; a trailing block shorter than blockAlign is skipped.
    for (size_t block = 0; block + in.format.blockAlign <= in.samples.size(); block += in.format.blockAlign) {
        const uint8_t* p = &in.samples[block];
        // One slot per channel; mono uses only slot 0.
        int c1[2], c2[2], delta[2], s1[2], s2[2];
        for (int c = 0; c < channels; ++c) {
            // A predictor index at or past the coefficient count falls back to pair 0.
            const int predictor = p[c] < coefs ? p[c] : 0;
            c1[c] = coef(predictor, 0);
            c2[c] = coef(predictor, 1);
            // For stereo the header is predictors at bytes 0-1, deltas at 2-5, s1 at 6-9 and s2 at
            // 10-13, so the nibbles start at 14 = 7 * 2.
            delta[c] = s16(p + channels + 2 * c);
            s1[c] = s16(p + 3 * channels + 2 * c);
            s2[c] = s16(p + 5 * channels + 2 * c);
        }
        // s2 is the older header sample, so it is written before s1.
        for (int c = 0; c < channels; ++c)
            out.push_back(static_cast<int16_t>(s2[c]));
        for (int c = 0; c < channels; ++c)
            out.push_back(static_cast<int16_t>(s1[c]));
        const uint8_t* nibbles = p + 7 * channels;
        // The two header samples are already out, so perBlock - 2 remain per channel; nibble n
        // belongs to channel n % channels, alternating left and right in stereo.
        const int count = (perBlock - 2) * channels;
        for (int n = 0; n < count; ++n) {
            const int c = n % channels;
            // The high nibble of each byte comes first.
            const int nibble = (n & 1) == 0 ? nibbles[n / 2] >> 4 : nibbles[n / 2] & 15;
            // Four-bit two's complement: 9 becomes -7, 7 stays 7.
            const int signedNibble = nibble >= 8 ? nibble - 16 : nibble;
            // Integer division rounds toward zero: a sum of -300 gives -1, where a shift by 8
            // would give -2.
            int sample = (s1[c] * c1[c] + s2[c] * c2[c]) / 256 + signedNibble * delta[c];
            sample = sample < -32768 ? -32768 : sample > 32767 ? 32767 : sample;
            s2[c] = s1[c];
            s1[c] = sample;
            out.push_back(static_cast<int16_t>(sample));
            // The adaptation uses the unsigned nibble, so 9 and 1 scale delta differently although
            // their signs differ.
            delta[c] = kAdapt[nibble] * delta[c] / 256;
            if (delta[c] < 16)
                delta[c] = 16;
        }
    }
    std::vector<uint8_t> bytes;
    for (int16_t v : out)
        PutU16(bytes, static_cast<uint16_t>(v));
    return bytes;
}

WaveData Read(const std::vector<uint8_t>& file)
{
    WaveData w;
    // An empty string from ReadWave means success; EXPECT keeps the test going with whatever w
    // then holds.
    EXPECT_EQ(ReadWave(file.data(), file.size(), w), "");
    return w;
}

WaveData ReadFile(const std::string& name)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ReadWholeFile((wintest::ExeFolder() + name).c_str(), kMaxWaveFileBytes, bytes)) << name;
    return Read(bytes);
}

TEST(SoundConversion, PcmFilesSampleForSample)
{
    struct Case {
        const char* what;
        uint16_t channels;
        uint16_t bits;
        std::vector<uint8_t> samples;
        std::vector<int16_t> expected;
    };
    const Case cases[] = {
        {"8-bit mono", 1, 8, {0, 1, 127, 128, 129, 255}, {-32768, -32512, -256, 0, 256, 32512}},
        {"8-bit stereo", 2, 8, {0, 255, 128, 64}, {-32768, 32512, 0, -16384}},
        {"16-bit mono", 1, 16, Pcm16({-32768, -1, 0, 1, 32767}), {-32768, -1, 0, 1, 32767}},
        {"16-bit stereo", 2, 16, Pcm16({100, -100, 32767, -32768}), {100, -100, 32767, -32768}},
    };
    for (const Case& c : cases) {
        // 8-bit samples are unsigned around 128, expected as (b - 128) * 256: 0 gives -32768, 129
        // gives 256, 255 gives 32512.
        const WaveData in = Read(PcmWave(c.channels, 22050, c.bits, c.samples));
        WaveData out;
        ASSERT_EQ(ConvertToPcm16(in, out), "") << c.what;
        EXPECT_EQ(out.format.tag, kWaveFormatPcm) << c.what;
        EXPECT_EQ(out.format.bits, 16) << c.what;
        EXPECT_EQ(out.format.channels, c.channels) << c.what;
        EXPECT_EQ(out.format.rate, 22050u) << c.what;
        // Every output frame is 16-bit, so two bytes per channel.
        EXPECT_EQ(out.format.blockAlign, c.channels * 2) << c.what;
        EXPECT_EQ(out.samples, Pcm16(c.expected)) << c.what;
    }
}

// The largest difference between the samples both hold.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    int most = 0;
    // Only the prefix both vectors hold is compared; length differences are not counted.
    for (size_t i = 0; i + 1 < a.size() && i + 1 < b.size(); i += 2) {
        // Differences reach up to 65535, which fits an int.
        const int d = static_cast<int16_t>(a[i] | a[i + 1] << 8) - static_cast<int16_t>(b[i] | b[i + 1] << 8);
        most = std::max(most, d < 0 ? -d : d);
    }
    return most;
}

TEST(SoundConversion, AdpcmFilesSampleForSample)
{
    for (const char* name : {"adpcm_mono", "adpcm_stereo"}) {
        const WaveData adpcm = ReadFile(std::string(name) + ".wav");
        // DecodeAdpcm is only meaningful for files of format tag 2.
        ASSERT_EQ(adpcm.format.tag, 2) << name;
        WaveData out;
        ASSERT_EQ(ConvertToPcm16(adpcm, out), "") << name;
        EXPECT_EQ(out.format.channels, adpcm.format.channels) << name;
        EXPECT_EQ(out.format.rate, adpcm.format.rate) << name;
        EXPECT_EQ(out.format.bits, 16) << name;
        const std::vector<uint8_t> expected = DecodeAdpcm(adpcm);
        EXPECT_EQ(out.samples.size(), expected.size()) << name;
        EXPECT_EQ(FirstDifference(expected, out.samples), "") << name;
        // The maker's own decoding (it divides by shifting, so negative predictions may differ by
        // one and the difference carries on, some tens at most) is the same sound: a check on the
        // decoder above.
        const WaveData sox = ReadFile(std::string(name) + "_pcm.wav");
        // The tolerance of 64 allows for the carried rounding difference described above.
        EXPECT_LE(MaxDifference(sox.samples, out.samples), 64) << name;
    }
}

TEST(SoundConversion, UnknownFormatsAreRefused)
{
    WaveData in = Read(PcmWave(1, 8000, 16, Pcm16({1, 2, 3, 4})));
    // An unknown tag with extra bytes must be refused with a non-empty error rather than
    // converted.
    in.format.tag = 0x7777;
    in.format.extra = {1, 2};
    WaveData out;
    EXPECT_NE(ConvertToPcm16(in, out), "");
}

// ctx points at this object, so a RealServices must not be copied or moved once built, or the log
// seam would write into the old one.
struct RealServices {
    SoundPlayer player;
    std::vector<std::string> log;

    explicit RealServices(AudioOutput output)
    {
        player.folder = wintest::ExeFolder();
        player.output = output;
        player.seams.ctx = this;
        player.seams.readFile = [](void*, const char* path, size_t limit, std::vector<uint8_t>& bytes) {
            return ReadWholeFile(path, limit, bytes);
        };
        player.seams.convert = [](void*, const WaveData& in, WaveData& out) { return ConvertToPcm16(in, out); };
        player.seams.log = [](void* ctx, const char* text) { static_cast<RealServices*>(ctx)->log.push_back(text); };
        // yield sleeps a millisecond so waits inside the player do not spin.
        player.seams.yield = [](void*) { Sleep(1); };
    }
};

TEST(SoundPlayerWin, PlaysAConvertedFileAndLogsACorruptOne)
{
    RecordingOutput recorder;
    RealServices s(recorder.Output());
    // The final true is the request seen below as looping.
    const int ref = PlaySound(s.player, "", "adpcm_stereo", 0, 100, 90, true);
    // On failure the last log line explains why the sound did not play.
    ASSERT_TRUE(QuerySound(s.player, ref)) << (s.log.empty() ? "" : s.log.back());
    // The recorder must have received exactly the samples the reference decoder produces.
    EXPECT_EQ(FirstDifference(DecodeAdpcm(ReadFile("adpcm_stereo.wav")), recorder.Last().data), "");
    EXPECT_TRUE(recorder.Last().looping);
    StopSound(s.player, ref);
    EXPECT_TRUE(recorder.Last().released);

    // A copy cut short in its data chunk.
    std::string bytes = wintest::Slurp(wintest::ExeFolder() + "adpcm_mono.wav");
    // Halving keeps the header but leaves the data chunk's stated length past the file's end.
    bytes.resize(bytes.size() / 2);
    wintest::WriteText(wintest::ExeFolder() + "cut.wav", bytes);
    const int cut = PlaySound(s.player, "", "cut", 0, 100, 0, false);
    // The request still gets a reference even though it is refused and freed.
    EXPECT_NE(cut, 0);
    EXPECT_FALSE(QuerySound(s.player, cut));
    // Exactly one log line also proves the stereo play logged nothing.
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_NE(s.log[0].find("cut.wav not played: its 'data' chunk runs past the end of the file"), std::string::npos)
        << s.log[0];
}

TEST(SoundPlayerWin, DirectSoundWithoutADeviceFreesTheRequest)
{
    // The test builds the output before asking for devices, so it works whether or not any exist.
    AudioOutput output = CreateDirectSoundOutput(nullptr);
    RealServices s(output);
    const std::vector<std::string> devices = DirectSoundDeviceNames();
    const int ref = PlaySound(s.player, "", "adpcm_mono", 0, 100, 0, true);
    EXPECT_NE(ref, 0);
    // Both branches are checked so the test passes on machines with and without sound hardware.
    if (devices.empty()) {
        // This machine has no sound device: the request is freed with a log line, nothing else.
        EXPECT_FALSE(QuerySound(s.player, ref));
        ASSERT_EQ(s.log.size(), 1u);
        EXPECT_NE(s.log[0].find("not played: "), std::string::npos) << s.log[0];
        // Requests are indexed by reference minus one; a freed slot holds reference 0.
        EXPECT_EQ(s.player.requests[ref - 1].reference, 0);
    } else {
        EXPECT_TRUE(QuerySound(s.player, ref));
        StopSound(s.player, ref);
        EXPECT_FALSE(QuerySound(s.player, ref));
    }
    DestroyDirectSoundOutput(output);
}

}  // namespace
}  // namespace kovenet::sound
