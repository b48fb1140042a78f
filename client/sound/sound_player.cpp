// Sound player (keeps the 256 sound requests, the device names and the list of playing sounds).
#include "client/sound/sound_player.h"

#include <cmath>

#include "client/sound/sound_names.h"

namespace kovenet::sound {

namespace {

// Indexed by the direction rounded to the nearest 45 degrees: 0 and 180 are centred, 45 to 135 is
// full right, and 225 to 315 is full left.
constexpr int32_t kPanByOctant[8] = {0, 10000, 10000, 10000, 0, -10000, -10000, -10000};
// A stopped buffer reports "not playing" at once on every known device; the bound only keeps a
// broken driver from holding the sound lock for ever.
constexpr int kStopWaitYields = 1000;

void Log(SoundPlayer& p, const std::string& text)
{
    if (p.seams.log)
        p.seams.log(p.seams.ctx, text.c_str());
}

bool ValidReference(int reference)
{
    return reference >= 1 && reference <= kSoundRequests;
}

// Under the lock.
std::vector<PlayingSound>::iterator FindPlaying(SoundPlayer& p, int index)
{
    for (auto it = p.playing.begin(); it != p.playing.end(); ++it)
        if (it->index == index)
            return it;
    return p.playing.end();
}

// Under the lock: the request gives up its record.
void FreeRequest(SoundRequest& r)
{
    // Clearing the reference frees the slot for PlaySound and makes QuerySound, StopSound and
    // AdjustSound ignore the old reference; kSoundEnded stays until PlaySound reuses the slot and
    // resets the whole record.
    r.flags = (r.flags & ~kSoundPlaying) | kSoundEnded;
    r.reference = 0;
}

void ApplyVolumeAndDirection(SoundPlayer& p, const PlayingSound& s, const SoundRequest& r)
{
    AudioOutput& o = p.output;
    o.setVolume(o.ctx, s.buffer, r.volume);
    // y is always 0, so positional sounds lie in the horizontal plane; plain buffers take only the
    // volume.
    if (s.kind == BufferKind::Positional)
        o.setPosition(o.ctx, s.buffer, r.x, 0.0f, r.z);
    else if (s.kind == BufferKind::Panned)
        o.setPan(o.ctx, s.buffer, r.pan);
}

void FailStart(SoundPlayer& p, int index, const char* file, const std::string& why)
{
    // The lock is taken here, after logging, and std::mutex is not recursive, so a caller must not
    // hold p.lock when calling this.
    Log(p, std::string("Sound ") + file + " not played: " + why);
    std::lock_guard<std::mutex> guard(p.lock);
    FreeRequest(p.requests[index]);
}

}  // namespace

void EvaluateSound(SoundRequest& r, int volume, int direction)
{
    if (volume < 0) {
        r.flags |= kSoundPositional;
        // A negative volume means positional: -40 becomes 40, and anything below -100 becomes 100.
        volume = volume < -100 ? 100 : -volume;
    }
    if (volume > 100)
        volume = 100;
    // Maps 0 to 100 onto -1000 to 0 hundredths of a decibel: 100 gives 0, 50 gives -500 and 0
    // gives -1000.
    r.volume = (volume - 100) * 10;
    // Callers pass direction % 360, so any negative input lands here: the sound is centred and
    // placed at the origin.
    if (direction < 0) {
        r.pan = 0;
        r.x = 0;
        r.z = 0;
        return;
    }
    // Adding 45 to twice the angle rounds it to the nearest 45 degrees: 23 gives (46+45)/90 = 1,
    // full right; 359 gives 8, which % 8 wraps to 0, centre.
    r.pan = kPanByOctant[((2 * direction + 45) / 90) % 8];
    const double radians = direction * 3.14159265358979323846 / 180.0;
    // Direction 0 puts the source at z = 1, and 90 puts it at x = 1.
    r.x = static_cast<float>(std::sin(radians));
    r.z = static_cast<float>(std::cos(radians));
}

int PlaySound(SoundPlayer& p, const std::string& scriptFolder, const std::string& name, int device, int volume,
              int direction, bool loop)
{
    if (name.empty())
        return 0;
    int index = -1;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        // The search starts at next and wraps round, so a slot freed a moment ago is not handed
        // out again at once and an old reference rarely names the new sound.
        for (int n = 0; n < kSoundRequests; ++n) {
            const int i = (p.next + n) % kSoundRequests;
            if (p.requests[i].reference == 0) {
                index = i;
                break;
            }
        }
        if (index < 0)
            return 0;
        p.next = (index + 1) % kSoundRequests;
        SoundRequest& r = p.requests[index];
        // Resetting the whole record drops the flags left by the previous sound, including
        // kSoundEnded and kSoundPositional.
        r = SoundRequest{};
        r.reference = index + 1;
        if (loop)
            r.flags = kSoundLoop;
        // Any device outside 0 to 15 falls back to 0, the default device.
        r.device = (device >= 0 && device < 16) ? device : 0;
        EvaluateSound(r, volume, direction % 360);
    }
    // The lock is already released here because StartSound and FailStart take it themselves.
    const int reference = index + 1;
    std::string why;
    const std::string file = SoundFileName(scriptFolder, name, p.folder, p.seams.getEnv, p.seams.ctx, why);
    // A refused name still returns its reference; the request is already freed, so QuerySound
    // reports false for it.
    if (file.empty()) {
        FailStart(p, index, name.c_str(), why);
        return reference;
    }
    if (p.seams.startOnMain)
        p.seams.startOnMain(p.seams.ctx, p, index, file.c_str());
    else
        StartSound(p, index, file.c_str());
    return reference;
}

