/*
 * Turns socket reads into whole blocks and writes their contents into the offset store. OnRead
 * runs once per read notification and loops on GetRecv. GetRecv drains the socket into rx.buffer
 * for at most kMaxDrainMs, then cuts off one sequence-checked block per call. ProcessBlocks checks
 * each block's size and sum. ScanResponse walks the payload into the store through ScanVisitor and
 * posts key-send and server-code messages. MarkSlotAnswered or ProcessResponse then wakes the
 * waiting request slots. A negative GetRecv result (connection reset) clears lastReception and
 * asks for a reconnect.
 */
#include "client/net/receive_path.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wire/block.h"
#include "wire/rle.h"
#include "wire/text_format.h"
#include "wire/walk.h"

namespace kovenet::client::net {

namespace {

uint64_t HeldBlockLength(const uint8_t* p)
{
    // Widened to 64 bits so a huge ulSize cannot wrap around when the header size is added.
    return uint64_t{wire::ReadBlockHeader(p).ulSize} + wire::kBlockHeaderSize;
}

// The length the run-length decoder expands these bytes to (a run cut short ends it).
size_t RleExpandedLength(const uint8_t* p, size_t n)
{
    // A literal byte counts 1, and an escape triple adds its count byte plus one. Example: A, ESC,
    // v, 4 gives 1 + 5 = 6. An escape with fewer than two bytes after it ends the count.
    size_t full = 0;
    for (size_t i = 0; i < n;) {
        if (p[i] != wire::kRleEscape) {
            ++full;
            ++i;
        } else if (n - i >= 3) {
            full += size_t{p[i + 2]} + 1;
            i += 3;
        } else {
            break;
        }
    }
    return full;
}

void DropFront(ReceiveState& rx, size_t n)
{
    // Clamping keeps fill - n from underflowing when asked to drop more than is held.
    n = std::min(n, rx.fill);
    std::memmove(rx.buffer.get(), rx.buffer.get() + n, rx.fill - n);
    rx.fill -= n;
}

void NoteWrongSource(ReceiveState& rx, const NetSeams& seams, int error)
{
    const uint32_t now = seams.Now();
    // Inside kWrongSourceLogMs of the last logged line, the datagram is only counted. Example:
    // logged at 1000, seen at 5000, so it is counted. Seen at 12000, the line is logged with "(N
    // more not logged)". The unsigned difference also survives clock wraparound.
    if (rx.wrongSourceLoggedAt != 0 && now - rx.wrongSourceLoggedAt < kWrongSourceLogMs) {
        ++rx.wrongSourceUnlogged;
        return;
    }
    char more[48] = "";
    if (rx.wrongSourceUnlogged != 0)
        std::snprintf(more, sizeof more, " (%u more not logged)", static_cast<unsigned>(rx.wrongSourceUnlogged));
    seams.Log("Error: recvfrom() wrong server IP!%s [Error=%d]", more, error);
    // 0 means never, so a clock reading of 0 is stored as 1.
    rx.wrongSourceLoggedAt = now != 0 ? now : 1;
    rx.wrongSourceUnlogged = 0;
}

}  // namespace

// A datagram from another host is WrongSource whatever its length. A too-long error from another
// host is WrongSource too, and keeps its error code. Every other failure is an Error.
ReadResult ClassifyDatagram(long got, int error, bool sourceIsServer)
{
    if (got >= 0)
        return sourceIsServer ? ReadResult{ReadKind::Data, static_cast<size_t>(got), 0}
                              : ReadResult{ReadKind::WrongSource, 0, 0};
    if (error == kErrorMessageTooLong && !sourceIsServer) return ReadResult{ReadKind::WrongSource, 0, error};
    return ReadResult{ReadKind::Error, 0, error};
}

long GetRecv(ReceiveContext& c, uint8_t* out, bool flush, uint8_t* fUsed)
{
    ReceiveState& rx = c.rx;
    const NetSeams& seams = c.seams;
    // A flush throws away bytes left over from a block that ProcessBlocks rejected.
    if (flush && rx.fill > 0) {
        if (rx.debug) seams.Log("GetRecv() flushed %d", static_cast<int>(rx.fill));
        rx.fill = 0;
    }

    const uint32_t start = seams.Now();
    size_t got = 0;
    bool reset = false;
    int wrongSources = 0;
    while (rx.fill < kReceiveBufferSize) {
        // With no read callback the read behaves as would-block, so the loop ends at once.
        ReadResult r = c.socket.read ? c.socket.read(c.socket.ctx, rx.buffer.get() + rx.fill,
                                                     kReceiveBufferSize - rx.fill)
                                     : ReadResult{ReadKind::Error, 0, kRecvWouldBlock};
        if (r.kind == ReadKind::WrongSource) {
            // Another host's datagram is dropped and the read goes on: it must not keep the
            // server's data waiting, nor fill the log.
            NoteWrongSource(rx, seams, r.error);
            // Dropping stops after 64 foreign datagrams, after 80 ms, or on closing, so a flood
            // from other hosts cannot hold the thread.
            if (++wrongSources >= kMaxWrongSourcePerRead || seams.Now() - start > kMaxDrainMs || rx.closing) break;
            continue;
        }
        if (r.kind == ReadKind::Error && r.error == kErrorMessageTooLong) {
            // The datagram filled the room; its truncated bytes are in the buffer.
            got += kReceiveBufferSize - rx.fill;
            rx.fill = kReceiveBufferSize;
            break;
        }
        if (r.kind == ReadKind::Error) {
            // These ends are quiet: nothing more to read, an invalid argument on UDP, state 0, or
            // waiting for recognition. Any other error is logged. A reset also resets the sequence
            // check and makes GetRecv return -1.
            if (r.error == kRecvWouldBlock || (rx.udp && r.error == kErrorInvalidArgument) || rx.state == 0 ||
                rx.waitingRecognition)
                break;
            seams.Log("Error on recv()%s [Error=%d]", "", r.error);
            if (r.error == kErrorConnectionReset) {
                wire::OnConnectionReset(rx.sequence);
                reset = true;
            }
            break;
        }
        const size_t n = std::min(r.bytes, kReceiveBufferSize - rx.fill);
        // On a zero-byte read, the loop stops if nothing has arrived yet or a whole block is
        // already held. Otherwise it sleeps 1 ms and reads again, counting each retry.
        if (n == 0) {
            if (got == 0) break;
            if (rx.fill > 10 && HeldBlockLength(rx.buffer.get()) <= rx.fill) break;
            seams.Sleep(1);
            ++rx.emptyReadRetries;
        } else {
            rx.fill += n;
            got += n;
        }
        if (seams.Now() - start > kMaxDrainMs || rx.closing) break;
    }
    rx.highestFill = std::max(rx.highestFill, rx.fill);

    if (got > 0) {
        rx.bytesReceived += got;
        // Any received bytes clear the pending-response time used by the response timeout.
        rx.responsePendingSince = 0;
        if (rx.debug || rx.frameLogging) seams.Log("GetRecv() gets %d", static_cast<int>(got));
    } else if (rx.debug) {
        seams.Log("GetRecv() done, zero");
    }
    // On a reset, -1 is returned before any block is cut; the buffered bytes stay.
    if (reset) return -1;

    // The loop repeats only to step past blocks the sequence check discards.
    for (;;) {
        // Ten bytes or fewer cannot hold a block header, so the call waits for more.
        if (rx.fill <= 10) return 0;
        const wire::BlockHeader h = wire::ReadBlockHeader(rx.buffer.get());
        const uint64_t length = uint64_t{h.ulSize} + wire::kBlockHeaderSize;
        if (fUsed) *fUsed = h.fUsed;
        const bool broadcast = (h.fUsed & wire::kBroadcastFlag) != 0;
        // Only the first broadcast seen while waiting is timed; 0 is reserved for none, hence the
        // 1.
        if (broadcast && rx.waitingRecognition) {
            seams.Log("Broadcast received whilst waiting acknowledgement: this is block %d", static_cast<int>(h.ulTime));
            if (rx.broadcastWhileWaitingAt == 0) rx.broadcastWhileWaitingAt = seams.Now() ? seams.Now() : 1;
        }
        // On UDP, broadcasts do not refresh lastReception, so silence from the server itself still
        // times out.
        if (!(rx.udp && broadcast)) rx.lastReception = seams.Now();

        if (rx.fill < length) {
            // An incomplete block that could fit waits for more bytes. One claiming more than the
            // whole buffer never could fit, so everything buffered is logged and discarded.
            if (length <= kReceiveBufferSize) return 0;
            seams.Log(wire::kTextGetRecvBadLength, static_cast<int>(rx.fill));
            rx.fill = 0;
            return 0;
        }

        const wire::SequenceResult seq = wire::CheckBlockSequence(rx.sequence, h.ulTime, h.fUsed, rx.udp);
        if (seq.status == wire::SequenceStatus::Discarded) {
            seams.Log(wire::kTextSequenceErrorAfterReconnect, static_cast<int>(seq.expected),
                      static_cast<int>(seq.received));
            DropFront(rx, static_cast<size_t>(length));
            continue;
        }
        // Duplicated, missed or late blocks are still delivered; they are only logged.
        if (rx.blockLogging && (seq.status == wire::SequenceStatus::Duplicated ||
                                seq.status == wire::SequenceStatus::Missed || seq.status == wire::SequenceStatus::Late)) {
            seams.Log(wire::kTextSequenceError, static_cast<int>(seq.expected), static_cast<int>(seq.received));
            seams.Log(wire::kTextSequenceCounters, static_cast<int>(rx.sequence.missed),
                      static_cast<int>(rx.sequence.duplicated), static_cast<int>(rx.sequence.late));
        }

        // length is at most kReceiveBufferSize here, as checked above, which is why out must have
        // that room.
        std::memcpy(out, rx.buffer.get(), static_cast<size_t>(length));
        ++rx.framesReceived;
        ++rx.recentFrames;
        if (rx.frameLogging) seams.Log("Recent frame count = %d", static_cast<int>(rx.recentFrames));
        // Whatever follows the block is moved to the front for the next call.
        DropFront(rx, static_cast<size_t>(length));
        if (rx.debug) seams.Log("GetRecv() packet %d", static_cast<int>(length));
        return static_cast<long>(length);
    }
}

namespace {

// Remembers whether the payload's first record was data at 0x3320, so ScanResponse knows whether
// to post the server code.
struct ScanVisitor : wire::ServerPayloadVisitor {
    ReceiveContext& c;
    bool first = true;
    bool firstWas3320 = false;
    explicit ScanVisitor(ReceiveContext& ctx) : c(ctx) {}

