// Times the built launcher from outside, the way a user's double click runs
// it: spawned, waited for with wait4(2), its resource use read from the
// rusage that wait4 returns. Prints Markdown sections to standard output and
// progress to standard error. Asserts nothing: the goals are printed beside
// the figures, and only a run that cannot be done fails.
//
//     launch_bench --bundle APP --home HOME --reference EXE --floor EXE
//                  --shell SCRIPT --probe EXE --work FOLDER --stripped FILE
//                  [--pairs N] [--launches N]
//                  [--sections round,latency,wait,size]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "launch_bench: %s\n", what.c_str());
    std::exit(2);
}

std::int64_t monotonicNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Run {
    std::int64_t wallNs = 0;
    int status = 0;
    rusage usage{};
};

double ms(const timeval& t)
{
    return t.tv_sec * 1e3 + t.tv_usec / 1e3;
}

double cpuMs(const rusage& u)
{
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// The environment of this process with the given NAME=VALUE entries put over
// it.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (extra.count(name) == 0)
            env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : extra)
        env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Spawns and waits, timing from just before posix_spawn to the return of
// wait4, so both sides of every comparison pay the same spawn cost.
Run runTimed(std::vector<std::string> args, std::vector<std::string> env)
{
    auto argv = pointers(args);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    Run run;
    pid_t pid;
    const std::int64_t started = monotonicNs();
    int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        die("spawn " + args[0] + ": " + std::strerror(err));
    while (::wait4(pid, &run.status, 0, &run.usage) < 0) {
        if (errno != EINTR)
            die("wait4: " + std::string(std::strerror(errno)));
    }
    run.wallNs = monotonicNs() - started;
    return run;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stops an application that a launcher left running. It leads its own
// session, hence its own process group; as this process is a subreaper it
// has become our child and is reaped here.
void stopApplication(const std::string& sideFolder)
{
    std::string text = readText(sideFolder + "/pid");
    if (text.empty())
        die("the application left no pid in " + sideFolder);
    pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    if (pid <= 1)
        die("bad pid in " + sideFolder);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void clearSide(const std::string& side)
{
    ::unlink((side + "/pid").c_str());
    ::unlink((side + "/ready-at").c_str());
}

struct Stats {
    double median, min, max;
};

// Nearest-rank percentile of a sorted copy.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    std::size_t rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * v.size())));
    return v[std::min(rank, v.size()) - 1];
}

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

std::string fmt(double value, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

const char* verdict(bool met)
{
    return met ? "met" : "**missed**";
}

struct Options {
    std::string bundle, home, reference, floor, shell, probe, work, stripped;
    int pairs = 200;
    int launches = 400;
    std::string sections = "round,latency,wait,size";
    bool wants(const char* name) const
    {
        return ("," + sections + ",").find("," + std::string(name) + ",") != std::string::npos;
    }
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--bundle")
            o.bundle = value;
        else if (name == "--home")
            o.home = value;
        else if (name == "--reference")
            o.reference = value;
        else if (name == "--shell")
            o.shell = value;
        else if (name == "--floor")
            o.floor = value;
        else if (name == "--probe")
            o.probe = value;
        else if (name == "--work")
            o.work = value;
        else if (name == "--stripped")
            o.stripped = value;
        else if (name == "--pairs")
            o.pairs = std::atoi(value.c_str());
        else if (name == "--launches")
            o.launches = std::atoi(value.c_str());
        else if (name == "--sections")
            o.sections = value;
        else
            die("unknown option " + name);
    }
    if (o.bundle.empty() || o.home.empty() || o.reference.empty() || o.floor.empty() ||
        o.shell.empty() || o.probe.empty() || o.work.empty() || o.stripped.empty() || o.pairs < 1 ||
        o.launches < 1)
        die("usage: launch_bench --bundle APP --home HOME --reference EXE --floor EXE "
            "--shell SCRIPT --probe EXE --work FOLDER --stripped FILE [--pairs N] "
            "[--launches N] [--sections LIST]");
    return o;
}

struct Setup {
    Options o;
    std::string launcher, app, data, side, refStatus;
};

void exitedZero(const Run& run, const char* what)
{
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        die(std::string(what) + " did not report ready (wait status " + std::to_string(run.status) +
            ")");
}

// The launcher against the reference, pair by pair, the order inside a pair
// alternating, so that drift in the machine's speed falls on both alike.
void roundTrip(const Setup& s)
{
    auto env = environmentWith(
        {{"HOME", s.o.home}, {"TAVRIN_BENCH_MODE", "exit"}, {"TAVRIN_BENCH_SIDE", s.side}});
    auto launch = [&] {
        Run r = runTimed({s.launcher}, env);
        exitedZero(r, "the launcher");
        return r;
    };
    auto reference = [&] {
        ::unlink(s.refStatus.c_str());
        Run r = runTimed({s.o.reference, s.app, s.refStatus}, env);
        exitedZero(r, "the reference");
        return r;
    };
    for (int i = 0; i < 10; ++i) {
        launch();
        reference();
    }

    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < s.o.pairs; ++i) {
        Run a, b;
        if (i % 2 == 0) {
            a = launch();
            b = reference();
        } else {
            b = reference();
            a = launch();
        }
        ours.push_back(a.wallNs / 1e6);
        theirs.push_back(b.wallNs / 1e6);
        ratios.push_back(double(a.wallNs) / double(b.wallNs));
    }
    Stats l = stats(ours), r = stats(theirs), q = stats(ratios);
    std::printf("## Launch round trip\n\n"
                "%d interleaved pairs after 10 warm-up pairs. The application reports ready "
                "and exits at once. Reference: a C program that only spawns the same "
                "application in a new session, waits for it and reads the status file.\n\n",
                s.o.pairs);
    std::printf("| | median | min | max | goal |\n|---|---:|---:|---:|---|\n");
    std::printf("| launcher (ms) | %s | %s | %s | |\n", fmt(l.median, 3).c_str(),
                fmt(l.min, 3).c_str(), fmt(l.max, 3).c_str());
    std::printf("| reference (ms) | %s | %s | %s | |\n", fmt(r.median, 3).c_str(),
                fmt(r.min, 3).c_str(), fmt(r.max, 3).c_str());
    std::printf("| ratio launcher / reference, per pair | %s | %s | %s | ≤ 1.30: %s |\n\n",
                fmt(q.median, 2).c_str(), fmt(q.min, 2).c_str(), fmt(q.max, 2).c_str(),
                verdict(q.median <= 1.30));
}

