// A server core over the fake simulator, with helpers to send client blocks and read the
// blocks assembled in return.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "server/server_core.h"
#include "tests/unit/server/client_view.h"
#include "tests/unit/server/fake_sim.h"
#include "wire/records.h"

namespace kovenet::server::testing {

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        core.config = LoadConfigValues(settings);
        core.sim = &sim;
        core.log = &log;
        core.settings = &settings;
        core.startMs = sim.now;
    }

    int Client(uint8_t capability = 0)
    {
        const int slot = OccupySlot(core);
        core.clients[static_cast<size_t>(slot)].data.capability = capability;
        return slot;
    }

    // A block built by fill, sent by slot as one read.
    template <typename Fill>
    std::vector<uint8_t> Block(Fill fill)
    {
        std::vector<uint8_t> buf(wire::kServerBufferSize);
        wire::BlockWriter w(buf.data(), buf.size());
        fill(w);
        buf.resize(w.Finish(0, 0));
        return buf;
    }

    void Send(int slot, const std::vector<uint8_t>& bytes) { ProcessRq(core, bytes.data(), bytes.size(), slot); }

    void Read(int slot, uint32_t offset, uint32_t size, uint32_t type = wire::kTypeReadRequest)
    {
        Send(slot, Block([&](wire::BlockWriter& w) {
                 if (type == wire::kTypeReadRequest) w.AppendReadRequest(offset, size, 0);
                 else w.AppendCompactRead(type, offset, size);
             }));
    }

    void Write(int slot, uint32_t offset, const std::vector<uint8_t>& data)
    {
        Send(slot, Block([&](wire::BlockWriter& w) {
                 w.AppendWrite(offset, data.data(), static_cast<uint32_t>(data.size()));
             }));
    }

    // Assembles the slot's next block; sent decides whether it is confirmed or abandoned.
    SeenBlock Next(int slot, bool sent = true)
    {
        std::vector<uint8_t> out(wire::kServerBufferSize);
        const size_t len = AssembleClientBlock(core, slot, out.data());
        SeenBlock seen;
        if (len > 0) {
            seen = Decode(out.data(), len);
            EXPECT_TRUE(seen.valid);
            ConfirmBlock(core.clients[static_cast<size_t>(slot)].data, sent);
        }
        return seen;
    }

    ClientRecords& Records(int slot) { return core.clients[static_cast<size_t>(slot)].data; }

    FakeSim sim;
    FakeSettings settings;
    FakeLog log;
    ServerCore core;
};

}  // namespace kovenet::server::testing
