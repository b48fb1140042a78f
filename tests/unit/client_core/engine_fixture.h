// Test fixture: a request engine with fake seams (clock, send queue, connection, pump, log) and a request-area builder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/core/request_engine.h"
#include "wire/le.h"

namespace kovenet::client::test {

using Bytes = std::vector<uint8_t>;

// Request records as an application writes them, ended by a zero DWORD.
struct AreaBuilder {
    // Little-endian DWORDs from wire::StoreU32 and record payloads, in call order.
    Bytes bytes;

    void U32(uint32_t v)
    {
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        wire::StoreU32(&bytes[at], v);
    }
    // Kind 1: offset, size and destination, then size bytes of fill, so the record occupies its
    // full length in the area.
    AreaBuilder& Read(uint32_t offset, uint32_t size, uint32_t destination = 0, uint8_t fill = 0xEE)
    {
        U32(1);
        U32(offset);
        U32(size);
        U32(destination);
        bytes.insert(bytes.end(), size, fill);
        return *this;
    }
    // Kind 4: as kind 1 but with a 64-bit destination stored low DWORD first, making a 20-byte
    // header.
    AreaBuilder& Read64(uint32_t offset, uint32_t size, uint64_t destination)
    {
        U32(4);
        U32(offset);
        U32(size);
        U32(static_cast<uint32_t>(destination));
        U32(static_cast<uint32_t>(destination >> 32));
        bytes.insert(bytes.end(), size, 0xEE);
        return *this;
    }
    // Kind 2: offset and length, then the data itself; no destination field, so its header is 12
    // bytes, as Records expects.
    AreaBuilder& Write(uint32_t offset, const Bytes& data)
    {
        U32(2);
        U32(offset);
        U32(static_cast<uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // Kind 0xABAC: parameter, length and a zero fourth DWORD, then the data: a 16-byte header like
    // kind 1.
    AreaBuilder& Special(uint32_t parameter, const Bytes& data)
    {
        U32(0xABAC);
        U32(parameter);
        U32(static_cast<uint32_t>(data.size()));
        U32(0);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // A bare DWORD, for kinds or layouts the other builders do not make.
    AreaBuilder& Raw(uint32_t v)
    {
        U32(v);
        return *this;
    }
    // The zero DWORD, and four more bytes: the header check wants 8 bytes at the end marker too,
    // which a real mapping (whole pages) always has.
    Bytes End()
    {
        U32(0);
        U32(0);
        return bytes;
    }
};

// Bytes counting up from first, wrapping at 256 through the uint8_t cast: Seq(3, 0xFF) gives FF 00
// 01.
inline Bytes Seq(size_t n, uint8_t first = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

struct SentBlock {
    Bytes bytes;
};

// Each test gets a fresh store and engine wired to this fixture through ctx; the fakes record log
// lines, sent blocks, sleeps and pumps, and let tests set the clock, the connection state and
// whether the send queue is empty.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = CreateOffsetStore();
        ASSERT_TRUE(store);
        engine = CreateRequestEngine(*store);
        ASSERT_TRUE(engine);
        // The store's log and tick and the engine's seams all reach this fixture through ctx, so
        // one now value drives both clocks.
        store->log.seam.ctx = this;
        store->log.seam.line = [](void* ctx, const char* text, unsigned) {
            static_cast<EngineTest*>(ctx)->lines.emplace_back(text);
        };
        store->hooks.ctx = this;
        store->hooks.tickMs = [](void* ctx) { return static_cast<EngineTest*>(ctx)->now; };
        EngineSeams& k = engine->seams;
        k.ctx = this;
        k.nowMs = [](void* ctx, bool) { return static_cast<EngineTest*>(ctx)->now; };
        k.sleepMs = [](void* ctx, uint32_t ms) {
            auto* t = static_cast<EngineTest*>(ctx);
            // Sleep advances the fake clock by the requested time, at least 1 ms, so a wait loop
            // always moves on; onSleep lets a test change state during the wait.
            t->now += ms == 0 ? 1 : ms;
            ++t->sleeps;
            if (t->onSleep)
                t->onSleep();
        };
        k.pumpMessages = [](void* ctx) {
            auto* t = static_cast<EngineTest*>(ctx);
            ++t->pumps;
            // Returns onPump's value, or 0 when no hook is set.
            return t->onPump ? t->onPump() : 0;
        };
        k.sendBlock = [](void* ctx, uint8_t* block, uint32_t length) {
            auto* t = static_cast<EngineTest*>(ctx);
            t->sent.push_back(SentBlock{Bytes(block, block + length)});
            // sendBlock owns the block: its bytes are copied, then the buffer goes back to the
            // engine's pool.
            FreeBuffer(t->engine->buffers, block);
        };
        k.sendQueueEmpty = [](void* ctx) { return static_cast<EngineTest*>(ctx)->queueEmpty; };
        k.connectionState = [](void* ctx) { return static_cast<EngineTest*>(ctx)->connection; };
        // Not idle unless a test says so: the last data-asking send was "just now".
        now = 100000;
        // Both times set to now, so the optimiser sees no idle gap at the start.
        engine->optimiser.lastDataSendTime = now;
        engine->optimiser.lastTick = now;
    }

    // Marks [offset, offset + data.size()) arrived with these bytes.
    void Arrive(uint32_t offset, const Bytes& data)
    {
        // The data length is passed as the size, so the span marked arrived matches the bytes
        // given.
        ProcessRead(*store, true, false, offset, static_cast<uint32_t>(data.size()), data.data(), 0);
    }

    // Runs a local request over area (its real length is area.size()).
    int RunLocal(Bytes& area)
    {
        // The slot only points at area, so area must outlive the request.
        RequestSlot* slot = AllocSlot(engine->slots);
        EXPECT_NE(slot, nullptr);
        slot->view = area.data();
        slot->viewSize = area.size();
        return ProcessRequest(*engine, slot, 0, 0, true);
    }

    // Runs MakeSmallerRequest over a block built from records (header + records), with room to grow.
    Bytes Optimise(const Bytes& records, uint32_t appId, bool* needed = nullptr, uint32_t* neededOffset = nullptr,
                   size_t spare = kBufferSpare)
    {
        // An 11-byte header whose first DWORD holds the records' length, then the records, then
        // spare bytes of 0xCD as room to grow; MakeSmallerRequest returns the new length and the
        // block is cut to it.
        Bytes block(11 + records.size() + spare, 0xCD);
        std::memcpy(block.data() + 11, records.data(), records.size());
        wire::StoreU32(block.data(), static_cast<uint32_t>(records.size()));
        bool n = false;
        uint32_t o = 0;
        // Local n and o take the results, so the caller's out-pointers may be null.
        const size_t len = MakeSmallerRequest(*engine, block.data(), 11 + records.size(), block.size(), &n, &o, appId);
        if (needed)
            *needed = n;
        if (neededOffset)
            *neededOffset = o;
        block.resize(len);
        return block;
    }

    bool Logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l == text)
                return true;
        return false;
    }

