/*
 * Unit tests for the client send queue. Blocks are added with SendRequestBlock and leave through
 * SendQueuePop, SendQueueFlush or SendQueueScan. The tests check the depth, byte and loss
 * counters, the over-depth warnings, and how a scan handles partial, failing and disconnected
 * sends. Recorder from the fakes collects log lines and reconnect requests through its seams.
 * ScriptSocket scripts what each socket send call returns, so a scan can be driven step by step.
 * Each queue, settings and recorder is built inside its test or loop iteration, so no state
 * carries over.
 */
#include "client/net/send_queue.h"

#include <gtest/gtest.h>

#include <deque>

#include "net_fakes.h"

namespace kovenet::client::net {
namespace {

using testing::Recorder;

// Makes a block of n copies of fill. The counter tests only care about the size;
// EmptyBlockIsDroppedAndTheNextOneSent passes a fill of 7 so the sent block can be told apart.
std::vector<uint8_t> Block(size_t n, uint8_t fill = 0x5A) { return std::vector<uint8_t>(n, fill); }

TEST(SendQueue, PopAndFlushKeepCountersSound)
{
    SendQueue q;
    SendSettings s;
    Recorder rec;
    SendRequestBlock(q, s, rec.Seams(), Block(10));
    SendRequestBlock(q, s, rec.Seams(), Block(20));
    // With two blocks of 10 and 20 bytes, depth counts the blocks and bytesQueued sums their sizes
    // to 30.
    EXPECT_EQ(q.depth, 2);
    EXPECT_EQ(q.bytesQueued, 30);
    // Pop removes the oldest block, so its 10 bytes leave and 20 remain.
    SendQueuePop(q);
    EXPECT_EQ(q.depth, 1);
    EXPECT_EQ(q.bytesQueued, 20);
    SendQueuePop(q);
    SendQueuePop(q);  // popping an empty queue changes nothing
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.depth, 0);
    EXPECT_EQ(q.bytesQueued, 0);

    for (int i = 0; i < 5; ++i) SendRequestBlock(q, s, rec.Seams(), Block(3));
    // Flush discards the five queued blocks and counts each one as lost.
    SendQueueFlush(q);
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.lost, 5u);
    // highDepth keeps the peak depth seen, here 5 rather than the earlier 2, and flushing does not
    // reset it.
    EXPECT_EQ(q.highDepth, 5);
}

TEST(SendQueue, OverDepthWarningTable)
{
    // Each row gives the over-depth action, the limit, the number of blocks queued, the single
    // expected log line (empty for none), the depth left and the reconnects asked for.
    struct Case {
        OnMaxSendQ mode;
        int maxQ;
        int blocks;
        const char* line;
        int depthAfter;
        int reconnects;
    };
    // With a limit of 3, the fourth block crosses it. Log keeps all four, Flush empties the queue,
    // and Recon empties it and asks for one reconnect. Three blocks stay silent because the depth
    // must exceed the limit, not just reach it.
    const Case cases[] = {
        {OnMaxSendQ::Log, 3, 4, "WARNING! Send() request depth is over 3!", 4, 0},
        {OnMaxSendQ::Flush, 3, 4, "WARNING! Send() request depth is over 3! Queue flushed!", 0, 0},
        {OnMaxSendQ::Recon, 3, 4, "WARNING! Send() request depth is over 3! Will re-connect ...", 0, 1},
        {OnMaxSendQ::Log, 3, 3, "", 3, 0},
    };
    for (const Case& c : cases) {
        SendQueue q;
        SendSettings s;
        s.maxSendQ = c.maxQ;
        s.onMax = c.mode;
        Recorder rec;
        for (int i = 0; i < c.blocks; ++i) SendRequestBlock(q, s, rec.Seams(), Block(8));
        SCOPED_TRACE(c.line);
        if (*c.line) {
            ASSERT_EQ(rec.logs.size(), 1u);
            EXPECT_EQ(rec.logs[0], c.line);
        } else {
            EXPECT_TRUE(rec.logs.empty());
        }
        EXPECT_EQ(q.depth, c.depthAfter);
        // depthAtWarning holds the depth when the warning fired, 4 in Log mode. After Flush or
        // Recon it goes back to 0 along with the queue, and it stays 0 when no warning fired.
        EXPECT_EQ(q.depthAtWarning, *c.line ? c.depthAfter : 0);
        EXPECT_EQ(rec.reconnects, c.reconnects);
    }
}

