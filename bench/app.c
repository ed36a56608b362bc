/* A native stand-in for the desktop application, so that the launcher's own
 * costs are what the benchmarks measure rather than a JavaScript runtime's
 * start-up. Installed as Contents/Resources/runtime/node; it ignores its
 * arguments.
 *
 * TAVRIN_BENCH_MODE picks the behaviour:
 *   exit    report ready and exit at once
 *   stay    wait TAVRIN_BENCH_DELAY_NS, report ready, then sleep 60 s
 *   silent  never report, sleep 20 s
 * TAVRIN_BENCH_SIDE names a folder for the driver: "pid" holds this process's
 * id, written first, and "ready-at" the CLOCK_MONOTONIC time in nanoseconds
 * taken just before the report is renamed into place. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void write_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t len = strlen(text);
    if (write(fd, text, len) != (ssize_t)len)
        perror(path);
    close(fd);
}

static void side_write(const char* side, const char* name, const char* text)
{
    if (side == NULL)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", side, name);
    write_text(path, text);
}

static long long monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_ns(long long ns)
{
    struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    while (nanosleep(&ts, &ts) != 0)
        ;
}

/* Written beside the final name and renamed, so the launcher never reads a
 * half-written report. */
static void report_ready(const char* side)
{
    const char* status = getenv("TAVRIN_DESKTOP_READY_FILE");
    if (status == NULL)
        return;
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", status);
    write_text(tmp, "{\"ready\":true}");
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%lld\n", monotonic_ns());
    side_write(side, "ready-at", stamp);
    if (rename(tmp, status) != 0)
        perror("rename");
}

int main(void)
{
    const char* mode = getenv("TAVRIN_BENCH_MODE");
    const char* side = getenv("TAVRIN_BENCH_SIDE");
    if (mode == NULL)
        mode = "exit";

    if (strcmp(mode, "exit") == 0) {
        report_ready(side);
        return 0;
    }

    char pid[32];
    snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    side_write(side, "pid", pid);
    if (strcmp(mode, "stay") == 0) {
        const char* delay = getenv("TAVRIN_BENCH_DELAY_NS");
        if (delay != NULL)
            sleep_ns(atoll(delay));
        report_ready(side);
        sleep_ns(60LL * 1000000000LL);
    } else {
        sleep_ns(20LL * 1000000000LL);
    }
    return 0;
}
