// Deny table: parsing of Deny values and the choice of the range that cuts a write.
#include "client/core/deny.h"

#include "client/core/digits.h"

#include <cctype>

namespace kovenet::client {

namespace {

// Stops at the first character that is neither a space nor a tab; i is left at v.size() when the
// rest is blank.
void SkipBlanks(std::string_view v, size_t& i)
{
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
        ++i;
}

// Digits of one field up to the next comma; values beyond 32 bits saturate.
uint64_t Number(std::string_view v, size_t& i, int base, bool& any)
{
    SkipBlanks(v, i);
    // The "0x" or "0X" prefix is skipped only in base 16, and only when at least two characters
    // remain.
    if (base == 16 && i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X'))
        i += 2;
    const DigitRun r = ScanDigits(v, i, base);
    i += r.count;
    // An empty field such as the one in ",,", or one starting with a non-digit, gives any false
    // and a value of 0.
    any = r.count > 0;
    const uint64_t n = r.value;
    // Anything after the digits up to the next comma is passed over, so "1A2Z" reads as 0x1A2. The
    // comma itself is left for the caller.
    while (i < v.size() && v[i] != ',')
        ++i;
    return n;
}

}  // namespace

size_t DenyParse(DenyTable& t, std::string_view value, int programIndex)
{
    size_t added = 0;
    size_t i = 0;
    while (i < value.size()) {
        bool any = false;
        // A saturated start is 0xFFFFFFFF, which fits, so the cast never cuts digits.
        const uint32_t start = static_cast<uint32_t>(Number(value, i, 16, any));
        const bool hadStart = any;
        uint64_t length = 1;
        // A length is read only when a comma follows the start, so a lone "1000" gives length 1.
        if (i < value.size() && value[i] == ',') {
            ++i;
            length = Number(value, i, 10, any);
            if (!any || length == 0)
                length = 1;
        }
        if (i < value.size() && value[i] == ',')
            ++i;
        // A pair with no start digits is consumed but adds nothing.
        if (!hadStart)
            continue;
        if (t.count == kDenyMax) {
            ++t.dropped;
            continue;
        }
        size_t at = 0;
        // Inserting after every entry whose start is equal or smaller keeps the table sorted by
        // start, with equal starts in arrival order.
        while (at < t.count && t.entries[at].start <= start)
            ++at;
        for (size_t k = t.count; k > at; --k)
            t.entries[k] = t.entries[k - 1];
        // The end is computed in 64 bits. Start FFFFFFF0 with length 32 gives end 0x100000010
        // rather than wrapping.
        t.entries[at] = DenyEntry{start, uint64_t{start} + length, programIndex};
        ++t.count;
        ++added;
    }
    return added;
}

DenyDecision DenyDecide(const DenyTable& t, uint32_t offset, uint32_t size, uint32_t appId, ProgramPidFn programPid,
                        void* ctx)
{
    DenyDecision result;
    const uint64_t f = offset;
    const uint64_t h = f + size;
    for (size_t i = 0; i < t.count; ++i) {
        const DenyEntry& e = t.entries[i];
        if (e.programIndex != 0) {
            // A program entry applies only when the callback gives a nonzero pid equal to appId.
            // Without a callback it never applies.
            const uint32_t pid = programPid ? programPid(ctx, e.programIndex) : 0;
            if (pid == 0 || pid != appId)
                continue;
        }
        const uint64_t d = e.start;
        const uint64_t c = e.end;
        // This is a half-open overlap test, with h computed in 64 bits.
        if (d >= h || c <= f)
            continue;
        result.deniedStart = e.start;
        result.deniedEnd = e.end;
        result.programIndex = e.programIndex;
        // For an entry [0x100,0x200): a write at 0x180 of size 0x10 is Whole, one at 0xF0 of size
        // 0x20 is Tail, one at 0x1F0 of size 0x20 is Head, and one at 0xF0 of size 0x200 is
        // Middle.
        if (d <= f && h <= c)
            result.kind = DenyCase::Whole;
        else if (f < d && h <= c)
            result.kind = DenyCase::Tail;
        else if (d <= f)
            result.kind = DenyCase::Head;
        else
            result.kind = DenyCase::Middle;
        // The first overlapping entry in start order decides; later ones are not looked at.
        return result;
    }
    return result;
}

}  // namespace kovenet::client
