// Text-file monitor (number words, phonetics, and the round that delivers a file's new bytes).
#include "client/lua/text_file_monitor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/lua/text_menu.h"
#include "wire/le.h"

namespace kovenet::lua {

namespace {

// A spoken number word and the digit text that replaces it.
struct Word {
    std::string word;
    std::string digits;
};

// The replacement order: a word comes before every shorter word it contains ("Fourteen" before
// "Four", "Sixtyone" before "Sixty" before "Six").
std::vector<Word> NumberWords()
{
    static const char* const kUnits[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    std::vector<Word> w = {{"Decimal", "."}, {"Zero", "0"},      {"One", "1"},  {"Two", "2"},
                           {"Three", "3"},   {"Fourteen", "14"}, {"Four", "4"}, {"Five", "5"}};
    // Every digit text comes from std::to_string, so all replacements contain only digits or a
    // point.
    auto add = [&](const char* word, int value) { w.push_back({word, std::to_string(value)}); };
    // The tens with their compounds (Sixtyone to Sixtynine), then the ten itself.
    auto tens = [&](const char* ten, int value) {
        for (int u = 0; u < 9; ++u)
            add((std::string(ten) + kUnits[u]).c_str(), value + u + 1);
        add(ten, value);
    };
    add("Sixteen", 16);
    tens("Sixty", 60);
    add("Six", 6);
    add("Seventeen", 17);
    tens("Seventy", 70);
    add("Seven", 7);
    add("Eighteen", 18);
    tens("Eighty", 80);
    add("Eight", 8);
    add("Nineteen", 19);
    tens("Ninety", 90);
    add("Niner", 9);
    add("Nine", 9);
    add("Ten", 10);
    add("Eleven", 11);
    add("Twelve", 12);
    add("Thirteen", 13);
    add("Fifteen", 15);
    tens("Twenty", 20);
    tens("Thirty", 30);
    tens("Forty", 40);
    tens("Fifty", 50);
    // Hundred and Thousand become bare zeros. For example, "Two Hundred" becomes "2 00" and then
    // "200" once the spaces between digits are removed.
    w.push_back({"Hundred", "00"});
    w.push_back({"Thousand", "000"});
    return w;
}

// True for the characters that may sit on both sides of a space that gets removed.
bool DigitOrPoint(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

// "Thousand 5 00": the hundreds follow, so the thousand only joins them.
bool ThousandJoinsHundreds(const std::string& text, size_t after)
{
    // Example: "Two Thousand Five Hundred" becomes "2 Thousand 5 00". Since this is joined,
    // "Thousand " is erased, giving "2 5 00" and finally "2500". A plain "Two Thousand" gives "2
    // 000" and then "2000".
    return after + 5 <= text.size() && text[after] == ' ' && text[after + 1] >= '0' && text[after + 1] <= '9' &&
           text[after + 2] == ' ' && text[after + 3] == '0' && text[after + 4] == '0';
}

struct Phonetic {
    const char* word;
    char letter;
};

// Words are in lower case because only the text is folded when comparing. "x-ray" and "exray" are
// also read as X.
constexpr Phonetic kPhonetics[] = {
    {"alpha", 'A'},   {"bravo", 'B'},  {"charlie", 'C'}, {"delta", 'D'},   {"echo", 'E'},    {"foxtrot", 'F'},
    {"golf", 'G'},    {"hotel", 'H'},  {"india", 'I'},   {"juliet", 'J'},  {"kilo", 'K'},    {"lima", 'L'},
    {"mike", 'M'},    {"november", 'N'}, {"oscar", 'O'}, {"papa", 'P'},    {"quebec", 'Q'},  {"romeo", 'R'},
    {"sierra", 'S'},  {"tango", 'T'},  {"uniform", 'U'}, {"victor", 'V'},  {"whiskey", 'W'}, {"xray", 'X'},
    {"x-ray", 'X'},   {"exray", 'X'},  {"yankee", 'Y'},  {"zulu", 'Z'},
};

bool StartsWithNoCase(const std::string& text, size_t at, const char* word)
{
    const size_t n = std::strlen(word);
    if (at + n > text.size())
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    return true;
}

}  // namespace

std::string ReplaceNumberWords(std::string text)
{
    static const std::vector<Word> kWords = NumberWords();
    for (const Word& w : kWords) {
        const size_t n = w.word.size();
        const bool thousand = w.word == "Thousand";
        // Each word is searched from the start again after every replacement, and
        // std::string::find is case-sensitive. The digits inserted never contain the word, so each
        // loop ends.
        for (size_t at = text.find(w.word); at != std::string::npos; at = text.find(w.word)) {
            if (thousand && ThousandJoinsHundreds(text, at + n))
                text.erase(at, n + 1);
            else
                text.replace(at, n, w.digits);
        }
    }
    // Removing a space shifts the next character into place. For example, "1 2 3" becomes "12 3"
    // and then "123".
    for (size_t i = 1; i + 1 < text.size(); ++i)
        if (text[i] == ' ' && DigitOrPoint(text[i - 1]) && DigitOrPoint(text[i + 1]))
            text.erase(i, 1);
    return text;
}

std::string ReplacePhonetics(std::string text)
{
    // Matches are found anywhere, even inside longer words, so "Golfer" becomes "Ger". Scanning
    // resumes just after the inserted letter.
    for (size_t at = 0; at < text.size(); ++at) {
        for (const Phonetic& p : kPhonetics) {
            if (!StartsWithNoCase(text, at, p.word))
                continue;
            text.replace(at, std::strlen(p.word), 1, p.letter);
            break;
        }
    }
    return text;
}

namespace {

void Log(const TextFileSeams& seams, const char* line)
{
    if (seams.log)
        seams.log(seams.ctx, line);
}

void RaiseText(const TextFileSeams& seams, const std::string& text)
{
    // The record is zero-filled, which gives the text its terminating zero. The length at offset
    // 12 counts that zero, and empty text gives a record with a header only.
    uint8_t record[kTextRecordMax] = {};
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), kTextMax - 1));
    wire::StoreU32(record, kTextFileType);
    wire::StoreU32(record + 12, n ? n + 1 : 0);
    std::memcpy(record + kTextHeaderSize, text.data(), n);
    if (seams.raise)
        seams.raise(seams.ctx, record, kTextHeaderSize + (n ? n + 1 : 0));
}

}  // namespace

