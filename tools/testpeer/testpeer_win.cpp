// Test peer: the Winsock side (one worker thread serving one client; every socket on loopback).
#include "tools/testpeer/testpeer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "wire/records.h"

namespace kovenet::testpeer {

namespace {

// Writes upper-case hex of at most limit bytes and appends "..." when more were cut off; {0xCD,
// 0xAB} gives "CDAB".
std::string Hex(const std::vector<uint8_t>& bytes, size_t limit = 64)
{
    std::string s;
    char two[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        s += two;
    }
    if (bytes.size() > limit)
        s += "...";
    return s;
}

// Clears the handle after closing it, so a second call on the same variable does nothing.
void CloseSocket(SOCKET& s)
{
    if (s != INVALID_SOCKET)
        closesocket(s);
    s = INVALID_SOCKET;
}

}  // namespace

// The first line holds the header fields, with BADSUM when the sum check failed. Read records show
// offset and size only. Write and identification records show their data, and any other record its
// raw bytes, cut at 64 bytes by Hex. snprintf truncates any line beyond 159 characters.
std::string DescribeBlock(const PeerBlock& b)
{
    char line[160];
    std::snprintf(line, sizeof line, "block conn=%d ulSize=%u ulTime=%u uSum=%u fUsed=%u%s records=%zu\n",
                  b.connection, b.header.ulSize, b.header.ulTime, b.header.uSum, b.header.fUsed,
                  b.sumOk ? "" : " BADSUM", b.records.size());
    std::string s = line;
    for (const PeerRecord& r : b.records) {
        if (r.IsRead())
            std::snprintf(line, sizeof line, "  read type=%X offset=%04X size=%u\n", r.type, r.offset, r.size);
        else if (r.type == wire::kTypeWrite)
            std::snprintf(line, sizeof line, "  write offset=%04X size=%u data=", r.offset, r.size);
        else
            std::snprintf(line, sizeof line, "  record type=%X size=%u data=", r.type, r.size);
        s += line;
        if (!r.IsRead())
            s += Hex(r.type == wire::kTypeWrite || r.type == wire::kTypeIdentification ? r.data : r.raw) + "\n";
    }
    return s;
}

// mu guards every field below; both the worker and the caller's threads take it. changed is
// notified whenever the client, the connection or closure counts, or the block list change, which
// wakes the Wait methods.
struct TestPeer::Impl {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::thread worker;
    bool running = false;
    // Set only after WSAStartup succeeds, so Stop calls WSACleanup at most once for it.
    bool wsa = false;

    PeerOptions options;
    SOCKET listener = INVALID_SOCKET;  // TCP listener, or the UDP socket
    SOCKET client = INVALID_SOCKET;    // TCP only
    sockaddr_in clientAddr{};          // UDP only
    bool haveClient = false;
    uint16_t port = 0;

    int connections = 0;
    int closures = 0;
    std::vector<PeerBlock> blocks;
    StreamCutter cutter;
    uint32_t sequence = 0;
    bool broadcast = false;
    bool badSum = false;
    bool silent = false;
    bool reading = true;
    bool autoServe = false;
    bool keepWrites = false;
    uint8_t capability = 0;
    // The 64 KB image that answers read records; it is zero until SetImage or kept writes fill it.
    std::vector<uint8_t> image = std::vector<uint8_t>(0x10000);
    std::function<void(const std::string&)> onEvent;

    void Event(const std::string& text)
    {
        if (onEvent)
            onEvent(text);
    }

