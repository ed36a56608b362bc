#include "text.hpp"

#include <cassert>

namespace tavrin {

namespace {

// Every character that Unicode counts as white space, UTF-8 encoded. Each
// multi-byte form starts with a lead byte, so a match at either end of the
// output is always a whole character.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The line that stands where a message was cut, around the number of bytes
// left out; room is kept for a number of 20 digits.
constexpr std::string_view kCutBefore = "\n\n[\xE2\x80\xA6 ";
constexpr std::string_view kCutAfter = " bytes left out \xE2\x80\xA6]\n\n";
static_assert(kCutBefore.size() + 20 + kCutAfter.size() == kCutLineMax);

bool continuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The number of bytes of the UTF-8 character that `c` begins; 1 for a byte
// that begins none.
std::size_t characterLength(char c)
{
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xE0) == 0xC0)
        return 2;
    if ((b & 0xF0) == 0xE0)
        return 3;
    if ((b & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// The end of a start of `s` no longer than `at` bytes that ends with a whole
// character: before the character that `at` would split.
std::size_t startEnd(std::string_view s, std::size_t at)
{
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const char c = s[at - back];
        if (!continuationByte(c))
            return characterLength(c) > back ? at - back : at;
    }
    return at; // no character begins near: not UTF-8 here, any cut will do
}

// The beginning of an end of `s` no longer than `s.size() - at` bytes that
// begins with a whole character: after the character that `at` would split.
std::size_t endBegin(std::string_view s, std::size_t at)
{
    for (int n = 0; n < 3 && at < s.size() && continuationByte(s[at]); ++n)
        ++at;
    return at;
}

} // namespace

std::string cutMiddle(std::string_view s, std::size_t max, std::size_t endMax)
{
    assert(max > endMax + kCutLineMax && "no room for a start");
    if (s.size() <= max)
        return std::string(s);
    const std::size_t headEnd = startEnd(s, max - endMax - kCutLineMax);
    const std::size_t tailBegin = endBegin(s, s.size() - endMax);
    std::string message(s.substr(0, headEnd));
    message.append(kCutBefore)
        .append(std::to_string(tailBegin - headEnd))
        .append(kCutAfter)
        .append(s.substr(tailBegin));
    return message;
}

std::string_view trimWhiteSpace(std::string_view s)
{
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view space : kWhiteSpace) {
            if (s.starts_with(space)) {
                s.remove_prefix(space.size());
                cut = true;
            }
            if (s.ends_with(space)) {
                s.remove_suffix(space.size());
                cut = true;
            }
        }
    }
    return s;
}

} // namespace tavrin
