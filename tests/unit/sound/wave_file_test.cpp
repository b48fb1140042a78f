// Wave file reading: good files of each layout, and refused ones that must never read past the file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/sound/wave_file.h"
#include "tests/unit/sound/recording_output.h"

namespace kovenet::sound {
namespace {

// Feeds ReadWave byte images built with the wave helpers and checks its answer. For good files it
// returns an empty string and fills the format and samples; for bad files it returns a non-empty
// reason. Bytes makes n sample bytes counting up from first and wrapping past 255, so a wrong
// offset or length shows up as wrong content. Before reading, each malformed case is copied into a
// buffer of its exact size, so any read past the end falls outside the allocation.
std::vector<uint8_t> Bytes(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

TEST(WaveFile, ReadsFormatAndDataOfEachLayout)
{
    struct Case {
        uint16_t channels;
        uint16_t bits;
        size_t bytes;
        size_t kept;  // whole blocks only
    };
    // Only whole blocks are kept. 7 bytes of 2-channel 8-bit audio, with 2-byte blocks, keep 6. 13
    // bytes of 2-channel 16-bit audio, with 4-byte blocks, keep 12.
    const Case cases[] = {{1, 8, 7, 7}, {2, 8, 7, 6}, {1, 16, 9, 8}, {2, 16, 13, 12}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> samples = Bytes(c.bytes, 3);
        const std::vector<uint8_t> file = PcmWave(c.channels, 22050, c.bits, samples);
        WaveData w;
        ASSERT_EQ(ReadWave(file.data(), file.size(), w), "") << c.channels << "/" << c.bits;
        EXPECT_EQ(w.format.tag, kWaveFormatPcm);
        EXPECT_EQ(w.format.channels, c.channels);
        EXPECT_EQ(w.format.rate, 22050u);
        EXPECT_EQ(w.format.bits, c.bits);
        EXPECT_EQ(w.samples, std::vector<uint8_t>(samples.begin(), samples.begin() + c.kept));
    }
}

TEST(WaveFile, SkipsOtherChunksAndKeepsCodecBytes)
{
    // A LIST chunk of odd size (padded) before the format; a non-PCM format with 4 codec bytes.
    std::vector<uint8_t> fmt;
    // The format body follows the standard WAVEFORMATEX order: tag 2, 1 channel, rate 8000, 4096
    // bytes a second, blocks of 256 bytes and 4 bits a sample. Then comes a count of 4 extra
    // bytes, followed by those bytes.
    PutU16(fmt, 2);
    PutU16(fmt, 1);
    PutU32(fmt, 8000);
    PutU32(fmt, 4096);
    PutU16(fmt, 256);
    PutU16(fmt, 4);
    PutU16(fmt, 4);
    fmt.insert(fmt.end(), {0xF4, 0x01, 0x07, 0x00});
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    PutChunk(body, "LIST", {'a', 'b', 'c'});
    PutChunk(body, "fmt ", fmt);
    PutChunk(body, "data", Bytes(600, 0));
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    PutU32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    WaveData w;
    ASSERT_EQ(ReadWave(file.data(), file.size(), w), "");
    EXPECT_EQ(w.format.tag, 2);
    EXPECT_EQ(w.format.extra, (std::vector<uint8_t>{0xF4, 0x01, 0x07, 0x00}));
    // The 600 data bytes hold two whole 256-byte blocks, so 512 are kept.
    EXPECT_EQ(w.samples.size(), 512u);
}

TEST(WaveFile, RefusesMalformedFiles)
{
    const std::vector<uint8_t> good = PcmWave(1, 8000, 16, Bytes(64, 0));
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    };
    std::vector<Case> cases;
    // With the 44-byte header these tests rely on, the cuts fall inside the RIFF size (4), inside
    // the form type (11), inside the format chunk (20, 30), right after the header with no data
    // (44), and inside the 64 data bytes (50).
    for (size_t cut : {0u, 4u, 11u, 20u, 30u, 44u, 50u})  // cut inside every part of the file
        cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + cut)});
    std::vector<uint8_t> notRiff = good;
    notRiff[0] = 'X';
    cases.push_back({"not RIFF", notRiff});
    std::vector<uint8_t> notWave = good;
    notWave[8] = 'X';
    cases.push_back({"not WAVE", notWave});
    std::vector<uint8_t> hugeData = good;
    hugeData[40] = hugeData[41] = hugeData[42] = hugeData[43] = 0xFF;  // data size 4 GB - 1
    cases.push_back({"data past the end", hugeData});
    std::vector<uint8_t> hugeFmt = good;
    // These two bytes turn the format size at bytes 16 to 19 into 0x7F0000FF, far past the end of
    // the file.
    hugeFmt[16] = 0xFF;
    hugeFmt[19] = 0x7F;
    cases.push_back({"fmt past the end", hugeFmt});
    std::vector<uint8_t> shortFmt = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    PutChunk(shortFmt, "fmt ", std::vector<uint8_t>(14, 1));
    PutChunk(shortFmt, "data", Bytes(8, 0));
    cases.push_back({"fmt of 14 bytes", shortFmt});
    std::vector<uint8_t> codecPast = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0, 0, 'W', 'A', 'V', 'E'};
    std::vector<uint8_t> fmt = FmtBody(1, 8000, 4);
    // A tag other than PCM, so the count of extra codec bytes after the format fields applies.
    fmt[0] = 2;
    PutU16(fmt, 200);  // says 200 codec bytes, holds none
    PutChunk(codecPast, "fmt ", fmt);
    PutChunk(codecPast, "data", Bytes(8, 0));
    cases.push_back({"codec bytes past the chunk", codecPast});
    std::vector<uint8_t> zeroAlign = PcmWave(1, 8000, 16, Bytes(8, 0));
    // In this layout, bytes 32 and 33 hold the block size.
    zeroAlign[32] = zeroAlign[33] = 0;
    cases.push_back({"block size 0", zeroAlign});
    std::vector<uint8_t> noData = {'R', 'I', 'F', 'F', 0xFF, 0, 0, 0, 'W', 'A', 'V', 'E'};
    PutChunk(noData, "fmt ", FmtBody(1, 8000, 16));
    cases.push_back({"no data", noData});
    // 3 bytes are less than one 4-byte block of 2-channel 16-bit audio.
    cases.push_back({"less than a block", PcmWave(2, 8000, 16, Bytes(3, 0))});
    std::vector<uint8_t> riffTooSmall = good;
    riffTooSmall[4] = 0;  // RIFF size 0: ends before its own form type
    riffTooSmall[5] = riffTooSmall[6] = riffTooSmall[7] = 0;
    cases.push_back({"RIFF size 0", riffTooSmall});

    for (const Case& c : cases) {
        WaveData w;
        // Exactly the bytes of the case, so that the sanitizer sees any read past them.
        std::vector<uint8_t> exact(c.file.begin(), c.file.end());
        exact.shrink_to_fit();
        EXPECT_NE(ReadWave(exact.data(), exact.size(), w), "") << c.what;
    }
}

TEST(WaveFile, RiffSizeBeyondTheFileIsCutToTheFile)
{
    std::vector<uint8_t> file = PcmWave(1, 8000, 8, Bytes(10, 0));
    // Setting bytes 4 to 6 to 0xFF makes the RIFF size far larger than the file. Reading still
    // succeeds on what the file holds and keeps all 10 one-byte blocks.
    file[4] = file[5] = file[6] = 0xFF;
    WaveData w;
    ASSERT_EQ(ReadWave(file.data(), file.size(), w), "");
    EXPECT_EQ(w.samples.size(), 10u);
}

}  // namespace
}  // namespace kovenet::sound