// From the moment the application renames its ready report into place to
// the launcher's exit, with the report coming at a random point of the
// launcher's polling period.
void readyLatency(const Setup& s)
{
    std::vector<double> latencies;
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < s.o.launches; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // 30 to 130 ms: past the launcher's first reading, and spread evenly
        // over two of its 50 ms periods.
        std::int64_t delay = 30'000'000 + std::int64_t((seed >> 33) % 100'000'000);
        clearSide(s.side);
        auto env = environmentWith({{"HOME", s.o.home},
                                    {"TAVRIN_BENCH_MODE", "stay"},
                                    {"TAVRIN_BENCH_SIDE", s.side},
                                    {"TAVRIN_BENCH_DELAY_NS", std::to_string(delay)}});
        Run r = runTimed({s.launcher}, env);
        const std::int64_t exited = monotonicNs();
        exitedZero(r, "the launcher");
        std::string readyAt = readText(s.side + "/ready-at");
        stopApplication(s.side);
        if (readyAt.empty())
            die("the application left no ready time");
        latencies.push_back((exited - std::atoll(readyAt.c_str())) / 1e6);
        if ((i + 1) % 50 == 0)
            std::fprintf(stderr, "  ready latency: %d/%d launches\n", i + 1, s.o.launches);
    }
    Stats st = stats(latencies);
    double p99 = percentile(latencies, 99), p90 = percentile(latencies, 90);
    std::printf("## Ready detection latency\n\n"
                "%d launches; the application reports ready 30 to 130 ms after it starts "
                "and stays running. Latency: from the application's CLOCK_MONOTONIC stamp "
                "just before it renames its report into place to the launcher's exit.\n\n",
                s.o.launches);
    std::printf("| | ms | goal |\n|---|---:|---|\n");
    std::printf("| median | %s | ≤ 27: %s |\n", fmt(st.median, 2).c_str(),
                verdict(st.median <= 27));
    std::printf("| 90th percentile | %s | |\n", fmt(p90, 2).c_str());
    std::printf("| 99th percentile | %s | ≤ 52: %s |\n", fmt(p99, 2).c_str(), verdict(p99 <= 52));
    std::printf("| min | %s | |\n| max | %s | |\n\n", fmt(st.min, 2).c_str(),
                fmt(st.max, 2).c_str());
}

