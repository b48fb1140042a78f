// Text and menu records as a textmenu trap sees them, and the text-file monitor: its number words,
// phonetics, and the rounds that deliver a growing file.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/lua/text_file_monitor.h"
#include "client/lua/text_menu.h"
#include "wire/le.h"

namespace kovenet::lua {
namespace {

std::vector<uint8_t> Record(uint32_t type, float number, uint32_t unsignedNumber, uint32_t statedLength,
                            const std::string& text)
{
    std::vector<uint8_t> r(kTextHeaderSize + text.size());
    wire::StoreU32(r.data(), type);
    std::memcpy(r.data() + 4, &number, 4);
    wire::StoreU32(r.data() + 8, unsignedNumber);
    wire::StoreU32(r.data() + 12, statedLength);
    std::memcpy(r.data() + kTextHeaderSize, text.data(), text.size());
    return r;
}

std::string Z(const std::string& s)
{
    return s + std::string(1, '\0');
}

struct DecodeCase {
    const char* what;
    uint32_t type;
    uint32_t statedLength;
    std::string text;
    uint32_t kind;
    uint32_t subType;
    bool flag;
    std::vector<std::string> entries;
};

TEST(TextRecords, DecodeIntoWhatTheTrapIsCalledWith)
{
    using S = std::string;
    const DecodeCase cases[] = {
        {"menu A, B", 0x200, 5, S("A\0B\0\0", 5), 2, 0, false, {Z("A"), Z("B")}},
        {"0xFFF list, stated length cuts the last", 0xFFF, 4, S("ab\0cd\0", 6), 8, 0, true, {Z("ab"), Z("c")}},
        {"0xFFF list, no zero at all", 0xFFF, 3, "xyz", 8, 0, true, {Z("xyz")}},
        {"empty menu", 0x200, 1, S("\0", 1), 2, 0, false, {}},
        {"plain text, exact length", 0x102, 3, "Hello", 1, 2, true, {"Hel"}},
        {"plain text, no length", 0x7, 0, "Hello", 1, 7, false, {}},
        {"0x300 text", 0x300, 2, "Hi", 4, 0, true, {"Hi"}},
        {"stated length beyond the bytes held", 0x0, 0xFFFFFFFF, "abc", 1, 0, false, {"abc"}},
        {"lines, CR LF and blanks skipped", 0x400, 12, S("ab\r\n  cd\nef\0", 12), 16, 0, false,
         {Z("ab"), Z("cd"), Z("ef")}},
        {"lines, a text ending in a line end", 0x400, 8, S("ab\r\ncd\n\0", 8), 16, 0, false,
         {Z("ab"), Z("cd"), Z("")}},
        {"lines, blank lines go with the line end", 0x400, 9, S("ab\n\ncd\n\0", 9), 16, 0, false,
         {Z("ab"), Z("cd"), Z("")}},
        {"lines, an empty line ends the count", 0x400, 6, S("\nab\n\0", 5), 16, 0, false, {Z("")}},
        {"lines, none but the length", 0x400, 3, "abcdef", 16, 0, false, {Z("abc")}},
        {"lines, empty record", 0x400, 0, "", 16, 0, false, {}},
    };
    for (const DecodeCase& c : cases) {
        const std::vector<uint8_t> r = Record(c.type, 2.5f, 7, c.statedLength, c.text);
        TextMenuCall call;
        ASSERT_TRUE(DecodeTextRecord(r.data(), r.size(), &call)) << c.what;
        EXPECT_EQ(call.kind, c.kind) << c.what;
        EXPECT_EQ(call.subType, c.subType) << c.what;
        EXPECT_EQ(call.flag, c.flag) << c.what;
        EXPECT_EQ(call.number, 2.5f) << c.what;
        EXPECT_EQ(call.unsignedNumber, 7u) << c.what;
        EXPECT_EQ(call.entries, c.entries) << c.what;
    }
    TextMenuCall call;
    EXPECT_FALSE(DecodeTextRecord(Record(0x200, 0, 0, 0, "").data(), kTextHeaderSize - 1, &call));
}

// Never more than 4096 bytes of text are believed, whatever the record holds.
TEST(TextRecords, TextIsLimitedTo4096Bytes)
{
    const std::vector<uint8_t> r = Record(0x1, 0, 0, 5000, std::string(5000, 'x'));
    TextMenuCall call;
    ASSERT_TRUE(DecodeTextRecord(r.data(), r.size(), &call));
    ASSERT_EQ(call.entries.size(), 1u);
    EXPECT_EQ(call.entries[0].size(), 4096u);
}

TEST(TextFileWords, NumberWordsBecomeDigits)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Two Thousand Five Hundred", "2500"},
        {"Flight level Three Five Zero", "Flight level 350"},
        {"One Two Decimal Five", "12.5"},
        {"Heading Niner Zero", "Heading 90"},
        {"Twentyone Thousand", "21000"},
        {"Fourteen and Four", "14 and 4"},
        {"Sixtyseven Seventy Seven", "67707"},
        {"Ninetynine Hundred", "9900"},
        {"Eleven Twelve Thirteen Fifteen", "11121315"},
        {"Thirtyfour Fortyfive Fiftysix", "344556"},
        {"Eighteen Eightyeight Eight", "18888"},
        {"Nineteen Ninety Nine", "19909"},
        {"Seventeen Sixteen Six", "17166"},
        {"OneWay", "1Way"},
        {"one two", "one two"},
        {"Runway Two  Seven", "Runway 2  7"},
        {"Ten Thousand", "10000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplaceNumberWords(c.first), c.second) << c.first;
}

TEST(TextFileWords, PhoneticsBecomeLetters)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Alpha Bravo Charlie", "A B C"},
        {"delta ECHO foxtrot", "D E F"},
        {"Xray X-ray Exray", "X X X"},
        {"golfhotel", "GH"},
        {"Juliet Kilo Lima Mike November Oscar Papa Quebec Romeo", "J K L M N O P Q R"},
        {"Sierra Tango Uniform Victor Whiskey Yankee Zulu India", "S T U V W Y Z I"},
        {"Alphabet", "Abet"},
        {"no words here", "no words here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReplacePhonetics(c.first), c.second) << c.first;
}

// A fake file and what the monitor raised and logged.
struct FakeFile {
    std::string content;
    bool exists = true;
    bool folder = false;
    bool attributeFails = false;
    int opens = 0;
    std::vector<std::string> logs;
    std::vector<std::vector<std::string>> raised;  // the entries of each record
    std::vector<uint32_t> raisedLengths;