void TextFileRound(TextFileMonitor& m, const TextFileSettings& settings, const TextFileSeams& seams, bool requested,
                   bool* restart, uint32_t nowMs)
{
    // A round runs only when requested and when a path is set, and at most once per
    // kTextFileRoundMs.
    if (settings.path.empty() || !requested)
        return;
    if (m.roundDone && nowMs - m.lastRound < kTextFileRoundMs)
        return;
    m.roundDone = true;
    m.lastRound = nowMs;
    const char* path = settings.path.c_str();
    // A path that names a folder is skipped quietly in each round.
    if (seams.isFolder && seams.isFolder(seams.ctx, path))
        return;
    char line[600];
    // Opening is retried in each round until it succeeds, and only the first attempt's result is
    // logged.
    if (!m.opened) {
        int error = 0;
        m.opened = seams.open && seams.open(seams.ctx, path, &error);
        if (!m.openLogged) {
            m.openLogged = true;
            if (m.opened)
                std::snprintf(line, sizeof line, "TextFile being monitored: \"%s\", size %d", path,
                              static_cast<int>(seams.size ? seams.size(seams.ctx) : 0));
            else
                std::snprintf(line, sizeof line, "TextFile failed to open: \"%s\", Error %d", path, error);
            Log(seams, line);
        }
        if (!m.opened)
            return;
    }
    const uint64_t size = seams.size ? seams.size(seams.ctx) : 0;
    // Shrinking is judged against the size recorded at the last restart. A restart or a shrink
    // resets delivery and raises an empty record instead of new text.
    if ((restart && *restart) || size < m.sizeAtRestart) {
        if (restart)
            *restart = false;
        m.sizeAtRestart = size;
        m.delivered = 0;
        RaiseText(seams, std::string());
        return;
    }
    if (size == m.delivered)
        return;
    const uint64_t fresh = size > m.delivered ? size - m.delivered : 0;
    // Delivery is marked before the read, so bytes from a short or failed read are not asked for
    // again.
    m.delivered = size;
    // A maxRead outside the range 81 to 4096 becomes 4096.
    const uint32_t maxRead = settings.maxRead > 80 && settings.maxRead <= 4096 ? static_cast<uint32_t>(settings.maxRead) : 4096;
    // Only the newest bytes are kept. For example, with maxRead 4096 and 10000 new bytes, the last
    // 4095 bytes before the end of the file are read and the rest are skipped.
    const uint32_t want = fresh >= maxRead ? maxRead - 1 : static_cast<uint32_t>(fresh);
    std::string text(want, '\0');
    uint32_t got = 0;
    if (want && seams.read)
        got = std::min(want, seams.read(seams.ctx, size - want, want, reinterpret_cast<uint8_t*>(&text[0])));
    text.resize(got);
    if (settings.numbers)
        text = ReplaceNumberWords(std::move(text));
    if (settings.phonetics)
        text = ReplacePhonetics(std::move(text));
    int error = 0;
    // The attribute is cleared in each round that brings new bytes, but only its first failure is
    // logged.
    if (seams.setNormal && !seams.setNormal(seams.ctx, path, &error) && !m.attributeErrorLogged) {
        m.attributeErrorLogged = true;
        std::snprintf(line, sizeof line, "### ERROR %d: Cannot clear 'Archive' attribute on TextFile", error);
        Log(seams, line);
    }
    RaiseText(seams, text);
}

}  // namespace kovenet::lua