// A full wait for an application that never reports, against a shell script
// that polls the same file with sleep(1) and against the bare C poll loop.
void waitCost(const Setup& s)
{
    auto env = environmentWith(
        {{"HOME", s.o.home}, {"TAVRIN_BENCH_MODE", "silent"}, {"TAVRIN_BENCH_SIDE", s.side}});
    auto waitFor = [&](const char* what, std::vector<std::string> args, int expectedExit) {
        std::fprintf(stderr, "  waiting cost: %s (15 s)\n", what);
        clearSide(s.side);
        Run run = runTimed(std::move(args), env);
        stopApplication(s.side);
        if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != expectedExit)
            die(std::string(what) + " did not end as a full wait does (wait status " +
                std::to_string(run.status) + ")");
        return run;
    };
    Run ours = waitFor("launcher", {s.launcher}, 1);
    Run floor = waitFor("C poll loop", {s.o.floor, s.app, s.o.work + "/floor-status.json"}, 1);
    Run shell = waitFor("shell script", {"/bin/sh", s.o.shell, s.app, s.data}, 1);

    auto switches = [](const rusage& u) { return double(u.ru_nvcsw + u.ru_nivcsw); };
    auto row = [](const char* name, double a, double b, double c, int decimals) {
        std::printf("| %s | %s | %s | %s | %s | %s |", name, fmt(a, decimals).c_str(),
                    fmt(b, decimals).c_str(), fmt(c, decimals).c_str(), fmt(a / c, 3).c_str(),
                    fmt(a / b, 2).c_str());
    };
    std::printf("## Cost of waiting\n\n"
                "One full 15 s wait for an application that never reports (it sleeps 20 s "
                "and is killed afterwards). CPU time is user + system from wait4's rusage, "
                "which also counts the children each waiter reaped: the shell's sleep(1) "
                "runs, the launcher's alert runner (`/bin/true` here). The kernel measures "
                "the total exactly but splits it between user and system by tick sampling, "
                "so the split is only approximate. Reference: a shell script polling the "
                "same file with `sleep 0.05` for 15 s. For scale, the bare C poll loop "
                "(`poll_floor.c`: open, read, nanosleep 50 ms, 300 times) is the least any "
                "50 ms poller costs on this machine.\n\n");
    std::printf("| | launcher | C poll loop | shell script | launcher / shell | "
                "launcher / C loop | goal |\n|---|---:|---:|---:|---:|---:|---|\n");
    row("wall (s)", ours.wallNs / 1e9, floor.wallNs / 1e9, shell.wallNs / 1e9, 2);
    std::printf(" |\n");
    row("CPU user + sys (ms)", cpuMs(ours.usage), cpuMs(floor.usage), cpuMs(shell.usage), 1);
    std::printf(" ≤ 20 ms: %s |\n", verdict(cpuMs(ours.usage) <= 20));
    std::printf("| user / sys (ms) | %s / %s | %s / %s | %s / %s | | | |\n",
                fmt(ms(ours.usage.ru_utime), 1).c_str(), fmt(ms(ours.usage.ru_stime), 1).c_str(),
                fmt(ms(floor.usage.ru_utime), 1).c_str(), fmt(ms(floor.usage.ru_stime), 1).c_str(),
                fmt(ms(shell.usage.ru_utime), 1).c_str(), fmt(ms(shell.usage.ru_stime), 1).c_str());
    row("context switches, voluntary + involuntary", switches(ours.usage), switches(floor.usage),
        switches(shell.usage), 0);
    std::printf(" |\n\n");
}

