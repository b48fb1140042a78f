// Wave file reading over any bytes: never a read outside them, and what is kept fits the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/sound/wave_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy, so that the sanitizer sees any read past the file's bytes.
    std::vector<uint8_t> file(data, data + size);
    file.shrink_to_fit();
    kovenet::sound::WaveData wave;
    if (kovenet::sound::ReadWave(file.data(), file.size(), wave).empty()) {
        if (wave.samples.empty() || wave.samples.size() > size || wave.format.blockAlign == 0 ||
            wave.samples.size() % wave.format.blockAlign != 0 || wave.format.extra.size() > size)
            std::abort();
    }
    return 0;
}
