/* The least a launcher must do: start the application in a new session with
 * the status file's path in its environment, wait for it and read the file.
 *
 *     spawn_reference APP STATUS-FILE
 *
 * Exits 0 when the file says ready. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    if (setenv("TAVRIN_DESKTOP_READY_FILE", argv[2], 1) != 0)
        return 2;

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* child_argv[] = {argv[1], NULL};
    extern char** environ;
    pid_t pid;
    if (posix_spawn(&pid, argv[1], NULL, &attr, child_argv, environ) != 0)
        return 2;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        ;

    char buf[256];
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0)
        return 1;
    buf[n] = '\0';
    return strstr(buf, "\"ready\":true") != NULL ? 0 : 1;
}
