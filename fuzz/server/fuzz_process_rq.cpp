// ProcessRq on arbitrary client bytes: cut into reads, processed, then a block assembled.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/server_core.h"
#include "tests/unit/server/fake_sim.h"
#include "wire/block.h"

using namespace kovenet::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    testing::FakeSim sim;
    testing::FakeSettings settings;
    testing::FakeLog log;
    const uint8_t knobs = data[0];
    if (knobs & 1) settings.Set("User", "IgnoreSumcheck", "Yes");
    if (knobs & 2) settings.Set("User", "TranslateFS2000", "No");
    if (knobs & 4) settings.Set("Config", "MaximumBlock", "512");
    if (knobs & 8) settings.Set("User", "Log", "Debug");
    if (knobs & 16) settings.Set("User", "Monitor", "0,65535,4000,100");
    sim.cordix = (knobs & 32) == 0;
    sim.regions = (knobs & 64) == 0;  // memory windows, or one look-up per range
    ServerCore core;
    core.config = LoadConfigValues(settings);
    core.sim = &sim;
    core.log = &log;
    core.settings = &settings;
    // Two clients sending the same bytes read the same ranges: their assembly shares one
    // comparison and one set of records a frame.
    const int slots[2] = {OccupySlot(core), OccupySlot(core)};

    // The second byte picks where the stream is cut into reads, as TCP may deliver it.
    const size_t cut = 1 + data[1] * 7;
    std::vector<uint8_t> out(kovenet::wire::kServerBufferSize);
    size_t pos = 2;
    while (pos < size) {
        const size_t n = std::min(cut, size - pos);
        for (int slot : slots) ProcessRq(core, data + pos, n, slot);
        sim.now += 100;
        if (knobs & 128) BeginFrame(core);
        for (size_t k = pos; k < pos + n && k + 1 < size; k += 61) sim.space[0x2000 + (data[k] << 5 | data[k + 1] >> 3)] ^= 1;
        pos += n;
        for (int slot : slots) {
            for (int i = 0; i < 3; ++i) {
                if (AssembleClientBlock(core, slot, out.data()) == 0) break;
                ConfirmBlock(core.clients[static_cast<size_t>(slot)].data, (i & 1) == 0);
            }
        }
    }
    for (int slot : slots) ReleaseSlot(core, slot);
    return 0;
}