    void OnData(const wire::DataRecord& r) override
    {
        // Only the first record is tested; an extra-data record first also clears first.
        if (first) firstWas3320 = r.offset == 0x3320;
        first = false;
        // Only standard records carry the 4-byte tag, read little-endian from just before the
        // data. Example: 05 01 00 00 gives 0x0105. Tags 1 to 0x7FFF reach destinationAnswered.
        if (!r.compact && !r.encoded && c.hooks.destinationAnswered) {
            // The standard header's tag sits just before the data.
            const uint32_t tag = static_cast<uint32_t>(r.data[-4] | r.data[-3] << 8 | r.data[-2] << 16) |
                                 static_cast<uint32_t>(r.data[-1]) << 24;
            if (tag != 0 && tag < 0x8000) c.hooks.destinationAnswered(c.hooks.ctx, tag);
        }
        RunTrapped(
            c.hooks.trap, "ProcessRead", true, r.offset, r.size, r.encoded,
            [&] {
                ProcessRead(c.store, true, r.encoded, r.offset, r.size, r.data, 0);
                return 0;
            },
            0);
        if (r.encoded) Expanded(r);
        // A record at 0x0560 marks the position as received.
        if (r.offset == 0x0560) c.rx.positionReceived = true;
    }
    // What the decoder wrote into the store for an encoded record: its size line and its dump.
    void Expanded(const wire::DataRecord& r)
    {
        const uint32_t pos = StoreOffset(r.offset);
        // Nothing is done unless full-request logging or the monitor wants it, or when the record
        // lies outside the store.
        if (!InStore(pos, r.size) || (!c.rx.fullRequestLogging && !c.store.hooks.monitor)) return;
        // The expanded size is capped at the store's end. Example: pos = kStoreSize - 8 and a run
        // expanding to 20 gives 8.
        const size_t full = std::min<size_t>(RleExpandedLength(r.data, r.size), kStoreSize - pos);
        if (c.rx.fullRequestLogging)
            c.seams.Log(wire::kTextDeCompressed, static_cast<int>(r.size), static_cast<int>(full));
        if (c.store.hooks.monitor && full != 0)
            c.store.hooks.monitor(c.store.hooks.ctx, kMonitorExpanded, pos, &c.store.Data[pos],
                                  static_cast<uint32_t>(full), 0);
    }
    void OnExtraData(uint32_t extraType, const uint8_t* data, uint32_t length) override
    {
        first = false;
        if (c.rx.blockLogging) {
            // At most 1022 bytes are shown as printable text.
            const int shown = static_cast<int>(std::min<uint32_t>(length, 1022));
            const std::string text = wire::PrintableText(reinterpret_cast<const char*>(data), static_cast<size_t>(shown));
            c.seams.Log("Received EXTRA_DATA type %d, len %d\n\"%s\"", static_cast<int>(extraType),
                        static_cast<int>(length), text.c_str());
        }
        // The extra data is handed on whether or not it was logged.
        if (c.hooks.extraData) c.hooks.extraData(c.hooks.ctx, extraType, data, length);
    }
};

}  // namespace

void ScanResponse(ReceiveContext& c, uint8_t* payload, size_t length)
{
    ScanVisitor visitor(c);
    wire::WalkServerPayload(payload, length, visitor);

    const uint8_t index = c.rx.keySendReadIndex;
    // 0xFF means no key-send read. A change is posted only when no key send is running and the low
    // nibble of store byte 0x330F differs from the index. Example: index 0x03 and byte 0x25 give
    // 0x26 & 0x0F = 6, so the message is posted.
    if (index != 0xFF && !c.rx.keySendRunning && ((c.store.Data[0x330F] ^ index) & 0x0F) != 0)
        c.seams.Post(kMsgKeySendChanged, 0);
    if (visitor.firstWas3320) {
        const uint16_t word = static_cast<uint16_t>(c.store.Data[0x3320] | (c.store.Data[0x3321] << 8));
        // The little-endian word at 0x3320 is posted only from 0x1000 up.
        if (word >= 0x1000) c.seams.Post(kMsgServerCode, word);
    }
}

void ProcessResponse(ReceiveContext& c)
{
    // The slot lock is held for the whole scan; highWater is capped at kSlotCount.
    std::lock_guard<std::mutex> guard(c.slots.lock);
    const int high = std::min(c.slots.highWater, kSlotCount);
    for (int i = 0; i < high; ++i) {
        RequestSlot& slot = c.slots.slots[i];
        // Only in-use slots whose flags are exactly kSlotNeededRead are checked. Such a slot is
        // marked answered once the store knows its needed offset.
        if (slot.slotNumber.load() == 0 || slot.flags.load() != kSlotNeededRead) continue;
        const uint32_t offset = StoreOffset(slot.neededOffset);
        if (offset >= kStoreSize || c.store.Known[offset] == 0) continue;
        slot.flags.store(kSlotNeededRead | kSlotAnswered);
        if (c.rx.fullRequestLogging) c.seams.Log("ProcessResponse: Read needed offset %04X", offset);
    }
}

int ProcessBlocks(ReceiveContext& c, uint8_t* buffer, size_t length)
{
    size_t pos = 0;
    while (length - pos > 10) {
        uint8_t* block = buffer + pos;
        const uint64_t claimed = HeldBlockLength(block);
        // A claimed length beyond the bytes left is clamped, so CheckBlock judges the bytes
        // actually present.
        const size_t blockLength = static_cast<size_t>(std::min<uint64_t>(claimed, length - pos));
        if (c.rx.blockLogging) {
            const wire::BlockHeader h = wire::ReadBlockHeader(block);
            c.seams.Log("LAN data received:");
            c.seams.Log("          PREQ ulSize=%lu, ulTime=%lu, uSum=%hu, fUsed=%hu\r\n", static_cast<unsigned long>(h.ulSize),
                        static_cast<unsigned long>(h.ulTime), static_cast<unsigned short>(h.uSum),
                        static_cast<unsigned short>(h.fUsed));
            // Dump mode is 2 for a block whose ulSize is 2, and 1 otherwise.
            if (c.hooks.dumpBlock) c.hooks.dumpBlock(c.hooks.ctx, block, blockLength, h.ulSize == 2 ? 2 : 1);
        }
        const wire::BlockCheck check = wire::CheckBlock(block, blockLength);
        if (check.status != wire::BlockStatus::Accepted) {
            c.seams.Log(check.status == wire::BlockStatus::TooShort ? wire::kTextSizeTooSmall
                                                                    : wire::kTextSumcheckError);
            if (c.rx.requestLogging)
                c.seams.Log(wire::kTextSizeDetail, static_cast<int>(check.receivedLength),
                            static_cast<int>(check.expectedLength), check.actualSum, check.expectedSum);
            // The first bad block stops the walk and the rest is skipped. OnRead then flushes the
            // buffer on its next GetRecv.
            return 1;
        }
        if (c.rx.blockLogging) c.seams.Log("  --> Size and sumcheck okay");
        RunTrapped(
            c.hooks.trap, "ScanResponse", true, reinterpret_cast<uintptr_t>(block), check.payloadLength, 0,
            [&] {
                ScanResponse(c, block + wire::kBlockHeaderSize, check.payloadLength);
                return 0;
            },
            0);
        if (c.rx.blockLogging) c.seams.Log("  Response Scanned");
        // A block that answers a slot directly is posted to the main window. Otherwise every
        // waiting slot is checked against the store.
        if (MarkSlotAnswered(c.slots, block))
            c.seams.Post(kMsgRequestAnswered, 0);
        else
            ProcessResponse(c);
        pos += blockLength;
    }
    return 0;
}

void OnRead(ReceiveContext& c, uint8_t* work)
{
    ReceiveState& rx = c.rx;
    // The notification time is recorded even when no work buffer could be had.
    rx.lastReadNotification = c.seams.Now();
    if (!work) return;
    bool pause = false;
    uint8_t fUsed = 0;
    // A fault in GetRecv reads as "nothing more" (the trap is closing the program).
    auto getRecv = [&](bool flush) {
        long got = 0;
        RunTrapped(
            c.hooks.trap, "GetRecv", true, reinterpret_cast<uintptr_t>(work), flush, 0,
            [&] {
                got = GetRecv(c, work, flush, &fUsed);
                return 0;
            },
            0);
        return got;
    };
    long length = getRecv(false);
    while (length != 0 && !rx.closing) {
        if (length < 0) {
            rx.lastReception = 0;
            if (rx.udp) {
                // On UDP a reset posts a server code: the requested shutdown code if there is one,
                // otherwise 0xADBC.
                uint32_t code = 0xADBC;
                if (c.store.shutdown.requested) code = c.store.shutdown.code;
                c.seams.Post(kMsgServerCode, code);
            } else if (rx.debug) {
                c.seams.Log("WSA_READ bad recv, free buffer");
            }
            c.seams.Reconnect();
            return;
        }
        if (rx.debug) c.seams.Log("WSA_READ ProcessResponse");
        const int r = ProcessBlocks(c, work, static_cast<size_t>(length));
        // A positive network timing yields the thread after each batch, then sleeps the full
        // networkTimingMs once after the loop.
        if (rx.networkTimingMs > 0) {
            c.seams.Sleep(0);
            pause = true;
        }
        // Recognition is reported only on UDP, when every block was accepted and the last block
        // cut was not a broadcast.
        if (r == 0 && rx.udp && !(fUsed & wire::kBroadcastFlag) && c.hooks.serverRecognised)
            c.hooks.serverRecognised(c.hooks.ctx);
        // After a rejected block the next GetRecv flushes what is left.
        length = getRecv(r != 0);
    }
    if (pause) c.seams.Sleep(rx.networkTimingMs);
    if (rx.debug) {
        c.seams.Log("WSA_READ free buffer");
        c.seams.Log("WSA_READ Exit2");
    }
}

}  // namespace kovenet::client::net
