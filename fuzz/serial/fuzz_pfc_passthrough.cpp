// The serial passthrough driven by a script of server records, device bytes, port outcomes and
// ticks: the ring and the send queue stay within their limits and every upstream block is framed
// around exactly its record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "client/serial/pfc_passthrough.h"
#include "wire/block.h"
#include "wire/le.h"

using namespace kovenet::client::serial;

namespace {

// The port outcomes and device bytes that each step can set for the passthrough's next calls.
struct Fake {
    bool open = true;
    IoResult nextWrite = IoResult::Done;
    IoResult nextPoll = IoResult::Done;
    std::string device;        // waiting to be read
    std::vector<uint8_t> out;  // written to the PFC port
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fake f;
    Passthrough p;
    p.ops.ctx = &f;
    p.ops.isOpen = [](void* ctx, int) { return static_cast<Fake*>(ctx)->open; };
    p.ops.write = [](void* ctx, int index, const uint8_t* bytes, size_t n) {
        auto& s = *static_cast<Fake*>(ctx);
        // Bytes reach out only for the PFC port and only when the set outcome is not Failed; that
        // outcome is still returned either way.
        if (index == kPortPfc && s.nextWrite != IoResult::Failed)
            s.out.insert(s.out.end(), bytes, bytes + n);
        return s.nextWrite;
    };
    p.ops.poll = [](void* ctx, int) { return static_cast<Fake*>(ctx)->nextPoll; };
    // Hands out at most room bytes and removes them from device.
    p.ops.read = [](void* ctx, uint8_t* into, size_t room) -> long {
        auto& s = *static_cast<Fake*>(ctx);
        const size_t n = std::min(room, s.device.size());
        std::copy(s.device.begin(), s.device.begin() + static_cast<long>(n), into);
        s.device.erase(0, n);
        return static_cast<long>(n);
    };
    // Closing marks the port closed until case 7 opens it again.
    p.ops.close = [](void* ctx, int) { static_cast<Fake*>(ctx)->open = false; };
    size_t at = 0;
    // Each step is an op byte and a length byte; n is the length times eight, clipped to the input
    // left. Only ops 0 and 1 consume n bytes; the other ops take the length byte, data[at - 1], as
    // their argument.
    while (at + 2 <= size) {
        const uint8_t op = data[at] % 8;
        const size_t n = std::min<size_t>(data[at + 1] * 8u, size - at - 2);
        const uint8_t* arg = data + at + 2;
        at += 2;
        switch (op) {
        case 0:
            // The record's second argument is n % 4 and its bytes are the next n input bytes.
            ServerPfcData(p, n % 4, arg, n);
            at += n;
            break;
        case 1:
            f.device.append(reinterpret_cast<const char*>(arg), n);
            at += n;
            break;
        case 2:
            PollPfcInput(p);
            break;
        case 3: {
            const std::vector<uint8_t> block = SendPfcBlock(p, nullptr);
            if (!block.empty()) {
                // A block's first word must equal its payload length, and the word 8 bytes into
                // the payload plus 16 must equal it too, e.g. a 40-byte payload needs 24 there.
                const size_t payload = block.size() - kovenet::wire::kBlockHeaderSize;
                if (kovenet::wire::LoadU32(block.data()) != payload ||
                    kovenet::wire::LoadU32(block.data() + kovenet::wire::kBlockHeaderSize + 8) + 16 != payload)
                    std::abort();
            }
            break;
        }
        case 4:
            WritePort(p, nullptr, 0, kPortPfc);
            break;
        case 5:
            // The length byte picks one of the first three IoResult values.
            f.nextWrite = static_cast<IoResult>(data[at - 1] % 3);
            break;
        case 6:
            f.nextPoll = static_cast<IoResult>(data[at - 1] % 3);
            break;
        case 7:
            // The length byte picks forwarding -1, 0 or 1.
            SetForwarding(p, static_cast<int>(data[at - 1] % 3) - 1);
            f.open = true;
            break;
        }
        // After every step the ring and the PFC send queue must stay within kRingSize and
        // kMaxQueuedBytes.
        if (p.ring.Count() > kRingSize || p.writers[kPortPfc].queuedBytes > kMaxQueuedBytes)
            std::abort();
    }
    return 0;
}