    // Caller holds mu.
    bool SendLocked(const std::vector<uint8_t>& bytes)
    {
        // Returns false without sending when there is no client or nothing to send.
        if (!haveClient || bytes.empty())
            return false;
        if (options.transport == Transport::Udp) {
            // UDP sends the whole buffer as one datagram to the client learned last; a short count
            // counts as failure.
            const int n = sendto(listener, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                                 0, reinterpret_cast<const sockaddr*>(&clientAddr), sizeof clientAddr);
            return n == static_cast<int>(bytes.size());
        }
        size_t done = 0;
        // A TCP send may take only part of the buffer, so this loops until everything is out. An
        // error, or the 5 second SO_SNDTIMEO set at accept, gives false, possibly after part of
        // the buffer has gone.
        while (done < bytes.size()) {
            const int n = send(client, reinterpret_cast<const char*>(bytes.data() + done),
                               static_cast<int>(bytes.size() - done), 0);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool SendFramedLocked(const std::vector<uint8_t>& payload)
    {
        if (silent || !haveClient)
            return false;
        // FrameBlock gets the current sequence, bit 0x80 when broadcasting, and the bad-sum flag.
        // sequence advances only after a successful send, so a failed send reuses the number.
        const auto block = FrameBlock(payload, sequence, broadcast ? 0x80 : 0, badSum);
        if (!SendLocked(block))
            return false;
        ++sequence;
        return true;
    }

    // Caller holds mu.
    void DropClientLocked(bool abort)
    {
        // For an abort, linger on with a zero timeout makes closesocket reset the connection.
        // Otherwise shutdown(SD_SEND) sends an orderly end before the close. For UDP the client is
        // only forgotten.
        if (options.transport == Transport::Tcp && client != INVALID_SOCKET) {
            if (abort) {
                linger l{1, 0};
                setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
            } else {
                shutdown(client, SD_SEND);
            }
            CloseSocket(client);
        }
        haveClient = false;
        // Drops any partial block from the old client so it cannot join the next client's stream.
        cutter.Reset();
        changed.notify_all();
    }

    void NewConnectionLocked()
    {
        // Each new client starts at sequence 0, capability 0 and an empty cutter. The incremented
        // count also tags every block recorded afterwards.
        ++connections;
        haveClient = true;
        sequence = 0;
        capability = 0;
        cutter.Reset();
        changed.notify_all();
    }

    // Caller holds mu. Records one block and answers its reads when serving.
    void RecordBlockLocked(const uint8_t* bytes, size_t length, std::vector<std::string>& events)
    {
        PeerBlock b = DecodeClientBlock(bytes, length);
        // Time in milliseconds from GetTickCount.
        b.atMs = GetTickCount();
        b.connection = connections;
        events.push_back(DescribeBlock(b));
        // Only blocks with a good sum change the image. Records of type 2 copy their data at their
        // offset, clipped at the image end. This runs before the block's reads are answered, so
        // those reads already see the written bytes.
        if (keepWrites && b.sumOk)
            for (const PeerRecord& r : b.records)
                if (r.type == 2 && r.offset < image.size())
                    std::copy_n(r.data.begin(), std::min(r.data.size(), image.size() - r.offset),
                                image.begin() + r.offset);
        if (autoServe && !silent && b.sumOk) {
            // AnswerReads may give several payloads; each is framed and sent in turn, and its
            // result is ignored.
            for (const auto& payload : AnswerReads(b, image, capability))
                SendFramedLocked(payload);
        }
        // A block with a bad sum is still recorded; only the image update and the answers are
        // skipped for it.
        blocks.push_back(std::move(b));
        changed.notify_all();
    }

    // Caller holds mu. A stream's bytes, cut into whole blocks.
    void TakeBytesLocked(const uint8_t* data, size_t length, std::vector<std::string>& events)
    {
        std::vector<std::vector<uint8_t>> whole;
        // The cutter keeps an incomplete tail between calls, so one recv can give none, one or
        // several whole blocks.
        cutter.Feed(data, length, whole);
        for (const auto& bytes : whole)
            RecordBlockLocked(bytes.data(), bytes.size(), events);
    }

    void Run()
    {
        // A 128 KB receive buffer reused by every recv and recvfrom.
        std::vector<uint8_t> buffer(0x20000);
        for (;;) {
            // Event text is gathered under mu and passed to onEvent only after unlocking, so a
            // handler can call TestPeer methods without deadlocking on mu.
            std::vector<std::string> events;
            fd_set readable;
            FD_ZERO(&readable);
            SOCKET watchClient = INVALID_SOCKET;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (!running)
                    break;
                const bool udp = options.transport == Transport::Udp;
                // With reading off, TCP still watches the listener so new connections are
                // accepted, but not the client, whose bytes stay queued in its socket. UDP then
                // watches nothing.
                if (!udp || reading)
                    FD_SET(listener, &readable);
                if (!udp && client != INVALID_SOCKET && reading) {
                    watchClient = client;
                    FD_SET(client, &readable);
                }
            }
            // The 20 ms timeout bounds how long the loop takes to notice that running was cleared.
            timeval tv{0, 20000};
            // Winsock ignores the first argument of select.
            if (select(0, &readable, nullptr, nullptr, &tv) <= 0) {
                if (readable.fd_count == 0)
                    Sleep(20);  // nothing to watch (not reading): select returns at once
                continue;
            }
            std::unique_lock<std::mutex> lock(mu);
            // Stop may have run between select and taking the lock; checking again stops the loop
            // before any socket is touched.
            if (!running)
                break;
            if (options.transport == Transport::Udp) {
                if (FD_ISSET(listener, &readable)) {
                    sockaddr_in from{};
                    int fromLen = sizeof from;
                    const int n = recvfrom(listener, reinterpret_cast<char*>(buffer.data()),
                                           static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from),
                                           &fromLen);
                    if (n > 0) {
                        // A datagram from any address or port other than the current client's
                        // counts as a new connection, which resets the sequence and the cutter.
                        // Answers then go to this newest sender.
                        if (!haveClient || from.sin_addr.s_addr != clientAddr.sin_addr.s_addr ||
                            from.sin_port != clientAddr.sin_port) {
                            clientAddr = from;
                            NewConnectionLocked();
                            events.push_back("client " + std::to_string(connections) + " from port " +
                                             std::to_string(ntohs(from.sin_port)));
                        }
                        // One datagram is one block, kept as it came even when cut short.
                        RecordBlockLocked(buffer.data(), static_cast<size_t>(n), events);
                    }
                }
            } else {
                if (FD_ISSET(listener, &readable)) {
                    SOCKET s = accept(listener, nullptr, nullptr);
                    if (s != INVALID_SOCKET) {
                        // Only one TCP client is served at a time: an existing one is ended in
                        // order first, and this is not counted as a closure.
                        if (client != INVALID_SOCKET) {
                            DropClientLocked(false);
                            events.push_back("earlier connection closed for the new one");
                        }
                        // A client that stops reading must not hold the peer (and the test
                        // calling it) in send() for ever.
                        DWORD sendTimeoutMs = 5000;
                        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeoutMs),
                                   sizeof sendTimeoutMs);
                        client = s;
                        NewConnectionLocked();
                        events.push_back("connection " + std::to_string(connections) + " accepted");
                        // Cleared so that a readable mark for the old client from this select is
                        // never acted on for the new socket.
                        watchClient = INVALID_SOCKET;
                    }
                }
                // Close or Reset may have replaced or closed client while the lock was released,
                // so bytes are read only when client is still the socket select reported.
                if (watchClient != INVALID_SOCKET && watchClient == client && FD_ISSET(client, &readable)) {
                    const int n = recv(client, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
                    if (n > 0) {
                        TakeBytesLocked(buffer.data(), static_cast<size_t>(n), events);
                    } else {
                        // recv returns 0 for an orderly close and a negative value for an error;
                        // both count as a closure and drop the client.
                        const int error = n < 0 ? WSAGetLastError() : 0;
                        ++closures;
                        DropClientLocked(false);
                        events.push_back(error ? "connection ended by the client (error " + std::to_string(error) + ")"
                                               : "connection closed by the client");
                    }
                }
            }
            lock.unlock();
            for (const auto& e : events)
                Event(e);
        }
    }
};

