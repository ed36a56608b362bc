// The Linux stand-ins for the system script runner and copy tool, run as
// the launcher runs them: by absolute path, output captured, the runner with
// and without a controlling terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::UniqueFd;
using tavrin::test_support::TempDir;

constexpr const char* kOsascript = OSASCRIPT_STANDIN;
constexpr const char* kDitto = DITTO_STANDIN;

// Generous: only a hung stand-in comes near it.
constexpr auto kGiveUpAfter = 30s;

const std::string kAlertScript = "on run argv\n"
                                 "display alert (item 1 of argv) message (item 2 of argv)\n"
                                 "end run";
const std::string kDialogScript =
    "button returned of (display dialog \"Add Tavrin Ruziz to Applications and create a "
    "Desktop shortcut?\" buttons {\"Skip\", \"Add Shortcuts\"} default button \"Skip\" with "
    "title \"Tavrin Ruziz\")";

struct Pipe {
    UniqueFd read, write;
};

Pipe makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd openNull()
{
    UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fd)
        throw std::runtime_error(std::string("/dev/null: ") + std::strerror(errno));
    return fd;
}

void readAll(int fd, std::string& out)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        out.append(buffer, static_cast<size_t>(n));
    }
}

struct Outcome {
    int status = -1; // exit status; 128 + signal when killed
    bool timedOut = false;
    std::string out, err;
};

int decode(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    return 128 + WTERMSIG(waitStatus);
}

