// Any datagram a mailslot or the discovery ports may hand a client, through the same decisions
// the client makes; and any text as an advertisement or close destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/advert.h"

using namespace kovenet::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    switch (ClassifyMailslotMessage(data, size)) {
    case MailslotMessage::Advertisement: {
        Advertisement a;
        if (!ParseAdvertisement(data, size, &a))
            std::abort();  // the classifier and the parser must agree on the lengths
        if (a.name.size() >= kAdvertNameSize + 1)
            std::abort();
        AdvertExpectation e;
        e.name = "MAIN";
        e.nameGiven = size > 0 && (data[0] & 1);
        e.nodeGiven = size > 0 && (data[0] & 2);
        e.ipGiven = size > 0 && (data[0] & 4);
        (void)AdvertMismatchWord(CheckAdvertisement(a, e));
        // What a server would send again from what was read stays readable.
        const auto again = BuildAdvertisement(a);
        Advertisement b;
        if (!ParseAdvertisement(again.data(), again.size(), &b) || b.address != a.address)
            std::abort();
        break;
    }
    case MailslotMessage::CloseRequest:
        if (!IsCloseRequest(data, size))
            std::abort();
        break;
    case MailslotMessage::Ignored:
    case MailslotMessage::BadLength:
        break;
    }
    std::array<uint8_t, 4> ip{};
    (void)ParseDottedQuad(std::string_view(reinterpret_cast<const char*>(data), size), &ip);
    return 0;
}
