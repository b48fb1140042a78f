// Joystick button scanning: change detection over 16 joysticks, the EPIC card's requests, the blocks.
#include "client/buttons/button_scan.h"

#include <algorithm>
#include <cstring>

#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::client::buttons {

namespace {

// Command words, written into the buffer's first word.
constexpr uint32_t kEpicIdentify = 0xFFFFFFFFu;  // -1
constexpr uint32_t kEpicButtons = 0xFFFFFFFEu;   // -2
constexpr uint32_t kEpicHats = 0xFFFFFFFDu;      // -3

void Log(const JoySeams& s, const char* text)
{
    if (s.log)
        s.log(s.ctx, text);
}

// Clears the record and fills in its size and flags before each call. Returns false when no
// getPosEx is set or when it returns non-zero.
bool Read(const JoySeams& s, uint32_t id, uint32_t flags, JoyInfo* info)
{
    *info = JoyInfo{};
    info->dwSize = sizeof(JoyInfo);
    info->dwFlags = flags;
    return s.getPosEx && s.getPosEx(s.ctx, id, info) == 0;
}

// One EPIC command; the reply is in the buffer from its second word on.
bool EpicCommand(const JoySeams& s, int index, uint32_t command)
{
    // The buffer is zeroed first so a short reply cannot leave words from an earlier reply behind.
    // The card is reached through the joystick index, with the buffer's address in dwReserved2.
    if (!s.epicBuffer)
        return false;
    std::fill(s.epicBuffer, s.epicBuffer + kEpicWords, 0u);
    s.epicBuffer[0] = command;
    JoyInfo info{};
    info.dwSize = sizeof(JoyInfo);
    info.dwFlags = kEpicFlags;
    info.dwReserved2 = s.epicAddress;
    return s.getPosEx && s.getPosEx(s.ctx, static_cast<uint32_t>(index), &info) == 0;
}

// The card is the first joystick that answers a normal read and then replies kEpicSignature in
// word 1 to the identify command. Returns -1 when none does or when there is no buffer.
int FindEpic(const JoySeams& s)
{
    if (!s.epicBuffer)
        return -1;
    for (int i = 0; i < kJoysticks; ++i) {
        JoyInfo info{};
        if (!Read(s, static_cast<uint32_t>(i), kJoyReturnAll, &info))
            continue;
        if (EpicCommand(s, i, kEpicIdentify) && s.epicBuffer[1] == kEpicSignature)
            return i;
    }
    return -1;
}

}  // namespace

// Hundredths of a degree rounded to the nearest 45°: 9000 gives (9000 + 2250) / 4500 + 32 = 34.
// 0xFFFFFFFF (centred) gives 0, as does any result above 39.
uint8_t HatCode(uint32_t pov)
{
    if (pov == 0xFFFFFFFFu)
        return 0;
    const uint32_t code = (pov + 2250) / 4500 + 32;
    return code > 39 ? 0 : static_cast<uint8_t>(code);
}

