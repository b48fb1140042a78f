// Text-file monitor (watches the display text file, turns spoken numbers and phonetic words into
// digits and letters, and hands each new piece to the textmenu traps as a type 0x400 record).
#pragma once

#include <cstdint>
#include <string>

namespace kovenet::lua {

// Number words (exact capitals, also inside longer words) become digits: "Two Thousand Five
// Hundred" gives "2500", "One Two Decimal Five" gives "12.5".
std::string ReplaceNumberWords(std::string text);
// Phonetic-alphabet words (any case) become their capital letter: "alpha Bravo" gives "A B".
std::string ReplacePhonetics(std::string text);

// The file and the program, as the monitor needs them; the file is kept open between rounds.
struct TextFileSeams {
    void* ctx = nullptr;
    bool (*isFolder)(void* ctx, const char* path) = nullptr;
    // Opens for reading (shared), existing files only; false with the system's error code.
    bool (*open)(void* ctx, const char* path, int* error) = nullptr;
    // Size of the open file.
    uint64_t (*size)(void* ctx) = nullptr;
    // Reads count bytes at position; the bytes read.
    uint32_t (*read)(void* ctx, uint64_t position, uint32_t count, uint8_t* destination) = nullptr;
    // Clears the Archive attribute; false with the system's error code.
    bool (*setNormal)(void* ctx, const char* path, int* error) = nullptr;
    void (*log)(void* ctx, const char* line) = nullptr;
    // A record (16-byte header and text) for the textmenu traps, kind bit 16.
    void (*raise)(void* ctx, const uint8_t* record, uint32_t length) = nullptr;
};

struct TextFileSettings {
    std::string path;  // empty: no monitoring
    int maxRead = 4096;
    bool numbers = true;
    bool phonetics = true;
};

struct TextFileMonitor {
    bool opened = false;
    bool openLogged = false;
    bool attributeErrorLogged = false;
    bool roundDone = false;
    uint32_t lastRound = 0;
    uint64_t sizeAtRestart = 0;
    uint64_t delivered = 0;
};

constexpr uint32_t kTextFileRoundMs = 250;

// One round, when monitoring has been requested and 250 ms have passed since the last; `restart`
// is a request for a restart (consumed).
void TextFileRound(TextFileMonitor& m, const TextFileSettings& settings, const TextFileSeams& seams, bool requested,
                   bool* restart, uint32_t nowMs);

}  // namespace kovenet::lua
