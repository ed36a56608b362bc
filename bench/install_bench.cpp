// Times installInApplications on a large bundle against the copy tool run
// alone on the same tree: what the staging folder, the stamp reads, the
// output capture and the rename add to the copy itself. Prints a Markdown
// section; asserts nothing.
//
//     install_bench --bundle APP --work FOLDER --copy-tool EXE [--pairs N]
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

double timedCopy(const std::string& tool, const std::string& from, const std::string& to)
{
    std::string a0 = tool, a1 = from, a2 = to;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid;
    const std::int64_t started = monotonicNs();
    if (int err = ::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ))
        die("spawn " + tool + ": " + std::strerror(err));
    int status;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            die("waitpid: " + std::string(std::strerror(errno)));
    }
    const std::int64_t ended = monotonicNs();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("the copy tool failed (wait status " + std::to_string(status) + ")");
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
    std::string bundle, work, tool;
    int pairs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--bundle") bundle = value;
        else if (name == "--work") work = value;
        else if (name == "--copy-tool") tool = value;
        else if (name == "--pairs") pairs = std::atoi(value.c_str());
        else die("unknown option " + name);
    }
    if (bundle.empty() || work.empty() || tool.empty() || pairs < 1)
        die("usage: install_bench --bundle APP --work FOLDER --copy-tool EXE [--pairs N]");

    const std::string home = work + "/install-home";
    const std::string referenceParent = work + "/reference-copy";
    const std::string referenceCopy = referenceParent + "/Tavrin Ruziz.app";
    removeAll(home);
    removeAll(referenceParent);
    fs::create_directories(home);
    fs::create_directories(referenceParent);

    const Tree tree = survey(bundle);

    // One warm-up of each, which also fills the page cache for warm runs.
    timedInstall(bundle, home, tool);
    removeAll(home + "/Applications");
    timedCopy(tool, bundle, referenceCopy);
    removeAll(referenceCopy);

    bool cold = true;
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < pairs; ++i) {
        double a = 0, b = 0;
        for (int step = 0; step < 2; ++step) {
            cold = dropCaches() && cold;
            if ((step == 0) == (i % 2 == 0)) {
                a = timedInstall(bundle, home, tool);
                removeAll(home + "/Applications");
            } else {
                b = timedCopy(tool, bundle, referenceCopy);
                removeAll(referenceCopy);
            }
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
        std::fprintf(stderr, "  copy pair %d/%d: %.0f ms / %.0f ms\n", i + 1, pairs, a, b);
    }

    Stats l = stats(ours), r = stats(theirs), q = stats(ratios);
    std::printf("## Copy into Applications\n\n"
                "`installInApplications` on a generated bundle of %d files (%.1f MiB of "
                "random data), %d folders and %d symbolic links, through the copy-tool "
                "stand-in, against the stand-in run alone on the same tree. %d interleaved "
                "pairs after one warm-up each, order alternating; the copies are removed "
                "and `sync` runs between runs. Page cache: %s.\n\n",
                tree.files, tree.bytes / 1048576.0, tree.folders, tree.links, pairs,
                cold ? "dropped before every run" : "could not be dropped here, all runs warm");
    std::printf("| | median | min | max | goal |\n|---|---:|---:|---:|---|\n");
    std::printf("| installInApplications (ms) | %s | %s | %s | |\n", fmt(l.median, 1).c_str(),
                fmt(l.min, 1).c_str(), fmt(l.max, 1).c_str());
    std::printf("| copy tool alone (ms) | %s | %s | %s | |\n", fmt(r.median, 1).c_str(),
                fmt(r.min, 1).c_str(), fmt(r.max, 1).c_str());
    std::printf("| ratio, per pair | %s | %s | %s | ≤ 1.05: %s |\n\n", fmt(q.median, 3).c_str(),
                fmt(q.min, 3).c_str(), fmt(q.max, 3).c_str(),
                q.median <= 1.05 ? "met" : "**missed**");
    return 0;
}