// Runs `args` under the probe and returns its "MAXRSS_KIB EXIT_STATUS" line.
std::pair<long, int> probe(const Setup& s, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        die("pipe: " + std::string(std::strerror(errno)));
    std::vector<std::string> all = {s.o.probe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> envCopy = env;
    auto argv = pointers(all);
    auto envp = pointers(envCopy);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0)
        die("spawn " + s.o.probe + ": " + std::strerror(err));
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    long kib = 0;
    int exit = -1;
    if (std::sscanf(out.c_str(), "%ld %d", &kib, &exit) != 2 || status != 0)
        die("the memory probe failed on " + args[0]);
    return {kib, exit};
}

void size(const Setup& s)
{
    auto env = environmentWith(
        {{"HOME", s.o.home}, {"TAVRIN_BENCH_MODE", "exit"}, {"TAVRIN_BENCH_SIDE", s.side}});
    std::vector<double> ours, reference, app;
    for (int i = 0; i < 20; ++i) {
        auto [kib, exit] = probe(s, {s.launcher}, env);
        if (exit != 0)
            die("the launcher did not report ready under the memory probe");
        ours.push_back(double(kib));
        ::unlink(s.refStatus.c_str());
        reference.push_back(double(probe(s, {s.o.reference, s.app, s.refStatus}, env).first));
        app.push_back(double(probe(s, {s.app}, env).first));
    }
    struct stat st;
    if (::stat(s.o.stripped.c_str(), &st) != 0)
        die("stat " + s.o.stripped + ": " + std::strerror(errno));
    Stats r = stats(ours), ref = stats(reference), a = stats(app);
    double kib = st.st_size / 1024.0;
    std::printf("## Size\n\n"
                "Peak resident memory is ru_maxrss of 20 round-trip launches, each spawned "
                "by a tiny static probe (`rss_probe.c`): a spawned program's ru_maxrss "
                "starts at its spawner's size, so spawned from this driver every program "
                "would read as large as the driver. The figure covers the launcher and the "
                "application it reaps, whichever is larger. The binary is a stripped copy of "
                "the release build.\n\n");
    std::printf("| | median | min | max | goal |\n|---|---:|---:|---:|---|\n");
    std::printf("| launcher, peak resident memory (KiB) | %s | %s | %s | ≤ 4096: %s |\n",
                fmt(r.median, 0).c_str(), fmt(r.min, 0).c_str(), fmt(r.max, 0).c_str(),
                verdict(r.max <= 4096));
    std::printf("| reference C spawner, for scale (KiB) | %s | %s | %s | |\n",
                fmt(ref.median, 0).c_str(), fmt(ref.min, 0).c_str(), fmt(ref.max, 0).c_str());
    std::printf("| the native application alone, for scale (KiB) | %s | %s | %s | |\n",
                fmt(a.median, 0).c_str(), fmt(a.min, 0).c_str(), fmt(a.max, 0).c_str());
    std::printf("| stripped launcher (KiB) | %s | | | ≤ 400: %s |\n\n", fmt(kib, 1).c_str(),
                verdict(kib <= 400));
}

} // namespace

int main(int argc, char** argv)
{
    Setup s;
    s.o = parse(argc, argv);
    s.launcher = s.o.bundle + "/Contents/MacOS/Tavrin Ruziz";
    s.app = s.o.bundle + "/Contents/Resources/runtime/node";
    s.data = s.o.home + "/Library/Application Support/Tavrin";
    s.side = s.o.work + "/side";
    s.refStatus = s.o.work + "/reference-status/status.json";
    ::mkdir(s.side.c_str(), 0700);
    ::mkdir((s.o.work + "/reference-status").c_str(), 0700);

    // Applications left running by a launcher that exited are handed to us,
    // not to init, so they can be stopped and reaped.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        die("prctl(PR_SET_CHILD_SUBREAPER): " + std::string(std::strerror(errno)));

    if (s.o.wants("round")) {
        std::fprintf(stderr, "launch round trip: %d pairs\n", s.o.pairs);
        roundTrip(s);
    }
    if (s.o.wants("latency")) {
        std::fprintf(stderr, "ready detection latency: %d launches\n", s.o.launches);
        readyLatency(s);
    }
    if (s.o.wants("wait")) {
        std::fprintf(stderr, "cost of waiting\n");
        waitCost(s);
    }
    if (s.o.wants("size")) {
        std::fprintf(stderr, "size\n");
        size(s);
    }
    return 0;
}
