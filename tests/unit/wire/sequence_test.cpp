// Client block-sequence check: counters, reconnection, UDP discards, broadcasts, number wrap.
#include "wire/sequence.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovenet::wire {
namespace {

// One call to CheckBlockSequence and what it must return; at their defaults, fUsed and udp make it
// an ordinary stream block with no broadcast bit.
struct Step {
    uint32_t number;
    SequenceStatus status;
    int64_t expected;  // checked only for errors and discards
    uint8_t fUsed = 0;
    bool udp = false;
};

// Feeds the steps in order to one BlockSequence, so each result depends on the state the earlier
// steps left behind; every step must also echo its number in received.
void ExpectSteps(BlockSequence& s, const std::vector<Step>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        const SequenceResult r = CheckBlockSequence(s, st.number, st.fUsed, st.udp);
        EXPECT_EQ(r.status, st.status) << "step " << i << " block " << st.number;
        EXPECT_EQ(r.received, st.number);
        if (st.status != SequenceStatus::InSequence && st.status != SequenceStatus::Unchecked &&
            st.status != SequenceStatus::Broadcast) {
            EXPECT_EQ(r.expected, st.expected) << "step " << i;
        }
    }
}

// Connects and then feeds blocks 0 to lastNumber in order, so ConnectedAfter(4) leaves a sequence
// whose next expected block is 5.
BlockSequence ConnectedAfter(uint32_t lastNumber)
{
    BlockSequence s;
    OnConnect(s);
    for (uint32_t n = 0; n <= lastNumber; ++n) CheckBlockSequence(s, n, 0, false);
    return s;
}

// Trace: after 6 the next expected block is 7, so a second 6 is Duplicated. 9 skips 7 and 8, so it
// is Missed. 8 then arrives Late against an expected 10, one past the highest seen, 9.
TEST(BlockSequence, DuplicatedMissedAndLate)
{
    BlockSequence s = ConnectedAfter(4);
    ExpectSteps(s, {
               {5, SequenceStatus::InSequence, 0},
               {6, SequenceStatus::InSequence, 0},
               {6, SequenceStatus::Duplicated, 7},
               {9, SequenceStatus::Missed, 7},
               {8, SequenceStatus::Late, 10},
               {10, SequenceStatus::InSequence, 0},  // follows the highest seen
           });
    EXPECT_EQ(s.duplicated, 1u);
    EXPECT_EQ(s.missed, 1u);
    EXPECT_EQ(s.late, 1u);
}

TEST(BlockSequence, FirstBlocksOfAConnection)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"server restarts numbering", {{0, SequenceStatus::InSequence, 0}, {1, SequenceStatus::InSequence, 0}}},
        {"server continues numbering", {{21, SequenceStatus::InSequence, 0}, {22, SequenceStatus::InSequence, 0}}},
        {"unrelated number starts unchecked",
         {{50, SequenceStatus::Unchecked, 0}, {51, SequenceStatus::InSequence, 0}, {53, SequenceStatus::Missed, 52}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second OnConnect on a sequence that has reached 20 acts as a reconnection: 20 is kept
        // in previous and the countdown starts.
        BlockSequence s = ConnectedAfter(20);
        OnConnect(s);
        EXPECT_EQ(s.previous, 20);
        EXPECT_EQ(s.countdown, kReconnectCountdown);
        // While the countdown runs, block 0 and block 21 both count as in sequence. 50 is neither,
        // so it is taken unchecked as the new base, and 51 follows it.
        ExpectSteps(s, c.steps);
        EXPECT_EQ(s.duplicated + s.late, 0u);
    }
}

TEST(BlockSequence, BlockZeroEndsTheCountdown)
{
    BlockSequence s = ConnectedAfter(20);
    OnConnect(s);
    // During the countdown, a block other than 0 uses up one step of it, while block 0 ends it at
    // once.
    CheckBlockSequence(s, 21, 0, false);
    EXPECT_EQ(s.countdown, kReconnectCountdown - 1);
    CheckBlockSequence(s, 0, 0, false);
    EXPECT_EQ(s.countdown, 0);
    ExpectSteps(s, {{1, SequenceStatus::InSequence, 0}});
}

