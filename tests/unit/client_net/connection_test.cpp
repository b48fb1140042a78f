#include "client/net/connection.h"

#include <gtest/gtest.h>

#include <vector>

#include "net_fakes.h"

namespace kovenet::client::net {
namespace {

using testing::Recorder;

TEST(Connection, LocateServerLogsOnFirstTwentyThirdAndSixtyFifthCall)
{
    LocateLogRate rate;
    std::vector<int> logged;
    for (int call = 1; call <= 200; ++call)
        if (LocateServerShouldLog(rate)) logged.push_back(call);
    ASSERT_GE(logged.size(), 4u);
    EXPECT_EQ(logged[0], 1);
    EXPECT_EQ(logged[1], 23);
    EXPECT_EQ(logged[2], 65);
    EXPECT_EQ(logged[3], 65 + 61 + 1);  // threshold 60: 61 silent calls
}

TEST(Connection, LocateServerReasons)
{
    EXPECT_STREQ(LocateServerReason(ProtocolState::Open, false), "Need details from Server Broadcast");
    EXPECT_STREQ(LocateServerReason(ProtocolState::Provisional, true), "Protocol not yet decided");
    EXPECT_STREQ(LocateServerReason(ProtocolState::Fixed, false), "IP protocol needs ServerName or IP address!");
    EXPECT_STREQ(LocateServerReason(ProtocolState::Fixed, true), "IPX needs Server Node");
}

// A UDP link with a fixed protocol and its socket open, in the given state, heard from just now.
ConnTimers UdpLink(const Recorder& rec, int connection)
{
    ConnTimers t;
    t.fixed = true;
    t.udp = true;
    t.socketOpen = true;
    t.connection = connection;
    t.lastReception = rec.now;
    t.lastReadNotification = rec.now;
    return t;
}

// A working TCP connection (state 1).
ConnTimers TcpLink()
{
    ConnTimers t;
    t.fixed = true;
    t.connection = 1;
    t.socketOpen = true;
    return t;
}

// A response timeout of ms, with the network log on.
ConnConfig ResponseConfig(uint32_t ms)
{
    ConnConfig c;
    c.responseTimeMs = ms;
    c.networkLog = true;
    return c;
}

// Runs ticks every 50 ms until one reconnects; returns the time it took.
uint32_t MsUntilReconnect(ConnTimers& t, const ConnConfig& c, Recorder& rec)
{
    const uint32_t start = rec.now;
    for (int i = 0; i < 100000; ++i) {
        rec.now += 50;
        if (ConnectionTick(t, c, rec.now, rec.Seams()).action == TickAction::Reconnect) return rec.now - start;
    }
    return 0;
}

TEST(Connection, ResponseTimeoutWaitsDoubleTwiceThenSingle)
{
    Recorder rec;
    ConnTimers t = TcpLink();
    const ConnConfig c = ResponseConfig(18000);
    const uint32_t expected[] = {36050, 36050, 18050, 18050};
    for (uint32_t ms : expected) {
        t.responsePendingSince = rec.now;
        EXPECT_EQ(MsUntilReconnect(t, c, rec), ms);
    }
    EXPECT_TRUE(rec.Logged("Timed out response: connection assumed lost!"));
    EXPECT_EQ(t.doubling, 0);
}

TEST(Connection, ResponseTimeoutActsOncePerSend)
{
    Recorder rec;
    ConnTimers t = TcpLink();
    const ConnConfig c = ResponseConfig(1000);
    t.responsePendingSince = rec.now;
    EXPECT_EQ(MsUntilReconnect(t, c, rec), 2050u);
    // The ticks after it wait for a new send instead of giving up again and again.
    for (int i = 0; i < 10; ++i) {
        rec.now += 50;
        EXPECT_NE(ConnectionTick(t, c, rec.now, rec.Seams()).action, TickAction::Reconnect);
    }
    EXPECT_EQ(t.doubling, 1);
    EXPECT_EQ(rec.Count("Timed out response: connection assumed lost!"), 1);
}

TEST(Connection, ASendStampedAfterTheTicksClockIsNotOverdue)
{
    Recorder rec;
    ConnTimers t = TcpLink();
    const ConnConfig c = ResponseConfig(18000);
    t.doubling = 0;
    // The send thread stamped its send a moment after the network thread read the clock.
    t.responsePendingSince = rec.now + 1;
    EXPECT_NE(ConnectionTick(t, c, rec.now, rec.Seams()).action, TickAction::Reconnect);
    EXPECT_FALSE(rec.Logged("Timed out response: connection assumed lost!"));
    EXPECT_EQ(t.responsePendingSince, rec.now + 1);
    // It still times out when no answer comes.
    EXPECT_EQ(MsUntilReconnect(t, c, rec), 18050u);
}

TEST(Connection, UdpReceptionTimeoutThenRecognitionAgain)
{
    Recorder rec;
    ConnTimers t = UdpLink(rec, 1);
    t.receiving = true;
    ConnConfig c;
    c.networkLog = true;

    rec.now += kUdpReceptionTimeoutMs - 1;
    ConnectionTick(t, c, rec.now, rec.Seams());
    EXPECT_FALSE(t.waiting);
    rec.now += 1;
    ConnectionTick(t, c, rec.now, rec.Seams());
    EXPECT_TRUE(t.waiting);
    EXPECT_FALSE(t.receiving);
    rec.now += 50;
    ConnectionTick(t, c, rec.now, rec.Seams());
    EXPECT_EQ(rec.Count("Timed out UDP reception: connection assumed lost!"), 1);

    // Data arriving later is accepted again.
    const int state = ServerRecognised(t, rec.now, 0, 2000, false, rec.Seams());
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(rec.Logged("Connection made: receiving okay!"));
    EXPECT_FALSE(t.waiting);
    EXPECT_TRUE(t.receiving);
}

TEST(Connection, RecognitionAfterIdentificationTable)
{
    struct Case {
        int state;
        uint32_t sinceIdentification;
        bool closingRecently;
        int expected;
        bool logs;
    };
    const Case cases[] = {
        {2, 100, false, 1, true},
        {2, 3000, false, 1, true},   // exactly 1.5 x PollInterval: still in time
        {2, 3001, false, 3, true},   // too late: identify again
        {2, 100, true, 1, false},    // the server said it was closing a moment ago
        {1, 100, false, 1, true},
    };
    for (const Case& c : cases) {
        Recorder rec;
        ConnTimers t;
        t.udp = true;
        t.waiting = true;
        t.connection = c.state;
        const uint32_t identified = rec.now;
        EXPECT_EQ(ServerRecognised(t, identified + c.sinceIdentification, identified, 2000, c.closingRecently,
                                   rec.Seams()),
                  c.expected);
        EXPECT_EQ(rec.Logged("Connection made: receiving okay!"), c.logs);
    }
}

TEST(Connection, RecognitionTimesOutFourSecondsAfterABroadcast)
{
    Recorder rec;
    ConnTimers t = UdpLink(rec, 2);
    t.waiting = true;
    ConnConfig c;
    c.networkLog = true;
    t.broadcastSeenAt = rec.now;
    rec.now += kRecognitionTimeoutMs;
    EXPECT_NE(ConnectionTick(t, c, rec.now, rec.Seams()).action, TickAction::Reconnect);
    rec.now += 1;
    EXPECT_EQ(ConnectionTick(t, c, rec.now, rec.Seams()).action, TickAction::Reconnect);
    EXPECT_TRUE(rec.Logged("Timed out Server recognition: re-connecting!"));
}

TEST(Connection, RetryIntervalAndOpenProtocolStart)
{
    struct Case {
        bool fixed;
        uint32_t retryMs;
        uint32_t expectedMs;
    };
    // A fixed protocol retries every second; an open one every MailslotTiming, starting by itself.
    const Case cases[] = {{true, 1000, 1000}, {false, 1000, 1000}, {false, 3000, 3000}};
    for (const Case& c : cases) {
        Recorder rec;
        ConnTimers t;
        t.fixed = c.fixed;
        ConnConfig config;
        config.retryMs = c.retryMs;
        if (c.fixed) t.reconnectDue = rec.now;  // the failed first attempt made it due
        const uint32_t start = rec.now;
        ConnectionTick(t, config, rec.now, rec.Seams());  // the open protocol makes it due here
        EXPECT_NE(t.reconnectDue, 0u);
        EXPECT_EQ(MsUntilReconnect(t, config, rec) / 50 * 50, (c.expectedMs + 49) / 50 * 50) << c.retryMs;
        (void)start;
    }
}

TEST(Connection, ShutdownActionHoldsTheNextAttemptEighteenSeconds)
{
    Recorder rec;
    ConnTimers t;
    t.fixed = true;
    ConnConfig config;
    const uint32_t acted = rec.now;
    rec.now += 300;  // the server's connection closes soon after
    EXPECT_FALSE(HoldAfterShutdownAction(t, 0));
    ASSERT_TRUE(HoldAfterShutdownAction(t, acted));
    // The due time lies ahead: no wrap-around may make it look long passed.
    const uint32_t wait = MsUntilReconnect(t, config, rec);
    EXPECT_GE(wait, kShutdownHoldMs - 300);
    EXPECT_LE(wait, kShutdownHoldMs - 300 + config.retryMs + 50);
}

TEST(Connection, PlannedReconnectionAndUdpReadPoll)
{
    Recorder rec;
    ConnTimers t = UdpLink(rec, 1);
    t.receiving = true;
    t.plannedReconnect = rec.now + 60 * 60000;
    ConnConfig c;
    rec.now += 501;
    t.lastReception = rec.now;
    EXPECT_EQ(ConnectionTick(t, c, rec.now, rec.Seams()).action, TickAction::PostRead);
    t.lastReadNotification = rec.now;
    rec.now = t.plannedReconnect;
    t.lastReception = rec.now;
    const TickOutcome o = ConnectionTick(t, c, rec.now, rec.Seams());
    EXPECT_EQ(o.action, TickAction::Reconnect);
    EXPECT_TRUE(o.titleChanged);
    EXPECT_TRUE(rec.Logged("Uset set timed re-connection now ..."));
    EXPECT_EQ(t.plannedReconnect, 0u);
}

}  // namespace
}  // namespace kovenet::client::net