TestPeer::TestPeer() : impl_(new Impl) {}

TestPeer::~TestPeer()
{
    Stop();
}

bool TestPeer::Start(const PeerOptions& options, std::string* error)
{
    // Every failure records its reason and calls Stop, which closes any socket already made and
    // undoes WSAStartup.
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        Stop();
        return false;
    };
    Impl& p = *impl_;
    if (p.running)
        return fail("already started");
    if (!IsLoopbackAddress(options.address))
        return fail("the peer serves only 127.0.0.0/8, not " + options.address);
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return fail("WSAStartup failed");
    p.wsa = true;
    p.options = options;
    // onEvent is copied here, so a handler assigned after Start never reaches the worker.
    p.onEvent = onEvent;
    const bool udp = options.transport == Transport::Udp;
    p.listener = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP);
    if (p.listener == INVALID_SOCKET)
        return fail("socket() failed: " + std::to_string(WSAGetLastError()));
    // TCP: the port is free again at once for the next test, whatever TIME_WAIT holds. Never
    // on UDP: a client binding the same port must fail rather than share it, since a shared
    // UDP port under Wine delivers datagrams to whichever socket bound last.
    if (!udp) {
        BOOL yes = TRUE;
        setsockopt(p.listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    // Set on the listener before listen() so that accepted sockets take the smaller receive
    // buffer.
    if (!udp && options.receiveBuffer > 0)
        setsockopt(p.listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&options.receiveBuffer),
                   sizeof options.receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1)
        return fail("bad address " + options.address);
    if (bind(p.listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind() to " + options.address + ":" + std::to_string(options.port) +
                    " failed: " + std::to_string(WSAGetLastError()));
    if (!udp && listen(p.listener, 4) != 0)
        return fail("listen() failed: " + std::to_string(WSAGetLastError()));
    sockaddr_in bound{};
    int len = sizeof bound;
    // With port 0 the system picks a free port, which getsockname reads back for Port().
    getsockname(p.listener, reinterpret_cast<sockaddr*>(&bound), &len);
    p.port = ntohs(bound.sin_port);
    p.running = true;
    // The worker refers to Impl by reference; the destructor calls Stop, which joins the worker
    // before Impl is freed.
    p.worker = std::thread([&p] { p.Run(); });
    return true;
}

void TestPeer::Stop()
{
    Impl& p = *impl_;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        // running is cleared under mu, and the worker sees it at its next check, within about one
        // 20 ms select round.
        p.running = false;
    }
    if (p.worker.joinable())
        p.worker.join();
    // Sockets are closed only after the join, so the worker never uses a closed handle.
    std::lock_guard<std::mutex> lock(p.mu);
    CloseSocket(p.client);
    CloseSocket(p.listener);
    p.haveClient = false;
    // The wsa flag makes a second Stop skip WSACleanup.
    if (p.wsa)
        WSACleanup();
    p.wsa = false;
}

