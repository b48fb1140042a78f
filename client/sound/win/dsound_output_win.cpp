// DirectSound output for the sound player (one DirectSound object per device, static buffers).
#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <array>
#include <cstring>

#include "client/sound/win/sound_win.h"

namespace kovenet::sound {

namespace {

// Implements the player's output seam on DirectSound. MakeOutput fills an AudioOutput with
// capture-free functions. Each function gets the DirectSoundState as ctx, and buffer calls also
// get a Buffer* passed as void*. OpenDevice has to succeed for a device index before CreateBuffer
// can use that index, because CreateBuffer refuses a slot whose DirectSound object is null. Each
// buffer is static: the whole sound is copied in once, at creation. DestroyDirectSoundOutput
// releases every opened device, deletes the state and resets the caller's AudioOutput.
struct Device {
    IDirectSound* ds = nullptr;
    // Set only after both the create and the cooperative-level call succeed; a slot with ds and
    // resolved returns at once on the next OpenDevice.
    bool resolved = false;
};

struct DirectSoundState {
    HWND window = nullptr;
    // One slot per device index, 0 to kSoundDevices-1; ds stays null until OpenDevice succeeds for
    // that index.
    std::array<Device, kSoundDevices> devices;
};

struct Buffer {
    IDirectSoundBuffer* buffer = nullptr;
    // Non-null only for Positional buffers; the setPosition and release lambdas test it.
    IDirectSound3DBuffer* positional = nullptr;
};

// Enumeration context: name is the prefix to look for, and guid and found are filled in on the
// first match.
struct Match {
    const char* name;
    GUID guid;
    bool found;
};

// Compares only the first strlen(name) characters, ignoring case, so "Speakers" matches "Speakers
// (USB Audio)". Entries with a null GUID are skipped. Returning FALSE stops the enumeration at the
// first match.
BOOL CALLBACK MatchDevice(LPGUID guid, LPCSTR description, LPCSTR, LPVOID ctx)
{
    auto* m = static_cast<Match*>(ctx);
    if (guid && description && _strnicmp(description, m->name, std::strlen(m->name)) == 0) {
        m->guid = *guid;
        m->found = true;
        return FALSE;
    }
    return TRUE;
}

// Keeps every entry, null GUID included, and stores a null description as "", so indices stay in
// enumeration order.
BOOL CALLBACK ListDevice(LPGUID, LPCSTR description, LPCSTR, LPVOID ctx)
{
    static_cast<std::vector<std::string>*>(ctx)->push_back(description ? description : "");
    return TRUE;
}

bool OpenDevice(void* ctx, int device, const char* name)
{
    auto* s = static_cast<DirectSoundState*>(ctx);
    if (device < 0 || device >= kSoundDevices)
        return false;
    Device& d = s->devices[device];
    if (d.ds && d.resolved)
        return true;
    if (d.ds) {
        d.ds->Release();
        d.ds = nullptr;
    }
    // A null or empty name skips the enumeration. In that case, and when no description matches,
    // found stays false and DirectSoundCreate gets a null GUID, which opens the default device.
    Match m{name ? name : "", GUID{}, false};
    if (m.name[0] != 0)
        DirectSoundEnumerateA(MatchDevice, &m);
    if (FAILED(DirectSoundCreate(m.found ? &m.guid : nullptr, &d.ds, nullptr)) || !d.ds) {
        d.ds = nullptr;
        return false;
    }
    // The normal cooperative level needs a window; with none given, the desktop window stands in.
    HWND window = s->window ? s->window : GetDesktopWindow();
    if (FAILED(d.ds->SetCooperativeLevel(window, DSSCL_NORMAL))) {
        d.ds->Release();
        d.ds = nullptr;
        return false;
    }
    d.resolved = true;
    return true;
}

void* CreateBuffer(void* ctx, int device, const WaveFormat& format, const uint8_t* data, size_t size, BufferKind kind,
                   bool globalFocus)
{
    auto* s = static_cast<DirectSoundState*>(ctx);
    // Also rejects sizes that do not fit the DWORD dwBufferBytes, which the cast below relies on.
    if (device < 0 || device >= kSoundDevices || !s->devices[device].ds || size == 0 || size > 0xFFFFFFFFu)
        return nullptr;
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = format.channels;
    w.nSamplesPerSec = format.rate;
    w.nAvgBytesPerSec = format.bytesPerSecond;
    w.nBlockAlign = format.blockAlign;
    w.wBitsPerSample = format.bits;
    DSBUFFERDESC desc{};
    desc.dwSize = sizeof desc;
    // Every buffer gets volume control. Pan and 3D are exclusive: Positional gets 3D, Panned gets
    // pan, and any other kind gets neither.
    desc.dwFlags = DSBCAPS_STATIC | DSBCAPS_CTRLVOLUME | DSBCAPS_GETCURRENTPOSITION2;
    // With global focus, the buffer keeps playing while another application has the focus.
    if (globalFocus)
        desc.dwFlags |= DSBCAPS_GLOBALFOCUS;
    if (kind == BufferKind::Positional)
        desc.dwFlags |= DSBCAPS_CTRL3D;
    else if (kind == BufferKind::Panned)
        desc.dwFlags |= DSBCAPS_CTRLPAN;
    desc.dwBufferBytes = static_cast<DWORD>(size);
    desc.lpwfxFormat = &w;
    auto* b = new (std::nothrow) Buffer();
    if (!b)
        return nullptr;
    if (FAILED(s->devices[device].ds->CreateSoundBuffer(&desc, &b->buffer, nullptr)) || !b->buffer) {
        delete b;
        return nullptr;
    }
    // Each failure path releases what was acquired so far before deleting the Buffer, so nothing
    // half-made is returned.
    if (kind == BufferKind::Positional &&
        (FAILED(b->buffer->QueryInterface(IID_IDirectSound3DBuffer, reinterpret_cast<void**>(&b->positional))) ||
         !b->positional)) {
        b->buffer->Release();
        delete b;
        return nullptr;
    }
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0;
    DWORD n2 = 0;
    // Locks the whole buffer from offset 0; the copy below fills both returned parts and never
    // writes past n1 or n2.
    if (FAILED(b->buffer->Lock(0, desc.dwBufferBytes, &p1, &n1, &p2, &n2, 0))) {
        if (b->positional)
            b->positional->Release();
        b->buffer->Release();
        delete b;
        return nullptr;
    }
    // For example, size 1000 with n1 600 and n2 400 copies 600 bytes into p1 and then 400 into p2.
    const size_t first = n1 < size ? n1 : size;
    std::memcpy(p1, data, first);
    if (p2 && n2 > 0 && size > first)
        std::memcpy(p2, data + first, size - first < n2 ? size - first : n2);
    b->buffer->Unlock(p1, n1, p2, n2);
    return b;
}

// Turns the opaque handle from CreateBuffer back into a Buffer; every buffer lambda needs such a
// handle.
Buffer* B(void* buffer)
{
    return static_cast<Buffer*>(buffer);
}

AudioOutput MakeOutput(DirectSoundState* s)
{
    AudioOutput o;
    o.ctx = s;
    o.openDevice = OpenDevice;
    o.createBuffer = CreateBuffer;
    // The results of SetVolume, SetPan, SetPosition and Stop are dropped.
    o.setVolume = [](void*, void* b, int32_t volume) { B(b)->buffer->SetVolume(volume); };
    o.setPan = [](void*, void* b, int32_t pan) { B(b)->buffer->SetPan(pan); };
    o.setPosition = [](void*, void* b, float x, float y, float z) {
        if (B(b)->positional)
            B(b)->positional->SetPosition(x, y, z, DS3D_IMMEDIATE);
    };
    // Returns whether Play succeeded; without loop, the buffer plays once from its current
    // position.
    o.play = [](void*, void* b, bool loop) { return SUCCEEDED(B(b)->buffer->Play(0, 0, loop ? DSBPLAY_LOOPING : 0)); };
    o.stop = [](void*, void* b) { B(b)->buffer->Stop(); };
    o.isPlaying = [](void*, void* b) {
        DWORD status = 0;
        // False both when the status cannot be read and when the buffer is not playing.
        return SUCCEEDED(B(b)->buffer->GetStatus(&status)) && (status & DSBSTATUS_PLAYING) != 0;
    };
    o.release = [](void*, void* b) {
        if (B(b)->positional)
            B(b)->positional->Release();
        B(b)->buffer->Release();
        delete B(b);
    };
    return o;
}

}  // namespace

AudioOutput CreateDirectSoundOutput(HWND window)
{
    // The state is owned through the returned output's ctx and is freed only by
    // DestroyDirectSoundOutput.
    auto* s = new DirectSoundState();
    s->window = window;
    return MakeOutput(s);
}

void DestroyDirectSoundOutput(AudioOutput& output)
{
    auto* s = static_cast<DirectSoundState*>(output.ctx);
    // A default or already destroyed output has a null ctx, so a second call does nothing.
    if (!s)
        return;
    for (Device& d : s->devices)
        if (d.ds)
            d.ds->Release();
    delete s;
    // Clears ctx and every function, so the caller keeps no dangling pointers.
    output = AudioOutput{};
}

std::vector<std::string> DirectSoundDeviceNames()
{
    std::vector<std::string> names;
    // One name per enumerated entry, through ListDevice.
    DirectSoundEnumerateA(ListDevice, &names);
    return names;
}

}  // namespace kovenet::sound
