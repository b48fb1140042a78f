// Reading a route text's header: origin, destination, cruise level, callsign and where lists start.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "client/plans/plan_text.h"
#include "client/plans/plans.h"

namespace kovenet::plans {

struct RouteHeader {
    std::array<char, 5> origin{};       // four letters or digits and a zero
    std::array<char, 5> destination{};
    int32_t cruise = 0;
    size_t afterDest = 0;               // CDU: the text after "dest="
};

// True when both codes were found and are safe for file names. A text without an origin or a
// destination stops silently, as the runner expects; codes that are present but not four
// letters or digits are logged and refused (they become file names).
bool ReadRouteHeader(const PlanLog& log, const ProsimText& text, RouteSource source, RouteHeader* h);

// The first line after a "[routelist]" marker line at or after from; kNone when there is no
// marker or nothing follows it. found tells whether the marker was there.
size_t FindRouteList(std::string_view text, size_t from, bool* found);

// ProSim entries: the first line after the line holding "displayString", and the arrival cut
// (the start of the line holding the last "\"RW" when two or more entries hold one, else the
// text size). first is kNone when there are no entry lines.
struct ProsimEntries {
    size_t first = 0;
    size_t cut = 0;
};
ProsimEntries FindProsimEntries(const ProsimText& text);

// The first quoted field of the line after the first line holding key ("" when missing).
std::string_view ProsimValue(const ProsimText& text, std::string_view key);

// 'N' up to 2 characters, 'V' 3, 'A' 4, 'I' 5 (names of 6 or more are never written).
char TypeLetter(size_t nameLength);

struct Callsign {
    std::array<char, 12> callsign{};  // at most 11 characters
    std::array<char, 16> pid{};       // at most 15 characters
    int slashes = 0;
};
void ReadCallsign(const ProsimText& text, RouteSource source, Callsign* out);

}  // namespace kovenet::plans
