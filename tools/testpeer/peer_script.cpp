// Test peer scripts: words to commands, with every number and byte string checked before use.
#include "tools/testpeer/peer_script.h"

#include <cctype>

namespace kovenet::testpeer {

namespace {

// Splits a line into whitespace-separated views of the same buffer and stops at the first word
// that begins with '#'. So "a b#c" yields "a" and "b#c", while "a #c" yields only "a". The views
// are valid only while the line's storage lives.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        // The cast to unsigned char keeps std::isspace defined for bytes above 0x7F.
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Case-insensitive match in which only a is folded, so b must already be lower case: Lower("ON",
// "on") is true but Lower("on", "ON") is false.
bool Lower(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

// Gives the value of one hex digit, or -1 for any other character; callers treat -1 as a parse
// failure.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Sets on only for "on" or "off" in any case; on a false return on keeps its earlier value.
bool OnOff(std::string_view word, bool& on)
{
    if (Lower(word, "on")) {
        on = true;
        return true;
    }
    if (Lower(word, "off")) {
        on = false;
        return true;
    }
    return false;
}

// Maps one of the four form keywords to DataForm and leaves form untouched for any other word.
bool Form(std::string_view word, DataForm& form)
{
    if (Lower(word, "standard"))
        form = DataForm::Standard;
    else if (Lower(word, "encoded"))
        form = DataForm::Encoded;
    else if (Lower(word, "compact"))
        form = DataForm::Compact;
    else if (Lower(word, "compactenc"))
        form = DataForm::CompactEncoded;
    else
        return false;
    return true;
}

// Holds the words of one non-empty line and the caller's error string. Every check either passes
// or stores its reason through Fail and returns false, so the && chains below stop at the first
// failing check and keep its message.
struct Parser {
    std::vector<std::string_view> w;
    std::string& error;

    bool Fail(const std::string& why)
    {
        error = why;
        return false;
    }
    // The bounds count the verb words too, so "set auto on" is three words for Count(3, 3).
    bool Count(size_t least, size_t most)
    {
        if (w.size() < least || w.size() > most)
            return Fail("wrong number of words for '" + std::string(w[0]) + "'");
        return true;
    }
    bool Hex(size_t i, uint32_t& v, const char* what)
    {
        // Reads word i into v. On failure v keeps its earlier value, and the message names the
        // field and the base that was expected.
        return ParseHexNumber(w[i], v) || Fail(std::string("bad ") + what + " '" + std::string(w[i]) + "' (hex)");
    }
    bool Dec(size_t i, uint32_t& v, const char* what)
    {
        return ParseDecimalNumber(w[i], v) ||
               Fail(std::string("bad ") + what + " '" + std::string(w[i]) + "' (decimal)");
    }
    bool Bytes(size_t i, std::vector<uint8_t>& b)
    {
        if (!ParseHexBytes(w[i], b))
            return Fail("bad byte string '" + std::string(w[i]) + "' (pairs of hex digits)");
        // A string of exactly kMaxScriptBytes bytes passes; one byte more is parsed and then
        // refused here.
        if (b.size() > kMaxScriptBytes)
            return Fail("byte string longer than " + std::to_string(kMaxScriptBytes) + " bytes");
        return true;
    }
    // An optional trailing timeout at word i.
    bool Timeout(size_t i, ScriptCommand& c)
    {
        // A missing word keeps the kDefaultTimeoutMs default from ScriptCommand. Count has already
        // capped the word count, so i is either the last word or past the end.
        return i >= w.size() || Dec(i, c.timeoutMs, "timeout");
    }
    bool Switch(ScriptCommand& c, Verb verb)
    {
        c.verb = verb;
        // Needs exactly "set NAME on|off"; any third word other than on or off is refused by name.
        return Count(3, 3) && (OnOff(w[2], c.on) || Fail("expected on or off, not '" + std::string(w[2]) + "'"));
    }

    bool Expect(ScriptCommand& c)
    {
        if (w.size() < 2)
            return Fail("expect what? (ident, read, write, blocks, closed)");
        if (Lower(w[1], "ident")) {
            c.verb = Verb::ExpectIdent;
            return Count(2, 3) && Timeout(2, c);
        }
        if (Lower(w[1], "closed")) {
            c.verb = Verb::ExpectClosed;
            return Count(2, 3) && Timeout(2, c);
        }
        if (Lower(w[1], "blocks")) {
            c.verb = Verb::ExpectBlocks;
            // For example, "expect blocks 3 500" gives number 3 and timeoutMs 500.
            return Count(3, 4) && Dec(2, c.number, "count") && Timeout(3, c);
        }
        if (Lower(w[1], "read")) {
            c.verb = Verb::ExpectRead;
            // The offset is hex and the size decimal: "expect read 0x0238 4 2500" gives number
            // 0x238, number2 4 and timeoutMs 2500.
            return Count(4, 5) && Hex(2, c.number, "offset") && Dec(3, c.number2, "size") && Timeout(4, c);
        }
        if (Lower(w[1], "write")) {
            c.verb = Verb::ExpectWrite;
            if (!Count(3, 5) || !Hex(2, c.number, "offset"))
                return false;
            // With no fourth word, or the word "any", hasBytes stays false and any written bytes
            // match. Timeout(4) then reads the optional fifth word, or keeps the default when it
            // is absent.
            if (w.size() == 3 || Lower(w[3], "any"))
                return Timeout(4, c);
            c.hasBytes = true;
            return Bytes(3, c.bytes) && Timeout(4, c);
        }
        return Fail("unknown expectation '" + std::string(w[1]) + "'");
    }

    bool Send(ScriptCommand& c)
    {
        if (w.size() < 2)
            return Fail("send what? (data, event, raw)");
        if (Lower(w[1], "event")) {
            c.verb = Verb::SendEvent;
            // The state defaults to 16 when no fourth word is given. The code is hex but the state
            // is decimal, so "send event ADBC 8" gives code 0xADBC and state 8.
            c.number2 = 16;
            if (!Count(3, 4) || !Hex(2, c.number, "code"))
                return false;
            if (w.size() == 4 && !Dec(3, c.number2, "state"))
                return false;
            // Both values were parsed as 32 bits and are range-checked here before they are used
            // as 16-bit fields.
            if (c.number > 0xFFFF || c.number2 > 0xFFFF)
                return Fail("event code and state are 16-bit values");
            return true;
        }
        if (Lower(w[1], "raw")) {
            c.verb = Verb::SendRaw;
            return Count(3, 3) && Bytes(2, c.bytes);
        }
        if (Lower(w[1], "data")) {
            c.verb = Verb::SendData;
            size_t i = 2;
            DataForm form = DataForm::Standard;
            // The form word is optional. A first word that is not a form name is taken as the
            // first OFFSET:HEX item, and every item shares the one form.
            if (i < w.size() && Form(w[i], form))
                ++i;
            if (i >= w.size())
                return Fail("send data needs at least one OFFSET:HEX");
            // total adds up the bytes of all items, so the limit applies to the whole command
            // rather than to each item.
            size_t total = 0;
            for (; i < w.size(); ++i) {
                const size_t colon = w[i].find(':');
                if (colon == std::string_view::npos)
                    return Fail("expected OFFSET:HEX, not '" + std::string(w[i]) + "'");
                DataItem item;
                item.form = form;
                // "0238" gives 0x238; an empty offset, as in ":01", fails in ParseHexNumber.
                if (!ParseHexNumber(w[i].substr(0, colon), item.offset))
                    return Fail("bad offset in '" + std::string(w[i]) + "'");
                if (!ParseHexBytes(w[i].substr(colon + 1), item.bytes))
                    return Fail("bad byte string in '" + std::string(w[i]) + "'");
                total += item.bytes.size();
                if (total > kMaxScriptBytes)
                    return Fail("data longer than " + std::to_string(kMaxScriptBytes) + " bytes");
                // Compact forms hold 24 bits of offset, so 0xFFFFFF is the largest allowed offset
                // and 0x1000000 fails.
                if ((form == DataForm::Compact || form == DataForm::CompactEncoded) && item.offset >= 0x1000000)
                    return Fail("a compact record needs an offset below 0x1000000");
                c.items.push_back(std::move(item));
            }
            return true;
        }
        return Fail("unknown send '" + std::string(w[1]) + "'");
    }

    bool Set(ScriptCommand& c)
    {
        if (w.size() < 2)
            return Fail("set what?");
        if (Lower(w[1], "auto"))
            return Switch(c, Verb::SetAuto);
        if (Lower(w[1], "reading"))
            return Switch(c, Verb::SetReading);
        if (Lower(w[1], "silent"))
            return Switch(c, Verb::SetSilent);
        if (Lower(w[1], "broadcast"))
            return Switch(c, Verb::SetBroadcast);
        if (Lower(w[1], "badsum"))
            return Switch(c, Verb::SetBadSum);
        if (Lower(w[1], "sequence")) {
            c.verb = Verb::SetSequence;
            return Count(3, 3) && Dec(2, c.number, "sequence");
        }
        if (Lower(w[1], "image")) {
            c.verb = Verb::SetImage;
            if (!Count(4, 4) || !Hex(2, c.number, "offset") || !Bytes(3, c.bytes))
                return false;
            // Widening to uint64_t keeps offset plus size from wrapping. FFFE with two bytes ends
            // at 0x10000 and passes; FFFF with two bytes reaches 0x10001 and fails.
            if (uint64_t{c.number} + c.bytes.size() > 0x10000)
                return Fail("the image holds offsets 0000-FFFF only");
            return true;
        }
        return Fail("unknown setting '" + std::string(w[1]) + "'");
    }

    bool Run(ScriptCommand& c)
    {
        const std::string_view verb = w[0];
        if (Lower(verb, "listen")) {
            c.verb = Verb::Listen;
            if (!Count(3, 4))
                return false;
            if (Lower(w[1], "tcp"))
                c.transport = Transport::Tcp;
            else if (Lower(w[1], "udp"))
                c.transport = Transport::Udp;
            else
                return Fail("listen tcp or udp, not '" + std::string(w[1]) + "'");
            if (!Dec(2, c.number, "port"))
                return false;
            // Decimal parsing accepts values up to UINT32_MAX, so the port range has to be checked
            // here.
            if (c.number == 0 || c.number > 0xFFFF)
                return Fail("port must be 1-65535");
            if (w.size() == 4) {
                if (!IsLoopbackAddress(w[3]))
                    return Fail("address must lie in 127.0.0.0/8, not '" + std::string(w[3]) + "'");
                c.address = std::string(w[3]);
            }
            return true;
        }
        if (Lower(verb, "accept")) {
            c.verb = Verb::Accept;
            // Accepts "accept" alone or followed by one decimal timeout.
            return Count(1, 2) && Timeout(1, c);
        }
        if (Lower(verb, "expect"))
            return Expect(c);
        if (Lower(verb, "send"))
            return Send(c);
        if (Lower(verb, "set"))
            return Set(c);
        if (Lower(verb, "close")) {
            c.verb = Verb::Close;
            return Count(1, 1);
        }
        if (Lower(verb, "reset")) {
            c.verb = Verb::Reset;
            return Count(1, 1);
        }
        if (Lower(verb, "sleep")) {
            c.verb = Verb::Sleep;
            return Count(2, 2) && Dec(1, c.number, "milliseconds");
        }
        return Fail("unknown command '" + std::string(verb) + "'");
    }
};

}  // namespace

bool ParseHexNumber(std::string_view text, uint32_t& value)
{
    // The 0x or 0X prefix is stripped only when digits follow it, so "0x" alone keeps its prefix
    // and fails on 'x'. After that, one to eight digits are allowed, so nine digits such as
    // "123456789" fail instead of overflowing.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t v = 0;
    for (char ch : text) {
        const int d = HexDigit(ch);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    value = v;
    return true;
}

bool ParseDecimalNumber(std::string_view text, uint32_t& value)
{
    // Ten digits is the length of UINT32_MAX. The 64-bit accumulator holds any ten-digit value, so
    // 4294967296 is caught by the check below instead of wrapping. No sign is accepted, so "-1"
    // fails.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (v > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& bytes)
{
    // Needs a non-zero, even count of hex digits, so "123" and "zz" both fail. bytes is assigned
    // only on success.
    if (text.empty() || text.size() % 2 != 0)
        return false;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The first digit of each pair is the high nibble, so "CDAB" gives {0xCD, 0xAB}.
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    bytes = std::move(out);
    return true;
}

bool IsLoopbackAddress(std::string_view text)
{
    uint32_t parts[4] = {};
    size_t n = 0;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (n == 4 || !ParseDecimalNumber(text.substr(start, i - start), parts[n]) || parts[n] > 255 ||
                i - start > 3)
                return false;
            ++n;
            start = i + 1;
        }
    }
    return n == 4 && parts[0] == 127;
}

bool ParseScriptLine(std::string_view line, ScriptCommand& out, std::string& error)
{
    // The command is reset first, so no field from an earlier use of out survives. A blank or
    // comment-only line then returns true with Verb::None.
    out = ScriptCommand{};
    // The Parser holds views into line, so it must not outlive this call.
    Parser p{Words(line), error};
    if (p.w.empty())
        return true;
    return p.Run(out);
}

bool ParseScript(std::string_view text, std::vector<ScriptCommand>& out, std::string& error)
{
    out.clear();
    int number = 0;
    size_t start = 0;
    // The <= lets a last line without a newline be parsed. A text ending in '\n' adds one empty
    // last line, which gives Verb::None and is dropped. Line numbers count every line, blank ones
    // included, and a '\r' before the newline is whitespace to Words.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        ++number;
        ScriptCommand c;
        std::string why;
        if (!ParseScriptLine(text.substr(start, end - start), c, why)) {
            // error is written only on failure, and out keeps the commands of the lines before the
            // bad one.
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        c.line = number;
        if (c.verb != Verb::None)
            out.push_back(std::move(c));
        start = end + 1;
    }
    return true;
}

}  // namespace kovenet::testpeer
