// Lexical POSIX path handling: nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrin::path {

// The shortest equivalent path by lexical rules: no doubled or trailing "/",
// "." elements dropped, "name/.." pairs resolved, ".." at the root dropped.
// An empty path cleans to ".".
std::string clean(std::string_view p);

// The parts joined with "/" and cleaned; empty parts are skipped, and no
// parts at all give "".
std::string join(std::initializer_list<std::string_view> parts);

// Everything before the last "/", cleaned: "." when there is no "/", and
// "/" for "/" itself.
std::string parent(std::string_view p);

// The last element after trailing slashes are removed; "." for "", "/" for
// a path of slashes only.
std::string base(std::string_view p);

} // namespace tavrin::path
