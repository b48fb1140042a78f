// Fuzz target: what the peer takes from outside (script text, and a client's byte stream cut into
// blocks, recorded and answered) must never read or write out of bounds, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/testpeer/peer_blocks.h"
#include "tools/testpeer/peer_script.h"

using namespace kovenet::testpeer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the input's role so one corpus grows both.
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;
    if (data[0] & 1) {
        std::vector<ScriptCommand> script;
        std::string error;
        ParseScript(std::string_view(reinterpret_cast<const char*>(rest), n), script, error);
        return 0;
    }
    static const std::vector<uint8_t> image(0x10000, 0x5A);
    StreamCutter cutter(0x8000);
    std::vector<std::vector<uint8_t>> blocks;
    // Split the stream where the second byte says, as two reads would.
    const size_t cut = n ? (data[0] >> 1) % (n + 1) : 0;
    cutter.Feed(rest, cut, blocks);
    cutter.Feed(rest + cut, n - cut, blocks);
    uint8_t capability = 0;
    for (const auto& b : blocks) {
        const PeerBlock block = DecodeClientBlock(b.data(), b.size());
        for (const auto& payload : AnswerReads(block, image, capability, 0x1000))
            if (payload.size() > 0x1000)
                __builtin_trap();
    }
    return 0;
}
