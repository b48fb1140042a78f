// GoFlight input reports (joystick words 101 to 235, dial codes by turn speed, the trace lines).
#include <cstdio>
#include <cstring>

#include "client/goflight/goflight.h"

namespace kovenet::goflight {

namespace {

// Dial turns less than 50 ms apart count as fast; once fast, gaps below 200 ms keep them fast.
constexpr uint32_t kFastMs = 50;
constexpr uint32_t kStillFastMs = 200;

// Little-endian reads, so the result does not depend on the host's byte order.
uint32_t Load32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t Load16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

// The highest unit each model reports (the joystick numbers end at 235), -1 for models
// whose reports carry nothing to forward.
constexpr int kLastUnit[kGfModels] = {
    -1, 31, 31, 31, 7, 15, 2, 27, 31, 3, 3, 2, 3, 2, 1, -1, -1, 3, 15, 15,
};

// One report's view of the dial state: the speed is decided once, at its first moving dial.
struct Dials {
    GoFlight& gf;
    const uint8_t* data;
    uint32_t nowMs;
    int decided = 0;  // 0 not yet, 1 slow, 2 fast

    // Reads a signed 16-bit delta at byte offset at. A zero delta returns 0 without touching the
    // timing state. The first moving dial in a report updates gf.fast, gf.lastDialMs and
    // gf.dialSeen, and its speed is reused for every later dial in that report. A fast turn
    // doubles the delta, so 1 becomes 2, which GfDialCode4 maps to 8 instead of 4.
    int32_t Step(size_t at)
    {
        const int32_t d = static_cast<int16_t>(Load16(data + at));
        if (d == 0)
            return 0;
        if (!decided) {
            // Unsigned subtraction keeps the gap correct across a wrap of nowMs.
            const uint32_t since = nowMs - gf.lastDialMs;
            // Example: last turn at 1000 ms and now 1120 ms gives 120, which is not under 50, so
            // this turn is fast only if the previous one was (120 < 200). The first turn ever is
            // always slow because dialSeen is false.
            const bool fast = gf.dialSeen && (since < kFastMs || (gf.fast && since < kStillFastMs));
            gf.fast = fast;
            gf.lastDialMs = nowMs;
            gf.dialSeen = true;
            decided = fast ? 2 : 1;
        }
        return decided == 2 ? 2 * d : d;
    }
    uint32_t Code4(size_t at) { return GfDialCode4(Step(at)); }
    uint32_t Code2(size_t at) { return GfDialCode2(Step(at)); }
};

// Replaces byte b (0..3) and keeps the rest: word 0x11223344, b 1, value 0xAB gives 0x1122AB44.
void SetByte(uint32_t& word, uint32_t b, uint32_t value)
{
    word = (word & ~(0xFFu << (8 * b))) | (value & 0xFF) << (8 * b);
}

// The value is masked before the shift so it cannot spill into neighbouring fields.
void SetBits(uint32_t& word, uint32_t shift, uint32_t mask, uint32_t value)
{
    word = (word & ~(mask << shift)) | (value & mask) << shift;
}

// The GF46 and GF166 layout of one 16-bit half.
void ButtonsAndTwoDials(uint32_t& word, uint32_t h, const uint8_t* data, Dials& dials)
{
    const uint32_t shift = 16 * h;
    SetBits(word, shift, 0xFF, data[4]);
    word ^= dials.Code4(0) << (shift + 12);
    word ^= dials.Code4(2) << (shift + 8);
}

// Stores the word, then posts it, only when it differs from the last word kept for that joystick.
void Post(GoFlight& gf, GfInputResult& r, uint32_t joystick, uint32_t word)
{
    if (gf.joystickWords[joystick] == word)
        return;
    gf.joystickWords[joystick] = word;
    r.posts[r.postCount++] = GfPost{joystick, word};
}

// The size is checked before appending, so the trace can pass kGfTraceLimit by one line; after
// that, lines are dropped until GfTakeTrace empties it.
void AppendTrace(GoFlight& gf, const char* line)
{
    std::lock_guard<std::mutex> hold(gf.traceLock);
    if (gf.trace.size() < kGfTraceLimit)
        gf.trace += line;
}

}  // namespace

// One-hot 4-bit code: 2 or more gives 8, 1 gives 4, 0 gives 0, -1 gives 2, -2 or less gives 1.
// Because Step doubles fast deltas, a fast single step gives 8 or 1.
uint32_t GfDialCode4(int32_t d)
{
    if (d >= 2)
        return 8;
    if (d == 1)
        return 4;
    if (d == 0)
        return 0;
    if (d == -1)
        return 2;
    return 1;
}

// Two-bit code that ignores speed: positive 1, negative 2, zero 0.
uint32_t GfDialCode2(int32_t d)
{
    return d > 0 ? 1 : d < 0 ? 2 : 0;
}

// Only the low 16 bits of unitArg count as the unit. An unknown model, a model with kLastUnit -1,
// a unit above its limit, or TQ6 without polling returns an empty result with handled false.
// start() loads the joystick's previous word, so fields a model does not write keep their old
// values.
GfInputResult GfEncodeInput(GoFlight& gf, uint32_t model, uint32_t unitArg, const uint8_t (&data)[kGfDataBytes],
                            uint32_t nowMs, uint32_t tick)
{
    GfInputResult r;
    const uint32_t unit = unitArg & 0xFFFF;
    if (model >= kGfModels || kLastUnit[model] < 0 || unit > static_cast<uint32_t>(kLastUnit[model]))
        return r;
    if (model == kGfTq6 && !gf.pollTq6)
        return r;
    r.handled = true;
    r.notifyLua = true;
    Dials dials{gf, data, nowMs};
    // b is the byte slot for models that pack four units into one joystick word, and h is the half
    // for models that pack two. Example: GFP8 unit 6 goes to joystick 101 + 6/4 = 102, byte 6 & 3
    // = 2.
    const uint32_t b = unit & 3;
    const uint32_t h = unit & 1;
    uint32_t joystick = 0;
    uint32_t word = 0;
    auto start = [&](uint32_t j) {
        joystick = j;
        word = gf.joystickWords[j];
    };

    switch (model) {
    case kGfP8:
    case kGfT8:
        start((model == kGfP8 ? 101 : 109) + unit / 4);
        SetByte(word, b, data[0]);
        break;
    case kGf45:
        start(117 + unit / 4);
        // Both dials of a unit share one byte: offset 0 in the high nibble, offset 2 in the low
        // one.
        word ^= (dials.Code4(0) << 4 | dials.Code4(2)) << (8 * b);
        break;
    case kGf46:
    case kGf166:
        start((model == kGf46 ? 125 : 141) + unit / 2);
        ButtonsAndTwoDials(word, h, data, dials);
        break;
    case kGfMcp:
        // One joystick per unit: buttons in byte 0, the low 4 bits of data[11] in bits 8..11, and
        // five dial codes in nibbles from bit 12 up.
        start(149 + unit);
        SetByte(word, 0, data[10]);
        SetBits(word, 8, 0x0F, data[11]);
        word ^= dials.Code4(0) << 12;
        word ^= dials.Code4(2) << 16;
        word ^= dials.Code4(4) << 20;
        word ^= dials.Code4(6) << 24;
        word ^= dials.Code4(8) << 28;
        break;
    case kGfWcp:
        // All units share joystick 152, with one byte each chosen by b.
        start(152);
        SetByte(word, b, data[0]);
        break;
    case kGfMcpPro:
        // Two joysticks per unit: this one carries six dial codes, and the next, posted after the
        // switch, carries the 32 bits at data + 12.
        start(157 + 2 * unit);
        word ^= dials.Code4(0) << 4 | dials.Code4(2);
        word ^= (dials.Code4(4) << 4 | dials.Code4(6)) << 8;
        word ^= (dials.Code4(8) << 4 | dials.Code4(10)) << 16;
        break;
    case kGfLgt:
        start(165 + unit / 4);
        word ^= dials.Code4(0) << (8 * b + 4);
        SetBits(word, 8 * b, 0x0F, data[2]);
        break;
    case kGfMesm: {
        start(166);
        uint32_t value = 0;
        // Each selector value from 2 upward sets one bit: selector 0 uses bits 0..2, selector 1
        // bits 3..4, selector 2 bits 5..7. Values out of range set nothing; for example, data[0] =
        // 3 sets bit 1.
        if (data[0] >= 2 && data[0] - 2 < 3)
            value |= 1u << (data[0] - 2);
        if (data[1] >= 2 && data[1] - 2 < 2)
            value |= 1u << (3 + data[1] - 2);
        if (data[2] >= 2 && data[2] - 2 < 3)
            value |= 1u << (5 + data[2] - 2);
        SetByte(word, b, value);
        break;
    }
    case kGfLgt2: {
        // Units 0 and 1 share joystick 167 by half, and unit 2 uses the low half of 168. Unit 2
        // also writes the top bits of data[6] to bits 20..21 of 168, while units 0 and 1 place
        // theirs in bits 16..19 of 168 after the switch.
        start(167 + unit / 2);
        const uint32_t shift = 16 * h;
        word ^= dials.Code4(0) << (shift + 12);
        word ^= dials.Code4(2) << (shift + 8);
        word ^= dials.Code4(4) << (shift + 4);
        SetBits(word, shift, 0x0F, data[6]);
        if (unit == 2)
            SetBits(word, 20, 3, data[6] >> 4);
        break;
    }
    case kGfTq6:
        start(169);
        SetByte(word, b, data[6]);
        break;
    case kGfEfis: {
        start(170 + unit);
        // The word is rebuilt from the report, keeping only bits 28..31, which hold the toggled
        // dial codes. The low 16 bits come from data + 4, bit 16 + (data[6] & 3) is set, and the
        // high nibble sets one bit from 20; data[6] = 0x21 sets bits 17 and 22.
        const uint32_t high = word & 0xF0000000u;
        word = Load16(data + 4);
        word |= (1u << (data[6] & 3)) << 16;
        // A high nibble of 8 or more sets nothing, which keeps this field within bits 20..27,
        // below the dial bits.
        if ((data[6] >> 4) < 8)
            word |= (1u << (data[6] >> 4)) << 20;
        word |= high;
        word ^= dials.Code2(0) << 30;
        word ^= dials.Code2(2) << 28;
        break;
    }
    case kGfAtc:
        start(173);
        word ^= dials.Code4(0) << (8 * b + 4);
        SetBits(word, 8 * b, 0x0F, data[2]);
        break;
    case kGfRp48:
        start(174 + unit);
        SetByte(word, 0, data[8]);
        word ^= (dials.Code4(0) | dials.Code4(2) << 4) << 8;
        word ^= (dials.Code4(4) | dials.Code4(6) << 4) << 16;
        break;
    case kGfSecm: {
        start(202 + unit);
        // The upper half is built from data[0..3]; 0x10 << (data[0] & 31) sets one bit from bit 4
        // up (data[0] = 2 gives 0x40), and bits past 15 are dropped by the mask.
        const uint32_t high =
            ((data[2] & 3u) << 2 | (data[3] & 1u) << 1 | (data[1] & 1u) | 0x10u << (data[0] & 31)) & 0xFFFF;
        word = Load16(data + 4) | high << 16;
        break;
    }
    case kGfDio:
        // Two joysticks per unit: data[0..3] here and data[4..7] on the next, posted after the
        // switch.
        start(204 + 2 * unit);
        word = Load32(data);
        break;
    default:
        return GfInputResult{};
    }

    // The TQ6 report is cached for GfGetValues, and Lua is notified only when its bytes differ
    // from the previous report for that unit.
    if (model == kGfTq6) {
        std::lock_guard<std::mutex> hold(gf.tq6Lock);
        GfTq6Input& cache = gf.tq6[unit];
        const bool same = cache.seen && std::memcmp(cache.bytes, data, sizeof cache.bytes) == 0;
        std::memcpy(cache.bytes, data, sizeof cache.bytes);
        cache.tick = tick;
        cache.seen = true;
        r.notifyLua = !same;
    }

    // The main word is always offered; Post drops it when it is unchanged, TQ6 repeats included.
    Post(gf, r, joystick, word);
    if (model == kGfLgt2 && unit < 2) {
        uint32_t second = gf.joystickWords[168];
        SetBits(second, 16 + 2 * unit, 3, data[6] >> 4);
        Post(gf, r, 168, second);
    } else if (model == kGfMcpPro) {
        Post(gf, r, joystick + 1, Load32(data + 12));
    } else if (model == kGfDio) {
        Post(gf, r, joystick + 1, Load32(data + 4));
    }
    return r;
}

// Writes all six little-endian words of the report; snprintf truncates a line that exceeds the
// buffer.
void GfTraceInput(GoFlight& gf, uint32_t logMs, uint32_t model, uint32_t unit, const uint8_t (&data)[kGfDataBytes])
{
    char line[160];
    std::snprintf(line, sizeof line, "%9lu GF%d.%d: dwData= %08X %08X %08X %08X %08X %08X\r\n",
                  static_cast<unsigned long>(logMs), static_cast<int>(model), static_cast<int>(unit & 0xFFFF),
                  Load32(data), Load32(data + 4), Load32(data + 8), Load32(data + 12), Load32(data + 16),
                  Load32(data + 20));
    AppendTrace(gf, line);
}

void GfTraceSend(GoFlight& gf, uint32_t logMs, uint32_t model, uint32_t unit, const GfPost& post)
{
    char line[96];
    std::snprintf(line, sizeof line, "%9lu GF%d.%d: Sending joy=%d, dw=%08X\r\n", static_cast<unsigned long>(logMs),
                  static_cast<int>(model), static_cast<int>(unit & 0xFFFF), static_cast<int>(post.joystick), post.word);
    AppendTrace(gf, line);
}

// Swapping under the trace lock hands over the whole buffer and leaves it empty for new lines.
std::string GfTakeTrace(GoFlight& gf)
{
    std::lock_guard<std::mutex> hold(gf.traceLock);
    std::string out;
    out.swap(gf.trace);
    return out;
}

}  // namespace kovenet::goflight