TEST(SendQueue, LogModeWarnsAgainOnlyAfterAnotherMaxSendQAndFlushesPast250)
{
    SendQueue q;
    SendSettings s;
    s.maxSendQ = 100;
    Recorder rec;
    for (int i = 0; i < 251; ++i) SendRequestBlock(q, s, rec.Seams(), Block(1));
    // Warnings at 101 and 202, then the hard limit at 251 drops the queue so the ring never wraps.
    ASSERT_EQ(rec.logs.size(), 3u);
    EXPECT_EQ(rec.logs[0], "WARNING! Send() request depth is over 100!");
    EXPECT_EQ(rec.logs[2], "ERROR!! Send() request depth is over 250! Queue flushed!");
    EXPECT_TRUE(q.Empty());
    // All 251 blocks count as lost at the hard limit, and the warning depth is cleared with them.
    EXPECT_EQ(q.lost, 251u);
    EXPECT_EQ(q.depthAtWarning, 0);
}

// MaxSendQ and OnMaxSendQ are read and checked with the other settings (settings tests).
TEST(SendQueue, ScanSleep)
{
    // The expectations pin 50 to 49 and show that 0 stays 0 rather than wrapping below zero.
    EXPECT_EQ(SendScanSleep(50), 49u);
    EXPECT_EQ(SendScanSleep(0), 0u);
}

// A socket that answers from a script: each entry is (bytes taken, error).
struct ScriptSocket {
    // Pending (bytes taken, error) steps, used up one per send call; once the script is empty,
    // each call takes the whole buffer.
    std::deque<std::pair<int, int>> script;
    // Bytes accepted so far, in order, for comparison with the queued block.
    std::vector<uint8_t> sent;
    // Counts every send call, failing ones included, so a test can show that no send was tried.
    int calls = 0;
    SendSocket Socket()
    {
        SendSocket s;
        s.ctx = this;
        // A capture-less lambda converts to the plain function pointer that SendSocket holds; ctx
        // carries the ScriptSocket back in.
        s.send = [](void* c, const uint8_t* d, size_t n, int* err) {
            auto* self = static_cast<ScriptSocket*>(c);
            ++self->calls;
            std::pair<int, int> step{static_cast<int>(n), 0};
            if (!self->script.empty()) {
                step = self->script.front();
                self->script.pop_front();
            }
            // A negative byte count stands for a failed call: the error goes out through err and
            // -1 is returned.
            if (step.first < 0) {
                *err = step.second;
                return -1;
            }
            // A step can take fewer bytes than offered, which is how partial sends are scripted,
            // for example 30 of 100.
            const size_t take = std::min(n, static_cast<size_t>(step.first));
            self->sent.insert(self->sent.end(), d, d + take);
            return static_cast<int>(take);
        };
        return s;
    }
};

// A link in state 1 with okToSend set, used by the scan tests as their starting point for a link
// that may send.
SendLink Connected()
{
    SendLink l;
    l.state = 1;
    l.okToSend = true;
    return l;
}

TEST(SendQueueScan, PartialSendsCompleteTheBlockAndNoteTheDataRequest)
{
    SendQueue q;
    SendSettings s;
    Recorder rec;
    std::vector<uint8_t> block(100);
    // Byte i holds i, so comparing sock.sent with block shows the pieces arrived in order, with
    // nothing repeated or skipped.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    SendRequestBlock(q, s, rec.Seams(), block);
    ScriptSocket sock;
    // The script takes 30 bytes, then blocks, then takes the remaining 70, so the scan must retry
    // and resume at offset 30.
    sock.script = {{30, 0}, {-1, kErrorWouldBlock}, {70, 0}};
    SendLink link = Connected();
    link.dataRequest = true;
    SendQueueScan(q, link, s, rec.Seams(), sock.Socket());
    EXPECT_EQ(sock.sent, block);
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.sent, 1u);
    EXPECT_EQ(q.bytesSent, 100u);
    // Sending the block clears the pending data request and stamps when it went out and since when
    // a response has been awaited.
    EXPECT_FALSE(link.dataRequest);
    EXPECT_EQ(link.dataRequestSentAt, 1001u);  // after the one would-block sleep
    EXPECT_NE(link.responsePendingSince, 0u);
}