// Waits for `pid` to end, killing it past the deadline.
int waitFor(pid_t pid, bool& timedOut)
{
    const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return decode(status);
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline && !timedOut) {
            timedOut = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::vector<char*> makeArgv(const char* program, std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs `program` with stdin from /dev/null and stdout and stderr captured.
// `newSession` leaves it without a controlling terminal.
Outcome run(const char* program, std::vector<std::string> args, bool newSession = false)
{
    UniqueFd null = openNull();
    Pipe out = makePipe(), err = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (newSession)
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv = makeArgv(program, args);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error(std::string(program) + ": " + std::strerror(rc));
    out.write.reset();
    err.write.reset();

    // Both pipes at once, so that neither can fill up while the other is read.
    Outcome result;
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int openPipes = 2;
    const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
    while (openPipes > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    result.status = waitFor(pid, result.timedOut);
    return result;
}

// The runner started on a fresh pseudo-terminal that is its controlling
// terminal, driven like a user at the keyboard. Its stdin is /dev/null and
// its stdout and stderr are pipes, as the launcher runs it.
class TerminalSession {
public:
    TerminalSession(std::vector<std::string> args)
    {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        master_ = UniqueFd(master);
        // Kept open here as well, so that the terminal never hangs up under
        // the runner while the test still talks to it.
        slave_ = UniqueFd(slave);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);

        UniqueFd null = openNull();
        out_ = makePipe();
        err_ = makePipe();
        std::vector<char*> argv = makeArgv(kOsascript, args);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0 ||
                ::dup2(null.get(), STDIN_FILENO) < 0 ||
                ::dup2(out_.write.get(), STDOUT_FILENO) < 0 ||
                ::dup2(err_.write.get(), STDERR_FILENO) < 0)
                ::_exit(126);
            ::execve(kOsascript, argv.data(), environ);
            ::_exit(127);
        }
        out_.write.reset();
        err_.write.reset();
    }

    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    ~TerminalSession()
    {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Reads the terminal until `text` has appeared on it; false if it does
    // not come.
    bool expect(std::string_view text)
    {
        const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd p{master_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                readTerminal();
        }
        return true;
    }

    // What the user types; echoed on the terminal like real typing.
    void type(std::string_view input)
    {
        ASSERT_EQ(::write(master_.get(), input.data(), input.size()),
                  static_cast<ssize_t>(input.size()));
    }

    // Whether the runner ends within `wait`, without any further input.
    bool endsWithin(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                result_.status = decode(status);
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Waits for the runner to end and collects its output.
    Outcome finish()
    {
        if (!reaped_) {
            // The terminal must keep being read meanwhile, or a chatty runner
            // would block on it.
            const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
            while (!endsWithin(20ms)) {
                readTerminalNonblocking();
                if (std::chrono::steady_clock::now() > deadline) {
                    result_.timedOut = true;
                    ::kill(pid_, SIGKILL);
                }
            }
        }
        readAll(out_.read.get(), result_.out);
        readAll(err_.read.get(), result_.err);
        drainTerminal();
        return result_;
    }

    // Everything shown on the terminal so far, typing echoed included, with
    // the terminal's carriage returns taken out.
    std::string screen() const
    {
        std::string text;
        for (char c : raw_)
            if (c != '\r')
                text += c;
        return text;
    }

private:
    void readTerminal()
    {
        char buffer[4096];
        ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
        if (n > 0)
            raw_.append(buffer, static_cast<size_t>(n));
    }

    void readTerminalNonblocking()
    {
        for (;;) {
            pollfd p{master_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return;
            readTerminal();
        }
    }

    // The kernel echoes typed input from a work queue, so the echo can still
    // be on its way when the runner has already ended: read until the
    // terminal has been quiet for a while.
    void drainTerminal()
    {
        for (;;) {
            pollfd p{master_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                return;
            readTerminal();
        }
    }

    UniqueFd master_, slave_;
    Pipe out_, err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Outcome result_;
    std::string raw_;
};

// Runs the runner on a terminal with `input` typed ahead.
std::pair<Outcome, std::string> runOnTerminal(std::vector<std::string> args, std::string_view input)
{
    TerminalSession session(std::move(args));
    session.type(input);
    Outcome r = session.finish();
    return {r, session.screen()};
}

// --- osascript -------------------------------------------------------------

TEST(OsascriptStandin, WithoutTerminalBothScriptsFailLikeWithoutUserSession)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-e", kAlertScript, "Tavrin Ruziz", "Something went wrong."},
        {"-e", kDialogScript},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        Outcome r = run(kOsascript, args, /*newSession=*/true);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("osascript: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(OsascriptStandin, DialogChoosesTheButtonTyped)
{
    struct Case {
        const char* typed;
        const char* printed;
    };
    const Case cases[] = {
        {"\n", "Skip\n"},                       // Enter: the default button
        {"1\n", "Skip\n"},                      // by number
        {"2\n", "Add Shortcuts\n"},             // by number
        {"Add Shortcuts\n", "Add Shortcuts\n"}, // by exact name
        {"Skip\n", "Skip\n"},
        // Neither a number of a button nor a name: asked again.
        {"3\nadd shortcuts\n0\nAdd\n2\n", "Add Shortcuts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.typed)));
        auto [r, screen] = runOnTerminal({"-e", kDialogScript}, c.typed);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.printed);
        EXPECT_EQ(r.err, "");
    }
}

TEST(OsascriptStandin, DialogShowsTitleMessageAndButtonsWithTheDefaultMarked)
{
    TerminalSession session({"-e", kDialogScript});
    ASSERT_TRUE(session.expect("Add Shortcuts")) << session.screen();
    // Nothing typed yet: it must be waiting for the user.
    EXPECT_FALSE(session.endsWithin(200ms));
    session.type("\n");
    Outcome r = session.finish();
    EXPECT_EQ(r.out, "Skip\n");

    const std::string screen = session.screen();
    EXPECT_NE(screen.find("Tavrin Ruziz"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Add Tavrin Ruziz to Applications and create a Desktop shortcut?"),
              std::string::npos)
        << screen;
    std::istringstream lines(screen);
    bool skipMarked = false, addMarked = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("default") == std::string::npos)
            continue;
        skipMarked = skipMarked || line.find("Skip") != std::string::npos;
        addMarked = addMarked || line.find("Add Shortcuts") != std::string::npos;
    }
    EXPECT_TRUE(skipMarked) << screen;
    EXPECT_FALSE(addMarked) << screen;
    // The buttons are numbered for typing.
    EXPECT_NE(screen.find('1'), std::string::npos);
    EXPECT_LT(screen.find("Skip"), screen.find("Add Shortcuts"));
}

TEST(OsascriptStandin, DialogParsesOtherButtonsAndDefaults)
{
    struct Case {
        std::string script;
        const char* typed;
        const char* printed;
    };
    const Case cases[] = {
        {R"(button returned of (display dialog "Pick" buttons {"A", "B", "C"} default button "C"))",
         "\n", "C\n"},
        {R"(button returned of (display dialog "Pick" buttons {"A", "B"} default button 1))", "\n",
         "A\n"},
        {R"(BUTTON RETURNED OF (DISPLAY DIALOG "Say \"hi\"" WITH TITLE "T" BUTTONS {"Yes"}))",
         "1\n", "Yes\n"},
        // The record itself when not unwrapped, as the real runner prints it.
        {R"(display dialog "Pick" buttons {"A", "B"})", "B\n", "button returned:B\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto [r, screen] = runOnTerminal({"-e", c.script}, c.typed);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.printed);
    }
}

TEST(OsascriptStandin, DialogEndOfInputIsCancel)
{
    // Ctrl-D on an empty line: end of input.
    auto [r, screen] = runOnTerminal({"-e", kDialogScript}, "\x04");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "osascript: User canceled.\n");
}

TEST(OsascriptStandin, AlertShowsTitleAndMessageAndWaitsForEnter)
{
    const std::string message = "Tavrin Ruziz could not start.\nSee the log for details.";
    TerminalSession session({"-e", kAlertScript, "Launch failed", message});
    ASSERT_TRUE(session.expect("See the log for details.")) << session.screen();
    EXPECT_FALSE(session.endsWithin(200ms));
    session.type("\n");
    Outcome r = session.finish();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string screen = session.screen();
    EXPECT_NE(screen.find("Launch failed"), std::string::npos) << screen;
    EXPECT_NE(screen.find(message), std::string::npos) << screen;
    EXPECT_LT(screen.find("Launch failed"), screen.find(message)) << screen;
}

TEST(OsascriptStandin, AlertEndOfInputDismissesIt)
{
    auto [r, screen] = runOnTerminal({"-e", kAlertScript, "Title", "Message"}, "\x04");
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(OsascriptStandin, RejectsWhatItDoesNotUnderstandWithoutAsking)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-e", "display notification \"hi\""},
        {"-e", "tell application \"Finder\" to quit"},
        {"-e", kAlertScript + "\n"},          // not the alert script exactly
        {"-e", kAlertScript, "only a title"}, // argument missing
        {"-e", kAlertScript, "a", "b", "c"},  // one too many
        {"-e", kDialogScript, "unexpected"},
        {"-e", R"(button returned of (display dialog "x" buttons {"A"} default button "B"))"},
        {"-e", R"(button returned of (display dialog "unclosed))"},
        {"-e", kDialogScript + " extra"},
        {kDialogScript}, // no -e
        {},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto [r, screen] = runOnTerminal(args, "\n");
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("osascript: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        // Only the echo of what was typed ahead: no alert, no question.
        EXPECT_EQ(screen, "\n");
    }
}

