// Global messages from other PCs, arbitrary bytes: a decoded message is exactly as long as it says,
// its name fits the 32-byte field, and what is accepted encodes back to a message that decodes to
// the same name and value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/lua/global_message.h"

using namespace kovenet::lua;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string name;
    SharedValue value;
    if (DecodeGlobalMessage(data, size, &name, &value) != GlobalDecode::Accepted)
        return 0;
    if (size != kGlobalHeaderSize + data[33] || name.size() > kGlobalNameRoom)
        std::abort();
    if (value.type == SharedValue::kString && value.text.size() > data[33])
        std::abort();
    // A string of 255 characters arrived without its zero; with it, it is one of those long values
    // whose length byte no receiver accepts.
    if (value.type == SharedValue::kString && value.text.size() >= 255)
        return 0;
    uint8_t again[kGlobalMaxMessage];
    const size_t n = EncodeGlobalMessage(name.data(), name.size(), value, again);
    if (n == 0)
        std::abort();  // nothing received is too long to send
    std::string name2;
    SharedValue value2;
    if (DecodeGlobalMessage(again, n, &name2, &value2) != GlobalDecode::Accepted || name2 != name ||
        value2.type != value.type || value2.text != value.text || value2.boolean != value.boolean ||
        std::memcmp(&value2.number, &value.number, sizeof value.number) != 0)
        std::abort();
    return 0;
}
