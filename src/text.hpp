// Text helpers: what other programs print, and what the launcher shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// `s` without white space at either end: ASCII's and every other character
// that Unicode counts as white space (no-break space, ideographic space, ...),
// in UTF-8. Bytes that are not white space, valid UTF-8 or not, stay.
std::string_view trimWhiteSpace(std::string_view s);

// The most bytes that the line standing for a cut takes (see cutMiddle).
inline constexpr std::size_t kCutLineMax = 49;

// `s` when it has at most `max` bytes; otherwise its start and its last
// `endMax` bytes at most, with a line between them that says how many bytes
// were left out ("[… 1234 bytes left out …]" between empty lines), `max`
// bytes in all at most. Each part is cut at the edge of a UTF-8 character,
// so the parts of UTF-8 text are UTF-8; bytes that are not UTF-8 are cut
// anywhere. `max` must hold `endMax` and kCutLineMax with room to spare.
std::string cutMiddle(std::string_view s, std::size_t max, std::size_t endMax);

} // namespace tavrin
