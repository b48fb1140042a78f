// ipc library (typed reads and writes of offsets, bit operations, structures, simulator requests, engine services).
#include "client/lua/ipc_lib.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/lua/lua_numbers.h"
#include "client/lua/script_paths.h"
#include "client/lua/script_setup.h"
#include "client/lua/script_state.h"
#include "client/lua/shared_globals.h"
#include "client/lua/struct_format.h"
#include "wire/le.h"

// LuaSocket's core opener; OpenSocketCore calls it and then wraps the server accept method.
extern "C" int luaopen_socket_core(lua_State* L);

namespace kovenet::lua {

namespace {

// WriteControl sends a control number and its parameter here as two little-endian words in one
// 8-byte write.
constexpr uint32_t kControlOffset = 0x3110;
// The control number l_keypress sends, with the key and shift state packed into the parameter.
constexpr uint32_t kKeypressControl = 1070;
// l_macro writes a 4-byte parameter here, then up to 39 name bytes and a terminating zero.
constexpr uint32_t kMacroOffset = 0x0D6C;
constexpr uint32_t kMacroNameMax = 40;
// A bitmap of kButtons bits, one per button, so 288 / 8 = 36 bytes from this offset.
constexpr uint32_t kButtonsOffset = 0x3340;
constexpr int kButtons = 288;
// DisplayRequest puts up to kDisplayTextMax text bytes plus a zero here, so at most 1023 bytes.
constexpr uint32_t kDisplayTextOffset = 0x9800;
// Written after the text, under the host's display lock when the host offers one.
constexpr uint32_t kDisplayControlOffset = 0x9BFC;
constexpr size_t kDisplayTextMax = 1022;
// How long readStruct's localRequest call is given to answer.
constexpr uint32_t kStructWaitMs = 600;
// An application's request area is at most this big; readStruct's list keeps to it too.
constexpr size_t kStructListMax = 0x10000;

// A null script state gives a null host, so each host-service check below also covers a state of
// no script.
const ScriptHost* HostOf(ScriptState* s)
{
    return s ? s->host : nullptr;
}

bool Stopped(ScriptState* s)
{
    return s && s->stop.load();
}

// The destination is zeroed first, so the caller gets zeros when there is no host, no read
// service, or the script is stopping.
void ReadOffsets(ScriptState* s, uint32_t offset, uint32_t size, void* destination)
{
    std::memset(destination, 0, size);
    const ScriptHost* h = HostOf(s);
    if (!h || !h->readState || Stopped(s))
        return;
    HostCall call(s);
    h->readState(h->ctx, offset, size, destination);
}

// A zero-length write, a missing host or service, or a stopping script sends nothing.
void WriteOffsets(ScriptState* s, uint32_t offset, uint32_t size, const void* source)
{
    const ScriptHost* h = HostOf(s);
    if (!h || !h->writeState || Stopped(s) || size == 0)
        return;
    HostCall call(s);
    h->writeState(h->ctx, offset, size, source);
}

void SleepMs(ScriptState* s, uint32_t ms)
{
    const ScriptHost* h = HostOf(s);
    if (h && h->sleepMs)
        h->sleepMs(h->ctx, ms);
}

// The local image of the offset space: a script's own pointer, set by OpenIpcLibrary, or else the
// userdata that OpenIpcLibrary stored in the registry.
uint8_t* Image(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    if (s && s->image)
        return s->image;
    // A state of no script: an image of its own in the registry.
    lua_getfield(L, LUA_REGISTRYINDEX, "kovenet.image");
    auto* image = static_cast<uint8_t*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return image;
}

// lua_isnumber also accepts numeric strings, so a string such as "12" is kString but also numeric
// with number 12.
StructArg ArgAt(lua_State* L, int index)
{
    StructArg a;
    const int type = lua_type(L, index);
    if (type == LUA_TNONE || type == LUA_TNIL) {
        a.kind = StructArg::kMissing;
        return a;
    }
    a.numeric = lua_isnumber(L, index) != 0;
    a.number = lua_tonumber(L, index);
    if (type == LUA_TNUMBER) {
        a.kind = StructArg::kNumber;
    } else if (type == LUA_TSTRING) {
        a.kind = StructArg::kString;
        a.text = lua_tolstring(L, index, &a.length);
    } else {
        a.kind = StructArg::kOther;
    }
    return a;
}

// luaL_error does not return, so an offset that ArgOffset rejects for a span of need bytes ends
// the call with an error that names the parameter.
uint32_t CheckOffset(lua_State* L, int index, uint32_t need)
{
    uint32_t offset = 0;
    if (!ArgOffset(ArgAt(L, index), need, &offset))
        luaL_error(L, "Bad IPC offset, parameter %d", index);
    return offset;
}

// Numbers of 1 and 2 bytes round; 4 and 8 bytes truncate.
uint64_t RoundedArg(lua_State* L, int index)
{
    // The cast keeps two's-complement bits, so -1 written as one byte is 0xFF and as two bytes is
    // 0xFFFF.
    return static_cast<uint64_t>(RoundToInt64(lua_tonumber(L, index)));
}

uint64_t TruncatedArg(lua_State* L, int index)
{
    return static_cast<uint64_t>(TruncToInt64(lua_tonumber(L, index)));
}

// ---- Reads

template <typename T>
T ReadValue(lua_State* L)
{
    // The value is read into a local buffer and copied out in the machine's byte order; the image
    // is left unchanged.
    const uint32_t offset = CheckOffset(L, 1, sizeof(T));
    uint8_t bytes[sizeof(T)];
    ReadOffsets(ScriptStateOf(L), offset, sizeof(T), bytes);
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

int l_readUB(lua_State* L) { lua_pushnumber(L, ReadValue<uint8_t>(L)); return 1; }
int l_readSB(lua_State* L) { lua_pushnumber(L, ReadValue<int8_t>(L)); return 1; }
int l_readUW(lua_State* L) { lua_pushnumber(L, ReadValue<uint16_t>(L)); return 1; }
int l_readSW(lua_State* L) { lua_pushnumber(L, ReadValue<int16_t>(L)); return 1; }
int l_readUD(lua_State* L) { lua_pushnumber(L, ReadValue<uint32_t>(L)); return 1; }
int l_readSD(lua_State* L) { lua_pushnumber(L, ReadValue<int32_t>(L)); return 1; }
// The 64-bit value becomes a Lua number, which is exact only up to 2^53 in magnitude.
int l_readDD(lua_State* L) { lua_pushnumber(L, static_cast<lua_Number>(ReadValue<int64_t>(L))); return 1; }
int l_readFLT(lua_State* L) { lua_pushnumber(L, ReadValue<float>(L)); return 1; }
int l_readDBL(lua_State* L) { lua_pushnumber(L, ReadValue<double>(L)); return 1; }

int l_readSTR(lua_State* L)
{
    // A missing, zero or negative length gives an empty string.
    const int64_t length = lua_isnoneornil(L, 2) ? 0 : RoundToInt64(lua_tonumber(L, 2));
    // Any length beyond the offset space becomes kOffsetSpace + 1, so the span stays within 32
    // bits for CheckOffset.
    const uint32_t need = length > 0 ? (length > kOffsetSpace ? kOffsetSpace + 1 : static_cast<uint32_t>(length)) : 0;
    const uint32_t offset = CheckOffset(L, 1, need);
    // The bytes are read into the start of the image, used here as scratch space, and at most
    // kMaxStringRead of them are pushed.
    const uint32_t size = need < kMaxStringRead ? need : kMaxStringRead;
    uint8_t* buffer = Image(L);
    ReadOffsets(ScriptStateOf(L), offset, size, buffer);
    lua_pushlstring(L, reinterpret_cast<const char*>(buffer), size);
    return 1;
}

// ---- Writes

void EndWithSleep(lua_State* L)
{
    // Every write and most services end with a 1 ms host sleep.
    SleepMs(ScriptStateOf(L), 1);
}

// Stores the value little-endian in the image at the offset and sends that slice, so the image
// keeps the last bytes written; for example size 2 with 0x1234 gives 0x34 then 0x12.
int WriteBytes(lua_State* L, uint32_t size, uint64_t value)
{
    const uint32_t offset = CheckOffset(L, 1, size);
    uint8_t* image = Image(L);
    for (uint32_t i = 0; i < size; ++i)
        image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    WriteOffsets(ScriptStateOf(L), offset, size, image + offset);
    EndWithSleep(L);
    return 0;
}

// One- and two-byte writes round; four- and eight-byte writes truncate. The signed names in kIpc
// use these same functions, because the low bytes are the same either way.
int l_writeUB(lua_State* L) { return WriteBytes(L, 1, RoundedArg(L, 2)); }
int l_writeUW(lua_State* L) { return WriteBytes(L, 2, RoundedArg(L, 2)); }
int l_writeUD(lua_State* L) { return WriteBytes(L, 4, TruncatedArg(L, 2)); }
int l_writeDD(lua_State* L) { return WriteBytes(L, 8, TruncatedArg(L, 2)); }

int l_writeFLT(lua_State* L)
{
    // The number is narrowed to float, and its 4-byte bit pattern is written.
    const float f = static_cast<float>(lua_tonumber(L, 2));
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return WriteBytes(L, 4, bits);
}

int l_writeDBL(lua_State* L)
{
    const double d = lua_tonumber(L, 2);
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return WriteBytes(L, 8, bits);
}

int l_writeSTR(lua_State* L)
{
    size_t have = 0;
    const char* text = lua_tolstring(L, 2, &have);
    if (!text)
        have = 0;
    // Without a length, the text is followed by a zero: "abc" gives 4 bytes. A length of 2 gives
    // "ab" with no zero, and 6 gives "abc" plus three zeros.
    const int64_t length = lua_isnoneornil(L, 3) ? static_cast<int64_t>(have) + 1 : RoundToInt64(lua_tonumber(L, 3));
    const uint32_t need = length > 0 ? (length > kOffsetSpace ? kOffsetSpace + 1 : static_cast<uint32_t>(length)) : 0;
    const uint32_t offset = CheckOffset(L, 1, need);
    // A zero span, or one that ends exactly at the end of the offset space, writes nothing but
    // still sleeps.
    if (need == 0 || offset + need == kOffsetSpace) {
        EndWithSleep(L);
        return 0;
    }
    uint8_t* image = Image(L);
    const size_t copy = have < need ? have : need;
    if (copy)
        std::memcpy(image + offset, text, copy);
    std::memset(image + offset + copy, 0, need - copy);
    WriteOffsets(ScriptStateOf(L), offset, need, image + offset);
    EndWithSleep(L);
    return 0;
}

// ---- Bit operations

enum class BitOp { Toggle, Set, Clear };

// Reads 1, 2 or 4 bytes, applies the mask, writes them back and returns the new value; toggling
// 0xFF on a byte holding 0x0F returns 0xF0.
int BitOperation(lua_State* L, uint32_t size, BitOp op)
{
    const uint32_t offset = CheckOffset(L, 1, size);
    // Only the 4-byte form truncates its mask; the narrower forms round it.
    const uint64_t mask = size == 4 ? TruncatedArg(L, 2) : RoundedArg(L, 2);
    ScriptState* s = ScriptStateOf(L);
    // Zeroed so that bytes above a 1- or 2-byte value read as zero in LoadU32.
    uint8_t bytes[4] = {};
    ReadOffsets(s, offset, size, bytes);
    uint32_t value = wire::LoadU32(bytes);
    const uint32_t m = static_cast<uint32_t>(mask);
    switch (op) {
    case BitOp::Toggle:
        value ^= m;
        break;
    case BitOp::Set:
        value |= m;
        break;
    case BitOp::Clear:
        value &= ~m;
        break;
    }
    // Cuts the result back to its width: 0xFF for one byte, 0xFFFF for two. Setting 0x100 on a
    // byte leaves it unchanged. The 4-byte case is skipped because shifting by 32 is undefined.
    if (size < 4)
        value &= (1u << (8 * size)) - 1;
    wire::StoreU32(bytes, value);
    WriteOffsets(s, offset, size, bytes);
    EndWithSleep(L);
    lua_pushnumber(L, value);
    return 1;
}

int l_togglebitsUB(lua_State* L) { return BitOperation(L, 1, BitOp::Toggle); }
int l_togglebitsUW(lua_State* L) { return BitOperation(L, 2, BitOp::Toggle); }
int l_togglebitsUD(lua_State* L) { return BitOperation(L, 4, BitOp::Toggle); }
int l_setbitsUB(lua_State* L) { return BitOperation(L, 1, BitOp::Set); }
int l_setbitsUW(lua_State* L) { return BitOperation(L, 2, BitOp::Set); }
int l_setbitsUD(lua_State* L) { return BitOperation(L, 4, BitOp::Set); }
int l_clearbitsUB(lua_State* L) { return BitOperation(L, 1, BitOp::Clear); }
int l_clearbitsUW(lua_State* L) { return BitOperation(L, 2, BitOp::Clear); }
int l_clearbitsUD(lua_State* L) { return BitOperation(L, 4, BitOp::Clear); }

// ---- Structures

std::vector<StructArg> StructArgs(lua_State* L)
{
    std::vector<StructArg> args;
    const int top = lua_gettop(L);
    args.reserve(static_cast<size_t>(top));
    for (int i = 1; i <= top; ++i)
        args.push_back(ArgAt(L, i));
    return args;
}

// Decodes one little-endian field of the request list; a string keeps all of its size bytes, zeros
// included.
void PushStructValue(lua_State* L, StructType type, const uint8_t* p, uint32_t size)
{
    switch (type) {
    case StructType::STR:
        lua_pushlstring(L, reinterpret_cast<const char*>(p), size);
        return;
    case StructType::UB:
        lua_pushnumber(L, p[0]);
        return;
    case StructType::SB:
        lua_pushnumber(L, static_cast<int8_t>(p[0]));
        return;
    case StructType::UW:
        lua_pushnumber(L, wire::LoadU16(p));
        return;
    case StructType::SW:
        lua_pushnumber(L, static_cast<int16_t>(wire::LoadU16(p)));
        return;
    case StructType::UD:
        lua_pushnumber(L, wire::LoadU32(p));
        return;
    case StructType::SD:
        lua_pushnumber(L, static_cast<int32_t>(wire::LoadU32(p)));
        return;
    case StructType::DD: {
        // The low word comes first; the 64 bits are read as signed before they become a Lua
        // number.
        const uint64_t v = wire::LoadU32(p) | static_cast<uint64_t>(wire::LoadU32(p + 4)) << 32;
        lua_pushnumber(L, static_cast<lua_Number>(static_cast<int64_t>(v)));
        return;
    }
    case StructType::FLT: {
        float f;
        std::memcpy(&f, p, 4);
        lua_pushnumber(L, f);
        return;
    }
    case StructType::DBL: {
        double d;
        std::memcpy(&d, p, 8);
        lua_pushnumber(L, d);
        return;
    }
    }
}

// The request list is a userdata, so that nothing C++ holds is skipped by a Lua error.
int l_readStruct(lua_State* L)
{
    StructResult result;
    // The 4 spare bytes stay zero and end the list, because every walk stops at a zero first word.
    size_t listSize = 4;
    uint8_t* list = nullptr;
    {
        std::vector<StructItem> items;
        result = PlanReadStruct(StructArgs(L).data(), lua_gettop(L), kStructListMax, items);
        if (result.error == StructError::kNone) {
            for (const StructItem& item : items)
                listSize += 16 + item.size;
            // The list stays on the stack above the arguments until the results have been pushed.
            list = static_cast<uint8_t*>(lua_newuserdata(L, listSize));
            std::memset(list, 0, listSize);
            uint8_t* p = list;
            for (const StructItem& item : items) {
                wire::StoreU32(p, 1);
                wire::StoreU32(p + 4, item.offset);
                wire::StoreU32(p + 8, item.size);
                wire::StoreU32(p + 12, static_cast<uint32_t>(item.type));
                p += 16 + item.size;
            }
        }
    }
    if (result.error == StructError::kBadOffset)
        return luaL_error(L, "Bad IPC offset, parameter %d", result.position);
    if (result.error == StructError::kBadFormat)
        return luaL_error(L, "Bad readStruct parameter %d", result.position);
    ScriptState* s = ScriptStateOf(L);
    const ScriptHost* h = HostOf(s);
    // listSize above 4 means at least one item was planned.
    if (h && h->localRequest && listSize > 4 && !Stopped(s)) {
        HostCall call(s);
        if (!h->localRequest(h->ctx, list, listSize, kStructWaitMs)) {
            // An unanswered request gives zeros: clear what may have been half filled.
            for (uint8_t* p = list; wire::LoadU32(p) != 0; p += 16 + wire::LoadU32(p + 8))
                std::memset(p + 16, 0, wire::LoadU32(p + 8));
        }
    }
    const int listIndex = lua_gettop(L);
    int pushed = 0;
    // Walks the list through each item's stored size; the zero word in the spare bytes ends it.
    for (uint8_t* p = list; p && wire::LoadU32(p) != 0; p += 16 + wire::LoadU32(p + 8)) {
        // Each value needs a stack slot; luaL_checkstack grows the stack or raises the given
        // error.
        luaL_checkstack(L, 2, "too many readStruct results");
        PushStructValue(L, static_cast<StructType>(wire::LoadU32(p + 12)), p + 16, wire::LoadU32(p + 8));
        ++pushed;
    }
    // Takes the list out from under the results, so exactly the pushed values are returned.
    lua_remove(L, listIndex);
    return pushed;
}

// Carries the script state through RunWriteStruct to FlushRun.
struct FlushContext {
    ScriptState* script;
};

// Called by RunWriteStruct with each run of bytes that it has built in the image, to send them to
// the host.
void FlushRun(void* ctx, uint32_t offset, const uint8_t* bytes, uint32_t size)
{
    WriteOffsets(static_cast<FlushContext*>(ctx)->script, offset, size, bytes);
}

int l_writeStruct(lua_State* L)
{
    StructResult result;
    {
        // Kept in a block so the argument vector is gone before any luaL_error below.
        FlushContext ctx{ScriptStateOf(L)};
        result = RunWriteStruct(StructArgs(L).data(), lua_gettop(L), Image(L), FlushRun, &ctx);
    }
    if (result.error == StructError::kBadOffset)
        return luaL_error(L, "Bad IPC offset, parameter %d", result.position);
    if (result.error == StructError::kBadFormat)
        return luaL_error(L, "Bad writeStruct parameter %d", result.position);
    EndWithSleep(L);
    return 0;
}

// ---- Simulator requests through offsets

void WriteControl(lua_State* L, uint32_t control, uint32_t parameter)
{
    uint8_t bytes[8];
    wire::StoreU32(bytes, control);
    wire::StoreU32(bytes + 4, parameter);
    WriteOffsets(ScriptStateOf(L), kControlOffset, 8, bytes);
    EndWithSleep(L);
}

int l_control(lua_State* L)
{
    WriteControl(L, static_cast<uint32_t>(TruncatedArg(L, 1)), static_cast<uint32_t>(TruncatedArg(L, 2)));
    return 0;
}

// With no second argument the shift state is 8: key 65 gives 65 | 8 << 8 = 2113.
int l_keypress(lua_State* L)
{
    const uint32_t key = static_cast<uint32_t>(TruncatedArg(L, 1));
    const uint32_t shifts = lua_isnoneornil(L, 2) ? 8u : static_cast<uint32_t>(TruncatedArg(L, 2));
    WriteControl(L, kKeypressControl, key | (shifts << 8));
    return 0;
}

int l_macro(lua_State* L)
{
    size_t length = 0;
    const char* name = lua_tolstring(L, 1, &length);
    // A missing or empty name writes nothing but still sleeps.
    if (!name || length == 0) {
        EndWithSleep(L);
        return 0;
    }
    // The name keeps its terminating zero within its 40 bytes.
    const size_t copy = length < kMacroNameMax - 1 ? length : kMacroNameMax - 1;
    uint8_t bytes[4 + kMacroNameMax] = {};
    wire::StoreU32(bytes, static_cast<uint32_t>(TruncatedArg(L, 2)));
    std::memcpy(bytes + 4, name, copy);
    // The parameter, the name and one zero: "abc" writes 8 bytes. A 50-character name is cut to 39
    // bytes and writes 44.
    WriteOffsets(ScriptStateOf(L), kMacroOffset, static_cast<uint32_t>(4 + copy + 1), bytes);
    EndWithSleep(L);
    return 0;
}

// A read-modify-write of one bitmap bit; button 10 is bit 0x04 of the byte at kButtonsOffset + 1.
int Button(lua_State* L, BitOp op)
{
    const int64_t number = RoundToInt64(lua_tonumber(L, 1));
    // A button outside 0 to 287 is ignored without the sleep.
    if (number < 0 || number >= kButtons)
        return 0;
    ScriptState* s = ScriptStateOf(L);
    const uint32_t offset = kButtonsOffset + static_cast<uint32_t>(number / 8);
    const uint8_t bit = static_cast<uint8_t>(1u << (number % 8));
    uint8_t byte = 0;
    ReadOffsets(s, offset, 1, &byte);
    byte = op == BitOp::Set ? byte | bit : op == BitOp::Clear ? byte & ~bit : byte ^ bit;
    WriteOffsets(s, offset, 1, &byte);
    EndWithSleep(L);
    return 0;
}

int l_btnPress(lua_State* L) { return Button(L, BitOp::Set); }
int l_btnRelease(lua_State* L) { return Button(L, BitOp::Clear); }
int l_btnToggle(lua_State* L) { return Button(L, BitOp::Toggle); }

void DisplayRequest(lua_State* L, int textIndex, uint32_t control)
{
    ScriptState* s = ScriptStateOf(L);
    const ScriptHost* h = HostOf(s);
    size_t length = 0;
    const char* text = lua_tolstring(L, textIndex, &length);
    if (!text)
        length = 0;
    if (length > kDisplayTextMax)
        length = kDisplayTextMax;
    uint8_t* image = Image(L);
    // The text is also kept in the image, and the image copy is what gets sent.
    std::memcpy(image + kDisplayTextOffset, text ? text : "", length);
    image[kDisplayTextOffset + length] = 0;
    uint8_t word[4];
    wire::StoreU32(word, control);
    // A host without a lock service is written to at once; when tryDisplayLock fails, neither the
    // text nor the control word is written.
    const bool locked = !h || !h->tryDisplayLock || h->tryDisplayLock(h->ctx);
    if (locked) {
        // The text goes out before the control word.
        WriteOffsets(s, kDisplayTextOffset, static_cast<uint32_t>(length + 1), image + kDisplayTextOffset);
        WriteOffsets(s, kDisplayControlOffset, 4, word);
        // Unlocks only when the lock service exists, which the lock having been taken implies
        // here.
        if (h && h->displayUnlock && h->tryDisplayLock)
            h->displayUnlock(h->ctx);
    }
    EndWithSleep(L);
}

int l_display(lua_State* L)
{
    // One argument: no delay. Two: a delay. Three or more: a new-window flag, then the delay.
    const int args = lua_gettop(L);
    int64_t delay = 0;
    bool newWindow = false;
    if (args == 2) {
        delay = RoundToInt64(lua_tonumber(L, 2));
    } else if (args >= 3) {
        newWindow = RoundToInt64(lua_tonumber(L, 2)) != 0;
        delay = RoundToInt64(lua_tonumber(L, 3));
    }
    // The delay's low 16 bits in two's complement: -5 gives 0xFFFB.
    uint32_t field = static_cast<uint16_t>(static_cast<uint64_t>(delay));
    if (newWindow) {
        // The flag goes into the delay's magnitude.
        const uint16_t magnitude = static_cast<uint16_t>(static_cast<uint64_t>(delay < 0 ? -delay : delay));
        const uint16_t flagged = static_cast<uint16_t>(magnitude | 0x4000);
        field = delay < 0 ? static_cast<uint16_t>(-flagged) : flagged;
    }
    // Delay 5 without the flag gives control 0x00052000.
    DisplayRequest(L, 1, field << 16 | 32u << 8);
    return 0;
}

int l_lineDisplay(lua_State* L)
{
    int64_t line = RoundToInt64(lua_tonumber(L, 2));
    line = line < -32 ? -32 : line > 32 ? 32 : line;
    DisplayRequest(L, 1, static_cast<uint32_t>(line + 32) << 8 | 0x8000u);
    return 0;
}

// ---- ButtonScreen commands

int ButtonCommand(lua_State* L, uint32_t second)
{
    ScriptState* s = ScriptStateOf(L);
    const ScriptHost* h = HostOf(s);
    // The first argument plus 0x80000000, wrapping mod 2^32.
    const uint32_t first = static_cast<uint32_t>(TruncatedArg(L, 1)) + 0x80000000u;
    // False when the host has no button-command service.
    lua_pushboolean(L, h && h->buttonCommand && h->buttonCommand(h->ctx, first, second));
    return 1;
}

int l_SetBtnCol(lua_State* L)
{
    // Only the low 8 bits of each argument count: 255, 128, 0 gives 0xFF8000.
    const uint32_t a = static_cast<uint32_t>(RoundedArg(L, 2)) & 0xFF;
    const uint32_t b = static_cast<uint32_t>(RoundedArg(L, 3)) & 0xFF;
    const uint32_t c = static_cast<uint32_t>(RoundedArg(L, 4)) & 0xFF;
    return ButtonCommand(L, a << 16 | b << 8 | c);
}

bool OnArg(lua_State* L)
{
    return RoundToInt64(lua_tonumber(L, 2)) != 0;
}

// The non-zero test applies to the rounded second argument, so 0.4 counts as off.
int l_SetBtnState(lua_State* L) { return ButtonCommand(L, OnArg(L) ? 0xFF000000u : 0x80000000u); }
int l_SetBtnStateOnly(lua_State* L) { return ButtonCommand(L, OnArg(L) ? 0xFE000000u : 0x81000000u); }

// ---- Engine services

int l_sleep(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    const ScriptHost* h = HostOf(s);
    const int64_t ms = RoundToInt64(lua_tonumber(L, 1));
    // A negative time, or a host without tick or sleep services, returns at once.
    if (ms < 0 || !h || !h->tickMs || !h->sleepMs)
        return 0;
    const uint32_t start = h->tickMs(h->ctx);
    for (;;) {
        if (Stopped(s))
            return UnwindStopped(L);
        // Unsigned subtraction keeps the count right when the tick counter wraps.
        const uint32_t passed = h->tickMs(h->ctx) - start;
        // Returns only after more than ms has passed: sleep(0) sleeps 1 ms, then ends.
        if (passed > ms)
            return 0;
        // Short steps: a kill waits only about 30 ms for the script to notice its stop flag.
        const int64_t remaining = ms - passed + 1;
        // For ms 25, the steps are 10, 10 and then 6 ms or fewer, each followed by a stop check.
        h->sleepMs(h->ctx, remaining < 10 ? static_cast<uint32_t>(remaining) : 10u);
    }
}

std::string LimitedText(lua_State* L, int index, size_t limit)
{
    // A value that is not a string or a number gives "<bad string>"; the text is cut at limit
    // bytes or its first zero byte.
    const char* text = lua_tostring(L, index);
    if (!text)
        return "<bad string>";
    return std::string(text, strnlen(text, limit));
}

int l_log(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    // Only a script state has a log to write to; the text is cut to 250 bytes after the prefix.
    if (s) {
        const std::string line = "LUA: " + LimitedText(L, 1, 250);
        LogScriptLine(*s, line.c_str());
    }
    EndWithSleep(L);
    return 0;
}

int l_debug(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    const ScriptHost* h = HostOf(s);
    if (h && h->debugOutput) {
        // Up to 500 bytes of text, with a newline added.
        const std::string line = "LUA: " + LimitedText(L, 1, 500) + "\n";
        h->debugOutput(h->ctx, line.c_str());
    }
    EndWithSleep(L);
    return 0;
}

int l_elapsedtime(lua_State* L)
{
    const ScriptHost* h = HostOf(ScriptStateOf(L));
    // Without the host service, the elapsed time is 0.
    lua_pushnumber(L, h && h->elapsedMs ? h->elapsedMs(h->ctx) : 0);
    return 1;
}

int l_runlua(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    const ScriptHost* h = HostOf(s);
    const char* name = lua_tostring(L, 1);
    if (!name || !*name || !h || !h->startScript)
        return 0;
    // The parameter is rounded and clamped to the 32-bit range.
    const int32_t param = RoundToInt32Clamped(lua_tonumber(L, 2));
    bool restartedSelf = false;
    {
        const std::string path = RunLuaPath(h->programFolder ? h->programFolder : "", name);
        HostCall call(s);
        h->startScript(h->ctx, path.c_str(), param);
        restartedSelf = Stopped(s);
    }
    // Restarting itself stopped this script: wind down at once.
    if (restartedSelf)
        return UnwindStopped(L);
    return 0;
}

int l_exit(lua_State* L)
{
    return ExitScript(L);
}

// Only a true string names a global; a number is not converted.
const char* GlobalName(lua_State* L, size_t* length)
{
    return lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, length) : nullptr;
}

// A string is copied out under the lock and pushed after it: nothing is pushed (which may raise
// a Lua error) while the lock or any C++ object is held.
int l_get(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    const ScriptHost* h = HostOf(s);
    size_t nameLength = 0;
    const char* name = GlobalName(L, &nameLength);
    if (!name || !h || !h->globals) {
        EndWithSleep(L);
        lua_pushnil(L);
        return 1;
    }
    // The first try uses the stack; a longer string gets a userdata of exactly its length.
    char small[256];
    char* text = small;
    size_t capacity = sizeof small;
    bool boolean = false;
    double number = 0;
    size_t length = 0;
    SharedValue::Type type = SharedValue::kNil;
    for (;;) {
        {
            HostCall call(s);
            type = GetGlobal(*h->globals, name, nameLength, &boolean, &number, text, capacity, &length);
        }
        // Stops when the value is not a string or fits: a 300-byte string first reports 300, then
        // is read again into 300 bytes.
        if (type != SharedValue::kString || length <= capacity)
            break;
        // Longer than the room: a buffer the script's state owns, and again (the value may have
        // changed meanwhile).
        if (text != small)
            lua_pop(L, 1);
        text = static_cast<char*>(lua_newuserdata(L, length));
        capacity = length;
    }
    // The 1 ms sleep happens before the push, as in every other branch.
    EndWithSleep(L);
    switch (type) {
    case SharedValue::kBoolean:
        lua_pushboolean(L, boolean);
        break;
    case SharedValue::kNumber:
        lua_pushnumber(L, number);
        break;
    case SharedValue::kString:
        lua_pushlstring(L, text, length);
        break;
    case SharedValue::kNil:
        lua_pushnil(L);
        break;
    }
    return 1;
}

// Anything but a string, a number or a boolean is stored as nil, which removes the name.
void StoreGlobal(SharedGlobals& globals, lua_State* L, const char* name, size_t nameLength)
{
    // SharedValue starts as its default, which the default case stores unchanged.
    SharedValue value;
    switch (lua_type(L, 2)) {
    case LUA_TBOOLEAN:
        value.type = SharedValue::kBoolean;
        value.boolean = lua_toboolean(L, 2) != 0;
        break;
    case LUA_TNUMBER:
        // lua_type is exact, so a numeric string is stored as a string.
        value.type = SharedValue::kNumber;
        value.number = lua_tonumber(L, 2);
        break;
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, 2, &length);
        value.type = SharedValue::kString;
        value.text.assign(text, length);
        break;
    }
    default:
        break;
    }
    SetGlobal(globals, name, nameLength, value);
}

