// wnd library (Open, Close, BackCol, TextCol, Font, Text, Clear, Bitmap, Title, Show, Hide and
// the window-side rules they rely on).
#include "client/lua/wnd_lib.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/lua/lua_numbers.h"
#include "client/lua/script_state.h"

namespace kovenet::lua {

// Each digit d in 0..15 becomes d * 16, plus 15 from 9 upward, so 0 maps to 0 and 15 maps to 255.
// For example, 0xF80 gives red 255, green 128 and blue 0, which packs as 0x0080FF.
uint32_t WndColour(uint32_t rgb12)
{
    auto component = [](uint32_t d) { return d * 16 + (d >= 9 ? 15 : 0); };
    const uint32_t r = component((rgb12 >> 8) & 0xF);
    const uint32_t g = component((rgb12 >> 4) & 0xF);
    const uint32_t b = component(rgb12 & 0xF);
    return r | g << 8 | b << 16;
}

// A family that does not round to 1..15 returns the default font, and size and style are then
// ignored. A size from 4 to 300 becomes tenths (12.5 gives 125). A size of -1 or below is kept as
// a negative line count, clamped at -256, and anything else keeps 120. For example, family 2, size
// 10 and style 1 give 0x640102. Size -3 is stored as 0xFFFD, which WndFontSize reads back as -3.
uint32_t WndFontSpec(const double* family, const double* size, const double* style)
{
    const int32_t f = family ? RoundToInt32Clamped(*family) : 0;
    if (f < 1 || f > 15)
        return kWndDefaultFont;
    int32_t tenths = 120;
    if (size) {
        const double s = *size;
        if (s >= 4 && s <= 300)
            tenths = RoundToInt32Clamped(s * 10);
        else if (s <= -1)
            tenths = s < -256 ? -256 : RoundToInt32Clamped(s);
    }
    const uint32_t st = style ? static_cast<uint32_t>(RoundToInt32Clamped(*style)) & 15 : 0;
    return static_cast<uint32_t>(f) | st << 8 | (static_cast<uint32_t>(tenths) & 0xFFFF) << 16;
}

// Family numbers other than 2 and 3 get Arial, including the numbers 4..15 that WndFontSpec
// accepts.
const char* WndFontFace(int family)
{
    switch (family) {
    case 2:
        return "Times New Roman";
    case 3:
        return "Courier New";
    default:
        return "Arial";
    }
}

// The scan stops at the first size that overflows, so it assumes lineHeight grows with size. The
// product is widened to 64 bits before comparing. For example, with 10 lines, 300 pixels and
// lineHeight = tenths / 4, size 120 gives 30 * 10 = 300, which fits. Size 125 gives 310 and stops
// the scan, so the result is 120. A line count of zero or less returns 40 without calling
// lineHeight.
int WndFitFontTenths(int lines, int height, int (*lineHeight)(void* ctx, int tenths), void* ctx)
{
    int best = 40;
    if (lines <= 0)
        return best;
    for (int tenths = 40; tenths <= 3000; tenths += 5) {
        if (static_cast<int64_t>(lineHeight(ctx, tenths)) * lines > height)
            break;
        best = tenths;
    }
    return best;
}

// The lock is held only while the shared cascade is read and, for a title-only call, advanced by
// 10 each way. The cascade wraps to 10,10 once x passes 600 or y passes 400. With arguments, x and
// y still start at the cascade position but the cascade does not move.
WndPlace WndOpenPlace(int count, const double* const* values, WndCascade& cascade)
{
    WndPlace p;
    {
        std::lock_guard<std::mutex> hold(cascade.lock);
        p.x = cascade.x;
        p.y = cascade.y;
        if (count <= 0) {
            cascade.x += 10;
            cascade.y += 10;
            if (cascade.x > 600 || cascade.y > 400) {
                cascade.x = 10;
                cascade.y = 10;
            }
            return p;
        }
    }
    int next = 0;
    // One number is a line limit, and two to four numbers are x, y, width and height. Five or more
    // numbers start with the line limit, and any beyond the rectangle are ignored. A null entry
    // keeps its earlier value, so with count 3 the height stays 400.
    if (count == 1 || count > 4) {
        if (values[0]) {
            const int32_t lines = RoundToInt32Clamped(*values[0]);
            // Negative limits become -1. Zero passes through as 0, and WndInitLines also treats 0
            // as unlimited.
            p.lines = lines < 0 ? -1 : (lines > kWndMaxLines ? kWndMaxLines : lines);
        }
        next = 1;
    }
    int32_t* fields[4] = {&p.x, &p.y, &p.width, &p.height};
    for (int i = 0; i < 4 && next + i < count; ++i)
        if (values[next + i])
            *fields[i] = RoundToInt32Clamped(*values[next + i]);
    return p;
}

// Excluded characters are dropped, not replaced. '[' and blanks are skipped only until the first
// kept character. For example, "[ Log=1]" becomes "Log1". A null title gives an empty key.
std::string WndIniKey(const char* title)
{
    std::string key;
    for (const char* p = title; p && *p && key.size() < 255; ++p) {
        const char c = *p;
        if (c == '\r' || c == '\n' || c == '=' || c == ']')
            continue;
        if (key.empty() && (c == '[' || c == ' ' || c == '\t'))
            continue;
        key += c;
    }
    return key;
}

std::string WndFormatRect(int left, int top, int width, int height)
{
    char text[64];
    std::snprintf(text, sizeof text, "[%d,%d,%d,%d]", left, top, width, height);
    return text;
}

// Each number must end directly at ',' or, for the fourth, at ']'. Text after ']' is ignored. The
// ±100000 bound keeps the sums in the screen test small. For example, "[900,0,200,100]" on a
// 1024-wide screen fails because 900 + 200 > 1024. rect is written only when the text is accepted.
bool WndParseRect(const char* text, int screenWidth, int screenHeight, int rect[4])
{
    const char* p = text;
    if (!p || *p != '[')
        return false;
    ++p;
    long v[4];
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        v[i] = std::strtol(p, &end, 10);
        if (end == p || v[i] < -100000 || v[i] > 100000)
            return false;
        p = end;
        if (*p != (i < 3 ? ',' : ']'))
            return false;
        ++p;
    }
    if (v[0] < 0 || v[1] < 0 || v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > screenWidth || v[1] + v[3] > screenHeight)
        return false;
    for (int i = 0; i < 4; ++i)
        rect[i] = static_cast<int>(v[i]);
    return true;
}

