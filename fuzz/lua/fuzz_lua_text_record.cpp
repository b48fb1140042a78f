// Text and menu records from the server and text-file contents, arbitrary bytes: the decoder never
// reads past what it was given nor believes more than 4096 bytes of text, and the word
// replacements of the text-file monitor only ever shorten a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/lua/text_file_monitor.h"
#include "client/lua/text_menu.h"

using namespace kovenet::lua;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TextMenuCall call;
    if (DecodeTextRecord(data, size, &call)) {
        const size_t text = size - kTextHeaderSize < kTextMax ? size - kTextHeaderSize : kTextMax;
        size_t total = 0;
        for (const std::string& e : call.entries)
            total += e.size();
        // Each entry may carry one zero byte of its own beyond the text.
        if (total > text + call.entries.size() || call.entries.size() > text)
            std::abort();
        if (call.kind != 1 && call.subType != 0)
            std::abort();
    }
    const std::string in(reinterpret_cast<const char*>(data), size < kTextMax ? size : kTextMax);
    if (ReplaceNumberWords(in).size() > in.size() || ReplacePhonetics(in).size() > in.size())
        std::abort();
    return 0;
}