    TextFileSeams Seams()
    {
        TextFileSeams s;
        s.ctx = this;
        s.isFolder = [](void* c, const char*) { return static_cast<FakeFile*>(c)->folder; };
        s.open = [](void* c, const char*, int* error) {
            auto* f = static_cast<FakeFile*>(c);
            ++f->opens;
            *error = 2;
            return f->exists;
        };
        s.size = [](void* c) { return static_cast<uint64_t>(static_cast<FakeFile*>(c)->content.size()); };
        s.read = [](void* c, uint64_t at, uint32_t n, uint8_t* to) {
            const std::string& t = static_cast<FakeFile*>(c)->content;
            std::memcpy(to, t.data() + at, n);
            return n;
        };
        s.setNormal = [](void* c, const char*, int* error) {
            *error = 5;
            return !static_cast<FakeFile*>(c)->attributeFails;
        };
        s.log = [](void* c, const char* line) { static_cast<FakeFile*>(c)->logs.push_back(line); };
        s.raise = [](void* c, const uint8_t* record, uint32_t length) {
            auto* f = static_cast<FakeFile*>(c);
            TextMenuCall call;
            EXPECT_TRUE(DecodeTextRecord(record, length, &call));
            EXPECT_EQ(call.kind, 16u);
            f->raised.push_back(call.entries);
            f->raisedLengths.push_back(wire::LoadU32(record + 12));
        };
        return s;
    }
};

TEST(TextFileMonitorRounds, DeliverWhatTheFileGainsAndStartAgainWhenItShrinks)
{
    FakeFile f;
    f.content = "Cleared to Flight level Three Five Zero\r\n";
    TextFileMonitor m;
    TextFileSettings set;
    set.path = "C:\\atc.txt";
    bool restart = true;
    uint32_t now = 1000;
    const TextFileSeams seams = f.Seams();
    TextFileRound(m, set, seams, false, &restart, now);  // not asked for: nothing
    EXPECT_EQ(f.opens, 0);
    TextFileRound(m, set, seams, true, &restart, now);  // the restart: an empty record
    ASSERT_EQ(f.raised.size(), 1u);
    EXPECT_TRUE(f.raised[0].empty());
    EXPECT_EQ(f.raisedLengths[0], 0u);
    EXPECT_FALSE(restart);
    TextFileRound(m, set, seams, true, &restart, now + 100);  // too soon
    EXPECT_EQ(f.raised.size(), 1u);
    TextFileRound(m, set, seams, true, &restart, now += 250);  // the content, converted
    ASSERT_EQ(f.raised.size(), 2u);
    EXPECT_EQ(f.raised[1], (std::vector<std::string>{Z("Cleared to Flight level 350"), Z("")}));
    TextFileRound(m, set, seams, true, &restart, now += 250);  // unchanged: nothing
    EXPECT_EQ(f.raised.size(), 2u);
    f.content += "Squawk Seven Seven Zero Zero Delta";
    TextFileRound(m, set, seams, true, &restart, now += 250);  // only the new bytes
    ASSERT_EQ(f.raised.size(), 3u);
    EXPECT_EQ(f.raised[2], std::vector<std::string>{Z("Squawk 7700 D")});
    f.content = "x";
    TextFileRound(m, set, seams, true, &restart, now += 250);  // shorter than at the restart
    ASSERT_EQ(f.raised.size(), 4u);
    EXPECT_TRUE(f.raised[3].empty());
    TextFileRound(m, set, seams, true, &restart, now += 250);
    ASSERT_EQ(f.raised.size(), 5u);
    EXPECT_EQ(f.raised[4], std::vector<std::string>{Z("x")});
    EXPECT_EQ(f.opens, 1);
    const std::vector<std::string> logs = {"TextFile being monitored: \"C:\\atc.txt\", size 41"};
    EXPECT_EQ(f.logs, logs);
}

TEST(TextFileMonitorRounds, ReadsOnlyTheNewestBytesAndKeepsWordsAsTheyAreWhenSwitchedOff)
{
    FakeFile f;
    f.content = std::string(200, '-') + "Alpha One";
    TextFileMonitor m;
    TextFileSettings set;
    set.path = "atc.txt";
    set.maxRead = 100;
    set.numbers = false;
    set.phonetics = false;
    bool restart = true;
    const TextFileSeams seams = f.Seams();
    TextFileRound(m, set, seams, true, &restart, 0);
    f.content += "!";
    // After the restart, the file's content within the limit: its newest 99 bytes.
    TextFileRound(m, set, seams, true, &restart, 250);
    ASSERT_EQ(f.raised.size(), 2u);
    ASSERT_EQ(f.raised[1].size(), 1u);
    EXPECT_EQ(f.raised[1][0], Z(std::string(89, '-') + "Alpha One!"));
    EXPECT_EQ(f.raisedLengths[1], 100u);
    f.content += "Bravo Two";
    TextFileRound(m, set, seams, true, &restart, 500);
    ASSERT_EQ(f.raised.size(), 3u);
    EXPECT_EQ(f.raised[2], std::vector<std::string>{Z("Bravo Two")});
}

TEST(TextFileMonitorRounds, FailuresAreLoggedOnce)
{
    FakeFile f;
    f.exists = false;
    TextFileMonitor m;
    TextFileSettings set;
    set.path = "gone.txt";
    bool restart = true;
    const TextFileSeams seams = f.Seams();
    TextFileRound(m, set, seams, true, &restart, 0);
    TextFileRound(m, set, seams, true, &restart, 250);
    EXPECT_EQ(f.opens, 2);  // tried again on the next round
    f.exists = true;
    f.attributeFails = true;
    f.content = "a";
    TextFileRound(m, set, seams, true, &restart, 500);
    f.content = "ab";
    TextFileRound(m, set, seams, true, &restart, 750);
    f.content = "abc";
    TextFileRound(m, set, seams, true, &restart, 1000);
    const std::vector<std::string> logs = {"TextFile failed to open: \"gone.txt\", Error 2",
                                           "### ERROR 5: Cannot clear 'Archive' attribute on TextFile"};
    EXPECT_EQ(f.logs, logs);
    EXPECT_EQ(f.raised.size(), 3u);
    // A folder is never opened.
    FakeFile d;
    d.folder = true;
    TextFileMonitor m2;
    TextFileRound(m2, set, d.Seams(), true, &restart, 0);
    EXPECT_EQ(d.opens, 0);
}

}  // namespace
}  // namespace kovenet::lua
