// Times the first install, installInApplications with its check of the copy
// and its flushes, against two floors on the same tree: the copy tool alone,
// and the copy tool followed by `sync -f` of the copy (one syncfs: the bytes
// have to reach the disk anyway). A fourth run, the copy followed by an
// fsync of every item (the walk that systems without syncfs take), shows
// what the one call saves. Prints a Markdown section; asserts nothing.
//
//     install_bench --bundle APP --label TEXT --work FOLDER --copy-tool EXE
//                   --sync EXE [--rounds N] [--heading]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "durable.hpp"
#include "files.hpp"
#include "install.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "install_bench: %s\n", what.c_str());
    std::exit(2);
}

std::int64_t monotonicNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Cold runs where the system lets us drop the page cache (root outside a
// container); otherwise every run is warm, which the order alternation and
// the sync before each run keep comparable.
bool dropCaches()
{
    ::sync();
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, "3", 1) == 1;
    ::close(fd);
    return ok;
}

void removeAll(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        die("remove " + path + ": " + ec.message());
}

double timedInstall(const std::string& bundle, const std::string& home, const std::string& tool)
{
    const std::int64_t started = monotonicNs();
    auto installed = tavrin::installInApplications(bundle, home, tool);
    const std::int64_t ended = monotonicNs();
    if (!installed)
        die("installInApplications: " + installed.error().text());
    if (installed.value() != home + "/Applications/Tavrin Ruziz.app")
        die("installInApplications returned " + installed.value());
    return (ended - started) / 1e6;
}

// Runs `argv` to its end; dies unless it exits with 0.
void run(const std::vector<std::string>& args)
{
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (int err = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ))
        die("spawn " + args[0] + ": " + std::strerror(err));
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            die("waitpid: " + std::string(std::strerror(errno)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(args[0] + " failed (wait status " + std::to_string(status) + ")");
}

// The copy tool, then, as `finish` says, nothing, `sync -f` of the copy, or
// an fsync of every item in it.
enum class Finish { Nothing, SyncCommand, FsyncWalk };

double timedCopy(const std::string& tool, const std::string& sync, const std::string& from,
                 const std::string& to, Finish finish)
{
    const std::int64_t started = monotonicNs();
    run({tool, from, to});
    if (finish == Finish::SyncCommand)
        run({sync, "-f", to});
    if (finish == Finish::FsyncWalk) {
        auto root = tavrin::openFile(to, O_RDONLY | O_DIRECTORY);
        if (!root)
            die(root.error().text());
        tavrin::Error err =
            tavrin::walkDeepestFirst(root.value().get(), to, [](const tavrin::TreeItem& item) {
                return item.fd < 0 || ::fsync(item.fd) == 0 ? 0 : errno;
            });
        if (err)
            die(err.text());
    }
    const std::int64_t ended = monotonicNs();
    return (ended - started) / 1e6;
}

struct Tree {
    std::uintmax_t bytes = 0;
    int files = 0, folders = 0, links = 0;
};

Tree survey(const std::string& root)
{
    Tree t;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink())
            ++t.links;
        else if (entry.is_directory())
            ++t.folders;
        else if (entry.is_regular_file()) {
            ++t.files;
            t.bytes += entry.file_size();
        }
    }
    return t;
}

struct Stats {
    double median, min, max;
};