uint16_t TestPeer::Port() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->port;
}

int TestPeer::Connections() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->connections;
}

int TestPeer::Closures() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->closures;
}

bool TestPeer::Connected() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->haveClient;
}

bool TestPeer::WaitConnections(int count, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    // The predicate is tested under mu at once and after each notification, so a count already
    // reached returns true without waiting; false means the timeout passed.
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return impl_->connections >= count; });
}

bool TestPeer::WaitClosures(int count, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return impl_->closures >= count; });
}

std::vector<PeerBlock> TestPeer::Blocks() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->blocks;
}

size_t TestPeer::BlockCount() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->blocks.size();
}

bool TestPeer::WaitBlocks(size_t count, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return impl_->blocks.size() >= count; });
}

int TestPeer::WaitForRecord(size_t from, const std::function<bool(const PeerRecord&)>& match, uint32_t timeoutMs,
                            PeerBlock* block)
{
    std::unique_lock<std::mutex> lock(impl_->mu);
    int found = -1;
    // Each wake rescans every block from `from` onwards, and found keeps the index of the first
    // block with a matching record.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (size_t i = from; i < impl_->blocks.size(); ++i)
            for (const PeerRecord& r : impl_->blocks[i].records)
                if (match(r)) {
                    found = static_cast<int>(i);
                    return true;
                }
        return false;
    });
    // The copy is made while mu is still held, before the worker can add to blocks.
    if (found >= 0 && block)
        *block = impl_->blocks[static_cast<size_t>(found)];
    return found;
}

bool TestPeer::SendData(const std::vector<DataItem>& items, std::string* error)
{
    std::vector<uint8_t> payload;
    // Items are appended in order to one payload. The first item that fails returns false with
    // nothing sent, and AppendDataItem supplies the error.
    for (const DataItem& item : items)
        if (!AppendDataItem(payload, item, error))
            return false;
    return SendPayload(payload);
}

bool TestPeer::SendEvent(uint16_t code, uint16_t state)
{
    return SendPayload(EventPayload(code, state));
}

bool TestPeer::SendPayload(const std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->SendFramedLocked(payload);
}

bool TestPeer::SendRaw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Raw bytes skip FrameBlock, so neither the sequence nor the broadcast and bad-sum settings
    // apply, but silent still blocks them.
    return !impl_->silent && impl_->SendLocked(bytes);
}

void TestPeer::SetSequence(uint32_t next)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->sequence = next;
}

uint32_t TestPeer::Sequence() const
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->sequence;
}

void TestPeer::SetBroadcast(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->broadcast = on;
}

void TestPeer::SetBadSum(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->badSum = on;
}

void TestPeer::SetSilent(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->silent = on;
}

void TestPeer::SetReading(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->reading = on;
}

void TestPeer::SetKeepWrites(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->keepWrites = on;
}

void TestPeer::SetAutoServe(bool on)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->autoServe = on;
}

void TestPeer::SetImage(uint32_t offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& image = impl_->image;
    // Offsets past the image are ignored and bytes past 0xFFFF are dropped; offset FFFF with two
    // bytes writes only one byte.
    if (offset >= image.size())
        return;
    for (size_t i = 0; i < bytes.size() && i < image.size() - offset; ++i)
        image[offset + i] = bytes[i];
}

void TestPeer::Close()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Neither Close nor Reset counts a closure; closures are counted only when the client ends the
    // connection.
    impl_->DropClientLocked(false);
}

void TestPeer::Reset()
{
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->DropClientLocked(true);
}

}  // namespace kovenet::testpeer