// --- ditto -----------------------------------------------------------------

// One entry of a tree as the comparison sees it.
struct Entry {
    char type = '?';  // 'd' folder, 'f' file, 'l' link
    mode_t mode = 0;  // permission bits; not compared for links
    std::string data; // file content or link text
    timespec atime{}, mtime{};

    bool operator==(const Entry& o) const
    {
        return type == o.type && (type == 'l' || mode == o.mode) && data == o.data &&
               atime.tv_sec == o.atime.tv_sec && atime.tv_nsec == o.atime.tv_nsec &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    os << e.type << " mode " << std::oct << e.mode << std::dec << " atime " << e.atime.tv_sec << "."
       << e.atime.tv_nsec << " mtime " << e.mtime.tv_sec << "." << e.mtime.tv_nsec << " data("
       << e.data.size() << ")";
    if (e.data.size() < 64)
        os << " \"" << e.data << "\"";
    return os;
}

using Tree = std::map<std::string, Entry>; // relative path ("" for the top) to entry

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records every entry under `root`, never following links. Each entry is
// looked at before it is read, as reading may touch its access time.
void snapshot(const fs::path& root, const std::string& rel, Tree& tree)
{
    const fs::path p = rel.empty() ? root : root / rel;
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
    Entry e;
    e.mode = st.st_mode & 07777;
    e.atime = st.st_atim;
    e.mtime = st.st_mtim;
    if (S_ISDIR(st.st_mode)) {
        e.type = 'd';
        tree[rel] = e;
        for (const auto& child : fs::directory_iterator(p)) {
            const std::string name = child.path().filename().string();
            snapshot(root, rel.empty() ? name : rel + "/" + name, tree);
        }
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        e.type = 'l';
        e.data = fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
        e.type = 'f';
        e.data = readFile(p);
    }
    tree[rel] = e;
}

Tree snapshot(const fs::path& root)
{
    Tree tree;
    snapshot(root, "", tree);
    return tree;
}

timespec at(time_t sec, long nsec)
{
    return timespec{sec, nsec};
}

// A small bundle-like tree, every entry with its own past times, in the
// order it is made (parents first).
std::vector<std::pair<std::string, Entry>> fixtureEntries()
{
    std::string big(3 * (1 << 20) + 12345, '\0'); // more than one copy block
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 3);
    std::vector<std::pair<std::string, Entry>> entries = {
        {"", {'d', 0751, ""}},
        {"Contents", {'d', 0755, ""}},
        {"Contents/MacOS", {'d', 0755, ""}},
        {"Contents/MacOS/run", {'f', 0755, "#!/bin/sh\nexec true\n"}},
        {"Contents/Info.plist", {'f', 0644, "<plist/>\n"}},
        {"Contents/secret", {'f', 0600, "hush"}},
        {"Contents/empty", {'f', 0644, ""}},
        {"Contents/big", {'f', 0640, big}},
        {"Contents/Frozen", {'d', 0555, ""}}, // filled by the copy before it turns read-only
        {"Contents/Frozen/note", {'f', 0444, "read only"}},
        {"Contents/Current", {'l', 0, "MacOS/run"}},
        {"Contents/Frozen/up", {'l', 0, "../secret"}},
        {"dangling", {'l', 0, "Contents/does-not-exist"}},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto n = static_cast<long>(i);
        entries[i].second.mtime = at(1'500'000'000 + n * 1000, 123'456'789 + n);
        entries[i].second.atime = at(1'400'000'000 + n * 1000, 987'654'321 - n);
    }
    return entries;
}

// Makes the fixture under `root`, which must not exist; returns what it holds.
Tree makeFixture(const fs::path& root)
{
    const auto entries = fixtureEntries();
    for (const auto& [rel, e] : entries) {
        const fs::path p = rel.empty() ? root : root / rel;
        if (e.type == 'd')
            fs::create_directory(p);
        else if (e.type == 'l')
            fs::create_symlink(e.data, p);
        else
            std::ofstream(p, std::ios::binary) << e.data;
    }
    // Modes and times last, children before their folders, so that making
    // the tree does not spoil them.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto& [rel, e] = *it;
        const fs::path p = rel.empty() ? root : root / rel;
        if (e.type != 'l' && ::chmod(p.c_str(), e.mode) != 0)
            throw std::runtime_error("chmod " + p.string());
        const timespec times[2] = {e.atime, e.mtime};
        if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("utimensat " + p.string());
    }
    return Tree(entries.begin(), entries.end());
}

void expectSameTree(const Tree& expected, const Tree& actual)
{
    for (const auto& [rel, e] : expected) {
        auto it = actual.find(rel);
        if (it == actual.end()) {
            ADD_FAILURE() << "missing from the copy: \"" << rel << "\"";
            continue;
        }
        EXPECT_EQ(it->second, e) << "at \"" << rel << "\"";
    }
    for (const auto& [rel, e] : actual)
        EXPECT_TRUE(expected.count(rel)) << "not in the source: \"" << rel << "\"";
}

class DittoStandin : public testing::Test {
protected:
    TempDir tmp;
    const fs::path folder = tmp.path();
    const fs::path src = folder / "Tavrin Ruziz.app";
    const fs::path dst = folder / "staging" / "Tavrin Ruziz.app";

