// Test peer (a scripted stand-in for the server: serves one client on loopback and records what it sends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/testpeer/peer_blocks.h"
#include "tools/testpeer/peer_script.h"

namespace kovenet::testpeer {

struct PeerOptions {
    Transport transport = Transport::Tcp;
    std::string address = "127.0.0.1";  // must lie in 127.0.0.0/8
    uint16_t port = 0;                  // 0: any free port (see Port())
    // SO_RCVBUF of the client's socket (TCP) when above 0: a small value together with
    // SetReading(false) makes the client's sends block soon.
    int receiveBuffer = 0;
};

// One peer, one client at a time. A worker thread accepts (TCP) or learns the client from its
// first datagram (UDP), cuts the client's bytes into blocks and records each one; the test's
// thread scripts what goes back. Every call is safe from any thread.
class TestPeer {
public:
    TestPeer();
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // Binds and starts the worker. False with a reason when the address is not loopback or the
    // socket cannot be set up.
    bool Start(const PeerOptions& options, std::string* error = nullptr);
    // Closes every socket and joins the worker; safe to call twice.
    void Stop();
    uint16_t Port() const;

    // Connections served so far (TCP accepts; UDP: clients learned), and how many of them the
    // client ended (TCP only: the peer sees an orderly close or a reset).
    int Connections() const;
    int Closures() const;
    bool Connected() const;
    bool WaitConnections(int count, uint32_t timeoutMs);
    bool WaitClosures(int count, uint32_t timeoutMs);

    std::vector<PeerBlock> Blocks() const;
    size_t BlockCount() const;
    bool WaitBlocks(size_t count, uint32_t timeoutMs);
    // Index of the first block at or after `from` with a record that matches, or -1 after
    // timeoutMs. The block is copied to *block when given.
    int WaitForRecord(size_t from, const std::function<bool(const PeerRecord&)>& match, uint32_t timeoutMs,
                      PeerBlock* block = nullptr);

    // Sends one block of data records, or an event block, framed with the next sequence number
    // and the broadcast and bad-sum settings. False when there is no client, the peer is
    // silent, or the send failed.
    bool SendData(const std::vector<DataItem>& items, std::string* error = nullptr);
    bool SendEvent(uint16_t code, uint16_t state);
    bool SendPayload(const std::vector<uint8_t>& payload);
    // Bytes exactly as given (no header is made; the sequence does not move).
    bool SendRaw(const std::vector<uint8_t>& bytes);

    void SetSequence(uint32_t next);  // starts at 0 on every new connection
    uint32_t Sequence() const;
    void SetBroadcast(bool on);  // fUsed bit 7 on the blocks sent
    void SetBadSum(bool on);     // a wrong uSum on the blocks sent
    void SetSilent(bool on);     // nothing goes out: no answers, scripted sends refused
    void SetReading(bool on);    // off: the client's bytes are left in the socket
    void SetAutoServe(bool on);  // answer every read record from the image
    void SetImage(uint32_t offset, const std::vector<uint8_t>& bytes);  // within 0000-FFFF
    // On: the client's writes go into the image, as a server keeps them, so later reads see them.
    void SetKeepWrites(bool on);

    // Ends the connection in order (TCP) or forgets the client (UDP).
    void Close();
    // TCP: ends the connection with a reset (linger 0). UDP: as Close.
    void Reset();

    // Called on the worker thread for each event (connection, block, close); set before Start.
    std::function<void(const std::string&)> onEvent;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One line describing a received block, and one per record, for logs and the tool's output.
std::string DescribeBlock(const PeerBlock& block);

}  // namespace kovenet::testpeer
