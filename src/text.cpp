#include "text.hpp"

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

} // namespace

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
