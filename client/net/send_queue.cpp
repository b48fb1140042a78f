/*
 * Holds outgoing blocks in a 256-slot ring that the main thread fills through SendRequestBlock and
 * the send thread drains through SendQueueScan; SendQueuePop and SendQueueFlush drop one block or
 * all of them. Every change to the ring and its counters happens under q.lock, and the uint8_t put
 * and take wrap at 256 by themselves. A scan sends the head block through the socket callback and
 * retries it over later passes. When the block cannot finish, the scan drops it or asks for a
 * reconnect.
 */
#include "client/net/send_queue.h"

#include <cstring>
#include <string>

namespace kovenet::client::net {

namespace {

// Caller holds q.lock. Swapping with an empty vector frees the head block's memory. Once the ring
// is empty, depth and bytesQueued are forced to 0 so the counters cannot drift from it.
void PopLocked(SendQueue& q)
{
    if (q.Empty()) return;
    std::vector<uint8_t>& head = q.blocks[q.take];
    q.bytesQueued -= static_cast<int64_t>(head.size());
    std::vector<uint8_t>().swap(head);
    ++q.take;
    if (q.depth > 0) --q.depth;
    if (q.bytesQueued < 0) q.bytesQueued = 0;
    if (q.Empty()) {
        q.depth = 0;
        q.bytesQueued = 0;
    }
}

// Each dropped block counts as lost. headRetries is cleared so the next head starts with a fresh
// retry budget.
void FlushLocked(SendQueue& q)
{
    while (!q.Empty()) {
        PopLocked(q);
        ++q.lost;
    }
    q.depth = 0;
    q.bytesQueued = 0;
    q.headRetries = 0;
}

}  // namespace

void SendRequestBlock(SendQueue& q, const SendSettings& settings, const NetSeams& seams, std::vector<uint8_t> block)
{
    bool reconnect = false;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.bytesQueued += static_cast<int64_t>(block.size());
        q.blocks[q.put] = std::move(block);
        ++q.put;
        ++q.depth;
        if (q.depth > q.highDepth) q.highDepth = q.depth;
        // Example with maxSendQ 100 and onMax Log: depth 101 warns and sets depthAtWarning to 101,
        // so the next warning comes at 202. Depth 251 exceeds the hard limit and flushes whatever
        // onMax says.
        const bool hard = q.depth > kSendQueueHardLimit;
        // The hard limit is checked on every add: a warning threshold above it would let the ring wrap.
        if (!hard && q.depth - q.depthAtWarning <= settings.maxSendQ) return;

        const char* suffix = settings.onMax == OnMaxSendQ::Recon ? " Will re-connect ..."
                             : (hard || settings.onMax == OnMaxSendQ::Flush) ? " Queue flushed!"
                                                                             : "";
        seams.Log("%s! Send() request depth is over %d!%s", hard ? "ERROR!" : "WARNING",
                  hard ? kSendQueueHardLimit : settings.maxSendQ, suffix);
        reconnect = settings.onMax == OnMaxSendQ::Recon;
        // The new block is already in the ring, so a flush drops it too.
        if (hard || settings.onMax != OnMaxSendQ::Log) FlushLocked(q);
        q.depthAtWarning = q.depth;
    }
    // The reconnect seam runs only after the lock is released.
    if (reconnect) seams.Reconnect();
}

void SendQueuePop(SendQueue& q)
{
    std::lock_guard<std::mutex> guard(q.lock);
    PopLocked(q);
}

void SendQueueFlush(SendQueue& q)
{
    std::lock_guard<std::mutex> guard(q.lock);
    FlushLocked(q);
}

void SendQueueScan(SendQueue& q, SendLink& link, const SendSettings& settings, const NetSeams& seams,
                   const SendSocket& socket)
{
    std::unique_lock<std::mutex> guard(q.lock);
    if (q.Empty()) return;
    if (settings.debug) seams.Log(link.okToSend ? "MYSENDREQ Entry" : "MYSENDREQ not OkayToSend");
    while (!q.Empty() && !link.reconnectRequested) {
        const std::vector<uint8_t>& head = q.blocks[q.take];
        // While the state is 0, only one block is dropped per scan; a closing link or empty blocks
        // go on dropping.
        if (link.closing || head.empty() || link.state == 0) {
            PopLocked(q);
            ++q.lost;
            q.headRetries = 0;
            if (link.state != 0) continue;
            break;
        }

        const size_t length = head.size();
        size_t done = 0;
        int sleeps = 0;
        while (!link.closing && link.okToSend && !link.reconnectRequested && done < length) {
            int error = 0;
            const int n = socket.send ? socket.send(socket.ctx, head.data() + done, length - done, &error) : -1;
            if (n >= 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (error == kErrorWouldBlock && sleeps < kMaxWouldBlockSleeps) {
                seams.Sleep(1);
                ++sleeps;
                continue;
            }
            link.okToSend = false;
            if (error == kErrorWouldBlock)
                seams.Log("Timed out send() of %s bytes [Time=%d mSecs]", std::to_string(length - done).c_str(), sleeps);
            else
                seams.Log("Error on send() of %s bytes [Error=%d]", std::to_string(length - done).c_str(), error);
            // For UDP, headRetries is set to the maximum, so the unfinished block is dropped and a
            // reconnect is requested in this same pass. For TCP, state 0 makes the next pass drop
            // the head and stop.
            if (error == kErrorNotConnected) {
                link.state = 0;
                if (link.udp) {
                    link.waitingRecognition = true;
                    link.receiving = false;
                    q.headRetries = kMaxSendRetries;
                }
            }
            break;
        }

        if (done == length && link.dataRequest) {
            link.dataRequest = false;
            link.dataRequestSentAt = seams.Now();
        }
        if (settings.debug) seams.Log("MYSENDREQ [ok=%d] send() done: %d of %d bytes", link.okToSend ? 1 : 0,
                                    static_cast<int>(done), static_cast<int>(length));
        q.bytesSent += done;

        if (done == length) {
            if (q.headRetries > 5 || (q.headRetries > 0 && settings.logRequests))
                seams.Log("send() done [%d bytes] after %d retries, request depth is %d", static_cast<int>(length), q.headRetries,
                          q.depth.load());
            q.headRetries = 0;
            PopLocked(q);
            ++q.sent;
        } else {
            seams.Sleep(1);
            // A pass that sends nothing, including one where okToSend is false, sleeps 1 ms and
            // uses one retry. The 41st such pass drops the head, and reconnectRequested then ends
            // the loop.
            if (q.headRetries < kMaxSendRetries) {
                ++q.headRetries;
                ++q.retries;
            } else {
                if (link.state != 0)
                    seams.Log("send() failed [%d bytes] after %d retries, request depth is %d", static_cast<int>(length),
                              q.headRetries, q.depth.load());
                q.headRetries = 0;
                PopLocked(q);
                ++q.lost;
                link.reconnectRequested = true;
                seams.Reconnect();
            }
        }

        if (link.state != 0 && socket.reselect) {
            const int err = socket.reselect(socket.ctx);
            if (err != 0) seams.Log("Error on post-send WSAAsyncSelect()%s [Error=%d]", "", err);
        }
        // 0 means nothing is pending, so a clock reading of 0 is stored as 1.
        if (link.responsePendingSince == 0) link.responsePendingSince = seams.Now() ? seams.Now() : 1;
    }
    if (settings.debug) seams.Log("MYSENDREQ Exit");
}

}  // namespace kovenet::client::net