// The table gets capacity + 1 entries, which is 257 when unlimited, and starts empty.
void WndInitLines(WndLines& t, int maxLines)
{
    t.maxLines = maxLines <= 0 ? -1 : (maxLines > kWndMaxLines ? kWndMaxLines : maxLines);
    t.lines.assign(static_cast<size_t>(t.maxLines < 0 ? kWndMaxLines : t.maxLines) + 1, WndLine{});
    t.used = 0;
    t.current = 0;
    t.totalHeight = 0;
}

// Only the counters reset. The limit and the allocated entries stay, and old text simply lies
// beyond used.
void WndClearLines(WndLines& t)
{
    t.used = 0;
    t.current = 0;
    t.totalHeight = 0;
}

namespace {

// Lines are stacked from the top with no gaps: each top is the sum of the heights above it.
void Restack(WndLines& t)
{
    // previousTop keeps each line's top from before this pass.
    int32_t top = 0;
    for (int i = 0; i < t.used; ++i) {
        WndLine& line = t.lines[static_cast<size_t>(i)];
        line.previousTop = line.top;
        line.top = top;
        top += line.height;
    }
    t.totalHeight = top;
}

// Whole WndLine entries, each holding its 1 KB text, are copied down by count. For example, with
// used 5 and count 2, entries 2..4 become 0..2 and used becomes 3. The restack then moves every
// top up by the removed height.
void RemoveTop(WndLines& t, int count)
{
    if (count <= 0)
        return;
    if (count > t.used)
        count = t.used;
    for (int i = count; i < t.used; ++i)
        t.lines[static_cast<size_t>(i - count)] = t.lines[static_cast<size_t>(i)];
    t.used -= count;
    Restack(t);
}

}  // namespace