TEST(SendQueueScan, BlocksQueuedWhileDisconnectedAreDroppedAsLost)
{
    SendQueue q;
    SendSettings s;
    Recorder rec;
    SendRequestBlock(q, s, rec.Seams(), Block(5));
    SendRequestBlock(q, s, rec.Seams(), Block(5));
    ScriptSocket sock;
    SendLink link;  // state 0
    SendQueueScan(q, link, s, rec.Seams(), sock.Socket());
    // With the link in state 0, the scan never calls the socket.
    EXPECT_EQ(sock.calls, 0);
    // One is dropped per scan while the state stays 0.
    EXPECT_EQ(q.lost, 1u);
    SendQueueScan(q, link, s, rec.Seams(), sock.Socket());
    EXPECT_EQ(q.lost, 2u);
    EXPECT_TRUE(q.Empty());
}

TEST(SendQueueScan, EmptyBlockIsDroppedAndTheNextOneSent)
{
    SendQueue q;
    SendSettings s;
    Recorder rec;
    // An empty block cannot be sent, so the scan counts it as lost and goes on to the 4-byte block
    // in the same pass.
    SendRequestBlock(q, s, rec.Seams(), {});
    SendRequestBlock(q, s, rec.Seams(), Block(4, 7));
    ScriptSocket sock;
    SendLink link = Connected();
    SendQueueScan(q, link, s, rec.Seams(), sock.Socket());
    EXPECT_EQ(q.lost, 1u);
    EXPECT_EQ(q.sent, 1u);
    EXPECT_EQ(sock.sent, Block(4, 7));
}

TEST(SendQueueScan, SendFailuresTable)
{
    struct Case {
        const char* name;
        std::deque<std::pair<int, int>> script;
        bool udp;
        const char* line;
        int stateAfter;
        bool waitingRecognition;
    };
    // This holds one more would-block step than the scan's sleep limit, so the scan gives up
    // before the script runs out; otherwise the default full-take step would let the send succeed.
    std::deque<std::pair<int, int>> allBlocked(kMaxWouldBlockSleeps + 1, {-1, kErrorWouldBlock});
    // Every row leaves okToSend false. A not-connected error drops the state to 0, and on UDP it
    // also sets waitingRecognition. Other errors and a congested socket keep state 1.
    const Case cases[] = {
        {"error", {{-1, 10053}}, false, "Error on send() of 12 bytes [Error=10053]", 1, false},
        {"not connected tcp", {{-1, kErrorNotConnected}}, false, "Error on send() of 12 bytes [Error=10057]", 0,
         false},
        {"not connected udp", {{-1, kErrorNotConnected}}, true, "Error on send() of 12 bytes [Error=10057]", 0,
         true},
        {"congested", allBlocked, false, "Timed out send() of 12 bytes [Time=501 mSecs]", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendQueue q;
        SendSettings s;
        Recorder rec;
        SendRequestBlock(q, s, rec.Seams(), Block(12));
        ScriptSocket sock;
        sock.script = c.script;
        SendLink link = Connected();
        link.udp = c.udp;
        SendQueueScan(q, link, s, rec.Seams(), sock.Socket());
        EXPECT_TRUE(rec.Logged(c.line));
        EXPECT_FALSE(link.okToSend);
        EXPECT_EQ(link.state, c.stateAfter);
        EXPECT_EQ(link.waitingRecognition, c.waitingRecognition);
        // Rows that end in state 0 are not checked for a lost block or a reconnect.
        if (c.stateAfter != 0) {
            // Still connected but not writable: 40 retries, then the block is lost and a reconnect asked.
            EXPECT_EQ(q.lost, 1u);
            EXPECT_TRUE(link.reconnectRequested);
            EXPECT_EQ(rec.reconnects, 1);
            EXPECT_TRUE(rec.Logged("send() failed [12 bytes] after 40 retries, request depth is 1"));
        }
    }
}

}  // namespace
}  // namespace kovenet::client::net
