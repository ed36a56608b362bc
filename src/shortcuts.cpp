#include "shortcuts.hpp"

namespace tavrin {

// Filled in with the shortcut question; until then the step has nothing to do.
Error configureShortcuts(const std::string&, const std::string&, const std::string&,
                         const std::vector<std::string>&, const ToolPaths&)
{
    return {};
}

} // namespace tavrin
