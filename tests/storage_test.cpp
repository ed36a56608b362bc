// The first install on storage that is not a plain local disk: a home folder
// on FUSE, whose syncfs reaches no daemon, and a file system holding a
// write-back failure of another program's file that nobody has collected.
//
// Both need root and mount file systems of their own, in a mount namespace of
// this test's own where the system allows; they skip with the reason where
// this machine cannot (no FUSE, no loop devices, no mkfs.ext4, not root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "install.hpp"
#include "process.hpp"
#include "test_support.hpp"
#include "unique_fd.hpp"
#if defined(__linux__)
#include "loop_device.hpp"
#endif

namespace tavrin {
namespace {

#if defined(__linux__)

namespace fs = std::filesystem;
using test_support::readText;
using test_support::writeText;

const std::string kStamp = "{\"build\":\"storage\"}\n";

// A small bundle with folders, files and a link, outside the file system
// under test.
void makeBundle(const std::string& folder)
{
    const std::string res = folder + "/Contents/Resources";
    fs::create_directories(folder + "/Contents/MacOS");
    fs::create_directories(res + "/lib/node_modules/left-pad");
    writeText(folder + "/Contents/Info.plist", "<plist>tavrin</plist>\n");
    writeText(folder + "/Contents/MacOS/Tavrin Ruziz", "#!/bin/sh\nexit 0\n", 0755);
    writeText(res + "/ruziz-build.json", kStamp);
    writeText(res + "/lib/desktop.js", std::string(70000, 'j'));
    writeText(res + "/lib/node_modules/left-pad/index.js", "module.exports = 1;\n");
    fs::create_symlink("node_modules/left-pad", res + "/lib/current");
}

// Runs the ditto stand-in as the copy tool: the launcher's Linux copy.
Result<std::string> install(const std::string& bundle, const std::string& home)
{
    return installInApplications(bundle, home, DITTO_STANDIN);
}

// Mounts of this test stay in a namespace of its own where the system allows,
// so that a crash leaves none behind.
void privateMounts()
{
    if (::unshare(CLONE_NEWNS) == 0)
        (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

bool mountedAt(const std::string& folder)
{
    struct stat inner, outer;
    return ::stat(folder.c_str(), &inner) == 0 && ::stat((folder + "/..").c_str(), &outer) == 0 &&
           inner.st_dev != outer.st_dev;
}

void unmount(const std::string& folder)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::umount2(folder.c_str(), 0) == 0 || errno == EINVAL)
            return;
        if (errno != EBUSY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)::umount2(folder.c_str(), MNT_DETACH);
}

// --- FUSE -------------------------------------------------------------------

// The passthrough file system of tests/fuse, serving a folder of the test and
// logging the flushes and renames that reach it.
class FuseHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(RECORDING_FS).empty())
            GTEST_SKIP() << "built without libfuse3 (scripts/ensure-deps installs libfuse3-dev)";
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to mount a FUSE file system";
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no usable /dev/fuse here: " << systemReason(errno);
        privateMounts();
        ASSERT_EQ(::mkdir(backing.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
        UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        SpawnRequest request;
        request.program = RECORDING_FS;
        request.args = {RECORDING_FS, backing, log, mountPoint};
        request.output = out.get();
        request.errors = out.get();
        auto pid = spawnProcess(request);
        ASSERT_TRUE(pid) << pid.error().text();
        daemon = pid.value();
        for (int waited = 0; waited < 400 && !mountedAt(mountPoint); ++waited) {
            int status;
            if (::waitpid(daemon, &status, WNOHANG) == daemon) {
                daemon = -1;
                GTEST_SKIP() << "the FUSE file system did not mount: " << readText(output);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(mountedAt(mountPoint)) << readText(output);
    }

    void TearDown() override
    {
        if (daemon <= 0)
            return;
        unmount(mountPoint);
        // Unmounted, the daemon ends by itself.
        int status = 0;
        for (int waited = 0; waited < 200; ++waited) {
            if (::waitpid(daemon, &status, WNOHANG) == daemon)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(daemon, SIGKILL);
        (void)::waitpid(daemon, &status, 0);
    }

    // The calls that reached the daemon, in order.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readText(log));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    test_support::TempDir dir;
    const std::string backing = dir / "backing";
    const std::string mountPoint = dir / "mnt";
    const std::string log = dir / "calls.log";
    const std::string output = dir / "fuse.out";
    pid_t daemon = -1;
};

TEST_F(FuseHome, StagedCopyIsFlushedItemByItemBeforeTheRename)
{
    const std::string bundle = dir / "Downloads/Tavrin Ruziz.app";
    makeBundle(bundle);
    ASSERT_EQ(::mkdir((mountPoint + "/home").c_str(), 0755), 0);

    auto r = install(bundle, mountPoint + "/home");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value(), mountPoint + "/home/Applications/Tavrin Ruziz.app");

    // Paths as the daemon sees them, from the mount's root.
    const std::vector<std::string> got = calls();
    const std::string target = "/home/Applications/Tavrin Ruziz.app";
    const auto rename = std::find_if(got.begin(), got.end(), [&](const std::string& line) {
        return line.starts_with("rename ") && line.ends_with(" " + target);
    });
    ASSERT_NE(rename, got.end()) << "no rename to the install target reached the daemon";
    const std::string staged =
        rename->substr(std::string("rename ").size(), rename->size() - 8 - target.size());
    ASSERT_TRUE(staged.starts_with("/home/Applications/.tavrin-install-")) << staged;
    const std::string staging = staged.substr(0, staged.rfind('/'));

    // Every file and folder of the copy, and the staging folder, is flushed
    // before the rename; links travel with their folder's flush.
    std::vector<std::string> wanted = {"fsyncdir " + staging, "fsyncdir " + staged};
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        const std::string inCopy = staged + "/" + fs::relative(entry.path(), bundle).string();
        if (entry.is_symlink())
            continue;
        wanted.push_back((entry.is_directory() ? "fsyncdir " : "fsync ") + inCopy);
    }
    const auto flushes = std::count_if(
        got.begin(), rename, [](const std::string& line) { return line.starts_with("fsync"); });
    std::cout << flushes << " flushes reached the daemon before the rename, " << wanted.size()
              << " of the staged copy wanted\n";
    for (const std::string& call : wanted)
        EXPECT_TRUE(std::find(got.begin(), rename, call) != rename) << call << " before the rename";
    // And the folder that gained the installed name, after it.
    EXPECT_TRUE(std::find(rename, got.end(), "fsyncdir /home/Applications") != got.end())
        << "fsyncdir /home/Applications after the rename";
}

// --- A write-back failure of another file ------------------------------------

// The physical byte ranges of a file on its block device.
std::vector<std::pair<std::uint64_t, std::uint64_t>> extentsOf(int fd)
{
    constexpr unsigned kMax = 64;
    std::vector<std::uint8_t> buffer(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kMax;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
        return ranges;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        ranges.emplace_back(map->fm_extents[i].fe_physical, map->fm_extents[i].fe_length);
    return ranges;
}

// An ext4 home folder on a loop device whose image lies on a small tmpfs. A
// file of another program loses its write-back when the tmpfs is full under
// its blocks (the loop device gets "no space left on device" for them), and
// nobody but that program hears of it, through its own fsync. The next
// syncfs of anybody on the file system is then handed that failure.
TEST(WriteBackFailure, OfAnotherFileDoesNotFailTheInstall)
{
    std::string mkfs;
    for (const char* candidate : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
        if (mkfs.empty() && ::access(candidate, X_OK) == 0)
            mkfs = candidate;
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a loop device and a tmpfs";
    if (mkfs.empty())
        GTEST_SKIP() << "no mkfs.ext4 (e2fsprogs) in /usr/sbin or /sbin";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no loop devices here (/dev/loop-control)";
    privateMounts();

    test_support::TempDir dir;
    const std::string memory = dir / "tmpfs", mountPoint = dir / "mnt";
    ASSERT_EQ(::mkdir(memory.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=40m"), 0) << systemReason(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { unmount(at); }
    } memoryMount{memory};

    // Every block of the image is in memory, so that no write but those to
    // the holes punched below can run out of space.
    const std::string image = memory + "/home.ext4";
    {
        UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        ASSERT_EQ(::posix_fallocate(file.get(), 0, 24 << 20), 0);
    }
    Captured made = runCapturing(
        mkfs, {mkfs, "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image}, true);
    ASSERT_FALSE(made.error) << made.error.text() << "\n" << made.output;
    std::string skip;
    test_support::LoopImage loop(image, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    ASSERT_EQ(::mount(loop.path().c_str(), mountPoint.c_str(), "ext4", 0, nullptr), 0)
        << systemReason(errno);
    struct Unmount mountedImage {
        mountPoint
    };
    const std::string home = mountPoint + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);

    // Another program's file: its blocks are allocated and on disk, then
    // taken out of memory, and the tmpfs is filled up.
    UniqueFd victim(
        ::open((mountPoint + "/other-program.db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(victim);
    ASSERT_EQ(::fallocate(victim.get(), 0, 0, 1 << 20), 0) << systemReason(errno);
    ASSERT_EQ(::fsync(victim.get()), 0);
    UniqueFd root(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::syncfs(root.get()), 0);
    const auto extents = extentsOf(victim.get());
    ASSERT_FALSE(extents.empty()) << "FIEMAP " << systemReason(errno);
    {
        UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        for (const auto& [at, length] : extents)
            ASSERT_EQ(::fallocate(file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                  static_cast<off_t>(at), static_cast<off_t>(length)),
                      0)
                << systemReason(errno);
    }
    const std::string filler = memory + "/filler";
    {
        UniqueFd file(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const std::string block(64 << 10, 'f');
        while (::write(file.get(), block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }

    // The program writes and learns of the failure through its own fsync;
    // the file system keeps it for the next syncfs.
    const std::string data(1 << 20, 'd');
    ASSERT_EQ(::pwrite(victim.get(), data.data(), data.size(), 0),
              static_cast<ssize_t>(data.size()));
    ASSERT_NE(::fsync(victim.get()), 0) << "the write-back of the other file did not fail";
    victim.reset();
    ASSERT_EQ(::unlink(filler.c_str()), 0);

    const std::string bundle = dir / "Downloads/Tavrin Ruziz.app";
    makeBundle(bundle);
    auto r = install(bundle, home);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value(), home + "/Applications/Tavrin Ruziz.app");
    EXPECT_EQ(readText(r.value() + "/Contents/Resources/ruziz-build.json"), kStamp);
}

#else

TEST(Storage, FuseAndWriteBackFailures)
{
    GTEST_SKIP() << "needs Linux: FUSE, loop devices and tmpfs";
}

#endif

} // namespace
} // namespace tavrin
