// readStruct and writeStruct argument lists from arbitrary bytes: the plan stays inside the offset
// space and the list limit, and runs never pass 0x10000.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/lua/struct_format.h"

using namespace kovenet::lua;

namespace {

void CheckRun(void*, uint32_t offset, const uint8_t*, uint32_t size)
{
    if (size == 0 || offset + size > kOffsetSpace)
        std::abort();
}

}  // namespace

// Arguments are separated by 0xFF; an argument's first byte says its kind: 'n' a number (the
// rest as text through strtod), 's' a string, 'x' another type; anything else a string.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> texts;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    texts.push_back(current);
    if (texts.size() > 200)
        return 0;
    std::vector<StructArg> args(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        StructArg& a = args[i];
        if (!t.empty() && t[0] == 'n') {
            a.kind = StructArg::kNumber;
            a.numeric = true;
            a.number = std::strtod(std::string(t.c_str() + 1).c_str(), nullptr);
        } else if (!t.empty() && t[0] == 'x') {
            a.kind = StructArg::kOther;
        } else {
            a.kind = StructArg::kString;
            a.text = t.data();
            a.length = t.size();
        }
    }
    std::vector<StructItem> items;
    const size_t limit = 0x10000;
    const StructResult r = PlanReadStruct(args.data(), static_cast<int>(args.size()), limit, items);
    size_t listBytes = 4;
    for (const StructItem& item : items) {
        if (item.offset + item.size > kOffsetSpace || item.size == 0 || item.size > kMaxStringRead)
            std::abort();
        listBytes += 16 + item.size;
    }
    if (listBytes > limit || (r.error != StructError::kNone && (r.position < 1 || r.position > static_cast<int>(args.size()))))
        std::abort();
    static std::vector<uint8_t> image(kOffsetSpace);
    RunWriteStruct(args.data(), static_cast<int>(args.size()), image.data(), CheckRun, nullptr);
    return 0;
}
