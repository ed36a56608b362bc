// Text helpers for what other programs print.
#pragma once

#include <string_view>

namespace tavrin {

// `s` without white space at either end: ASCII's and every other character
// that Unicode counts as white space (no-break space, ideographic space, ...),
// in UTF-8. Bytes that are not white space, valid UTF-8 or not, stay.
std::string_view trimWhiteSpace(std::string_view s);

} // namespace tavrin
