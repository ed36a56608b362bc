// The shortcut step against a temporary home, with a scripted stand-in for
// the script runner that records how it was called and answers as told, and
// a copy tool that records each copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.hpp"
#include "files.hpp"
#include "install.hpp"
#include "shortcuts.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {

const std::string kDialog =
    "button returned of (display dialog \"Add Tavrin Ruziz to Applications and create a "
    "Desktop shortcut?\" buttons {\"Skip\", \"Add Shortcuts\"} default button \"Skip\" with "
    "title \"Tavrin Ruziz\")";
const std::string kLinkMessage =
    "Tavrin is in Applications. The Desktop shortcut could not be created: ";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void spit(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

void folder(const std::string& path, mode_t mode = 0755)
{
    if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make " + path);
}

void link(const std::string& target, const std::string& path)
{
    if (::symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot link " + path);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits, or -1 when there is nothing there.
int modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string linkText(const std::string& path)
{
    auto text = readSymlink(path);
    return text ? text.value() : "<" + text.error().text() + ">";
}

std::vector<std::string> entries(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(path, missing))
        names.push_back(entry.path().filename().string());
    return names;
}

// POSIX shell single quotes around any text.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A home folder with a Desktop, a bundle outside any Applications folder and
// the two stand-in tools, all under one temporary folder.
class Scene {
public:
    Scene()
    {
        root = tmp.path();
        home = root + "/home";
        data = home + "/Library/Application Support/Tavrin";
        choice = data + "/shortcuts-choice.txt";
        desktopLink = home + "/Desktop/Tavrin Ruziz.app";
        installed = home + "/Applications/Tavrin Ruziz.app";
        bundle = root + "/dist/Tavrin Ruziz.app";
        tools.scriptRunner = root + "/bin/osascript";
        tools.copyTool = root + "/bin/ditto";

        folder(home);
        folder(home + "/Desktop");
        makeBundle(bundle);
        folder(root + "/bin");
        folder(root + "/runner");
        folder(root + "/copies");
        spit(tools.copyTool,
             "#!/bin/sh\n: > " + quoted(root + "/copies") + "/$$\ncp -a \"$1\" \"$2\"\n", 0755);
        answer("Skip\n");
    }

    // A bundle with a build stamp, in a folder made for it.
    void makeBundle(const std::string& at)
    {
        (void)makeFolders(at + "/Contents/Resources", 0755);
        (void)makeFolders(at + "/Contents/MacOS", 0755);
        spit(at + "/Contents/Resources/ruziz-build.json", "{\"build\":\"test-1\"}");
    }

    // The bundle already directly in ~/Applications: the install step hands
    // it back as it is, so the link target is known without a copy.
    void bundleInApplications()
    {
        bundle = installed;
        makeBundle(bundle);
    }

    // How the runner answers: its standard output and error, then `ending`,
    // a shell command such as "exit 1" or "kill -KILL $$". Standard error is
    // written first so that a launcher reading only standard output would
    // wait forever on a runner blocked on a full pipe.
    void answer(const std::string& out, const std::string& err = "",
                const std::string& ending = "exit 0")
    {
        const std::string dir = root + "/runner";
        spit(dir + "/stdout", out);
        spit(dir + "/stderr", err);
        spit(tools.scriptRunner,
             "#!/bin/sh\n"
             "printf '%s\\0' \"$0\" \"$@\" > " +
                 quoted(dir) +
                 "/call.$$\n"
                 "cat " +
                 quoted(dir + "/stderr") +
                 " >&2\n"
                 "cat " +
                 quoted(dir + "/stdout") + "\n" + ending + "\n",
             0755);
    }

    // Each call's arguments, the program path first (the shell sees it as
    // $0: the path that was executed).
    std::vector<std::vector<std::string>> runnerCalls() const
    {
        std::vector<std::vector<std::string>> calls;
        for (const std::string& name : entries(root + "/runner")) {
            if (name.rfind("call.", 0) != 0)
                continue;
            calls.push_back(test_support::splitArguments(slurp(root + "/runner/" + name)));
        }
        return calls;
    }

    std::size_t copies() const { return entries(root + "/copies").size(); }

    Error run(bool createShortcuts = false)
    {
        return configureShortcuts(bundle, home, data, createShortcuts, tools);
    }
    Error runWithOption() { return run(/*createShortcuts=*/true); }

    test_support::TempDir tmp;
    std::string root, home, data, choice, desktopLink, installed, bundle;
    ToolPaths tools;
};

// Nothing of the add road and no choice file: the state a failed dialog or a
// refused step must leave.
void expectNothingDone(const Scene& s)
{
    EXPECT_EQ(s.copies(), 0u);
    EXPECT_FALSE(exists(s.installed));
    EXPECT_FALSE(exists(s.desktopLink));
    EXPECT_FALSE(exists(s.choice));
}

void expectAdded(const Scene& s)
{
    EXPECT_EQ(s.copies(), 1u);
    EXPECT_TRUE(exists(s.installed + "/Contents/Resources/ruziz-build.json"));
    EXPECT_EQ(linkText(s.desktopLink), s.installed);
    EXPECT_EQ(slurp(s.choice), "installed");
}

void expectSkipped(const Scene& s)
{
    EXPECT_EQ(s.copies(), 0u);
    EXPECT_FALSE(exists(s.installed));
    EXPECT_FALSE(exists(s.desktopLink));
    EXPECT_EQ(slurp(s.choice), "skip");
}

TEST(ShortcutDialog, RunnerOutcomes)
{
    const std::string mib(1 << 20, 'e');
    enum Outcome { Add, Skip, Fails };
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        std::string ending;
        Outcome outcome;
        std::string error;
    } cases[] = {
        {"plain add", "Add Shortcuts", "", "exit 0", Add, ""},
        {"ascii space around", " \t\r\n\v\fAdd Shortcuts\n\n ", "", "exit 0", Add, ""},
        {"no-break and ideographic space", "\u00a0Add Shortcuts\u3000", "", "exit 0", Add, ""},
        {"other unicode space", "\u2028\u0085\u1680Add Shortcuts\u2009\u202f\u205f\u2029", "",
         "exit 0", Add, ""},
        {"skip", "Skip\n", "", "exit 0", Skip, ""},
        {"lower case", "add shortcuts\n", "", "exit 0", Skip, ""},
        {"singular", "Add Shortcut\n", "", "exit 0", Skip, ""},
        {"empty", "", "", "exit 0", Skip, ""},
        {"only white space", " \n\u3000", "", "exit 0", Skip, ""},
        {"space inside", "Add  Shortcuts", "", "exit 0", Skip, ""},
        {"zero width space is not white space", "\u200bAdd Shortcuts", "", "exit 0", Skip, ""},
        {"overlong space is not white space",
         "\xc0\xa0"
         "Add Shortcuts",
         "", "exit 0", Skip, ""},
        {"truncated sequence at the end", "Add Shortcuts\xe3\x80", "", "exit 0", Skip, ""},
        {"much on standard error", "Add Shortcuts\n", mib, "exit 0", Add, ""},
        {"exit status 1", "", "", "exit 1", Fails, "exit status 1"},
        {"exit status 1 after much on standard error", "Skip\n", mib, "exit 1", Fails,
         "exit status 1"},
        {"add but exit status 2", "Add Shortcuts\n", "execution error", "exit 2", Fails,
         "exit status 2"},
        {"killed", "Add Shortcuts\n", "", "kill -KILL $$", Fails, "signal: killed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.answer(c.out, c.err, c.ending);
        Error err = s.run();
        EXPECT_EQ(s.runnerCalls().size(), 1u);
        EXPECT_EQ(err.text(), c.error);
        switch (c.outcome) {
        case Add: expectAdded(s); break;
        case Skip: expectSkipped(s); break;
        case Fails:
            expectNothingDone(s);
            // The answer comes before the data folder: a failed dialog
            // creates nothing.
            EXPECT_FALSE(exists(s.data));
            break;
        }
    }
}

TEST(ShortcutDialog, RunnerMissing)
{
    Scene s;
    ASSERT_EQ(::unlink(s.tools.scriptRunner.c_str()), 0);
    Error err = s.run();
    EXPECT_EQ(err.text(), "fork/exec " + s.tools.scriptRunner + ": no such file or directory");
    expectNothingDone(s);
    EXPECT_FALSE(exists(s.data));
}

TEST(ShortcutDialog, ExactArguments)
{
    Scene s;
    ASSERT_FALSE(s.run());
    auto calls = s.runnerCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{s.tools.scriptRunner, "-e", kDialog}));
    EXPECT_EQ(kDialog.find('\n'), std::string::npos);
}

