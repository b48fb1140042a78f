/*
 * Builds and parses the advertisement and close-request datagrams, sorts a message read from a
 * mailslot or its UDP port by its length, and decides whether an advertisement fits what a client
 * is configured to expect. The advertisement layout used here is 10 address bytes at offset 0, a
 * 16-byte name field at offset 10 and, in the 28-byte form only, a 16-bit protocol at offset 26.
 * ClassifyMailslotMessage judges by length first and only then calls IsCloseRequest.
 * CheckAdvertisement uses two file-local helpers: a case-blind name compare and the trimming of a
 * DNS name to its first label.
 */
#include "wire/advert.h"

#include <algorithm>
#include <cstring>

#include "wire/le.h"

namespace kovenet::wire {

std::array<uint8_t, kAdvertisementSize> BuildAdvertisement(const Advertisement& advert)
{
    // Zero-initialized, so the name field is padded with NULs and always keeps a terminator,
    // because at most 15 name bytes are copied.
    std::array<uint8_t, kAdvertisementSize> bytes{};
    std::memcpy(bytes.data(), advert.address.data(), advert.address.size());
    // A name with an embedded NUL ends there, as a reader would see it.
    const size_t n = std::min(strnlen(advert.name.c_str(), advert.name.size()), kAdvertNameSize - 1);
    std::memcpy(bytes.data() + 10, advert.name.data(), n);
    StoreU16(bytes.data() + 26, advert.protocol);
    return bytes;
}

bool ParseAdvertisement(const uint8_t* data, size_t length, Advertisement* out)
{
    // Only the two exact lengths pass; any other length, including a 27-byte message, is refused.
    if (data == nullptr || (length != kAdvertisementSize && length != kShortAdvertisementSize))
        return false;
    Advertisement a;
    std::memcpy(a.address.data(), data, a.address.size());
    const char* name = reinterpret_cast<const char*>(data + 10);
    // Bounded by 16, so a name field with no NUL reads exactly up to offset 26, which both forms
    // hold.
    a.name.assign(name, strnlen(name, kAdvertNameSize));
    a.hasProtocol = length == kAdvertisementSize;
    a.protocol = a.hasProtocol ? LoadU16(data + 26) : kAdvertProtocolNone;
    *out = a;
    return true;
}

std::array<uint8_t, kCloseRequestSize> BuildCloseRequest(uint8_t parameter)
{
    return {'C', 'L', 'O', 'S', 'E', 'R', 0, parameter};
}

bool IsCloseRequest(const uint8_t* data, size_t length)
{
    // Any multiple of 8 is allowed, but only the first 8 bytes are compared; a 16-byte message
    // whose first 8 bytes match is accepted. A nonzero parameter, as from BuildCloseRequest(1), is
    // refused.
    if (data == nullptr || length == 0 || length % kCloseRequestSize != 0)
        return false;
    return std::memcmp(data, "CLOSER", 6) == 0 && data[6] == 0 && data[7] == 0;
}

MailslotMessage ClassifyMailslotMessage(const uint8_t* data, size_t length)
{
    // 28 and 26 are not multiples of 8, so these lengths never reach the close-request test; 0 has
    // to be caught before the modulo, because 0 % 8 == 0.
    if (length == kAdvertisementSize || length == kShortAdvertisementSize)
        return MailslotMessage::Advertisement;
    if (length == 0)
        return MailslotMessage::Ignored;
    if (length % kCloseRequestSize == 0)
        return IsCloseRequest(data, length) ? MailslotMessage::CloseRequest : MailslotMessage::Ignored;
    return MailslotMessage::BadLength;
}

namespace {

// Only ASCII A-Z are folded, by adding 32; bytes above 127 must match exactly.
bool SameNameNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        const unsigned char lx = (x >= 'A' && x <= 'Z') ? static_cast<unsigned char>(x + 32) : x;
        const unsigned char ly = (y >= 'A' && y <= 'Z') ? static_cast<unsigned char>(y + 32) : y;
        if (lx != ly)
            return false;
    }
    return true;
}

// An advertisement carries the server's computer name (at most 15 characters, no domain), while a
// configured or looked-up name may be a full DNS name ("mainpc.home"): compare its first label,
// cut as the advertisement's name is cut.
std::string_view AsComputerName(std::string_view configured, std::string_view advertised)
{
    // A dotted advertised name is compared against the whole configured name; a configured name
    // with no dot or a leading dot also stays whole. "mainpc.home" becomes "mainpc", and a first
    // label of 20 characters is cut to 15.
    if (advertised.find('.') != std::string_view::npos)
        return configured;
    const size_t dot = configured.find('.');
    if (dot == std::string_view::npos || dot == 0)
        return configured;
    return configured.substr(0, std::min(dot, kAdvertNameSize - 1));
}

}  // namespace

AdvertCheck CheckAdvertisement(const Advertisement& advert, const AdvertExpectation& expected)
{
    // The name is checked when either a name or an IP address was configured; with only an IP
    // address and no name found, the result is NameUnknown.
    if (expected.nameGiven || expected.ipGiven) {
        // An address with no name found for it cannot be matched against a name.
        if (!expected.nameGiven && expected.name.empty())
            return AdvertCheck::NameUnknown;
        if (!SameNameNoCase(advert.name, AsComputerName(expected.name, advert.name)))
            return AdvertCheck::NameMismatch;
    }
    // The node is checked only after the name passes, so when both differ the result is
    // NameMismatch.
    if (expected.nodeGiven && advert.address != expected.node)
        return AdvertCheck::NodeMismatch;
    return AdvertCheck::Accepted;
}

const char* AdvertMismatchWord(AdvertCheck check)
{
    switch (check) {
    case AdvertCheck::NameMismatch:
        return "Name";
    case AdvertCheck::NodeMismatch:
        return "Node";
    case AdvertCheck::NameUnknown:
        // The leading space is part of the word that fills "Server%s mismatch".
        return " ???";
    case AdvertCheck::Accepted:
        break;
    }
    return nullptr;
}

bool ParseDottedQuad(std::string_view text, std::array<uint8_t, 4>* out)
{
    std::array<uint8_t, 4> a{};
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        unsigned value = 0;
        size_t digits = 0;
        // The digits < 4 bound stops a long run of digits after the fourth, so value stays below
        // 10000 and cannot overflow; the check after the loop then refuses 4 digits.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        a[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
    }
    if (at != text.size())
        return false;
    if (out)
        *out = a;
    return true;
}

}  // namespace kovenet::wire
