// Key-send delivery rules: the keyboard messages of each shift code, SendInput records, the EFIS
// commands, the ring walk with its escapes and first sync, and the Actions menu commands.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/core/offset_store.h"
#include "client/input/keysend.h"

namespace kovenet::client::input {
namespace {

constexpr uint8_t kA = 0x41;
constexpr uint8_t kScanA = 0x1E;
constexpr uint8_t kScanShift = 0x2A;
constexpr uint8_t kScanCtrl = 0x1D;

struct Msg {
    uint32_t message;
    uint32_t vk;
    uint32_t lParam;
    bool operator==(const Msg& o) const { return message == o.message && vk == o.vk && lParam == o.lParam; }
};

std::ostream& operator<<(std::ostream& os, const Msg& m)
{
    char text[64];
    std::snprintf(text, sizeof text, "{%03X,%u,%08X}", m.message, m.vk, m.lParam);
    return os << text;
}

std::vector<Msg> Strokes(int shiftCode)
{
    std::array<KeyStroke, kMaxStrokes> s{};
    const int n = KeyStrokesFor(shiftCode, kA, kScanA, kScanShift, kScanCtrl, s);
    std::vector<Msg> out;
    for (int i = 0; i < n; ++i)
        out.push_back({s[static_cast<size_t>(i)].message, s[static_cast<size_t>(i)].vk, s[static_cast<size_t>(i)].lParam});
    return out;
}

// Down and up of A, Shift, Ctrl; Alt's messages depend on the case.
const Msg ADown{0x100, kA, 0x001E0001};
const Msg AUp{0x101, kA, 0xC01E0001};
const Msg ASysDown{0x104, kA, 0x001E0001};
const Msg ASysUp{0x105, kA, 0xC01E0001};
const Msg ShiftDown{0x100, 16, 0x002A0001};
const Msg ShiftUp{0x101, 16, 0xC02A0001};
const Msg ShiftSysDown{0x104, 16, 0x002A0001};
const Msg ShiftSysUp{0x105, 16, 0xC02A0001};
const Msg CtrlDown{0x100, 17, 0x001D0001};
const Msg CtrlUp{0x101, 17, 0xC01D0001};
const Msg CtrlSysDown{0x104, 17, 0x001D0001};
const Msg CtrlSysUp{0x105, 17, 0xC01D0001};
const Msg AltDown{0x104, 18, 0x00380001};
const Msg AltUp{0x101, 18, 0xC0380001};  // Alt's release is always a plain key-up

TEST(KeyStrokes, EachShiftCodeGivesItsMessagesWithExactParameters)
{
    const std::vector<std::pair<int, std::vector<Msg>>> cases = {
        {0, {ADown, AUp}},
        {1, {ShiftDown, ADown, AUp, ShiftUp}},
        {2, {CtrlDown, ADown, AUp, CtrlUp}},
        {3, {ShiftDown, CtrlDown, ADown, AUp, ShiftUp, CtrlUp}},
        {4, {AltDown, ASysDown, ASysUp, AltUp}},
        {5, {AltDown, ShiftSysDown, ASysDown, ASysUp, ShiftSysUp, AltUp}},
        {6, {AltDown, CtrlSysDown, ASysDown, ASysUp, CtrlSysUp, AltUp}},
        {7, {AltDown, ShiftSysDown, CtrlSysDown, ASysDown, ASysUp, ShiftSysUp, CtrlSysUp, AltUp}},
        {9, {ShiftDown, ADown, AUp, ShiftUp}},
        {15, {AltDown, ShiftSysDown, CtrlSysDown, ASysDown, ASysUp, ShiftSysUp, CtrlSysUp, AltUp}},
        {16, {ADown}},
        {19, {ShiftDown, CtrlDown, ADown}},
        {20, {AltDown, ASysDown}},
        {23, {AltDown, ShiftSysDown, CtrlSysDown, ASysDown}},
        {24, {AUp}},
        {27, {AUp, ShiftUp, CtrlUp}},
        {28, {ASysUp, AltUp}},
        {31, {ASysUp, ShiftSysUp, CtrlSysUp, AltUp}},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(Strokes(code), expected) << "shift code " << code;
}

TEST(KeyStrokes, SendInputRecordsMarkReleasesAndExtendedKeys)
{
    struct Case {
        uint8_t vk;
        int shiftCode;
        std::vector<KeyInput> expected;
    };
    auto in = [](uint16_t vk, uint16_t scan, uint32_t flags) {
        KeyInput k;
        k.vk = vk;
        k.scan = scan;
        k.flags = flags;
        return k;
    };
    const Case cases[] = {
        {0x22, 0, {in(0x22, 0x51, kKeyEventExtendedKey), in(0x22, 0xC051, kKeyEventExtendedKey | kKeyEventKeyUp)}},
        {0x2E, 16, {in(0x2E, 0x51, kKeyEventExtendedKey)}},
        {0x21, 0, {in(0x21, 0x51, 0), in(0x21, 0xC051, kKeyEventKeyUp)}},
        {0x2F, 0, {in(0x2F, 0x51, 0), in(0x2F, 0xC051, kKeyEventKeyUp)}},
        // Alt+key: Alt down, key down, key up and Alt up, both ups marked as releases.
        {kA, 4, {in(18, 0x38, 0), in(kA, 0x51, 0), in(kA, 0xC051, kKeyEventKeyUp), in(18, 0xC038, kKeyEventKeyUp)}},
    };
    for (const Case& c : cases) {
        std::array<KeyStroke, kMaxStrokes> s{};
        const int n = KeyStrokesFor(c.shiftCode, c.vk, 0x51, kScanShift, kScanCtrl, s);
        ASSERT_EQ(static_cast<size_t>(n), c.expected.size()) << int(c.vk);
        for (int i = 0; i < n; ++i) {
            const KeyInput got = KeyInputFor(s[static_cast<size_t>(i)]);
            const KeyInput& want = c.expected[static_cast<size_t>(i)];
            EXPECT_EQ(got.vk, want.vk) << int(c.vk) << " event " << i;
            EXPECT_EQ(got.scan, want.scan) << int(c.vk) << " event " << i;
            EXPECT_EQ(got.flags, want.flags) << int(c.vk) << " event " << i;
        }
    }
}

TEST(EfisCommands, NumbersMapToTheirPairs)
{
    const struct {
        int number;
        bool known;
        uint32_t wParam;
        uint32_t lParam;
    } cases[] = {
        {60, false, 0, 0}, {61, true, 1, 0}, {62, true, 1, 1}, {63, true, 2, 10}, {68, true, 2, 320},
        {70, true, 3, 2}, {74, true, 4, 1}, {88, true, 4, 51}, {89, true, 5, 11}, {94, true, 5, 23},
        {100, true, 6, 31}, {101, true, 7, 11}, {106, true, 7, 30}, {108, true, 8, 1}, {109, true, 9, 11},
        {120, true, 9, 34}, {121, true, 10, 10}, {126, true, 10, 31}, {127, true, 0, 0}, {128, false, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t w = 99;
        uint32_t l = 99;
        EXPECT_EQ(EfisCommand(c.number, &w, &l), c.known) << c.number;
        if (c.known) {
            EXPECT_EQ(w, c.wParam) << c.number;
            EXPECT_EQ(l, c.lParam) << c.number;
        }
    }
}

// The ring in a real store, the performed rows and EFIS posts recorded.
class Ring : public ::testing::Test {
public:
    void SetUp() override
    {
        store = CreateOffsetStore();
        ASSERT_TRUE(store);
        seams.ctx = this;
        seams.hookActive = [](void* ctx) { return static_cast<Ring*>(ctx)->hook; };
        seams.efis = [](void* ctx, uint32_t w, uint32_t l) {
            static_cast<Ring*>(ctx)->got.push_back("efis " + std::to_string(w) + "," + std::to_string(l));
        };
        seams.perform = [](void* ctx, int row) {
            static_cast<Ring*>(ctx)->got.push_back("perform " + std::to_string(row + 1));
        };
        seams.log = [](void* ctx, const std::string& line) { static_cast<Ring*>(ctx)->got.push_back(line); };
    }

    // The server's block: counter and ring, as ProcessRead stores it.
    void Arrive(uint8_t counter, const std::vector<uint8_t>& ring)
    {
        std::vector<uint8_t> bytes(17, 0);
        bytes[0] = counter;
        for (size_t i = 0; i < ring.size() && i < 16; ++i)
            bytes[1 + i] = ring[i];
        ProcessRead(*store, true, false, kKeySendCounter, 17, bytes.data(), 0);
    }

    std::vector<std::string> Pass()
    {
        got.clear();
        ProcessKeySends(*store, table, running, seams);
        return got;
    }

    std::unique_ptr<OffsetStore> store;
    KeySendTable table{};
    bool running = false;
    bool hook = false;
    KeySendSeams seams;
    std::vector<std::string> got;
};

TEST_F(Ring, EntriesBeforeTheFirstSyncAreNotReplayed)
{
    table[4].defined = 1;
    EXPECT_FALSE(KeySendCheckDue(*store, false));
    Arrive(0x23, {5, 5, 5});  // three entries made before this client connected
    EXPECT_EQ(store->keySendPos, 3);
    EXPECT_FALSE(KeySendCheckDue(*store, false));
    EXPECT_TRUE(Pass().empty());
    Arrive(0x24, {5, 5, 5, 5});
    EXPECT_TRUE(KeySendCheckDue(*store, false));
    EXPECT_FALSE(KeySendCheckDue(*store, true));
    EXPECT_EQ(Pass(), (std::vector<std::string>{"perform 5", "Checked KeySend[3]=5"}));
    EXPECT_EQ(store->keySendPos, 4);
    EXPECT_FALSE(KeySendCheckDue(*store, false));
}

TEST_F(Ring, EscapesDecodeTheHighNumbers)
{
    table[260].defined = 1;  // 261, PVTON
    table[19].defined = 1;   // 20: must not be performed from "0, 20"
    table[4].defined = 1;
    store->keySendPos = 14;
    // Entries 14, 15, 0, 1, 2, 3: (0,5) -> 261; (0,20) -> nothing; 5 -> 5; wrapping the ring.
    std::vector<uint8_t> ring(16, 0);
    ring[14] = 0;
    ring[15] = 5;
    ring[0] = 0;
    ring[1] = 20;
    ring[2] = 5;
    ring[3] = 0;
    ring[4] = 15;  // 271: beyond the table, nothing
    ring[5] = 0xEE;
    Arrive(0x46, ring);
    seams.log = nullptr;
    EXPECT_EQ(Pass(), (std::vector<std::string>{"perform 261", "perform 5"}));
    EXPECT_EQ(store->keySendPos, 6);
}

TEST_F(Ring, UndefinedEfisNumbersGoToTheEfisProgram)
{
    table[70].defined = 1;  // 71 defined: performed instead of the EFIS command
    store->keySendPos = 0;
    Arrive(4, {70, 71, 60, 128});
    seams.log = nullptr;
    EXPECT_EQ(Pass(), (std::vector<std::string>{"efis 3,2", "perform 71"}));
}

TEST_F(Ring, APassTakesAtMostOneRingsWorth)
{
    table[4].defined = 1;
    store->keySendPos = 0;
    Arrive(15, std::vector<uint8_t>(16, 5));
    // A server that moves its counter during the pass (here: each time an entry is performed).
    seams.log = nullptr;
    seams.perform = [](void* ctx, int) {
        auto& t = *static_cast<Ring*>(ctx);
        t.got.push_back("perform");
        t.store->Data[kKeySendCounter] = static_cast<uint8_t>(t.store->keySendPos + 2);
    };
    EXPECT_EQ(Pass().size(), 16u);
    EXPECT_TRUE(KeySendCheckDue(*store, false));
}

TEST_F(Ring, ARunningPassOrPlaybackLeavesTheRing)
{
    table[4].defined = 1;
    store->keySendPos = 0;
    Arrive(1, {5});
    hook = true;
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(store->keySendPos, 0);
    hook = false;
    running = true;
    EXPECT_TRUE(Pass().empty());
    running = false;
    seams.log = nullptr;
    EXPECT_EQ(Pass(), (std::vector<std::string>{"perform 5"}));
}

TEST(ActionsMenu, CommandsDecodeToServerItemsAndLocalKeySends)
{
    const struct {
        uint32_t wParam;
        ActionsCommand::Kind kind;
        int number;
    } cases[] = {
        {257, ActionsCommand::kServer, 1},  {514, ActionsCommand::kServer, 2},
        {0x8080, ActionsCommand::kLocal, 0}, {0x8181, ActionsCommand::kLocal, 1},
        {0x0102, ActionsCommand::kNone, 0}, {0x10101, ActionsCommand::kNone, 0},
        {0, ActionsCommand::kNone, 0},
    };
    for (const auto& c : cases) {
        const ActionsCommand a = DecodeActionsCommand(c.wParam);
        EXPECT_EQ(a.kind, c.kind) << c.wParam;
        EXPECT_EQ(a.number, c.number) << c.wParam;
    }
}

}  // namespace
}  // namespace kovenet::client::input
