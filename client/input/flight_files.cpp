// Flight and plan files (keeps the hot key numbers and the records that ask the simulator to save or load a flight, load a plan or close the session).
#include "client/input/flight_files.h"

#include "wire/le.h"
#include "wire/records.h"

namespace kovenet::client::input {

namespace {

// A name as the dialog left it: up to its first zero, and no longer than its buffer allows.
bool BoundedName(std::string_view text, std::string_view* name)
{
    // Anything after the first zero is dropped. The remaining text may hold up to 259 characters:
    // 259 passes and 260 fails.
    const size_t zero = text.find('\0');
    if (zero != std::string_view::npos)
        text = text.substr(0, zero);
    if (text.empty() || text.size() > kFlightNameChars)
        return false;
    *name = text;
    return true;
}

void AppendText(std::vector<uint8_t>& bytes, std::string_view text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
    // Each text is followed by a zero byte.
    bytes.push_back(0);
}

}  // namespace

HotKeyCode DecodeHotKeyCode(int code)
{
    HotKeyCode k;
    // For example, 2065 gives modifiers 2 (Ctrl) and virtual key 65, and 3065 adds Shift. A code
    // from 1 to 999 has no modifiers. A code such as 1000 has virtual key 0 and is invalid.
    if (code <= 0 || code >= 4000)
        return k;
    const int modifiers = code / 1000;
    const int vk = code % 1000;
    if (vk < 1 || vk > 254)
        return k;
    k.valid = true;
    k.shift = (modifiers & 1) != 0;
    k.ctrl = (modifiers & 2) != 0;
    k.vk = static_cast<uint32_t>(vk);
    return k;
}

FlightAction FlightActionFor(const FlightKeys& keys, int id)
{
    // Non-positive ids are rejected first, so unset keys (0) never match. If two keys share an id,
    // the earlier test wins.
    if (id <= 0)
        return FlightAction::None;
    if (id == keys.saveFlight)
        return FlightAction::SaveFlight;
    if (id == keys.loadFlight)
        return FlightAction::LoadFlight;
    if (id == keys.loadPlan)
        return FlightAction::LoadPlan;
    if (id == keys.closeSession)
        return FlightAction::CloseSession;
    return FlightAction::None;
}

std::string_view NameWithoutFolder(std::string_view path)
{
    const size_t slash = path.rfind('\\');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool SaveFlightRecord(std::string_view chosen, OffsetWrite* out)
{
    std::string_view path;
    if (!BoundedName(chosen, &path))
        return false;
    const std::string_view name = NameWithoutFolder(path);
    // A path ending in a backslash leaves no name and is refused.
    if (name.empty())
        return false;
    // The layout is the save word, a zero word, the name without its folder and then the fixed
    // comment, each text zero-terminated.
    OffsetWrite w;
    w.offset = kOffsetFlightLoadSave;
    w.bytes.resize(4);
    wire::StoreU16(w.bytes.data(), kSaveFlightWord);
    wire::StoreU16(w.bytes.data() + 2, 0);
    AppendText(w.bytes, name);
    AppendText(w.bytes, kSaveFlightComment);
    *out = std::move(w);
    return true;
}

bool LoadFlightRecord(std::string_view path, OffsetWrite* out)
{
    std::string_view name;
    if (!BoundedName(path, &name))
        return false;
    OffsetWrite w;
    w.offset = kOffsetFlightLoadSave;
    // Four zero bytes come before the name, which keeps its folder here, unlike the save record.
    w.bytes.assign(4, 0);
    AppendText(w.bytes, name);
    *out = std::move(w);
    return true;
}

bool LoadPlanRecord(std::string_view path, OffsetWrite* out)
{
    std::string_view name;
    if (!BoundedName(path, &name))
        return false;
    OffsetWrite w;
    w.offset = kOffsetPlanLoad;
    // The plan record is the zero-terminated path alone, with no leading words.
    AppendText(w.bytes, name);
    *out = std::move(w);
    return true;
}

OffsetWrite CloseSessionRecord()
{
    OffsetWrite w;
    w.offset = kOffsetCloseSession;
    w.bytes.resize(2);
    wire::StoreU16(w.bytes.data(), kCloseSessionWord);
    return w;
}

std::vector<uint8_t> BuildOffsetWriteBlock(const OffsetWrite& write)
{
    // The block is sized exactly for the block header, one write header and the payload. Finish
    // returns the bytes used, and the vector is trimmed to that. A refused append gives an empty
    // vector.
    std::vector<uint8_t> block(wire::kBlockHeaderSize + wire::kWriteHeaderSize + write.bytes.size());
    wire::BlockWriter w(block.data(), block.size());
    if (w.AppendWrite(write.offset, write.bytes.data(), static_cast<uint32_t>(write.bytes.size())) !=
        wire::AppendStatus::Ok)
        return {};
    block.resize(w.Finish(0, 0));
    return block;
}

}  // namespace kovenet::client::input
