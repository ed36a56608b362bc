/* The least CPU a 50 ms poller can use on this machine: starts the
 * application in a new session like the launcher, then opens and reads the
 * status file and sleeps 50 ms, 300 times, with nothing else in between.
 *
 *     poll_floor APP STATUS-FILE
 *
 * Exits 0 when the file says ready, 1 after the 300th look. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3 || setenv("TAVRIN_DESKTOP_READY_FILE", argv[2], 1) != 0)
        return 2;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* child_argv[] = {argv[1], NULL};
    extern char** environ;
    pid_t pid;
    if (posix_spawn(&pid, argv[1], NULL, &attr, child_argv, environ) != 0)
        return 2;

    for (int i = 0; i < 300; ++i) {
        int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (n > 0) {
                buf[n] = '\0';
                if (strstr(buf, "\"ready\":true") != NULL)
                    return 0;
            }
        }
        struct timespec tick = {0, 50 * 1000 * 1000};
        nanosleep(&tick, NULL);
    }
    return 1;
}