int l_set(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    const ScriptHost* h = HostOf(s);
    size_t nameLength = 0;
    const char* name = GlobalName(L, &nameLength);
    // A missing second argument stores nil and so removes the name.
    if (name && h && h->globals) {
        HostCall call(s);
        StoreGlobal(*h->globals, L, name, nameLength);
    }
    EndWithSleep(L);
    return 0;
}

// Always returns five zeros.
int l_getdisplay(lua_State* L)
{
    for (int i = 0; i < 5; ++i)
        lua_pushnumber(L, 0);
    EndWithSleep(L);
    return 5;
}

// Always returns false after the sleep.
int l_setdisplay(lua_State* L)
{
    EndWithSleep(L);
    lua_pushboolean(L, 0);
    return 1;
}

int l_setowndisplay(lua_State* L)
{
    EndWithSleep(L);
    return 0;
}

// The ipc functions; most have more than one name for the same C function.
const luaL_Reg kIpc[] = {
    {"readUB", l_readUB},
    {"readSB", l_readSB},
    {"readUW", l_readUW},
    {"readSW", l_readSW},
    {"readUD", l_readUD},
    {"readSD", l_readSD},
    {"readDD", l_readDD},
    {"readFLT", l_readFLT},
    {"readDBL", l_readDBL},
    {"readSTR", l_readSTR},
    {"writeUB", l_writeUB},
    {"writeSB", l_writeUB},
    {"writeUW", l_writeUW},
    {"writeSW", l_writeUW},
    {"writeUD", l_writeUD},
    {"writeSD", l_writeUD},
    {"writeDD", l_writeDD},
    {"writeFLT", l_writeFLT},
    {"writeDBL", l_writeDBL},
    {"writeSTR", l_writeSTR},
    {"togglebitsUB", l_togglebitsUB},
    {"togglebitsUW", l_togglebitsUW},
    {"togglebitsUD", l_togglebitsUD},
    {"setbitsUB", l_setbitsUB},
    {"setbitsUW", l_setbitsUW},
    {"setbitsUD", l_setbitsUD},
    {"clearbitsUB", l_clearbitsUB},
    {"clearbitsUW", l_clearbitsUW},
    {"clearbitsUD", l_clearbitsUD},
    {"readStruct", l_readStruct},
    {"ReadStruct", l_readStruct},
    {"writeStruct", l_writeStruct},
    {"WriteStruct", l_writeStruct},
    {"control", l_control},
    {"Control", l_control},
    {"keypress", l_keypress},
    {"Keypress", l_keypress},
    {"macro", l_macro},
    {"Macro", l_macro},
    {"btnPress", l_btnPress},
    {"BtnPress", l_btnPress},
    {"btnRelease", l_btnRelease},
    {"BtnRelease", l_btnRelease},
    {"btnToggle", l_btnToggle},
    {"BtnToggle", l_btnToggle},
    {"display", l_display},
    {"Display", l_display},
    {"lineDisplay", l_lineDisplay},
    {"LineDisplay", l_lineDisplay},
    {"SetBtnCol", l_SetBtnCol},
    {"setbtncol", l_SetBtnCol},
    {"SetBtnState", l_SetBtnState},
    {"setbtnstate", l_SetBtnState},
    {"SetBtnStateOnly", l_SetBtnStateOnly},
    {"setbtnstateonly", l_SetBtnStateOnly},
    {"sleep", l_sleep},
    {"Sleep", l_sleep},
    {"log", l_log},
    {"Log", l_log},
    {"debug", l_debug},
    {"Debug", l_debug},
    {"elapsedtime", l_elapsedtime},
    {"ElapsedTime", l_elapsedtime},
    {"runlua", l_runlua},
    {"runLua", l_runlua},
    {"Runlua", l_runlua},
    {"exit", l_exit},
    {"Exit", l_exit},
    {"get", l_get},
    {"Get", l_get},
    {"set", l_set},
    {"Set", l_set},
    {"getdisplay", l_getdisplay},
    {"GetDisplay", l_getdisplay},
    {"setdisplay", l_setdisplay},
    {"SetDisplay", l_setdisplay},
    {"setowndisplay", l_setowndisplay},
    {"SetOwnDisplay", l_setowndisplay},
    {nullptr, nullptr},
};