void StartSound(SoundPlayer& p, int index, const char* file)
{
    if (index < 0 || index >= kSoundRequests)
        return;
    SoundRequest r;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        SoundRequest& held = p.requests[index];
        // Skips a slot that is free.
        if (held.reference != index + 1)
            return;
        held.flags &= ~(kSoundPlaying | kSoundEnded | kSoundStopRequested);
        // The request is copied so that the slow device, file and conversion work runs without the
        // lock.
        r = held;
    }
    AudioOutput& o = p.output;
    const int device = r.device;
    if (!o.openDevice || !o.openDevice(o.ctx, device, p.deviceNames[device].c_str()))
        return FailStart(p, index, file, "the sound device cannot be opened");

    std::vector<uint8_t> bytes;
    if (!p.seams.readFile || !p.seams.readFile(p.seams.ctx, file, kMaxWaveFileBytes, bytes))
        return FailStart(p, index, file, "the file cannot be read");
    WaveData wave;
    std::string why = ReadWave(bytes.data(), bytes.size(), wave);
    if (!why.empty())
        return FailStart(p, index, file, why);
    // The file's bytes are released before conversion and the source wave after it, so at most two
    // large copies are alive at any step.
    bytes.clear();
    bytes.shrink_to_fit();
    WaveData pcm;
    why = p.seams.convert ? p.seams.convert(p.seams.ctx, wave, pcm) : "no converter";
    if (!why.empty())
        return FailStart(p, index, file, why);
    wave = WaveData{};

    PlayingSound s;
    s.index = index;
    // Sounds that are not positional get a global-focus buffer; positional ones do not.
    const bool globalFocus = (r.flags & kSoundPositional) == 0;
    // Kinds are tried from richest to simplest; the first buffer the device accepts fixes how
    // ApplyVolumeAndDirection steers it from then on.
    for (BufferKind kind : {BufferKind::Positional, BufferKind::Panned, BufferKind::Plain}) {
        s.buffer = o.createBuffer(o.ctx, device, pcm.format, pcm.samples.data(), pcm.samples.size(), kind, globalFocus);
        if (s.buffer) {
            s.kind = kind;
            break;
        }
    }
    if (!s.buffer)
        return FailStart(p, index, file, "no sound buffer can be made");
    pcm = WaveData{};
    ApplyVolumeAndDirection(p, s, r);
    if (!o.play(o.ctx, s.buffer, (r.flags & kSoundLoop) != 0)) {
        o.release(o.ctx, s.buffer);
        return FailStart(p, index, file, "the sound does not start");
    }
    // kSoundPlaying is set in the same locked step that lists the buffer, so StopSound and
    // AdjustSound see the flag only once the buffer can be found.
    std::lock_guard<std::mutex> guard(p.lock);
    p.playing.insert(p.playing.begin(), s);
    p.requests[index].flags |= kSoundPlaying;
}

void StopSound(SoundPlayer& p, int reference)
{
    if (!ValidReference(reference))
        return;
    std::lock_guard<std::mutex> guard(p.lock);
    SoundRequest& r = p.requests[reference - 1];
    // A sound that is still starting has no kSoundPlaying yet, so stopping it does nothing.
    if (r.reference != reference || (r.flags & kSoundPlaying) == 0)
        return;
    r.flags |= kSoundStopRequested;
    auto it = FindPlaying(p, reference - 1);
    if (it != p.playing.end()) {
        AudioOutput& o = p.output;
        o.stop(o.ctx, it->buffer);
        // The wait holds p.lock, so other sound calls block until the buffer reports stopped or
        // the yields run out.
        for (int n = 0; n < kStopWaitYields && o.isPlaying(o.ctx, it->buffer); ++n)
            if (p.seams.yield)
                p.seams.yield(p.seams.ctx);
        o.release(o.ctx, it->buffer);
        p.playing.erase(it);
    }
    // The request is freed even when no playing entry was found.
    FreeRequest(r);
}

bool QuerySound(SoundPlayer& p, int reference)
{
    if (!ValidReference(reference))
        return false;
    std::lock_guard<std::mutex> guard(p.lock);
    const SoundRequest& r = p.requests[reference - 1];
    return r.reference == reference && (r.flags & kSoundPlaying) != 0;
}

void AdjustSound(SoundPlayer& p, int reference, int volume, int direction)
{
    if (!ValidReference(reference))
        return;
    std::lock_guard<std::mutex> guard(p.lock);
    SoundRequest& r = p.requests[reference - 1];
    if (r.reference != reference || (r.flags & kSoundPlaying) == 0)
        return;
    // EvaluateSound can set kSoundPositional but never clears it, and the buffer's kind was fixed
    // at start, so only the volume and the pan or position change here.
    EvaluateSound(r, volume, direction % 360);
    auto it = FindPlaying(p, reference - 1);
    if (it != p.playing.end())
        ApplyVolumeAndDirection(p, *it, r);
}

std::string SoundDeviceName(SoundPlayer& p, int n)
{
    if (n > 16)
        return "";
    // Any n below 1, including 0, gives device 1's name, so device 0's name is never returned.
    if (n < 1)
        n = 1;
    std::lock_guard<std::mutex> guard(p.lock);
    return p.deviceNames[n];
}

void CloseSounds(SoundPlayer& p)
{
    std::lock_guard<std::mutex> guard(p.lock);
    AudioOutput& o = p.output;
    for (auto it = p.playing.begin(); it != p.playing.end();) {
        // A buffer that still reports playing, such as a loop, stays in the list and is not
        // released.
        if (o.isPlaying(o.ctx, it->buffer)) {
            ++it;
            continue;
        }
        o.release(o.ctx, it->buffer);
        it = p.playing.erase(it);
    }
}

}  // namespace kovenet::sound
