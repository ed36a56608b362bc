/* Peak resident memory of one run of a program, free of the measuring
 * process's own size.
 *
 *     rss_probe PROGRAM [ARG...]
 *
 * Prints "MAXRSS_KIB EXIT_STATUS". Linked statically and kept tiny because
 * posix_spawn shares the spawner's memory until exec, and the kernel carries
 * that memory's peak into the child's ru_maxrss: spawned from a large driver,
 * every program would seem at least as large as the driver. */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    pid_t pid;
    if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0)
        return 2;
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0)
        return 2;
    printf("%ld %d\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    return 0;
}