TEST(ShortcutChoice, SkipRecordsTheAnswer)
{
    const mode_t old = ::umask(022);
    Scene s;
    Error err = s.run();
    ::umask(old);
    EXPECT_FALSE(err) << err.text();
    expectSkipped(s);
    EXPECT_EQ(modeOf(s.choice), 0600);
    // Every missing parent of the data folder is the launcher's, made 0700.
    EXPECT_EQ(modeOf(s.data), 0700);
    EXPECT_EQ(modeOf(s.home + "/Library/Application Support"), 0700);
    EXPECT_EQ(modeOf(s.home + "/Library"), 0700);
}

TEST(ShortcutChoice, ExistingDataFolderKeepsItsPermissions)
{
    Scene s;
    ASSERT_FALSE(makeFolders(s.data, 0755));
    ASSERT_EQ(::chmod(s.data.c_str(), 0751), 0);
    EXPECT_FALSE(s.run());
    expectSkipped(s);
    EXPECT_EQ(modeOf(s.data), 0751);
}

TEST(ShortcutChoice, AnyItemAtTheChoicePathMeansAnswered)
{
    struct Case {
        const char* name;
        void (*make)(const Scene&);
    } cases[] = {
        {"skip", [](const Scene& s) { spit(s.choice, "skip"); }},
        {"installed", [](const Scene& s) { spit(s.choice, "installed"); }},
        {"other content", [](const Scene& s) { spit(s.choice, "maybe\n"); }},
        {"empty file", [](const Scene& s) { spit(s.choice, ""); }},
        {"folder", [](const Scene& s) { folder(s.choice); }},
        {"link to a file",
         [](const Scene& s) {
             spit(s.root + "/answer", "skip");
             link(s.root + "/answer", s.choice);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.answer("Add Shortcuts");
        ASSERT_FALSE(makeFolders(s.data, 0755));
        c.make(s);
        struct stat before;
        ASSERT_EQ(::lstat(s.choice.c_str(), &before), 0);
        const auto dataEntries = entries(s.data);

        EXPECT_FALSE(s.run());

        EXPECT_TRUE(s.runnerCalls().empty());
        EXPECT_EQ(s.copies(), 0u);
        EXPECT_FALSE(exists(s.installed));
        EXPECT_FALSE(exists(s.desktopLink));
        EXPECT_EQ(entries(s.data), dataEntries);
        EXPECT_EQ(modeOf(s.data), 0755);
        struct stat after;
        ASSERT_EQ(::lstat(s.choice.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

TEST(ShortcutChoice, DanglingLinkCountsAsNoItem)
{
    Scene s;
    ASSERT_FALSE(makeFolders(s.data, 0700));
    link(s.root + "/gone", s.choice);
    EXPECT_FALSE(s.run());
    EXPECT_EQ(s.runnerCalls().size(), 1u);
    // The write goes through the link, as any open would.
    EXPECT_EQ(slurp(s.root + "/gone"), "skip");
}

TEST(ShortcutOption, AddsWithoutAskingOverAnEarlierSkip)
{
    Scene s;
    ASSERT_FALSE(makeFolders(s.data, 0700));
    spit(s.choice, "skip", 0600);
    EXPECT_FALSE(s.runWithOption());
    EXPECT_TRUE(s.runnerCalls().empty());
    expectAdded(s);
}

TEST(ShortcutOption, CreatesTheDataFolder)
{
    Scene s;
    EXPECT_FALSE(s.runWithOption());
    EXPECT_TRUE(s.runnerCalls().empty());
    expectAdded(s);
    EXPECT_EQ(modeOf(s.data), 0700);
}

TEST(ShortcutOption, FolderAtTheChoicePathFailsTheFinalWrite)
{
    Scene s;
    ASSERT_FALSE(makeFolders(s.choice, 0700));
    Error err = s.runWithOption();
    EXPECT_EQ(err.text(), "open " + s.choice + ": is a directory");
    EXPECT_TRUE(s.runnerCalls().empty());
    EXPECT_EQ(linkText(s.desktopLink), s.installed);
}

TEST(ShortcutOption, FailedInstallKeepsTheEarlierChoice)
{
    Scene s;
    ASSERT_FALSE(makeFolders(s.data, 0700));
    spit(s.choice, "skip", 0600);
    // Something of the user's under the installed name: the install step
    // refuses, and its own message comes back as it is.
    ASSERT_FALSE(makeFolders(s.installed, 0755));
    Error err = s.runWithOption();
    auto direct = installInApplications(s.bundle, s.home, s.tools.copyTool);
    ASSERT_FALSE(direct);
    EXPECT_EQ(err.text(), direct.error().text());
    EXPECT_EQ(s.copies(), 0u);
    EXPECT_FALSE(exists(s.desktopLink));
    EXPECT_EQ(slurp(s.choice), "skip");
}

TEST(DesktopLink, StoresTheTargetAsReturned)
{
    Scene s;
    s.bundleInApplications();
    s.answer("Add Shortcuts\n");
    EXPECT_FALSE(s.run());
    EXPECT_EQ(s.copies(), 0u);
    EXPECT_EQ(linkText(s.desktopLink), s.bundle);
    EXPECT_EQ(slurp(s.choice), "installed");
}

TEST(DesktopLink, SameLinkAlreadyThereIsAccepted)
{
    Scene s;
    s.bundleInApplications();
    link(s.bundle, s.desktopLink);
    EXPECT_FALSE(s.runWithOption());
    EXPECT_EQ(linkText(s.desktopLink), s.bundle);
    EXPECT_EQ(slurp(s.choice), "installed");
}

TEST(DesktopLink, OtherItemThereIsLeftAndReported)
{
    struct Case {
        const char* name;
        void (*make)(const Scene&);
        std::string (*check)(const Scene&);
    } cases[] = {
        {"link elsewhere",
         [](const Scene& s) { link("/elsewhere/Tavrin Ruziz.app", s.desktopLink); },
         [](const Scene& s) { return linkText(s.desktopLink); }},
        {"same path with a trailing slash",
         [](const Scene& s) { link(s.installed + "/", s.desktopLink); },
         [](const Scene& s) { return linkText(s.desktopLink); }},
        {"relative link to the same copy",
         [](const Scene& s) { link("../Applications/Tavrin Ruziz.app", s.desktopLink); },
         [](const Scene& s) { return linkText(s.desktopLink); }},
        {"file", [](const Scene& s) { spit(s.desktopLink, "mine"); },
         [](const Scene& s) { return slurp(s.desktopLink); }},
        {"folder",
         [](const Scene& s) {
             folder(s.desktopLink);
             spit(s.desktopLink + "/inside", "mine");
         },
         [](const Scene& s) { return slurp(s.desktopLink + "/inside"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        c.make(s);
        const std::string before = c.check(s);
        const std::string linkFailure =
            "symlink " + s.installed + " " + s.desktopLink + ": file exists";

        Error err = s.runWithOption();

        EXPECT_EQ(err.text(), kLinkMessage + linkFailure);
        EXPECT_EQ(err.cause().text(), linkFailure);
        EXPECT_EQ(err.errnum(), EEXIST);
        EXPECT_EQ(c.check(s), before);
        EXPECT_TRUE(exists(s.installed));
        EXPECT_FALSE(exists(s.choice));
    }
}

TEST(DesktopLink, NoDesktopFolder)
{
    Scene s;
    ASSERT_EQ(::rmdir((s.home + "/Desktop").c_str()), 0);
    s.answer("Add Shortcuts\n");
    Error err = s.run();
    const std::string linkFailure =
        "symlink " + s.installed + " " + s.desktopLink + ": no such file or directory";
    EXPECT_EQ(err.text(), kLinkMessage + linkFailure);
    EXPECT_EQ(err.cause().text(), linkFailure);
    EXPECT_FALSE(exists(s.home + "/Desktop"));
    EXPECT_TRUE(exists(s.installed));
    EXPECT_FALSE(exists(s.choice));
}

TEST(DataFolder, BlockedByAFile)
{
    {
        SCOPED_TRACE("without the option");
        Scene s;
        ASSERT_FALSE(makeFolders(s.home + "/Library/Application Support", 0700));
        spit(s.data, "not a folder");
        s.answer("Add Shortcuts\n");
        Error err = s.run();
        EXPECT_EQ(err.text(), "stat " + s.choice + ": not a directory");
        EXPECT_TRUE(s.runnerCalls().empty());
        EXPECT_EQ(s.copies(), 0u);
        EXPECT_FALSE(exists(s.desktopLink));
        EXPECT_EQ(slurp(s.data), "not a folder");
    }
    {
        SCOPED_TRACE("with the option");
        Scene s;
        ASSERT_FALSE(makeFolders(s.home + "/Library/Application Support", 0700));
        spit(s.data, "not a folder");
        Error err = s.runWithOption();
        EXPECT_EQ(err.text(), "mkdir " + s.data + ": not a directory");
        EXPECT_EQ(s.copies(), 0u);
        EXPECT_FALSE(exists(s.installed));
        EXPECT_FALSE(exists(s.desktopLink));
        EXPECT_EQ(slurp(s.data), "not a folder");
    }
}

// Runs `body` in a child process without the privileges that let root past
// permission bits, and returns the text it reports.
template <class Body>
std::string unprivileged(Body body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            text = "<cannot drop privileges>";
        else
            text = body();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST(ShortcutChoice, StatFailureOtherThanAbsence)
{
    Scene s;
    // Everyone may pass through the scene, so that only the locked data
    // folder stands in the way.
    ASSERT_EQ(::chmod(s.root.c_str(), 0755), 0);
    ASSERT_FALSE(makeFolders(s.data, 0755));
    ASSERT_EQ(::chmod(s.data.c_str(), 0), 0);
    const std::string text = unprivileged([&] { return s.run().text(); });
    ASSERT_EQ(::chmod(s.data.c_str(), 0755), 0);
    if (text == "<cannot drop privileges>")
        GTEST_SKIP() << "cannot run without root's privileges here";
    EXPECT_EQ(text, "stat " + s.choice + ": permission denied");
    EXPECT_TRUE(s.runnerCalls().empty());
    EXPECT_FALSE(exists(s.choice));
}

} // namespace
} // namespace tavrin
