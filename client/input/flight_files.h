// Flight and plan files (keeps the hot key numbers and the records that ask the simulator to save or load a flight, load a plan or close the session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovenet::client::input {

constexpr uint32_t kOffsetFlightLoadSave = 0x3F00;
constexpr uint32_t kOffsetPlanLoad = 0x0130;
constexpr uint32_t kOffsetCloseSession = 0x3320;
constexpr uint16_t kCloseSessionWord = 0xABCD;
constexpr uint16_t kSaveFlightWord = 0x0101;
constexpr char kSaveFlightComment[] = "Saved by Kovenet by user option";
// The dialogs' name buffer holds this many characters and a terminating zero.
constexpr size_t kFlightNameChars = 259;

// A hot key number m * 1000 + vk: m is 1 for Shift, 2 for Ctrl, 3 for both; the number itself is
// the hot key's identifier.
struct HotKeyCode {
    bool valid = false;  // 1-3999 with a virtual key of 1-254
    bool shift = false;
    bool ctrl = false;
    uint32_t vk = 0;
};
HotKeyCode DecodeHotKeyCode(int code);

enum class FlightAction { None, SaveFlight, LoadFlight, LoadPlan, CloseSession };

// The four [User] hot keys as registered (0: none, or refused at registration).
struct FlightKeys {
    int saveFlight = 0;
    int loadFlight = 0;
    int loadPlan = 0;
    int closeSession = 0;
};
// Which action a WM_HOTKEY identifier asks for; None leaves it to the other hot key users.
FlightAction FlightActionFor(const FlightKeys& keys, int id);

// One write the server applies to the simulator's offsets.
struct OffsetWrite {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
};

// The part of a path after its last backslash.
std::string_view NameWithoutFolder(std::string_view path);

// The records of each action. A name is taken up to its first zero; an empty one, or one longer
// than the dialogs' buffer allows, gives false and leaves *out alone.
bool SaveFlightRecord(std::string_view chosen, OffsetWrite* out);
bool LoadFlightRecord(std::string_view path, OffsetWrite* out);
bool LoadPlanRecord(std::string_view path, OffsetWrite* out);
OffsetWrite CloseSessionRecord();

// A complete block (header and one write record) for the send queue; empty when the write does
// not fit a block.
std::vector<uint8_t> BuildOffsetWriteBlock(const OffsetWrite& write);

}  // namespace kovenet::client::input
