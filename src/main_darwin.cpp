// Entry point on macOS, the launcher's real home.
#include <string>
#include <string_view>

#include "start.hpp"

// macOS passes a fourth list after the environment; its first entry holds the
// path by which the executable was started, as given, unresolved.
int main(int argc, char** argv, char** /*envp*/, char** apple)
{
    std::string exe;
    if (apple != nullptr && apple[0] != nullptr) {
        std::string_view entry = apple[0];
        constexpr std::string_view prefix = "executable_path=";
        if (entry.starts_with(prefix))
            entry.remove_prefix(prefix.size());
        exe = entry;
    }
    return tavrin::launcherMain(
        tavrin::processInvocation(argc, argv, std::move(exe), {TAVRIN_OSASCRIPT, TAVRIN_DITTO}));
}
