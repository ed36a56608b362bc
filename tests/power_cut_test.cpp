// A power cut during or after the first install. HOME lives on a small
// loop-mounted ext4 image; the file system's shutdown ioctl without a log
// flush drops everything that was not yet durable, as losing power would.
// The image is then mounted again (the journal is replayed) and the app
// started again, as a user would after the machine comes back.
//
// What must hold after every cut: a choice file stands only beside the
// complete copy and the Desktop link it records, and the next start either
// installs a complete copy or finds one byte-identical to the bundle.
//
// Needs root, a loop device and mkfs.ext4; skips with the reason otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#if defined(__linux__)
#include "loop_device.hpp"
#endif
#include "process.hpp"
#include "remove_tree.hpp"
#include "test_support.hpp"
#include "unique_fd.hpp"

namespace tavrin {
namespace {

#if defined(__linux__)

namespace fs = std::filesystem;
using test_support::exists;
using test_support::LoopImage;
using test_support::readText;
using test_support::writeText;

// From the kernel's fs/ext4/ext4.h, which no user-space header carries.
constexpr unsigned long kExt4IocShutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kGoingFlagsNoLogFlush = 0x2;

// Room for two copies of the bundle beside the file system's own tables: a
// cut just before the rename leaves a whole staged copy that the next start
// does not reuse, and the next start stages one of its own. The launcher of
// a sanitizer build alone is megabytes, so the room follows the bundle.
std::int64_t imageBytesFor(const fs::path& bundle)
{
    std::int64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (entry.is_regular_file() && !entry.is_symlink())
            bytes += static_cast<std::int64_t>(entry.file_size());
    }
    constexpr std::int64_t mib = 1 << 20;
    return std::max<std::int64_t>(64 * mib, (3 * bytes + 24 * mib) / mib * mib);
}

std::string findProgram(std::initializer_list<const char*> candidates)
{
    for (const char* path : candidates) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return {};
}

// Why this machine cannot run the cuts; empty when it can.
std::string whyNot(const std::string& mkfs)
{
    if (::geteuid() != 0)
        return "needs root to mount a loop device";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "no loop devices here (/dev/loop-control)";
    if (mkfs.empty())
        return "no mkfs.ext4 (e2fsprogs) in /usr/sbin or /sbin";
    return {};
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Whether two regular files hold the same bytes; read in large blocks, as
// the payload is megabytes and the sanitizer builds are slow on small reads.
bool sameBytes(const std::string& a, const std::string& b)
{
    UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sa, sb;
    if (!fa || !fb || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 ||
        sa.st_size != sb.st_size)
        return false;
    // Made once: most files are small, and clearing a fresh megabyte for
    // each of them costs more than the comparison.
    static std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        ssize_t na = ::read(fa.get(), ba.data(), ba.size());
        ssize_t nb = na <= 0 ? na : ::read(fb.get(), bb.data(), static_cast<std::size_t>(na));
        if (na < 0 || nb != na)
            return false;
        if (na == 0)
            return ::read(fb.get(), bb.data(), 1) == 0;
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0)
            return false;
    }
}

// The first difference between two trees, or "" when they are identical:
// the same names, kinds, bytes and link texts. Links are compared, never
// followed.
std::string treeDifference(const fs::path& want, const fs::path& got)
{
    std::error_code ec;
    auto wantStatus = fs::symlink_status(want, ec);
    auto gotStatus = fs::symlink_status(got, ec);
    if (ec || !fs::exists(gotStatus))
        return got.string() + " is missing";
    if (wantStatus.type() != gotStatus.type())
        return got.string() + " is of another kind";
    if (fs::is_symlink(wantStatus))
        return fs::read_symlink(want) == fs::read_symlink(got) ? ""
                                                               : got.string() + " links elsewhere";
    if (fs::is_regular_file(wantStatus))
        return sameBytes(want, got)
                   ? ""
                   : got.string() + " differs (" + std::to_string(fs::file_size(got, ec)) + " of " +
                         std::to_string(fs::file_size(want, ec)) + " bytes)";
    std::vector<std::string> wantNames, gotNames;
    for (const auto& entry : fs::directory_iterator(want))
        wantNames.push_back(entry.path().filename());
    for (const auto& entry : fs::directory_iterator(got))
        gotNames.push_back(entry.path().filename());
    std::sort(wantNames.begin(), wantNames.end());
    std::sort(gotNames.begin(), gotNames.end());
    if (wantNames != gotNames)
        return got.string() + " holds other names";
    for (const std::string& name : wantNames) {
        if (std::string diff = treeDifference(want / name, got / name); !diff.empty())
            return diff;
    }
    return {};
}

