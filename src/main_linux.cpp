// Entry point on Linux, where the launcher is developed and tested.
#include <sys/auxv.h>

#include "start.hpp"

int main(int argc, char** argv)
{
    // The path given to execve, unresolved: what macOS hands over as
    // executable_path.
    const char* exe = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    return tavrin::launcherMain(tavrin::processInvocation(argc, argv, exe != nullptr ? exe : "",
                                                          {TAVRIN_OSASCRIPT, TAVRIN_DITTO}));
}
