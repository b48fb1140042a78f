// Peer text made printable for the log.
#include <gtest/gtest.h>

#include <string>

#include "wire/text_format.h"

namespace kovenet::wire {
namespace {

TEST(PrintableText, ControlCharactersBecomeBlanksAndTheTextEndsAtItsNul)
{
    struct Case {
        std::string in;
        size_t length;
        const char* out;
    } cases[] = {
        {"PC1", 3, "PC1"},
        {"a\r\nb\tc\x1b[2J\x7F", 11, "a  b c [2J "},
        {std::string("ab\0cd", 5), 5, "ab"},
        {"abcdef", 3, "abc"},
        {"\xE9t\xE9", 3, "\xE9t\xE9"},  // other bytes are the reader's code page: kept
        {"", 0, ""},
    };
    for (const Case& k : cases) EXPECT_EQ(PrintableText(k.in.data(), k.length), k.out) << k.in;
}

}  // namespace
}  // namespace kovenet::wire