// A folder for the image, in memory where /dev/shm allows: the cut is the
// shutdown ioctl, not a crash of this machine, so the image file need not
// be durable itself, and the loop device's cache flushes then cost nothing
// instead of a real disk flush per journal commit.
class ImageFolder {
public:
    explicit ImageFolder(const std::string& fallback)
    {
        std::string pattern = "/dev/shm/tavrin-power-cut-XXXXXX";
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : fallback;
        owned_ = path_ != fallback;
    }
    ~ImageFolder()
    {
        if (owned_)
            (void)removeTree(path_);
    }
    ImageFolder(const ImageFolder&) = delete;
    ImageFolder& operator=(const ImageFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool owned_ = false;
};

// The image mounted at a folder; unmounted on every way out.
class Mount {
public:
    Mount(const std::string& device, const std::string& at) : at_(at)
    {
        // commit=5: the journal's own periodic commit, as the cut moments
        // are described against it.
        mounted_ = ::mount(device.c_str(), at.c_str(), "ext4", 0, "commit=5") == 0;
        if (!mounted_)
            ADD_FAILURE() << "mount " << device << " " << at << ": " << systemReason(errno);
    }
    ~Mount() { unmount(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    explicit operator bool() const { return mounted_; }

    // What was not durable is gone from here on.
    void cut() const
    {
        UniqueFd root(::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::uint32_t flags = kGoingFlagsNoLogFlush;
        if (!root || ::ioctl(root.get(), kExt4IocShutdown, &flags) != 0)
            ADD_FAILURE() << "EXT4_IOC_SHUTDOWN " << at_ << ": " << systemReason(errno);
    }

    // Another program's fsync: the journal commits what is in it now.
    void commitJournal(const std::string& name) const
    {
        UniqueFd file(
            ::open((at_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file || ::write(file.get(), "x", 1) != 1)
            return; // the file system may be shutting down under a concurrent cut
        (void)::fsync(file.get());
    }

    void unmount()
    {
        if (!mounted_)
            return;
        // The desktop application that a start left behind may still hold
        // its working folder here for a moment.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (::umount2(at_.c_str(), 0) == 0) {
                mounted_ = false;
                return;
            }
            if (errno != EBUSY)
                break;
            sleepMs(50);
        }
        ADD_FAILURE() << "umount " << at_ << ": " << systemReason(errno);
        (void)::umount2(at_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    std::string at_;
    bool mounted_ = false;
};

// When the cut comes.
enum class Moment {
    JournalCommitted, // the journal committed the install, no file data written back
    WriteBack,        // write-back under way while another program's fsync commits
    DuringFirstStart, // at some point of the first start itself
};

struct MomentCase {
    const char* name;
    Moment moment;
    int trials;
};

void PrintTo(const MomentCase& c, std::ostream* out)
{
    *out << c.name << ", " << c.trials << " trials";
}

class PowerCut : public ::testing::TestWithParam<MomentCase> {
protected:
    void SetUp() override
    {
        mkfs = findProgram({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
        if (std::string reason = whyNot(mkfs); !reason.empty())
            GTEST_SKIP() << reason;
        // A mount namespace of this process's own: a mount that a crash
        // leaves behind goes with the process. Where that is refused the
        // guards below still unmount on every way out that unwinds.
        if (::unshare(CLONE_NEWNS) == 0)
            (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
        makeBundle();
    }

    // A small bundle with the e2e launcher, a runtime that starts the
    // desktop script with the shell, a few hundred files in packages and a
    // payload big enough that writing it back takes a while.
    void makeBundle()
    {
        const std::string res = bundle + "/Contents/Resources";
        ASSERT_FALSE(makeFolders(bundle + "/Contents/MacOS", 0755));
        ASSERT_FALSE(makeFolders(res + "/runtime", 0755));
        ASSERT_FALSE(makeFolders(res + "/lib/node_modules", 0755));
        auto launcher = readWholeFile(E2E_LAUNCHER);
        ASSERT_TRUE(launcher) << launcher.error().text();
        writeText(bundle + "/Contents/MacOS/Tavrin Ruziz", launcher.value(), 0755);
        writeText(res + "/runtime/node", "#!/bin/sh\nexec /bin/sh \"$2\"\n", 0755);
        writeText(res + "/lib/desktop.js",
                  "printf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");
        writeText(res + "/ruziz-build.json", "{\"build\":\"power-cut\"}\n");
        for (int i = 0; i < 120; ++i) {
            const std::string package = res + "/lib/node_modules/package-" + std::to_string(i);
            ASSERT_EQ(::mkdir(package.c_str(), 0755), 0);
            writeText(package + "/package.json",
                      "{\"name\":\"package-" + std::to_string(i) + "\"}\n");
            writeText(package + "/index.js",
                      "module.exports = " + std::to_string(i * 7919) + ";\n" +
                          std::string(static_cast<std::size_t>(i * 97), '/'));
        }
        std::mt19937_64 bytes(18);
        std::string payload(16 << 20, '\0');
        for (std::size_t at = 0; at < payload.size(); at += sizeof(std::uint64_t)) {
            const std::uint64_t word = bytes();
            std::memcpy(payload.data() + at, &word, sizeof word);
        }
        writeText(res + "/lib/payload.bin", payload);
        ASSERT_EQ(::symlink("node_modules/package-7", (res + "/lib/current").c_str()), 0);
        imageBytes = imageBytesFor(bundle);
    }

    // A fresh, empty file system with the home folder and its Desktop.
    bool makeImage()
    {
        {
            UniqueFd file(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!file || ::ftruncate(file.get(), imageBytes) != 0) {
                ADD_FAILURE() << "image " << image << ": " << systemReason(errno);
                return false;
            }
        }
        // No lazy initialisation: a kernel thread zeroing tables in the
        // background would write to the device across the cuts.
        Captured made = runCapturing(
            mkfs, {mkfs, "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image}, true);
        EXPECT_FALSE(made.error) << made.error.text() << "\n" << made.output;
        return !made.error;
    }

    // Runs the launcher of the opened bundle with HOME on the image; returns
    // its pid. `record` collects the fakes' records.
    pid_t startLauncher(const std::vector<std::string>& args, const std::string& recordFolder)
    {
        env = {"PATH=/usr/bin:/bin", "HOME=" + home(), "TAVRIN_FAKE_RECORD=" + recordFolder,
               "TAVRIN_FAKE_DIALOG_ANSWER=Add Shortcuts"};
        SpawnRequest request;
        request.program = bundle + "/Contents/MacOS/Tavrin Ruziz";
        request.args = {request.program};
        request.args.insert(request.args.end(), args.begin(), args.end());
        request.environment = &env;
        auto pid = spawnProcess(request);
        if (!pid) {
            ADD_FAILURE() << pid.error().text();
            return -1;
        }
        return pid.value();
    }

    static int waitFor(pid_t pid)
    {
        int status = -1;
        if (pid > 0)
            (void)::waitpid(pid, &status, 0);
        return status;
    }

    // The messages of the "Tavrin shortcuts" alerts that the fakes recorded.
    static std::string shortcutAlerts(const std::string& recordFolder)
    {
        std::string alerts;
        for (int n = 1; exists(recordFolder + "/call-" + std::to_string(n)); ++n) {
            auto args =
                test_support::splitArguments(readText(recordFolder + "/call-" + std::to_string(n)));
            if (args.size() == 5 && args[3] == "Tavrin shortcuts")
                alerts += args[4] + "\n";
        }
        return alerts;
    }

    std::string home() const { return mountPoint + "/home"; }
    std::string installed() const { return home() + "/Applications/Tavrin Ruziz.app"; }
    std::string link() const { return home() + "/Desktop/Tavrin Ruziz.app"; }
    std::string choice() const
    {
        return home() + "/Library/Application Support/Tavrin/shortcuts-choice.txt";
    }

    // How the installed copy stands: "complete", "absent" or what is torn.
    std::string copyState() const
    {
        if (!exists(installed()))
            return "absent";
        std::string diff = treeDifference(bundle, installed());
        if (diff.rfind(installed(), 0) == 0)
            diff.erase(0, installed().size() + 1);
        return diff.empty() ? "complete" : "torn: " + diff;
    }

    // What a user's later start must find, given the copy's `state`; "" when
    // it holds. Only a complete copy and a link to it may stand beside the
    // choice file.
    std::string choiceProblem(const std::string& state) const
    {
        if (!exists(choice()))
            return {};
        if (state != "complete")
            return "choice file beside a copy that is " + state;
        auto text = readSymlink(link());
        if (!text || text.value() != installed())
            return "choice file without the Desktop link";
        return {};
    }

    // One trial: a first start with the cut at `moment`, then the checks
    // after mounting again and after the next start. Returns the outcome
    // line; failures are reported through gtest.
    std::string trial(Moment moment, int number, std::mt19937& random)
    {
        if (!makeImage())
            return "no image";
        std::string skip;
        LoopImage loop(image, skip);
        if (!skip.empty()) {
            skipped = skip;
            return "skipped: " + skip;
        }
        auto mounted = std::make_unique<Mount>(loop.path(), mountPoint);
        if (!*mounted)
            return "not mounted";
        EXPECT_FALSE(makeFolders(home() + "/Desktop", 0755));
        mounted->commitJournal("home-made");

        const std::string first = dir / ("first-" + std::to_string(number));
        const std::string second = dir / ("second-" + std::to_string(number));
        EXPECT_EQ(::mkdir(first.c_str(), 0700), 0);
        EXPECT_EQ(::mkdir(second.c_str(), 0700), 0);

        std::string when;
        pid_t pid = startLauncher({"--create-shortcuts"}, first);
        if (moment == Moment::DuringFirstStart) {
            // The moment a step of the install shows on disk: the copy under
            // way, the installed name, the Desktop link, the choice file.
            static const char* const stages[] = {"the copy", "the rename", "the link",
                                                 "the choice file"};
            const std::string stage = stages[number % 4];
            const std::string watched = number % 4 == 0   ? home() + "/Applications"
                                        : number % 4 == 1 ? installed()
                                        : number % 4 == 2 ? link()
                                                          : choice();
            int status = 0;
            bool ended = false;
            while (!exists(watched) && !(ended = ::waitpid(pid, &status, WNOHANG) == pid))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (number % 4 == 0)
                sleepMs(10 + static_cast<int>(random() % 20));
            mounted->cut();
            if (!ended)
                waitFor(pid);
            when =
                (ended ? "the first start ended before " : "as the first start reached ") + stage;
        } else {
            int status = waitFor(pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "first start, wait status " << status << "\n"
                << shortcutAlerts(first);
            EXPECT_EQ(shortcutAlerts(first), "");
            if (moment == Moment::JournalCommitted) {
                mounted->commitJournal("other-program");
                mounted->cut();
                when = "after the first start and a journal commit";
            } else {
                UniqueFd root(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                std::thread writeBack([fd = root.get()] { (void)::syncfs(fd); });
                // Within the write-back of the copy: a few milliseconds here.
                int delay = static_cast<int>(random() % 5000);
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                mounted->commitJournal("other-program");
                mounted->cut();
                writeBack.join();
                when = "write-back started, " + std::to_string(delay) + " µs, a commit";
            }
        }
        mounted.reset();

        mounted = std::make_unique<Mount>(loop.path(), mountPoint);
        if (!*mounted)
            return when + ": the file system did not mount again";
        const std::string afterCut = copyState();
        const bool choiceAfterCut = exists(choice());
        const std::string problemAfterCut = choiceProblem(afterCut);
        EXPECT_EQ(problemAfterCut, "") << when;

        // The user starts the app again: plain, as from the Dock.
        int status = waitFor(startLauncher({}, second));
        const std::string alerts = shortcutAlerts(second);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << when << ", wait status " << status;
        EXPECT_EQ(alerts, "") << when;
        const std::string afterNext = copyState();
        EXPECT_EQ(afterNext, "complete") << when << ": the next start left the copy so";
        EXPECT_EQ(choiceProblem(afterNext), "") << when << ", after the next start";
        EXPECT_TRUE(exists(choice())) << when << ": the next start recorded no choice";

        std::ostringstream line;
        line << "trial " << number << " (" << when << "): copy " << afterCut << ", choice file "
             << (choiceAfterCut ? "present" : "absent") << "; next start: copy " << afterNext
             << (alerts.empty() ? "" : ", alert: " + alerts.substr(0, alerts.size() - 1));
        return line.str();
    }

    std::string mkfs;
    test_support::TempDir dir;
    const ImageFolder imageFolder{dir.path()};
    const std::string image = imageFolder.path() + "/home.ext4";
    const std::string mountPoint = dir / "mnt";
    const std::string bundle = dir / "Opened/Tavrin Ruziz.app";
    std::int64_t imageBytes = 0;
    std::vector<std::string> env;
    std::string skipped;
};

TEST_P(PowerCut, EveryLaterStartFindsACompleteCopyOrInstallsOne)
{
    const MomentCase& c = GetParam();
    std::mt19937 random(std::random_device{}());
    for (int number = 0; number < c.trials; ++number) {
        std::string outcome = trial(c.moment, number, random);
        std::cout << c.name << ", " << outcome << "\n";
        if (!skipped.empty())
            GTEST_SKIP() << skipped;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PowerCut,
    ::testing::Values(MomentCase{"JournalCommittedBeforeWriteBack", Moment::JournalCommitted, 2},
                      MomentCase{"WriteBackUnderWayWithAConcurrentCommit", Moment::WriteBack, 5},
                      MomentCase{"DuringTheFirstStart", Moment::DuringFirstStart, 4}),
    [](const ::testing::TestParamInfo<MomentCase>& info) { return std::string(info.param.name); });

#else

TEST(PowerCut, EveryLaterStartFindsACompleteCopyOrInstallsOne)
{
    GTEST_SKIP() << "needs Linux: a loop-mounted ext4 image and its shutdown ioctl";
}

#endif

} // namespace
} // namespace tavrin