Stats stats(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return {n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

std::string fmt(double value, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

} // namespace

int main(int argc, char** argv)
{
    std::string bundle, label, work, tool, sync;
    int rounds = 5;
    bool heading = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--heading") {
            heading = true;
            continue;
        }
        if (i + 1 >= argc)
            die("option " + name + " needs a value");
        std::string value = argv[++i];
        if (name == "--bundle")
            bundle = value;
        else if (name == "--label")
            label = value;
        else if (name == "--work")
            work = value;
        else if (name == "--copy-tool")
            tool = value;
        else if (name == "--sync")
            sync = value;
        else if (name == "--rounds")
            rounds = std::atoi(value.c_str());
        else
            die("unknown option " + name);
    }
    if (bundle.empty() || label.empty() || work.empty() || tool.empty() || sync.empty() ||
        rounds < 1)
        die("usage: install_bench --bundle APP --label TEXT --work FOLDER --copy-tool EXE --sync EXE "
            "[--rounds N] [--heading]");

    const std::string home = work + "/install-home";
    const std::string referenceParent = work + "/reference-copy";
    const std::string referenceCopy = referenceParent + "/Tavrin Ruziz.app";
    removeAll(home);
    removeAll(referenceParent);
    fs::create_directories(home);
    fs::create_directories(referenceParent);

    const Tree tree = survey(bundle);

    // Four ways to the same copy. One warm-up of each, which also fills the
    // page cache for warm runs.
    auto measure = [&](int which) {
        double ms;
        if (which == 0) {
            ms = timedInstall(bundle, home, tool);
            removeAll(home + "/Applications");
        } else {
            ms = timedCopy(tool, sync, bundle, referenceCopy, Finish(which - 1));
            removeAll(referenceCopy);
        }
        return ms;
    };
    for (int which = 0; which < 4; ++which)
        measure(which);

    bool cold = true;
    std::vector<double> times[4], toCopy, toSync, walkToSync;
    for (int round = 0; round < rounds; ++round) {
        double t[4];
        // Each round starts with another of the four, so that none always
        // runs right after the same neighbour.
        for (int step = 0; step < 4; ++step) {
            int which = (round + step) % 4;
            cold = dropCaches() && cold;
            t[which] = measure(which);
            times[which].push_back(t[which]);
        }
        toCopy.push_back(t[0] / t[1]);
        toSync.push_back(t[0] / t[2]);
        walkToSync.push_back(t[3] / t[2]);
        std::fprintf(stderr, "  %s, round %d/%d: %.0f / %.0f / %.0f / %.0f ms\n", label.c_str(),
                     round + 1, rounds, t[0], t[1], t[2], t[3]);
    }

    if (heading) {
        std::printf(
            "## First install, durable\n\n"
            "`installInApplications` through the copy-tool stand-in, with the check that "
            "the copy is the bundle as it stood (a metadata record of the bundle before and "
            "after the copy and one of the staged copy, and its stamp read back) and the "
            "flushes that make the copy survive a power cut (on Linux a `syncfs` of the "
            "fresh staging folder before the copy, which takes in older write-back errors, "
            "one of the staged copy after it, then the rename and an fsync of "
            "`~/Applications`), against two "
            "floors on the same tree: the stand-in alone, and the stand-in followed by "
            "`sync -f` of the copy (a syncfs: the bytes must reach the disk anyway). The "
            "fsync-walk column copies and then fsyncs every item, deepest first, as a system "
            "without syncfs must. %d rounds per bundle after one warm-up of each, the "
            "four runs of a round in rotating order; the copies are removed and `sync` "
            "runs between runs. Page cache: %s. Ratios are taken per round; the table "
            "shows their median.\n\n",
            rounds, cold ? "dropped before every run" : "could not be dropped here, all runs warm");
        std::printf(
            "| bundle | files / folders / links | MiB | install, durable (ms) | copy alone (ms) "
            "| copy + `sync -f` (ms) | copy + fsync walk (ms) | install / copy | install / "
            "(copy + sync), goal ≤ 1.10 | fsync walk / (copy + sync) |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    }
    Stats q = stats(toSync);
    std::printf("| %s | %d / %d / %d | %.1f | %s | %s | %s | %s | %s | %s: %s | %s |\n",
                label.c_str(), tree.files, tree.folders, tree.links, tree.bytes / 1048576.0,
                fmt(stats(times[0]).median, 0).c_str(), fmt(stats(times[1]).median, 0).c_str(),
                fmt(stats(times[2]).median, 0).c_str(), fmt(stats(times[3]).median, 0).c_str(),
                fmt(stats(toCopy).median, 2).c_str(), fmt(q.median, 2).c_str(),
                q.median <= 1.10 ? "met" : "**missed**", fmt(stats(walkToSync).median, 2).c_str());
    removeAll(home);
    removeAll(referenceParent);
    return 0;
}
