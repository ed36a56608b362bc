// Forced into a compile of the macOS platform file to stand for a newer SDK
// (macOS 26 and later): the POSIX working-folder file action exists from 26.0
// on, and the _np one is deprecated. Written from those two facts alone.
#include <spawn.h>

extern "C" {
int posix_spawn_file_actions_addchdir(posix_spawn_file_actions_t*, const char*)
    __attribute__((availability(macos, introduced = 26.0)));
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t*, const char*)
    __attribute__((deprecated("use posix_spawn_file_actions_addchdir")));
}
