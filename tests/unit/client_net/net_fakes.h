// Recording seams for the network core tests: a clock that moves only when slept on.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "client/net/net_seams.h"

namespace kovenet::client::net::testing {

// Stands in for the clock, log, message posting and reconnect seams; the clock starts at 1000 and
// moves only when a test changes now or code calls sleepMs, so timeouts are reached by exact
// arithmetic.
struct Recorder {
    uint32_t now = 1000;
    std::vector<std::string> logs;
    std::vector<std::pair<uint32_t, uint32_t>> posts;
    int reconnects = 0;

    NetSeams Seams()
    {
        NetSeams s;
        s.ctx = this;
        s.nowMs = [](void* c) { return static_cast<Recorder*>(c)->now; };
        s.sleepMs = [](void* c, uint32_t ms) { static_cast<Recorder*>(c)->now += ms; };
        s.log = [](void* c, const std::string& line) { static_cast<Recorder*>(c)->logs.push_back(line); };
        // Each post is kept as a (message, value) pair in call order.
        s.post = [](void* c, uint32_t m, uint32_t v) { static_cast<Recorder*>(c)->posts.emplace_back(m, v); };
        s.reconnect = [](void* c) { ++static_cast<Recorder*>(c)->reconnects; };
        return s;
    }
    // Exact whole-line match; Count and Posted likewise count exact lines and exact message ids.
    bool Logged(const std::string& line) const
    {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    int Count(const std::string& line) const
    {
        return static_cast<int>(std::count(logs.begin(), logs.end(), line));
    }
    int Posted(uint32_t message) const
    {
        return static_cast<int>(std::count_if(posts.begin(), posts.end(),
                                              [&](const auto& p) { return p.first == message; }));
    }
};

}  // namespace kovenet::client::net::testing