// The tcp{server} accept method, with its socket recorded while it waits (upvalue 1: the original).
int RecordedAccept(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    void* object = lua_touserdata(L, 1);
    bool recorded = false;
    // lua_getmetatable pushes a value only when one exists, so the pops happen only inside this
    // branch.
    if (s && object && lua_getmetatable(L, 1)) {
        luaL_getmetatable(L, "tcp{server}");
        // Only objects whose metatable is the registry's "tcp{server}" have their socket recorded.
        recorded = lua_rawequal(L, -1, -2) != 0;
        lua_pop(L, 2);
        if (recorded) {
            // The socket is the first field of LuaSocket's TCP object.
#if defined(_WIN32)
            uintptr_t sock = 0;
#else
            int sock = 0;
#endif
            // The socket's width is uintptr_t on Windows and int elsewhere.
            std::memcpy(&sock, object, sizeof sock);
            s->acceptObject.store(object);
            s->acceptSocket.store(static_cast<uintptr_t>(sock));
        }
    }
    const int args = lua_gettop(L);
    // Puts the original accept under the arguments for the protected call.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    // The protected call lets the recorded socket be cleared before any error is raised again.
    const int rc = lua_pcall(L, args, LUA_MULTRET, 0);
    if (recorded) {
        s->acceptSocket.store(0);
        s->acceptObject.store(nullptr);
    }
    if (rc != 0)
        return lua_error(L);
    // A kill closed the socket to wake it: nothing more of the script runs.
    if (Stopped(s))
        return UnwindStopped(L);
    // After lua_pcall the stack holds only the original accept's results, and all of them are
    // returned.
    return lua_gettop(L);
}

}  // namespace

