// Airport frequencies for Radar Contact plans from F4.CSV, on the 25 kHz raster, each used once.
#include "client/plans/apl.h"
#include "client/plans/plan_io.h"

namespace kovenet::plans {

namespace {

struct FrequencyName {
    const char* name;
    // Indexes the freq array, whose slot i holds F4 field 3 + i.
    int column;  // of the eight frequencies; -1: never written
};

// Order matters: an earlier name claims a frequency, and a later name with the same value is
// skipped. writeList treats the last entry as ATIS.
constexpr std::array<FrequencyName, 8> kDepartureNames = {{
    {"delivery_freq", 1},
    {"departure_ground_freq", 2},
    {"departure_tower_freq", 3},
    {"departure_freq", 7},
    {"center_freq", -1},
    {"flight_services_freq", -1},
    {"departure_arrival_freq", 6},
    {"departure_atis_freq", 0},
}};

constexpr std::array<FrequencyName, 5> kArrivalNames = {{
    {"approach_freq", 6},
    {"arrival_tower_freq", 3},
    {"arrival_ground_freq", 2},
    {"arrival_departure_freq", 7},
    {"arrival_atis_freq", 0},
}};

// 13697 - 11800 + 1 = 1898 channels, which is the size of frequencyUsed.
constexpr int32_t kLowestChannel = 11800;   // 118.00 MHz in hundredths
constexpr int32_t kHighestChannel = 13697;  // 136.97

}  // namespace

// Tries the exe folder first, then the data folder under programFolder when one is set.
static bool ReadF4(PlanConverter& conv, std::string* text)
{
    if (ReadDataFile(conv, JoinPath(conv.folders.exeFolder, "F4.CSV"), kMaxDataFileBytes, text) == FileRead::Ok)
        return true;
    if (conv.folders.programFolder.empty())
        return false;
    std::string path = JoinPath(JoinPath(conv.folders.programFolder, "data"), "F4.CSV");
    return ReadDataFile(conv, path, kMaxDataFileBytes, text) == FileRead::Ok;
}

// Writes a frequency (hundredths of MHz) when it is on the raster and not yet used.
static bool TryWrite(AplPlan& plan, const char* name, int32_t hundredths)
{
    // Out-of-range values, including 0 for "none", are rejected before the array is indexed.
    if (hundredths < kLowestChannel || hundredths > kHighestChannel)
        return false;
    int32_t d = hundredths % 10;
    // Only hundredths ending in 0, 2, 5 or 7 are accepted. 11802 is accepted and 11803 is
    // rejected.
    if (d != 0 && d != 2 && d != 5 && d != 7)
        return false;
    bool& used = plan.frequencyUsed[static_cast<size_t>(hundredths - kLowestChannel)];
    if (used)
        return false;
    used = true;
    plan.frequencies.Appendf("   %s = %05d\r\n", name, hundredths);
    return true;
}

// Takes the first unused channel from 121.00 upward in the order 12100, 12102, 12105, 12107, 12110
// and so on. It writes nothing if every channel up to 136.97 is taken.
static void AllocateAtis(AplPlan& plan, const char* name)
{
    for (int32_t base = 12100; base <= kHighestChannel; base += 10) {
        for (int32_t step : {0, 2, 5, 7}) {
            int32_t ch = base + step;
            if (ch > kHighestChannel)
                return;
            if (!plan.frequencyUsed[static_cast<size_t>(ch - kLowestChannel)]) {
                plan.frequencyUsed[static_cast<size_t>(ch - kLowestChannel)] = true;
                plan.frequencies.Appendf("   %s = %05d\r\n", name, ch);
                return;
            }
        }
    }
}

void AppendFrequencies(PlanConverter& conv, AplPlan& plan, std::string_view code, bool arrival)
{
    std::string text;
    if (!ReadF4(conv, &text))
        return;
    // Prefixing a newline ties the match to the start of a line, so the code is not found inside
    // another field.
    std::string key = "\n";
    key.append(code.data(), code.size());
    LogLine(conv.log, "Opened F4.CSV for %4s, size=%d", std::string(code).c_str(), static_cast<int>(text.size()));
    LogLine(conv.log, "Read all of F4.CSV, size=%d: looking for \"%s\"", static_cast<int>(text.size()),
            std::string(code).c_str());
    size_t at = text.find(key);
    if (at == kNone)
        return;
    std::string_view line = LineAt(text, at + 1);
    // Hundredths of MHz of the eight frequencies (fields 3 to 10); 0 is none.
    std::array<int32_t, 8> freq{};
    int read = 0;
    // Reading stops at the first missing field. A value outside 118 to 136 MHz stays 0 and
    // TryWrite then rejects it.
    for (int i = 0; i < 8; ++i) {
        bool found = false;
        std::string_view f = Field(line, 3 + i, &found);
        if (!found)
            break;
        ++read;
        double mhz = ParseDecimal(f);
        // The mark is the rounded value, the same digits that are written: 121.9 stored as
        // 121.899999... must still block 121.90 for the next name.
        if (mhz >= 118.0 && mhz <= 136.0)
            freq[static_cast<size_t>(i)] = static_cast<int32_t>(ScaleRound(mhz, 100));
    }
    // Only when all eight fields exist do slots 6 and 7 stand in for each other, so either one
    // alone fills both.
    if (read == 8) {
        size_t c2 = CommaPos(line, 2);
        LogLine(conv.log, "... Found it! Freqs=%s", Printable(Sub(line, c2 + 1), 120).c_str());
        if (freq[6] == 0)
            freq[6] = freq[7];
        else if (freq[7] == 0)
            freq[7] = freq[6];
    }
    // Columns of -1 are skipped. If the last name (ATIS) could not be written because it was
    // missing, off the raster or already used, AllocateAtis picks a free channel instead.
    auto writeList = [&](const auto& names) {
        bool atisWritten = false;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].column < 0)
                continue;
            bool ok = TryWrite(plan, names[i].name, freq[static_cast<size_t>(names[i].column)]);
            if (i + 1 == names.size())
                atisWritten = ok;
        }
        if (!atisWritten)
            AllocateAtis(plan, names[names.size() - 1].name);
    };
    if (arrival)
        writeList(kArrivalNames);
    else
        writeList(kDepartureNames);
}

}  // namespace kovenet::plans