ScanResult ScanJoysticks(ScannerState& st, const JoySeams& s, uint32_t now)
{
    ScanResult result;
    // While no joystick has ever answered, a rescan (-1) is requested at most once every
    // kRescanMs. The EPIC search runs only while rescan is positive, which holds only on the first
    // scan. Joysticks are read only when a rescan is pending or one has answered, and rescan is
    // cleared on every return.
    if (!st.answered && now - st.lastRescan > kRescanMs) {
        st.rescan = -1;
        st.lastRescan = now;
    }
    std::array<uint32_t, kJoysticks> epicButtons{};
    std::array<uint32_t, kJoysticks> epicHats{};
    if (st.epicIndex < 0 && st.rescan > 0)
        st.epicIndex = FindEpic(s);
    if (st.epicIndex >= 0) {
        // A failed EPIC command ends the scan with no change reported.
        if (!EpicCommand(s, st.epicIndex, kEpicButtons)) {
            st.rescan = 0;
            return result;
        }
        std::memcpy(epicButtons.data(), s.epicBuffer + 1, sizeof epicButtons);
        if (!EpicCommand(s, st.epicIndex, kEpicHats)) {
            st.rescan = 0;
            return result;
        }
        std::memcpy(epicHats.data(), s.epicBuffer + 1, sizeof epicHats);
    }
    // Ends as the index of the last joystick whose button word changed. A hat-only change marks
    // the scan changed but leaves this value alone.
    int highest = 0;
    if (st.rescan != 0 || st.answered) {
        for (int i = 0; i < kJoysticks; ++i) {
            uint32_t buttonWord = 0;
            uint32_t pov = 0;
            if (st.epicIndex >= 0) {
                buttonWord = epicButtons[static_cast<size_t>(i)];
                pov = epicHats[static_cast<size_t>(i)];
            } else {
                JoyInfo info{};
                if (!Read(s, static_cast<uint32_t>(i), kJoyReturnButtons | kJoyReturnPovCts, &info))
                    continue;
                buttonWord = info.dwButtons;
                pov = info.dwPOV;
            }
            // One successful read stops the timed rescans and keeps polling on from then on.
            st.answered = true;
            const uint8_t hat = HatCode(pov);
            auto& word = st.snapshot.buttons[static_cast<size_t>(i)];
            auto& code = st.snapshot.hat[static_cast<size_t>(i)];
            if (word == buttonWord && code == hat)
                continue;
            if (word != buttonWord)
                highest = i;
            word = buttonWord;
            code = hat;
            result.changed = true;
        }
    }
    if (result.changed) {
        if (s.basicLog)
            Log(s, "Sending Button Changes ...");
        // Covers the 16 hat bytes plus the button words of joysticks 0 to highest: highest 3 gives
        // 16 + 4 × 4 = 32.
        result.wParam = 4 * static_cast<uint32_t>(highest) + 20;
    }
    st.rescan = 0;
    return result;
}

std::array<uint8_t, kSnapshotBytes> SnapshotBytes(const JoySnapshot& snapshot)
{
    std::array<uint8_t, kSnapshotBytes> out{};
    std::memcpy(out.data(), snapshot.hat.data(), kJoysticks);
    for (size_t i = 0; i < kJoysticks; ++i)
        wire::StoreU32(out.data() + kJoysticks + 4 * i, snapshot.buttons[i]);
    return out;
}

namespace {

// Sized for exactly one write. An empty vector means AppendWrite refused it, and Finish's result
// is the block's final length.
std::vector<uint8_t> WriteBlock(uint32_t offset, const uint8_t* data, uint32_t size)
{
    std::vector<uint8_t> block(wire::kBlockHeaderSize + wire::kWriteHeaderSize + size);
    wire::BlockWriter w(block.data(), block.size());
    if (w.AppendWrite(offset, data, size) != wire::AppendStatus::Ok)
        return {};
    block.resize(w.Finish(0, 0));
    return block;
}

}  // namespace

// The data always starts with lParam. A non-zero lParam sends 8 bytes; otherwise a zero word and
// up to 80 snapshot bytes follow, so wParam 32 makes a 36-byte write at 0x8000.
std::vector<uint8_t> BuildButtonChangeBlock(const JoySnapshot& snapshot, uint32_t wParam, uint32_t lParam)
{
    std::array<uint8_t, 4 + kSnapshotBytes> data{};
    wire::StoreU32(data.data(), lParam);
    uint32_t length = 4;
    if (lParam != 0) {
        wire::StoreU32(data.data() + 4, wParam);
    } else {
        length = std::min<uint32_t>(wParam, kSnapshotBytes);
        const auto bytes = SnapshotBytes(snapshot);
        std::memcpy(data.data() + 4, bytes.data(), length);
    }
    return WriteBlock(kOffsetButtonChange, data.data(), length + 4);
}

std::vector<uint8_t> BuildButtonKeyBlock(uint32_t offset, uint8_t value)
{
    return WriteBlock(offset, &value, 1);
}

}  // namespace kovenet::client::buttons
