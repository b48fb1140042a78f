// Flight and plan files: hot key numbers, the action a key asks for, and the exact records and block sent.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "client/input/flight_files.h"
#include "wire/block.h"
#include "wire/le.h"

namespace kovenet::client::input {
namespace {

std::vector<uint8_t> Bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> kZero = {0};

struct CodeCase {
    int code;
    bool valid;
    bool shift;
    bool ctrl;
    uint32_t vk;
};

TEST(FlightFiles, HotKeyCodesGiveModifiersAndKey)
{
    const CodeCase cases[] = {
        {1119, true, true, false, 119},   // Shift+F8
        {2076, true, false, true, 76},    // Ctrl+L
        {3122, true, true, true, 122},    // Ctrl+Shift+F11
        {123, true, false, false, 123},   // F12 alone
        {1254, true, true, false, 254},
        {0, false, false, false, 0},      // no key
        {-1119, false, false, false, 0},
        {1000, false, false, false, 0},   // Shift and no key
        {1255, false, false, false, 0},   // no such virtual key
        {1999, false, false, false, 0},
        {4119, false, false, false, 0},   // no modifier 4
        {2147483647, false, false, false, 0},
    };
    for (const CodeCase& c : cases) {
        const HotKeyCode k = DecodeHotKeyCode(c.code);
        EXPECT_EQ(k.valid, c.valid) << c.code;
        EXPECT_EQ(k.shift, c.shift) << c.code;
        EXPECT_EQ(k.ctrl, c.ctrl) << c.code;
        EXPECT_EQ(k.vk, c.vk) << c.code;
    }
}

TEST(FlightFiles, HotKeyIdentifierPicksItsAction)
{
    FlightKeys keys;
    keys.saveFlight = 1119;
    keys.loadFlight = 1120;
    keys.loadPlan = 2121;
    keys.closeSession = 3122;
    EXPECT_EQ(FlightActionFor(keys, 1119), FlightAction::SaveFlight);
    EXPECT_EQ(FlightActionFor(keys, 1120), FlightAction::LoadFlight);
    EXPECT_EQ(FlightActionFor(keys, 2121), FlightAction::LoadPlan);
    EXPECT_EQ(FlightActionFor(keys, 3122), FlightAction::CloseSession);
    EXPECT_EQ(FlightActionFor(keys, 119), FlightAction::None);  // another user's key
    // A key refused at registration (0) never matches, not even identifier 0.
    EXPECT_EQ(FlightActionFor(FlightKeys{}, 0), FlightAction::None);
}

struct RecordCase {
    const char* name;
    bool (*build)(std::string_view, OffsetWrite*);
    std::string chosen;
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

TEST(FlightFiles, RecordsHoldTheChosenName)
{
    const std::string path = "C:\\Flights\\My test.flt";
    const std::vector<uint8_t> save = Cat({{0x01, 0x01, 0x00, 0x00}, Bytes("My test.flt"), kZero,
                                           Bytes("Saved by Kovenet by user option"), kZero});
    const RecordCase cases[] = {
        {"save", SaveFlightRecord, path, 0x3F00, save},
        // No folder at all: the name as it is.
        {"save bare", SaveFlightRecord, "a.FXML",  0x3F00,
         Cat({{0x01, 0x01, 0x00, 0x00}, Bytes("a.FXML"), kZero, Bytes(kSaveFlightComment), kZero})},
        {"load", LoadFlightRecord, path, 0x3F00, Cat({{0, 0, 0, 0}, Bytes(path), kZero})},
        {"load fxml", LoadFlightRecord, "D:\\x\\b.FXML", 0x3F00, Cat({{0, 0, 0, 0}, Bytes("D:\\x\\b.FXML"), kZero})},
        {"plan", LoadPlanRecord, "C:\\Plans\\EGLL-LFPG.PLN", 0x0130, Cat({Bytes("C:\\Plans\\EGLL-LFPG.PLN"), kZero})},
        // A buffer with text after the name's zero: only the name goes.
        {"plan in buffer", LoadPlanRecord, std::string("C:\\p.PLN\0junk", 12), 0x0130, Cat({Bytes("C:\\p.PLN"), kZero})},
    };
    for (const RecordCase& c : cases) {
        OffsetWrite w;
        ASSERT_TRUE(c.build(c.chosen, &w)) << c.name;
        EXPECT_EQ(w.offset, c.offset) << c.name;
        EXPECT_EQ(w.bytes, c.bytes) << c.name;
    }
}

TEST(FlightFiles, NamesOutsideTheDialogBufferAreRefused)
{
    const std::string longest = "C:\\" + std::string(kFlightNameChars - 3, 'n');
    const std::string tooLong = longest + "n";
    struct Case {
        std::string chosen;
        bool ok;
    } cases[] = {
        {longest, true}, {tooLong, false}, {"", false}, {std::string("\0C:\\a.flt", 9), false},
    };
    for (auto build : {SaveFlightRecord, LoadFlightRecord, LoadPlanRecord}) {
        for (const Case& c : cases) {
            OffsetWrite w;
            w.offset = 77;
            EXPECT_EQ(build(c.chosen, &w), c.ok) << c.chosen.size();
            if (!c.ok) {
                EXPECT_EQ(w.offset, 77u) << "a refused name changed the record";
            }
        }
    }
    // A folder without a file name has nothing to save as.
    OffsetWrite w;
    EXPECT_FALSE(SaveFlightRecord("C:\\Flights\\", &w));
}

TEST(FlightFiles, CloseSessionIsTheShutdownWord)
{
    const OffsetWrite w = CloseSessionRecord();
    EXPECT_EQ(w.offset, 0x3320u);
    EXPECT_EQ(w.bytes, (std::vector<uint8_t>{0xCD, 0xAB}));
}

// The block as the server reads it: header with its size and sum, then one write record.
TEST(FlightFiles, BlockHoldsOneWriteRecord)
{
    OffsetWrite w;
    ASSERT_TRUE(SaveFlightRecord("C:\\Flights\\My test.flt", &w));
    const std::vector<uint8_t> block = BuildOffsetWriteBlock(w);
    ASSERT_EQ(block.size(), 11u + 12u + w.bytes.size());
    const size_t payload = block.size() - 11;
    EXPECT_EQ(wire::LoadU32(block.data()), payload);
    EXPECT_EQ(wire::ReadBlockHeader(block.data()).uSum, wire::BlockSum(block.data() + 11, payload));
    const uint8_t* r = block.data() + 11;
    EXPECT_EQ(wire::LoadU32(r), 2u);
    EXPECT_EQ(wire::LoadU32(r + 4), 0x3F00u);
    EXPECT_EQ(wire::LoadU32(r + 8), w.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(r + 12, block.data() + block.size()), w.bytes);
}

}  // namespace
}  // namespace kovenet::client::input
