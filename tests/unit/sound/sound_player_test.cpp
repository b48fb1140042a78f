// The sound player over a recording output: requests, fall-backs, volume and direction, stop, failures.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/sound/sound_player.h"
#include "tests/unit/sound/recording_output.h"

namespace kovenet::sound {
namespace {

// Converts only what a test here needs: 16-bit PCM as it is, 8-bit PCM by the usual rule.
std::string TestConvert(void*, const WaveData& in, WaveData& out)
{
    // Anything other than 8-bit or 16-bit PCM gets a reason back; an empty string means success.
    if (in.format.tag != kWaveFormatPcm || (in.format.bits != 8 && in.format.bits != 16))
        return "unsupported";
    out.format = Pcm16Like(in.format);
    if (in.format.bits == 16) {
        out.samples = in.samples;
        return "";
    }
    // Each unsigned 8-bit sample becomes a signed 16-bit one centred on zero. 0 gives -32768
    // (bytes 00 80), 128 gives 0, 255 gives 32512 (00 7F) and 64 gives -16384 (00 C0), in the byte
    // order that the expected buffer data shows.
    for (uint8_t u : in.samples) {
        const int16_t s = static_cast<int16_t>((u - 128) * 256);
        PutU16(out.samples, static_cast<uint16_t>(s));
    }
    return "";
}

// Runs the player over a recording output with its files held in memory. readFile serves entries
// of files by exact path and refuses any entry larger than the limit it is given, and log collects
// each message the player writes.
struct PlayerTest : ::testing::Test {
    SoundPlayer player;
    RecordingOutput recorder;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> log;

    void SetUp() override
    {
        player.folder = "C:\\K\\Sound\\";
        player.deviceNames[2] = "Speakers";
        player.output = recorder.Output();
        player.seams.ctx = this;
        player.seams.readFile = [](void* ctx, const char* path, size_t limit, std::vector<uint8_t>& bytes) {
            auto* t = static_cast<PlayerTest*>(ctx);
            auto it = t->files.find(path);
            if (it == t->files.end() || it->second.size() > limit)
                return false;
            bytes = it->second;
            return true;
        };
        player.seams.convert = TestConvert;
        player.seams.log = [](void* ctx, const char* text) { static_cast<PlayerTest*>(ctx)->log.push_back(text); };
        // Three files: a 16-bit mono wave, an 8-bit stereo one that needs converting, and a RIFF
        // header cut short after two more bytes.
        files["C:\\K\\Sound\\mono.wav"] = PcmWave(1, 11025, 16, {1, 2, 3, 4});
        files["C:\\K\\Sound\\stereo8.wav"] = PcmWave(2, 8000, 8, {0, 128, 255, 64});
        files["C:\\K\\Sound\\bad.wav"] = std::vector<uint8_t>{'R', 'I', 'F', 'F', 9, 9};
    }