// A default-built table has no entries yet and is set up on first use. The copy stops at the first
// CR or LF. Tabs become two spaces, and other control or non-ASCII bytes become one space. An
// empty part is stored as a single space, and n never passes 1023, so the terminator fits.
int WndStoreLine(WndLines& t, const char* part, uint32_t fontSpec, uint32_t colour, int lineHeight, int clientHeight)
{
    if (t.lines.empty())
        WndInitLines(t, t.maxLines);
    char clean[kWndTextSize];
    size_t n = 0;
    for (const char* p = part; p && *p && *p != '\r' && *p != '\n' && n < kWndTextSize - 1; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\t') {
            clean[n++] = ' ';
            if (n < kWndTextSize - 1)
                clean[n++] = ' ';
            continue;
        }
        clean[n++] = c < 32 || c >= 127 ? ' ' : static_cast<char>(c);
    }
    if (n == 0)
        clean[n++] = ' ';
    clean[n] = 0;

    int index;
    // current is the 1-based line the script selected. A selection inside the used lines
    // overwrites that entry. For example, with used 3 and current 2, index 1 is rewritten, while
    // current 0 or 5 appends.
    if (t.current >= 1 && t.current - 1 < t.used) {
        index = t.current - 1;
    } else {
        // A full table drops its oldest lines first. For example, used 10 with limit 10 removes
        // one. An unlimited table then also drops top lines until the new height fits under
        // clientHeight. It stops at zero lines, so a lone line taller than the window is still
        // stored.
        const int capacity = t.maxLines < 0 ? kWndMaxLines : t.maxLines;
        if (t.used >= capacity)
            RemoveTop(t, t.used - capacity + 1);
        if (t.maxLines < 0)
            while (t.used > 0 && t.totalHeight + lineHeight > clientHeight)
                RemoveTop(t, 1);
        index = t.used++;
    }
    WndLine& line = t.lines[static_cast<size_t>(index)];
    line.fontSpec = fontSpec;
    line.colour = colour;
    line.height = lineHeight;
    std::memcpy(line.text, clean, n + 1);
    // Only a write with a line number overwrites: the script selects the line before each one.
    t.current = 0;
    Restack(t);
    return index;
}

// The wrap is greedy. Each output line is measured from its own start, word by word, and takes
// words while the width stays within the limit. The first word is always taken, so an overlong
// word forms its own overlong line. Spaces at a break are dropped, but spaces inside a line and at
// the very start are kept. For example, "ab cd ef" with room for "ab cd" becomes "ab cd\nef".
void WndWrapText(char* text, int width, int (*textWidth)(void* ctx, const char* text, size_t n), void* ctx)
{
    for (char* p = text; *p; ++p)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    // Every break replaces at least one space with one LF, so the result never grows.
    std::string out;
    size_t pos = 0;
    for (;;) {
        if (!out.empty())
            while (text[pos] == ' ')
                ++pos;
        if (!text[pos])
            break;
        size_t end = pos;
        bool first = true;
        while (text[end]) {
            size_t e = end;
            while (text[e] == ' ')
                ++e;
            while (text[e] && text[e] != ' ')
                ++e;
            if (!first && textWidth(ctx, text + pos, e - pos) > width)
                break;
            end = e;
            first = false;
        }
        if (!out.empty())
            out += '\n';
        out.append(text + pos, end - pos);
        pos = end;
    }
    std::memcpy(text, out.c_str(), out.size() + 1);
}

