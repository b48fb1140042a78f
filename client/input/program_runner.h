// Program runner rules (keeps what a slot's INI keys mean and how a plan name reaches a command line).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/client_settings.h"
#include "client/plans/plans.h"

namespace kovenet::client::input {

constexpr int kCloseNone = 0;
constexpr int kCloseYes = 1;
constexpr int kCloseKill = -1;
constexpr int kCloseLast = -2;

constexpr uint32_t kShowPending = 1;
constexpr uint32_t kShowMin = 2;
constexpr uint32_t kShowMax = 4;
constexpr uint32_t kShowHide = 8;

constexpr int kMaxDelayMs = 60000;

// The Sound Mapper values the Wave, Voice and Mike families set, in that order.
constexpr const char* kSoundFamilies[3] = {"Wave", "Voice", "Mike"};

enum class FocusWish : uint8_t { None, Yes, Restore };

struct CloseWish {
    int mode = kCloseNone;
    std::string name;  // executable to look for at close time; empty for none
};

struct ShowWish {
    uint32_t flags = 0;    // kShowPending plus at most one of MIN, MAX, HID; 0 for no Show key
    uint32_t delayMs = 0;
};

// Everything [User] says about one slot; a key that is absent reads as empty or false.
struct SlotSettings {
    std::string run;
    std::array<bool, 3> hasDevice{};
    std::array<std::string, 3> device;
    std::array<bool, 3> restore{};
    std::array<bool, 3> hasAfter{};
    std::array<std::string, 3> after;
    int keyboard = 0;  // 1-16, else 0
    FocusWish focus = FocusWish::None;
    std::string deny;
    ShowWish show;
    std::string intercept;  // library path, quotes removed; empty for none
    bool hasClose = false;
    CloseWish close;
    int delayMs = -1;  // -1 when the slot has no delay (no key, or a RunKey slot)
};

SlotSettings ReadSlotSettings(const ProfileIo& profile, int slot);

// A word compared on its first three letters ("Yes", "MIN", "MAX", "HID"), case-insensitively.
bool WordIs3(std::string_view value, const char* word);
// Delay seconds as milliseconds, 0 to 60000.
int DelayMsFromSeconds(std::string_view value);
ShowWish ParseShow(std::string_view value);
// Close value: with no recognised word the mode is none (and the name ignored).
CloseWish ParseClose(std::string_view value);
// Intercept value: blanks skipped, a quoted path up to its closing quote (none when unclosed).
std::string ParseIntercept(std::string_view value);

enum class CommandKind : uint8_t { Program, Shortcut, CommandFile };
CommandKind ClassifyCommand(std::string_view command);
// The first line of a command file's first 260 bytes (cut at CR, LF or 0x1A).
std::string CommandFileLine(std::string_view bytes);

// ---- Plan placeholders (%P, %Q, %R, %F) --------------------------------------------------------

// Route text comes from files other programs write: only these may reach a command line.
bool IsSafePlanName(std::string_view name);      // letters and digits
bool IsSafeFlightNumber(std::string_view text);  // letters, digits, '-' and '_'

struct PlanStepInput {
    std::string command;        // the Run command line, holding "%P"
    std::string prosimPlan;     // [User] ProsimPlan, empty for none
    bool makePlanFiles = false; // [User] MakePlanFiles=Yes
    std::string routeFolder;    // text at offset 0x5B00 (empty: the exe folder below)
    std::string exeFolder;      // Kovelon's own folder, ending in a backslash
    uint8_t byte3308 = 0;       // offset 0x3308
};

struct PlanStepResult {
    enum Status : uint8_t { Filled, Failed, Refused } status = Failed;
    std::string command;            // with the placeholders replaced (Filled only)
    bool unusable = false;          // the APL generator marked the plan unusable: do not start
    std::string refusal;            // why route text was refused (Refused only)
    bool writeGate = false;         // write gate to 0x2900
    plans::GateRecord gate;
    bool writePlanPath2 = false;    // write planPath2Text (with its zero) to 0x0130
    std::string planPath2Text;
    bool writeFlight = false;       // write flight (at most 12 bytes) to 0x3130
    std::string flight;
};

// The route file's path for the input: ProsimPlan, or ROUTE.BIN in the 0x5B00 folder or exe folder.
std::string RouteFilePath(const PlanStepInput& in);

// Fills the placeholders from the route file, making plan files through conv when the route
// names no existing plan. Route text that is not safe for a command line refuses the start
// before anything is written.
PlanStepResult FillPlanPlaceholders(plans::PlanConverter& conv, const PlanStepInput& in);

}  // namespace kovenet::client::input