    // Plays with an empty script folder, so names resolve under player.folder. The defaults are
    // device 0, volume 100, direction 0 and no loop.
    int Play(const char* name, int device = 0, int volume = 100, int direction = 0, bool loop = false)
    {
        return PlaySound(player, "", name, device, volume, direction, loop);
    }
};

TEST_F(PlayerTest, PlaysTheConvertedFileOnTheChosenDevice)
{
    // The first request gets reference 1.
    const int ref = Play("stereo8", 2);
    ASSERT_EQ(ref, 1);
    EXPECT_TRUE(QuerySound(player, ref));
    // The output is opened as index and name: device 2 is the one named Speakers in SetUp.
    EXPECT_EQ(recorder.opened, (std::vector<std::string>{"2:Speakers"}));
    const RecordedBuffer& b = recorder.Last();
    EXPECT_EQ(b.format.bits, 16);
    EXPECT_EQ(b.format.channels, 2);
    // Two channels of 16 bits make a block of 4 bytes, and the four 8-bit samples become the four
    // converted values traced in TestConvert.
    EXPECT_EQ(b.format.blockAlign, 4);
    EXPECT_EQ(b.data, (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x00, 0x00, 0x7F, 0x00, 0xC0}));
    EXPECT_TRUE(b.playing);
    EXPECT_FALSE(b.looping);
    EXPECT_TRUE(b.globalFocus);
    EXPECT_EQ(b.kind, BufferKind::Positional);  // every sound tries a 3D buffer first
}

TEST_F(PlayerTest, DeviceArgumentsOutsideTheTableUseTheDefault)
{
    // Each of these indexes opens device 0 with an empty name.
    for (int device : {16, 17, -1}) {
        recorder.opened.clear();
        Play("mono", device);
        EXPECT_EQ(recorder.opened, (std::vector<std::string>{"0:"})) << device;
    }
}

TEST_F(PlayerTest, VolumeAndDirectionReachTheBuffer)
{
    struct Case {
        int volume;
        int direction;
        int32_t hundredthsDb;
        int32_t pan;
        float x, z;
        bool positional;
    };
    // Worked rows for volume: 0 gives -1000 hundredths of a decibel, 50 gives -500 and 75 gives
    // -250, while 150 is held at 0. -50 gives the same -500 as 50, but without global focus. For
    // direction, d degrees puts the 3D buffer at x = sin d, z = cos d, so 22 gives 0.3746 and
    // 0.9272. 450 acts as 90, and -90 gives no offset at all. The rows put the pan at +10000 from
    // 23 to 157, at -10000 from 203 to 337, and at 0 for the other directions shown.
    const Case cases[] = {
        {100, 0, 0, 0, 0.0f, 1.0f, false},          {0, 90, -1000, 10000, 1.0f, 0.0f, false},
        {50, 180, -500, 0, 0.0f, -1.0f, false},     {150, 270, 0, -10000, -1.0f, 0.0f, false},
        {-50, 22, -500, 0, 0.3746f, 0.9272f, true}, {75, 23, -250, 10000, 0.3907f, 0.9205f, false},
        {75, 157, -250, 10000, 0.3907f, -0.9205f, false}, {75, 158, -250, 0, 0.3746f, -0.9272f, false},
        {75, 203, -250, -10000, -0.3907f, -0.9205f, false}, {75, 337, -250, -10000, -0.3907f, 0.9205f, false},
        {75, 338, -250, 0, -0.3746f, 0.9272f, false}, {75, 450, -250, 10000, 1.0f, 0.0f, false},
        {75, -90, -250, 0, 0.0f, 0.0f, false},
    };
    // The table runs twice: first with 3D buffers, then with the output refusing them, so each
    // sound falls back to a panned buffer.
    for (bool panOnly : {false, true}) {
        recorder.refusePositional = panOnly;
        for (const Case& c : cases) {
            const int ref = Play("mono", 0, c.volume, c.direction);
            ASSERT_NE(ref, 0);
            const RecordedBuffer& b = recorder.Last();
            EXPECT_EQ(b.volume, c.hundredthsDb) << c.volume;
            EXPECT_EQ(b.globalFocus, !c.positional) << c.volume;
            if (panOnly) {
                EXPECT_EQ(b.kind, BufferKind::Panned);
                EXPECT_EQ(b.pan, c.pan) << c.direction;
                // The rows expect x to stay 9.0 on a panned buffer and pan to stay 1 on a 3D
                // buffer, the values the player must not touch on that kind of buffer.
                EXPECT_EQ(b.x, 9.0f) << "no position on a panned buffer";
            } else {
                EXPECT_EQ(b.pan, 1) << "no pan on a 3D buffer";
                EXPECT_NEAR(b.x, c.x, 1e-3) << c.direction;
                EXPECT_EQ(b.y, 0.0f);
                EXPECT_NEAR(b.z, c.z, 1e-3) << c.direction;
            }
            // Stopping each sound frees its request before the next row.
            StopSound(player, ref);
        }
    }
}

TEST_F(PlayerTest, FallsBackFromPositionalToPannedToPlain)
{
    // With 3D and panned buffers both refused, the player ends on a plain buffer. That buffer
    // still gets the volume (80 gives -200) but no pan.
    recorder.refusePositional = true;
    recorder.refusePan = true;
    const int ref = Play("mono", 0, 80, 90);
    EXPECT_EQ(recorder.Last().kind, BufferKind::Plain);
    EXPECT_EQ(recorder.Last().volume, -200);
    EXPECT_EQ(recorder.Last().pan, 1);
    EXPECT_TRUE(QuerySound(player, ref));
    // When even a plain buffer fails, a reference is still returned, but the request is not
    // playing.
    recorder.refusePlain = true;
    const int failed = Play("mono");
    EXPECT_NE(failed, 0);
    EXPECT_FALSE(QuerySound(player, failed));
}

TEST_F(PlayerTest, TwoHundredFiftySixAcceptedAndTheNextRefused)
{
    // Play returns 1 up to kSoundRequests in order while requests are free; one more play returns
    // 0.
    for (int n = 1; n <= kSoundRequests; ++n)
        ASSERT_EQ(Play("mono"), n);
    EXPECT_EQ(Play("mono"), 0);
    // A one-shot sound that ended still holds its request until stopped.
    for (RecordedBuffer* b : recorder.buffers)
        b->playing = false;
    // Although every buffer is now marked as not playing, 17 still queries true.
    EXPECT_TRUE(QuerySound(player, 17));
    EXPECT_EQ(Play("mono"), 0);
    StopSound(player, 17);
    // Stopping 17 frees exactly one request, so the next play reuses reference 17 and the play
    // after that is refused again.
    EXPECT_EQ(Play("mono"), 17);
    EXPECT_EQ(Play("mono"), 0);
}

TEST_F(PlayerTest, LoopsUntilStoppedAndStopReleasesTheBuffer)
{
    const int ref = Play("mono", 0, 100, 0, true);
    RecordedBuffer& b = recorder.Last();
    EXPECT_TRUE(b.looping);
    EXPECT_TRUE(QuerySound(player, ref));
    StopSound(player, ref);
    EXPECT_FALSE(b.playing);
    EXPECT_TRUE(b.released);
    EXPECT_FALSE(QuerySound(player, ref));
    // requests is indexed by reference minus one. A stopped request has its reference cleared to 0
    // and kSoundEnded set, and it leaves the playing list.
    EXPECT_EQ(player.requests[ref - 1].reference, 0);
    EXPECT_TRUE(player.requests[ref - 1].flags & kSoundEnded);
    EXPECT_TRUE(player.playing.empty());
    // References out of range or not in use do nothing.
    for (int r : {0, -1, 257, ref})
        StopSound(player, r);
    EXPECT_FALSE(QuerySound(player, 0));
    EXPECT_FALSE(QuerySound(player, 257));
}

TEST_F(PlayerTest, AdjustChangesAPlayingSound)
{
    const int ref = Play("mono", 0, 100, 0, true);
    // Volume 40 gives -600, and direction 90 moves the 3D buffer to x = 1.
    AdjustSound(player, ref, 40, 90);
    EXPECT_EQ(recorder.Last().volume, -600);
    EXPECT_NEAR(recorder.Last().x, 1.0f, 1e-6);
    recorder.refusePositional = true;
    const int panned = Play("mono", 0, 100, 0, true);
    // On a panned buffer, volume 200 is held at 0 and direction 270 pans fully to -10000.
    AdjustSound(player, panned, 200, 270);
    EXPECT_EQ(recorder.Last().volume, 0);
    EXPECT_EQ(recorder.Last().pan, -10000);
    StopSound(player, panned);
    AdjustSound(player, panned, 10, 90);  // no longer playing: nothing
    EXPECT_EQ(recorder.Last().volume, 0);
}

TEST_F(PlayerTest, FailuresFreeTheRequestAndLogWhy)
{
    struct Case {
        const char* name;
        const char* logPart;
    };
    // Each failure shows in exactly one log line: a file that cannot be read, a file that is not
    // RIFF, and a name that climbs out of the sound folder.
    const Case cases[] = {
        {"missing", "cannot be read"},
        {"bad", "not a RIFF file"},
        {"..\\outside", "leaves the sound folder"},
    };
    for (const Case& c : cases) {
        log.clear();
        const int ref = Play(c.name);
        EXPECT_NE(ref, 0) << c.name;  // the reference is handed out all the same
        EXPECT_FALSE(QuerySound(player, ref)) << c.name;
        EXPECT_EQ(player.requests[ref - 1].reference, 0) << c.name;
        ASSERT_EQ(log.size(), 1u) << c.name;
        EXPECT_NE(log[0].find(c.logPart), std::string::npos) << log[0];
    }
    // A device that cannot be opened leaves no buffer, and the request does not play.
    recorder.refuseDevice = true;
    const int ref = Play("mono");
    EXPECT_FALSE(QuerySound(player, ref));
    EXPECT_TRUE(recorder.buffers.empty());
    // An empty name returns 0 instead of a reference, unlike the failures above.
    EXPECT_EQ(Play(""), 0);
}

TEST_F(PlayerTest, ClosingReleasesOnlySoundsThatEnded)
{
    const int ended = Play("mono");
    const int looping = Play("mono", 0, 100, 0, true);
    // Only the first buffer is marked as ended. CloseSounds releases it and leaves the looping
    // one, which stays in the playing list.
    recorder.buffers[0]->playing = false;
    CloseSounds(player);
    EXPECT_TRUE(recorder.buffers[0]->released);
    EXPECT_FALSE(recorder.buffers[1]->released);
    EXPECT_EQ(player.playing.size(), 1u);
    (void)ended;
    (void)looping;
}

TEST_F(PlayerTest, DeviceNames)
{
    player.deviceNames[1] = "First";
    player.deviceNames[16] = "Last";
    // Index 0 answers with device 1's name, and past 16 there is no name.
    EXPECT_EQ(SoundDeviceName(player, 0), "First");
    EXPECT_EQ(SoundDeviceName(player, 1), "First");
    EXPECT_EQ(SoundDeviceName(player, 2), "Speakers");
    EXPECT_EQ(SoundDeviceName(player, 16), "Last");
    EXPECT_EQ(SoundDeviceName(player, 17), "");
}

}  // namespace
}  // namespace kovenet::sound