namespace {

// A single cascade is shared by every script state in the process; the function-local static is
// initialised once.
WndCascade& ProgramCascade()
{
    static WndCascade cascade;
    return cascade;
}

// When there is no script state, host or backend, this is null and every library function then
// reports false or returns nothing.
const WndBackend* Backend(lua_State* L)
{
    ScriptState* s = ScriptStateOf(L);
    return s && s->host ? s->host->wnd : nullptr;
}

// A handle is a whole number the backend looks up; anything else is 0, which it never gave.
uint64_t Handle(lua_State* L, int index)
{
    // Numeric strings are rejected as well, since lua_type reports them as strings. The 2^53 bound
    // keeps only exactly representable whole numbers, and NaN fails the first test. For example,
    // 3.5 gives 0.
    if (lua_type(L, index) != LUA_TNUMBER)
        return 0;
    const double v = lua_tonumber(L, index);
    if (!(v >= 1 && v < 9007199254740992.0) || std::floor(v) != v)
        return 0;
    return static_cast<uint64_t>(v);
}

bool OptionalNumber(lua_State* L, int index, double& out)
{
    // Only real numbers count; out is left untouched otherwise.
    if (lua_type(L, index) != LUA_TNUMBER)
        return false;
    out = lua_tonumber(L, index);
    return true;
}

int PushBool(lua_State* L, bool value)
{
    lua_pushboolean(L, value);
    return 1;
}

bool Command(lua_State* L, const WndBackend* b, uint64_t h, uint32_t command, int32_t value)
{
    // A missing backend, function or handle reports false without calling the window.
    if (!b || !b->command || !h)
        return false;
    HostCall call(L);
    return b->command(b->ctx, h, command, value);
}

bool TextCommand(lua_State* L, const WndBackend* b, uint64_t h, uint32_t command, char* text)
{
    if (!b || !b->textCommand || !h)
        return false;
    HostCall call(L);
    return b->textCommand(b->ctx, h, command, text);
}

// The title goes through lua_tostring, so a number becomes text and anything else becomes "".
// Every extra argument counts toward the argument layout, even a non-number, which keeps its
// default. For example, Open("Log", 20, "x") has count 2, so x is 20 and y stays at the cascade
// value. Once a window exists it gets the default font, a white background and black text, and the
// results of those commands are ignored.
int l_open(lua_State* L)
{
    const WndBackend* b = Backend(L);
    const char* title = lua_tostring(L, 1);
    const int count = lua_gettop(L) > 1 ? lua_gettop(L) - 1 : 0;
    double numbers[6];
    const double* values[6] = {};
    for (int i = 0; i < count && i < 6; ++i)
        if (OptionalNumber(L, i + 2, numbers[i]))
            values[i] = &numbers[i];
    const WndPlace place = WndOpenPlace(count, values, ProgramCascade());
    uint64_t h = 0;
    if (b && b->open) {
        HostCall call(L);
        h = b->open(b->ctx, title ? title : "", place);
    }
    if (h) {
        Command(L, b, h, kWndFont, static_cast<int32_t>(kWndDefaultFont));
        Command(L, b, h, kWndBackColour, static_cast<int32_t>(WndColour(kWndDefaultBack)));
        Command(L, b, h, kWndTextColour, static_cast<int32_t>(WndColour(0)));
    }
    lua_pushnumber(L, static_cast<lua_Number>(h));
    return 1;
}

int l_close(lua_State* L)
{
    const WndBackend* b = Backend(L);
    const uint64_t h = Handle(L, 1);
    if (b && b->close && h) {
        HostCall call(L);
        b->close(b->ctx, h);
    }
    return 0;
}

int Colour(lua_State* L, uint32_t command)
{
    // A non-number gives 0, which is black. Only the low 12 bits are kept, so 0x1F80 acts as
    // 0xF80.
    const uint32_t rgb = TruncWrapU32(lua_tonumber(L, 2)) & 0xFFF;
    return PushBool(L, Command(L, Backend(L), Handle(L, 1), command, static_cast<int32_t>(WndColour(rgb))));
}

int l_backcol(lua_State* L) { return Colour(L, kWndBackColour); }
int l_textcol(lua_State* L) { return Colour(L, kWndTextColour); }

int l_font(lua_State* L)
{
    // A missing family argument makes WndFontSpec return the default font whatever the other
    // arguments are.
    double v[3];
    const double* family = OptionalNumber(L, 2, v[0]) ? &v[0] : nullptr;
    const double* size = OptionalNumber(L, 3, v[1]) ? &v[1] : nullptr;
    const double* style = OptionalNumber(L, 4, v[2]) ? &v[2] : nullptr;
    const uint32_t spec = WndFontSpec(family, size, style);
    return PushBool(L, Command(L, Backend(L), Handle(L, 1), kWndFont, static_cast<int32_t>(spec)));
}

int l_text(lua_State* L)
{
    const WndBackend* b = Backend(L);
    const uint64_t h = Handle(L, 1);
    // With three or more arguments, argument 2 is the line and argument 3 is the text. Otherwise
    // argument 2 is the text. Text beyond 1023 bytes is cut off.
    const bool hasLine = lua_gettop(L) >= 3;
    const int32_t line = hasLine ? RoundToInt32Clamped(lua_tonumber(L, 2)) : 0;
    size_t length = 0;
    const char* given = lua_tolstring(L, hasLine ? 3 : 2, &length);
    char text[kWndTextSize];
    length = given ? (length < kWndTextSize - 1 ? length : kWndTextSize - 1) : 0;
    if (length)
        std::memcpy(text, given, length);
    text[length] = 0;

    if (hasLine && !Command(L, b, h, kWndSelectLine, line))
        return PushBool(L, false);
    // A negative line also has the window rewrite text in place as wrapped lines before the parts
    // are written.
    if (hasLine && line < 0 && !TextCommand(L, b, h, kWndWrapText, text))
        return PushBool(L, false);
    // A zero inside the Lua string ends the text, as it would for the window.
    char* p = text;
    int32_t next = line;
    for (;;) {
        char part[kWndTextSize];
        // Each write gets its own copy of the remaining text, so whatever the command does to its
        // buffer leaves text unchanged. The window side stores only up to the next CR or LF.
        std::snprintf(part, sizeof part, "%s", p);
        if (!TextCommand(L, b, h, kWndWriteText, part))
            return PushBool(L, false);
        while (*p && *p != '\r' && *p != '\n')
            ++p;
        bool cr = false;
        bool lf = false;
        // At most one CR and one LF in either order make one break. "\r\n" and "\n\r" each end one
        // part, while "\n\n" leaves an empty part, which is stored as a space.
        while ((*p == '\r' && !cr) || (*p == '\n' && !lf)) {
            (*p == '\r' ? cr : lf) = true;
            ++p;
        }
        // Text ending in a break writes no extra empty line.
        if (!*p)
            break;
        // With a positive line, each following part selects the next number, so parts overwrite
        // consecutive lines. Otherwise no selection is sent between parts.
        if (hasLine && line > 0 && !Command(L, b, h, kWndSelectLine, ++next))
            return PushBool(L, false);
    }
    return PushBool(L, true);
}

int l_clear(lua_State* L)
{
    return PushBool(L, Command(L, Backend(L), Handle(L, 1), kWndClear, 0));
}

int l_bitmap(lua_State* L)
{
    size_t length = 0;
    const char* file = lua_tolstring(L, 2, &length);
    // The name must be non-empty and shorter than kWndTextSize. The copy includes the zero that
    // ends every string Lua returns.
    if (!file || length == 0 || length >= kWndTextSize)
        return PushBool(L, false);
    char name[kWndTextSize];
    std::memcpy(name, file, length + 1);
    return PushBool(L, TextCommand(L, Backend(L), Handle(L, 1), kWndLoadBitmap, name));
}

int l_title(lua_State* L)
{
    const WndBackend* b = Backend(L);
    const uint64_t h = Handle(L, 1);
    const char* title = lua_tostring(L, 2);
    // A title that is neither a string nor a number reports false.
    if (!b || !b->setTitle || !h || !title)
        return PushBool(L, false);
    HostCall call(L);
    return PushBool(L, b->setTitle(b->ctx, h, title));
}

int l_show(lua_State* L)
{
    const WndBackend* b = Backend(L);
    const uint64_t h = Handle(L, 1);
    // The mode defaults to 0. Show and Hide return nothing to the script, unlike the other
    // functions.
    const int mode = lua_type(L, 2) == LUA_TNUMBER ? RoundToInt32Clamped(lua_tonumber(L, 2)) : 0;
    if (b && b->show && h)
        b->show(b->ctx, h, mode);
    return 0;
}

int l_hide(lua_State* L)
{
    const WndBackend* b = Backend(L);
    const uint64_t h = Handle(L, 1);
    if (b && b->hide && h)
        b->hide(b->ctx, h);
    return 0;
}

// Each function is registered under both its capitalised and its lower-case name.
const luaL_Reg kWnd[] = {
    {"Open", l_open},       {"open", l_open},       {"Close", l_close},   {"close", l_close},
    {"BackCol", l_backcol}, {"backcol", l_backcol}, {"TextCol", l_textcol}, {"textcol", l_textcol},
    {"Font", l_font},       {"font", l_font},       {"Text", l_text},     {"text", l_text},
    {"Clear", l_clear},     {"clear", l_clear},     {"Bitmap", l_bitmap}, {"bitmap", l_bitmap},
    {"Title", l_title},     {"title", l_title},     {"Show", l_show},     {"show", l_show},
    {"Hide", l_hide},       {"hide", l_hide},       {nullptr, nullptr},
};

}  // namespace

void OpenWndLibrary(lua_State* L)
{
    // luaL_register leaves the table on the stack, and the pop restores the stack.
    luaL_register(L, "wnd", kWnd);
    lua_pop(L, 1);
}

}  // namespace kovenet::lua
