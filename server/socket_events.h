// Socket events of the server (keeps the client table's sockets, the block buffer pool and
// what one client is sent), over a table of socket calls so that no socket is needed to run it.
//
// The module implements SocketCalls over Winsock and SocketHost over its window, log and
// fault trap; tests and the fuzz target implement both over plain memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/server_core.h"
#include "server/socket_rules.h"
#include "server/statistics.h"
#include "wire/block.h"

namespace kovenet::server {

using SocketId = uintptr_t;
constexpr SocketId kNoSocket = ~static_cast<SocketId>(0);

constexpr int kProtoTcp = 0;
constexpr int kProtoSpx = 1;
constexpr int kProtoUdp = 2;

// Notification events and socket errors by their Winsock numbers, which the log lines show.
constexpr int kEventRead = 0x01;
constexpr int kEventWrite = 0x02;
constexpr int kEventAccept = 0x08;
constexpr int kEventClose = 0x20;
constexpr int kErrorWouldBlock = 10035;
constexpr int kErrorConnReset = 10054;

// The largest datagram read in one go, and the room the read buffer has for it.
constexpr int kMaxDatagram = 32767;

// An IPv4 address and port, both as on the wire.
struct PeerAddress {
    uint32_t ip = 0;
    uint16_t port = 0;
};

// What the socket side keeps per slot beside the core's ClientSlot.
struct NetSlot {
    SocketId socket = kNoSocket;
    PeerAddress address{};  // a UDP sender's, where its blocks are sent
    int protocol = kProtoTcp;
    bool holdsBuffer = false;  // a partial block is held: one pool buffer is taken
    bool sendInProgress = false;
    uint32_t blocked = 0;
    uint32_t lastBlockedReport = 0;
    uint32_t lastComplete = 0;
    uint32_t lastSend = 0;
    bool lastSendIncomplete = false;
    uint32_t frames = 0, bytes = 0, busy = 0, noBuffer = 0;
    int closeCount = 0;  // close-broadcast blocks sent
    uint32_t closeFinishedAt = 0;
    uint32_t peer = 0;       // the peer's IPv4 address as on the wire; 0 for SPX
    SendTail tail;           // the rest of a stream block a full socket cut short
    bool udpProven = false;  // a UDP sender that has sent a second valid block
};

struct SocketServer {
    std::array<SocketId, 3> serving{kNoSocket, kNoSocket, kNoSocket};
    std::array<NetSlot, kMaxClients> net{};
    int highWater = 0;
    int lastServed = -1;
    int maxedSlot = -1;  // a client whose block was full: the next send loop starts with it
    // Lines a peer can cause over and over: a few are written, the rest counted.
    LogThrottle acceptThrottle, refusalThrottle, bufferThrottle, udpThrottle;
    int buffersInUse = 0;
    int readBuffersInUse = 0, writeBuffersInUse = 0;
    BufferCounts readBuffers, writeBuffers;
    uint64_t bytesReceived = 0, bytesSent = 0;
    std::array<uint8_t, wire::kServerBufferSize> sendBuffer{};
    std::array<uint8_t, kMaxDatagram + 1> datagram{};
};

// The socket calls. Every call returning int gives -1 on an error, which LastError then names.
struct SocketCalls {
    virtual ~SocketCalls() = default;
    // A new connection from the listener, or kNoSocket. inet is false when from is no IPv4 address.
    virtual SocketId Accept(SocketId listener, PeerAddress& from, bool& inet) = 0;
    // Bytes read; 0 when the peer has closed.
    virtual int Recv(SocketId s, uint8_t* data, size_t room) = 0;
    // Looks at one waiting byte without taking it: 1, 0 when the peer has closed, or -1.
    virtual int Peek(SocketId s) = 0;
    virtual int RecvFrom(SocketId s, uint8_t* data, size_t room, PeerAddress& from, bool& inet) = 0;
    // Bytes taken.
    virtual int Send(SocketId s, const uint8_t* data, size_t length) = 0;
    virtual int SendTo(SocketId s, const uint8_t* data, size_t length, const PeerAddress& to) = 0;
    virtual void Close(SocketId s) = 0;
    // Asks for a connection's read, write and close events; false on failure.
    virtual bool Watch(SocketId s) = 0;
    virtual void Unwatch(SocketId s) = 0;
    // Blocks go out at once instead of being coalesced.
    virtual void NoDelay(SocketId s) = 0;
    virtual int LastError() = 0;
};

// What the socket side needs of the module around it.
struct SocketHost {
    virtual ~SocketHost() = default;
    virtual uint32_t NowMs() = 0;
    // Logged with the socket error's text, and shown by the error-report rules.
    virtual void ReportError(const std::string& text, int error) = 0;
    // The listeners are unusable: close them and start the service afresh.
    virtual void Reestablish() = 0;
    // A client came or went.
    virtual void ClientsChanged() = 0;
    // A client's reads wait for their first answer.
    virtual void AnswerReads() = 0;
    // AssembleClientBlock and ConfirmBlock, run so that a fault in them stays contained; an
    // assembly a fault ended gives 0 bytes and leaves nothing counted as sent.
    virtual size_t Assemble(int slot, uint8_t* block) = 0;
    virtual void Confirm(int slot, bool complete) = 0;
};

struct SocketSide {
    ServerCore& core;
    SocketServer& net;
    SocketCalls& calls;
    SocketHost& host;
};

// The pool of block buffers: reception takes one per held partial block, sending one for the
// duration of a send.
bool TakeBuffer(SocketServer& net, bool read);
void ReturnBuffer(SocketServer& net, bool read);
int ClientCount(const SocketServer& net, const ServerCore& core);

// Closes the slot's connection (not the shared UDP socket) and frees the slot.
void RemoveClient(SocketSide& x, int slot);
void DropAllClients(SocketSide& x);
// An event on a listening socket: a new connection, or an error.
void AcceptEvent(SocketSide& x, SocketId listener, int event, int error);
// An event on a connection or on the UDP socket: bytes to read, room to send, or a close.
void ReadEvent(SocketSide& x, SocketId s, int event, int error);
// Sends the client an event block (event non-null) or its next data block.
void SendToClient(SocketSide& x, int slot, const uint8_t* event, size_t eventLength);
// Drops partial blocks whose rest did not arrive within 500 ms.
void ExpirePartials(SocketSide& x);

}  // namespace kovenet::server