    std::unique_ptr<OffsetStore> store;
    std::unique_ptr<RequestEngine> engine;
    std::vector<std::string> lines;
    std::vector<SentBlock> sent;
    uint32_t now = 0;
    int connection = 1;
    bool queueEmpty = true;
    int sleeps = 0;
    int pumps = 0;
    std::function<void()> onSleep;
    std::function<int()> onPump;
};

// Records of a block after its 11-byte header, as (kind, offset, size) plus data.
struct Rec {
    uint32_t kind;
    uint32_t offset;
    uint32_t size;
    Bytes data;
};

// Walks the records after the 11-byte header: 12-byte headers by default, 16 for kinds 1 and
// 0xABAC, and kind 0x7001 has a 16-byte header with no data whatever its size says; a record
// running past the block's end stops the walk.
inline std::vector<Rec> Records(const Bytes& block)
{
    std::vector<Rec> out;
    size_t p = 11;
    // A record needs at least its kind, offset and size, 12 bytes.
    while (p + 12 <= block.size()) {
        Rec r{wire::LoadU32(&block[p]), wire::LoadU32(&block[p + 4]), wire::LoadU32(&block[p + 8]), {}};
        size_t header = 12;
        size_t dataLen = r.size;
        if (r.kind == 1 || r.kind == 0xABAC)
            header = 16;
        if (r.kind == 0x7001)
            header = 16, dataLen = 0;
        if (p + header + dataLen > block.size())
            break;
        r.data.assign(block.begin() + static_cast<long>(p + header), block.begin() + static_cast<long>(p + header + dataLen));
        out.push_back(r);
        p += header + dataLen;
    }
    return out;
}

}  // namespace kovenet::client::test