    void SetUp() override { fs::create_directory(folder / "staging"); }
};

TEST_F(DittoStandin, CopiesTheTreeKeepingModesTimesAndLinks)
{
    const Tree expected = makeFixture(src);
    Outcome r = run(kDitto, {src.string(), dst.string()});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expectSameTree(expected, snapshot(dst));
}

TEST_F(DittoStandin, FollowsALinkOnlyAtTheTop)
{
    const Tree expected = makeFixture(src);
    const fs::path via = folder / "via-link";
    fs::create_directory_symlink(src.filename(), via);
    Outcome r = run(kDitto, {via.string(), dst.string() + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dst)));
    expectSameTree(expected, snapshot(dst));
}

TEST_F(DittoStandin, FailsWithThePathAndTheReason)
{
    struct Case {
        const char* name;
        std::vector<std::string> args; // empty: SRC DST
        std::vector<std::string> inStderr;
    };
    const Case cases[] = {
        {"destination exists", {}, {"file exists"}},
        {"source missing",
         {(folder / "nowhere").string(), dst.string()},
         {"nowhere", "no such file or directory"}},
        {"destination parent missing",
         {src.string(), (folder / "no/dst").string()},
         {"no such file or directory"}},
        {"source is a file",
         {(src / "Contents/Info.plist").string(), dst.string()},
         {"Info.plist", "not a directory"}},
        {"named pipe inside", {}, {"pipe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        fs::remove_all(dst);
        makeFixture(src);
        std::vector<std::string> args = c.args;
        if (args.empty())
            args = {src.string(), dst.string()};
        if (std::string_view(c.name) == "destination exists") {
            fs::create_directory(dst);
            std::ofstream(dst / "kept") << "x";
        }
        if (std::string_view(c.name) == "named pipe inside") {
            ASSERT_EQ(::mkfifo((src / "Contents/pipe").c_str(), 0644), 0);
        }

        Outcome r = run(kDitto, args);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("ditto: ", 0), 0u) << r.err;
        for (const std::string& part : c.inStderr)
            EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        if (std::string_view(c.name) == "destination exists") {
            EXPECT_EQ(r.err.find(dst.string()) != std::string::npos, true) << r.err;
            EXPECT_EQ(readFile(dst / "kept"), "x");
            EXPECT_FALSE(fs::exists(dst / "Contents"));
        }
    }
}

TEST(DittoStandinUsage, WrongArgumentsPrintUsage)
{
    const std::vector<std::vector<std::string>> cases = {{}, {"a"}, {"a", "b", "c"}, {"", "b"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome r = run(kDitto, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