int ExitStopped(lua_State* L);

// Registers the global ipc table and pops it, then creates a zeroed image of the whole offset
// space.
void OpenIpcLibrary(lua_State* L)
{
    luaL_register(L, "ipc", kIpc);
    lua_pop(L, 1);
    auto* image = static_cast<uint8_t*>(lua_newuserdata(L, kOffsetSpace));
    std::memset(image, 0, kOffsetSpace);
    // The registry reference keeps the image from being collected; a script state also keeps the
    // raw pointer for Image.
    lua_setfield(L, LUA_REGISTRYINDEX, "kovenet.image");
    if (ScriptState* s = ScriptStateOf(L))
        s->image = image;
}

int OpenSocketCore(lua_State* L)
{
    const int results = luaopen_socket_core(L);
    // luaL_getmetatable pushes nil when LuaSocket registered no such metatable, so each level is
    // checked before use.
    luaL_getmetatable(L, "tcp{server}");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "__index");
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "accept");
            if (lua_isfunction(L, -1)) {
                // The original accept is popped into the closure as its first upvalue and replaced
                // in __index.
                lua_pushcclosure(L, RecordedAccept, 1);
                lua_setfield(L, -2, "accept");
            } else {
                // Drops the non-function value of accept.
                lua_pop(L, 1);
            }
        }
        // Drops __index, whatever type it has.
        lua_pop(L, 1);
    }
    // Drops the metatable, leaving the values returned by luaopen_socket_core on top.
    lua_pop(L, 1);
    return results;
}

}  // namespace kovenet::lua