TEST(BlockSequence, UdpDiscardsOldNumberingAfterConnectionReset)
{
    BlockSequence s = ConnectedAfter(40);
    OnConnectionReset(s);
    OnConnect(s);
    EXPECT_LT(s.countdown, 0);  // the reset marker survives the reconnection
    // Over UDP after a reset, the first block is taken as a base. Later blocks above 10 are
    // discarded while the countdown is negative, even 31 right after 30, and each discard reports
    // 31 as expected.
    ExpectSteps(s, {
               {30, SequenceStatus::Unchecked, 0, 0, true},  // nothing to judge it by yet
               {31, SequenceStatus::Discarded, 31, 0, true},
               {35, SequenceStatus::Discarded, 31, 0, true},
               {5, SequenceStatus::Late, 31, 0, true},       // 10 or lower is never discarded
               {0, SequenceStatus::InSequence, 0, 0, true},  // block 0 clears the countdown
               {1, SequenceStatus::InSequence, 0, 0, true},
           });
    EXPECT_EQ(s.countdown, 0);
    // With the countdown cleared, numbers above 10 pass again over UDP.
    for (uint32_t n = 2; n <= 12; ++n) ExpectSteps(s, {{n, SequenceStatus::InSequence, 0, 0, true}});
}

TEST(BlockSequence, StreamTransportsNeverDiscard)
{
    BlockSequence s = ConnectedAfter(40);
    OnConnectionReset(s);
    OnConnect(s);
    // Without the udp flag, the same 31 after 30 is in sequence rather than discarded.
    ExpectSteps(s, {{30, SequenceStatus::Unchecked, 0}, {31, SequenceStatus::InSequence, 0}});
}

TEST(BlockSequence, BroadcastBitTakesNoPartInTheCheck)
{
    BlockSequence s = ConnectedAfter(5);
    // Any fUsed holding the 0x80 bit, with or without other bits, makes the block a Broadcast
    // whatever its number. Counters and high are left untouched, so 6 still follows 5.
    ExpectSteps(s, {
               {100, SequenceStatus::Broadcast, 0, 0x80},
               {3, SequenceStatus::Broadcast, 0, 0x81},
               {6, SequenceStatus::InSequence, 0},
           });
    EXPECT_EQ(s.missed + s.duplicated + s.late, 0u);
    EXPECT_EQ(s.high, 6);
}

TEST(BlockSequence, NumbersNearTheTopOfTheRange)
{
    // 0xFFFFFFFF is a real block number, distinct from "none" (-1).
    BlockSequence fresh;
    OnConnect(fresh);
    CheckBlockSequence(fresh, 0, 0, false);
    // With the countdown forced off, the jump from 0 to 0xFFFFFFFF is judged as an ordinary gap:
    // Missed against an expected 1.
    fresh.countdown = 0;
    ExpectSteps(fresh, {{0xFFFFFFFFu, SequenceStatus::Missed, 1}});
    EXPECT_EQ(fresh.last, 0xFFFFFFFFll);

    // The server's u32 counter wraps to 0.
    BlockSequence s;
    // Set directly with no OnConnect, so the sequence sits at the top of the u32 range and must
    // accept 0xFFFFFFFF, 0, 1 as consecutive.
    s.last = 0xFFFFFFFEll;
    s.high = 0xFFFFFFFEll;
    ExpectSteps(s, {
               {0xFFFFFFFFu, SequenceStatus::InSequence, 0},
               {0, SequenceStatus::InSequence, 0},
               {1, SequenceStatus::InSequence, 0},
           });
    EXPECT_EQ(s.missed + s.duplicated + s.late, 0u);
}

}  // namespace
}  // namespace kovenet::wire
