// Discovery drain: close requests, bad lengths and advertisements checked against what was configured.
#include "client/net/discovery.h"

#include <cstdio>

#include "wire/advert.h"

namespace kovenet::client::net {

// The shared classifier decides the message kind first. Close requests and bad lengths go to their
// optional event callbacks and never count as found. Only an advertisement that parses and passes
// CheckAdvertisement against the configured name, node and IP flags fills found. A rejected
// advertisement is reported as "Server<word> mismatch" through the mismatch callback.
bool TakeDiscoveryMessage(const uint8_t* bytes, int length, bool advertsWanted, const AdvertisementQuery* query,
                          const DiscoveryEvents& events, AdvertisementFound* found)
{
    // A negative length is refused before the cast to size_t, where it would become an enormous
    // length.
    if (length < 0)
        return false;
    switch (wire::ClassifyMailslotMessage(bytes, static_cast<size_t>(length))) {
    case wire::MailslotMessage::CloseRequest:
        if (events.closeRequest)
            events.closeRequest(events.ctx);
        return false;
    case wire::MailslotMessage::BadLength:
        if (events.badLength)
            events.badLength(events.ctx, length);
        return false;
    case wire::MailslotMessage::Ignored:
        return false;
    case wire::MailslotMessage::Advertisement:
        break;
    }
    if (!advertsWanted || !query)
        return false;  // advertisements arriving on the closer's way in mean nothing there
    wire::Advertisement a;
    if (!wire::ParseAdvertisement(bytes, static_cast<size_t>(length), &a))
        return false;
    wire::AdvertExpectation e;
    e.name = query->configuredName;
    e.node = query->configuredNode;
    e.nameGiven = (query->configuredFlags & kServerNameGiven) != 0;
    e.nodeGiven = (query->configuredFlags & kServerNodeGiven) != 0;
    e.ipGiven = (query->configuredFlags & kServerIpGiven) != 0;
    const wire::AdvertCheck check = wire::CheckAdvertisement(a, e);
    if (check != wire::AdvertCheck::Accepted) {
        char why[32];
        // The 32-byte buffer bounds the text; snprintf cuts a longer mismatch word short.
        std::snprintf(why, sizeof why, "Server%s mismatch", wire::AdvertMismatchWord(check));
        if (events.mismatch)
            events.mismatch(events.ctx, why);
        return false;
    }
    found->serverName = a.name;
    found->address = a.address;
    // Both marks are cleared here, so a found reused by the caller does not keep an earlier
    // advertisement's protocol or IP mark.
    found->protocolGiven = false;
    found->ipGiven = false;
    // Only codes from kAdvertProtocolTcp through kAdvertProtocolUdp count. The Tcp and Spx codes
    // map to their own constants and any other code in that range maps to kProtocolUdp. Outside
    // the range, protocolGiven stays false and protocol is left as it was.
    if (a.hasProtocol && a.protocol >= wire::kAdvertProtocolTcp && a.protocol <= wire::kAdvertProtocolUdp) {
        found->protocolGiven = true;
        found->protocol = a.protocol == wire::kAdvertProtocolTcp   ? kProtocolTcp
                          : a.protocol == wire::kAdvertProtocolSpx ? kProtocolSpx
                                                                   : kProtocolUdp;
    }
    return true;
}

// The mailslot is read first, then UDP, at most kDiscoveryMaxMessages each. Each loop stops at the
// first -1. Every accepted advertisement overwrites found, so the last one read wins. found is
// untouched when nothing is accepted.
bool DrainDiscovery(const DiscoveryReader& reader, const DiscoveryEvents& events, bool advertsWanted,
                    const AdvertisementQuery* query, AdvertisementFound* found)
{
    bool accepted = false;
    uint8_t buffer[kDiscoveryReadRoom];
    for (int i = 0; reader.readMailslot && i < kDiscoveryMaxMessages; ++i) {
        const int got = reader.readMailslot(reader.ctx, buffer, sizeof buffer);
        if (got < 0)
            break;
        AdvertisementFound one;
        // A reported length larger than the buffer is passed on as 0, so no byte beyond the buffer
        // is examined.
        if (TakeDiscoveryMessage(buffer, got > static_cast<int>(sizeof buffer) ? 0 : got, advertsWanted, query,
                                 events, &one)) {
            *found = one;
            accepted = true;
        }
    }
    for (int i = 0; reader.readUdp && i < kDiscoveryMaxMessages; ++i) {
        std::array<uint8_t, 4> from{};
        const int got = reader.readUdp(reader.ctx, buffer, sizeof buffer, &from);
        if (got < 0)
            break;
        const bool cutOff = got > static_cast<int>(sizeof buffer);
        AdvertisementFound one;
        if (TakeDiscoveryMessage(buffer, cutOff ? 0 : got, advertsWanted, query, events, &one)) {
            // The datagram's source address is recorded here, because the advertisement itself
            // carries only the IPX address.
            one.ipGiven = true;
            one.ipAddress = from;
            *found = one;
            accepted = true;
        } else if (cutOff && events.badLength) {
            events.badLength(events.ctx, got);
        }
    }
    return accepted;
}

}  // namespace kovenet::client::net
