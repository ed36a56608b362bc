// The built launcher run as the system runs it: from inside a bundle, by
// path, with a controlled environment, and with recording fakes in place of
// the script runner and the copy tool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "files.hpp"
#include "process.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {

using test_support::exists;
using test_support::readText;
using test_support::writeText;

const std::string kAlertScript =
    "on run argv\ndisplay alert (item 1 of argv) message (item 2 of argv)\nend run";

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = dir / "home";
        record = dir / "record";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
        makeBundle(dir / "Opened/Tavrin Ruziz.app");
    }

    // A test bundle with a copy of `launcher` as its executable: a copy, not a
    // link, so that the build folder may lie on another file system or in a
    // folder that an ordinary user cannot enter.
    void makeBundle(const std::string& at, const std::string& launcher = E2E_LAUNCHER)
    {
        bundle = at;
        ASSERT_FALSE(makeFolders(bundle + "/Contents/MacOS", 0755));
        ASSERT_FALSE(makeFolders(bundle + "/Contents/Resources/runtime", 0755));
        ASSERT_FALSE(makeFolders(bundle + "/Contents/Resources/lib", 0755));
        executable = bundle + "/Contents/MacOS/Tavrin Ruziz";
        copyProgram(launcher, executable);
        writeText(bundle + "/Contents/Resources/runtime/node", "#!/bin/sh\nexec /bin/sh \"$2\"\n",
                  0755);
        writeText(bundle + "/Contents/Resources/ruziz-build.json", "{\"build\":1}\n");
        desktop("printf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");
    }

    static void copyProgram(const std::string& from, const std::string& to)
    {
        auto bytes = readWholeFile(from);
        ASSERT_TRUE(bytes) << bytes.error().text();
        writeText(to, bytes.value(), 0755);
    }

    void desktop(const std::string& body)
    {
        writeText(bundle + "/Contents/Resources/lib/desktop.js", body);
    }

    // Answers the shortcut question in advance.
    void preAnswer()
    {
        ASSERT_FALSE(makeFolders(data(), 0700));
        writeText(data() + "/shortcuts-choice.txt", "");
    }

    std::string data() const { return home + "/Library/Application Support/Tavrin"; }

    // Makes the tests' Node.js (of the shipped runtime's line) the bundle's
    // runtime; false when there is none.
    bool useRealNode()
    {
        if (std::string(E2E_NODE).empty())
            return false;
        const std::string runtime = bundle + "/Contents/Resources/runtime/node";
        ::unlink(runtime.c_str());
        EXPECT_EQ(::symlink(E2E_NODE, runtime.c_str()), 0) << runtime;
        return true;
    }

    // The launcher's environment: a plain PATH, the fakes' record folder,
    // HOME unless the case takes it away, then `extraEnv`.
    std::vector<std::string> environment(const std::vector<std::string>& extraEnv) const
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TAVRIN_FAKE_RECORD=" + record};
        if (!noHome)
            env.push_back("HOME=" + home);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return env;
    }

    // A start of the launcher by `program` with `args`; `env` must outlive it.
    static SpawnRequest launch(const std::string& program, const std::vector<std::string>& env,
                               const std::vector<std::string>& args, const std::string& cwd = {})
    {
        SpawnRequest request;
        request.program = program;
        request.args = {program};
        request.args.insert(request.args.end(), args.begin(), args.end());
        request.environment = &env;
        request.workingFolder = cwd;
        return request;
    }

    // Runs the launcher by `program` from `cwd`; returns its wait status.
    int run(const std::string& program, std::vector<std::string> extraEnv = {},
            std::vector<std::string> args = {}, const std::string& cwd = {})
    {
        std::vector<std::string> env = environment(extraEnv);
        auto pid = spawnProcess(launch(program, env, args, cwd));
        int status = 0;
        EXPECT_TRUE(pid) << pid.error().text();
        if (pid) {
            EXPECT_EQ(::waitpid(pid.value(), &status, 0), pid.value());
        }
        return status;
    }

    // Runs the launcher as an ordinary user (see test_support::asOrdinaryUser);
    // returns its wait status, or -1 when it could not be run.
    int runAsOrdinaryUser(const std::vector<std::string>& extraEnv,
                          const std::vector<std::string>& args, const std::string& cwd)
    {
        std::vector<std::string> env = environment(extraEnv);
        SpawnRequest request = launch(executable, env, args, cwd);
        std::string outcome = test_support::asOrdinaryUser([&] {
            auto pid = spawnProcess(request);
            if (!pid)
                return pid.error().text();
            int status = 0;
            if (::waitpid(pid.value(), &status, 0) != pid.value())
                return std::string("waitpid failed");
            return "status " + std::to_string(status);
        });
        EXPECT_EQ(outcome.rfind("status ", 0), 0u) << outcome;
        return outcome.rfind("status ", 0) == 0 ? std::stoi(outcome.substr(7)) : -1;
    }

    // The runner's calls in order, each its argument list.
    std::vector<std::vector<std::string>> calls() const
    {
        std::vector<std::vector<std::string>> out;
        for (int n = 1; exists(record + "/call-" + std::to_string(n)); ++n)
            out.push_back(
                test_support::splitArguments(readText(record + "/call-" + std::to_string(n))));
        return out;
    }

    std::vector<std::string> alert(const std::string& title, const std::string& message) const
    {
        return {fakes + "/osascript", "-e", kAlertScript, title, message};
    }

    test_support::TempDir dir;
    std::string home, record, bundle, executable;
    std::string fakes = E2E_FAKES; // the folder that the launcher runs its fakes from
    bool noHome = false;
};

TEST_F(Launcher, ReadyExitsZeroAndLeavesTheApplicationRunning)
{
    preAnswer();
    const std::string pidFile = dir / "desktop.pid";
    desktop("echo $$ > '" + pidFile +
            "'\nprintf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\nexec sleep 30\n");
    int status = run(executable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(calls().empty());
    pid_t pid = std::stoi(readText(pidFile));
    EXPECT_EQ(::kill(pid, 0), 0) << "the desktop application outlives the launcher";
    ::kill(pid, SIGKILL);
}

TEST_F(Launcher, RelativeExecutablePathFindsTheBundle)
{
    preAnswer();
    const std::string opened = dir / "Opened";
    int status = run("Tavrin Ruziz.app/Contents/MacOS/Tavrin Ruziz", {"PWD=" + opened}, {}, opened);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(calls().empty());
}

TEST_F(Launcher, FailuresShowTheAlertAndExitOne)
{
    struct Case {
        const char* name;
        bool noHome;
        bool removeRuntime;
        std::string message;
    } cases[] = {
        {"HOME unset", true, false, "$HOME is not defined"},
        {"runtime missing", false, true,
         "fork/exec " + bundle + "/Contents/Resources/runtime/node: no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir scratch;
        record = scratch.path();
        noHome = c.noHome;
        if (c.removeRuntime) {
            preAnswer();
            ::unlink((bundle + "/Contents/Resources/runtime/node").c_str());
        }
        int status = run(executable);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        auto got = calls();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], alert("Tavrin could not start", c.message));
        if (c.noHome) {
            EXPECT_FALSE(exists(home + "/Library"));
        }
    }
}

TEST_F(Launcher, ReportedErrorReachesTheAlertWithTheLogLine)
{
    preAnswer();
    desktop(
        "printf '{\"error\":\"no \\\\\"display\\\\\"\\\\nfound\"}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");
    int status = run(executable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], alert("Tavrin could not start",
                            "no \"display\"\nfound\n\nLog: " + data() + "/ruziz.log"));
}

// A report of any size shows the alert: its message is cut to what the
// script runner can be started with on both systems (one argument of at most
// 128 KiB on Linux, every argument and the environment 1 MiB on macOS), and
// keeps the report's start and its end with the log line.
TEST_F(Launcher, ReportOfAnySizeShowsTheAlertWithItsStartAndItsEnd)
{
    preAnswer();
    const std::string logLine = "\n\nLog: " + data() + "/ruziz.log";
    const std::string start = "Error: the start of the report\n";
    const std::string end = "the end of the report";
    // A stack of lines with characters of one to four bytes, some of them
    // escaped in the JSON text.
    const std::string line =
        "    at f (/app/lib/caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E.js:1:2) \"q\"\n";
    auto json = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n')
                out += "\\n";
            else if (c == '"' || c == '\\')
                out.append(1, '\\').append(1, c);
            else
                out += c;
        }
        return out;
    };
    for (std::size_t size : {std::size_t(300'000), std::size_t(4'000'000)}) {
        SCOPED_TRACE(::testing::Message() << "a report of " << size << " bytes");
        test_support::TempDir scratch;
        record = scratch.path();
        std::string report = start;
        while (report.size() < size)
            report += line;
        report += end;
        const std::string reportFile = scratch / "report.json";
        writeText(reportFile, "{\"error\":\"" + json(report) + "\"}");
        desktop("cp '" + reportFile + "' \"$TAVRIN_DESKTOP_READY_FILE.part\"\n" +
                "mv \"$TAVRIN_DESKTOP_READY_FILE.part\" \"$TAVRIN_DESKTOP_READY_FILE\"\n");

        int status = run(executable);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        auto got = calls();
        ASSERT_EQ(got.size(), 1u) << "the alert was shown";
        ASSERT_EQ(got[0].size(), 5u);
        const std::vector<std::string> expectedStart = alert("Tavrin could not start", "");
        EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end() - 1, got[0].begin()));
        const std::string& message = got[0][4];
        EXPECT_LE(message.size(), 64u * 1024) << "within the bound, counted in bytes";
        EXPECT_TRUE(message.starts_with(start));
        EXPECT_TRUE(message.ends_with(end + logLine));
        EXPECT_TRUE(test_support::isUtf8(message)) << "cut between characters";
        const std::string whole = report + logLine;
        auto cut = test_support::splitAtCut(message);
        ASSERT_TRUE(cut) << "a marker where it was cut";
        EXPECT_TRUE(whole.starts_with(cut->start));
        EXPECT_TRUE(whole.ends_with(cut->end));
        EXPECT_EQ(cut->start.size() + cut->leftOut + cut->end.size(), whole.size());
    }
}

TEST_F(Launcher, ShortcutFailureIsShownBeforeTheLaunchGoesOn)
{
    const std::string dialog =
        "button returned of (display dialog \"Add Tavrin Ruziz to Applications and create a "
        "Desktop shortcut?\" buttons {\"Skip\", \"Add Shortcuts\"} default button \"Skip\" "
        "with title \"Tavrin Ruziz\")";
    struct Case {
        const char* name;
        bool launchFails;
        int exitStatus;
    } cases[] = {{"launch succeeds", false, 0}, {"launch fails", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir scratch;
        record = scratch.path();
        if (c.launchFails)
            desktop("exit 4\n");
        int status = run(executable, {"TAVRIN_FAKE_DIALOG_STATUS=1"});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << status;
        auto got = calls();
        ASSERT_EQ(got.size(), c.launchFails ? 3u : 2u);
        EXPECT_EQ(got[0], (std::vector<std::string>{E2E_FAKES "/osascript", "-e", dialog}));
        EXPECT_EQ(got[1], alert("Tavrin shortcuts", "exit status 1"));
        if (c.launchFails) {
            EXPECT_EQ(got[2], alert("Tavrin could not start",
                                    "The ruziz exited before it started (exit status 4).\n\nLog: " +
                                        data() + "/ruziz.log"));
        }
        EXPECT_FALSE(exists(data() + "/shortcuts-choice.txt")) << "the question comes again";
    }
}

TEST_F(Launcher, CreateShortcutsCopiesTheAppAndLinksIt)
{
    ASSERT_EQ(::mkdir((home + "/Desktop").c_str(), 0700), 0);
    int status = run(executable, {}, {"--create-shortcuts"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(calls().empty()) << "no question, no alert";

    const std::string installed = home + "/Applications/Tavrin Ruziz.app";
    EXPECT_EQ(readText(installed + "/Contents/Resources/ruziz-build.json"), "{\"build\":1}\n");
    auto link = readSymlink(home + "/Desktop/Tavrin Ruziz.app");
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link.value(), installed);
    EXPECT_EQ(readText(data() + "/shortcuts-choice.txt"), "installed");

    // The copy tool got the opened bundle and a staged copy beside the target.
    std::string args = readText(record + "/ditto");
    EXPECT_EQ(args.rfind(std::string(E2E_FAKES "/ditto") + '\0' + bundle + '\0' + home +
                             "/Applications/.tavrin-install-",
                         0),
              0u);

    // A second run finds the same build installed and the link in place.
    ::unlink((record + "/ditto").c_str());
    status = run(executable, {}, {"--create-shortcuts"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(record + "/ditto")) << "no second copy";
    EXPECT_TRUE(calls().empty());
}

TEST_F(Launcher, NodeApplicationReportsThroughTheStatusModule)
{
    if (!useRealNode())
        GTEST_SKIP() << "no node on this machine";
    preAnswer();
    const std::string require = "const ready = require('" E2E_STATUS_MODULE "');\n";

    desktop(require + "ready.reportReady();\n");
    int status = run(executable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(calls().empty());

    desktop(require + "ready.reportError('database \"main\" is locked\\n(100% full)');\n"
                      "setTimeout(() => {}, 2000);\n");
    status = run(executable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
              alert("Tavrin could not start",
                    "database \"main\" is locked\n(100% full)\n\nLog: " + data() + "/ruziz.log"));
}

// The status module in a real desktop application that reports again once the
// launcher has finished and removed the status folder: the late reports must
// not throw, must say that nobody listens, and the application runs on.
class LateReports : public Launcher {
protected:
    void SetUp() override
    {
        Launcher::SetUp();
        if (!useRealNode())
            GTEST_SKIP() << "no node on this machine";
        preAnswer();
    }

    // `first` is the script's first report, if any; then, once the status
    // folder is gone, it reports ready and an error again and writes what
    // the three calls returned to `outcome`, and stays alive a while.
    void application(const std::string& first)
    {
        desktop("const fs = require('node:fs');\n"
                "const path = require('node:path');\n"
                "const ready = require('" E2E_STATUS_MODULE "');\n"
                "const folder = path.dirname(process.env.TAVRIN_DESKTOP_READY_FILE);\n"
                "const first = " +
                first +
                ";\n"
                "const timer = setInterval(() => {\n"
                "  if (fs.existsSync(folder)) return;\n"
                "  clearInterval(timer);\n"
                "  const again = [ready.reportReady(), ready.reportError('restarted')];\n"
                "  fs.writeFileSync('" +
                outcome +
                ".tmp', `${process.pid} ${first} ${again}`);\n"
                "  fs.renameSync('" +
                outcome + ".tmp', '" + outcome +
                "');\n"
                "  setTimeout(() => process.exit(0), 20000);\n"
                "}, 20);\n");
    }

    // What the application wrote, once it has; empty after a generous wait.
    std::string awaitOutcome()
    {
        for (int i = 0; i < 500 && !exists(outcome); ++i)
            ::usleep(20 * 1000);
        return exists(outcome) ? readText(outcome) : std::string();
    }

    void expectStillRunning(const std::string& got)
    {
        pid_t pid = std::stoi(got);
        EXPECT_EQ(::kill(pid, 0), 0) << "the application died after reporting late";
        ::kill(pid, SIGKILL);
        // No stack trace and no complaint from the module in the log.
        const std::string log = readText(data() + "/ruziz.log");
        EXPECT_EQ(log.find("Error"), std::string::npos) << log;
        EXPECT_EQ(log.find("tavrin-ready"), std::string::npos) << log;
    }

    std::string outcome = dir / "outcome";
};

TEST_F(LateReports, SecondReportAfterReadyDoesNoHarm)
{
    application("ready.reportReady()");
    int status = run(executable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string got = awaitOutcome();
    ASSERT_FALSE(got.empty()) << "the application never reported again";
    EXPECT_EQ(got.substr(got.find(' ')), " true false,false");
    expectStillRunning(got);
}

// Waits out the launcher's real 15 s start deadline.
TEST_F(LateReports, ReportAfterTheDeadlineDoesNoHarm)
{
    application("'none'");
    int status = run(executable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], alert("Tavrin could not start",
                            "The ruziz is taking longer than expected to start.\n\nLog: " + data() +
                                "/ruziz.log"));
    const std::string outcomeText = awaitOutcome();
    ASSERT_FALSE(outcomeText.empty()) << "the application never reported";
    EXPECT_EQ(outcomeText.substr(outcomeText.find(' ')), " none false,false");
    expectStillRunning(outcomeText);
}

TEST_F(Launcher, ShippedBinaryCarriesOnWithoutAScriptRunner)
{
    if (exists("/usr/bin/osascript"))
        GTEST_SKIP() << "this machine has a script runner";
    // The shipped launcher, with the system's paths compiled in.
    const std::string shipped = bundle + "/Contents/MacOS/shipped";
    copyProgram(E2E_SHIPPED_LAUNCHER, shipped);

    // The shortcut dialog cannot be shown and neither can its alert: the
    // launch goes on and succeeds.
    int status = run(shipped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(data() + "/shortcuts-choice.txt"));

    // A failed start without an alert still ends with status 1.
    noHome = true;
    status = run(shipped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(Launcher, StartedWithStandardStreamsClosed)
{
    // The launcher's own files then land on 0, 1 and 2 unless it moves them:
    // the application's streams must still be the null device and the log.
    preAnswer();
    const std::string fds = dir / "fds";
    // Expansions come before the redirection, so they see the streams as given.
    desktop("printf '%s\\n' \"0 -> $(readlink /proc/$$/fd/0)\" \"1 -> $(readlink /proc/$$/fd/1)\" "
            "\"2 -> $(readlink /proc/$$/fd/2)\" > '" +
            fds + "'\nprintf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");
    int status = run("/bin/sh", {}, {"-c", "exec 0<&- 1>&- 2>&- \"$0\"", executable});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string got = readText(fds);
    const std::string log = data() + "/ruziz.log";
    EXPECT_EQ(got, "0 -> /dev/null\n1 -> " + log + "\n2 -> " + log + "\n");
}

// A parent that ignores the stop signals (nohup, a session manager, a shell's
// trap '') or blocks one hands that on through exec. What the launcher starts
// must not inherit it: an application that ignores SIGTERM cannot be stopped
// at logout and never saves its state.
TEST_F(Launcher, ChildrenStartWithDefaultSignalsAndAnEmptyMask)
{
    ASSERT_EQ(::mkdir((home + "/Desktop").c_str(), 0700), 0);
    // The runtime notes its signals as the fakes do, then runs the application.
    writeText(
        bundle + "/Contents/Resources/runtime/node",
        "#!/bin/bash\n"
        "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$TAVRIN_FAKE_RECORD/signals-desktop\"\n"
        "exec /bin/sh \"$2\"\n",
        0755);
    const std::vector<std::string> env =
        environment({"TAVRIN_FAKE_SIGNALS=1", "TAVRIN_FAKE_DIALOG_ANSWER=Add Shortcuts"});
    std::vector<char*> argv = {executable.data(), nullptr};
    std::vector<char*> envp;
    for (const std::string& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
            if (::sigaction(signal, &ignore, nullptr) != 0)
                ::_exit(126);
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        if (::sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(exists(home + "/Applications/Tavrin Ruziz.app")) << "the copy tool ran";

    // Signals 32 up to SIGRTMIN belong to the C library, whose posix_spawn
    // ignores them in the child so that its handlers cannot run before exec;
    // they stay ignored through exec, with or without the launcher.
    std::uint64_t libraryOwn = 0;
    for (int signal = 32; signal < SIGRTMIN; ++signal)
        libraryOwn |= std::uint64_t{1} << (signal - 1);
    // The script runner (the shortcut dialog), the copy tool and the desktop
    // application, each as it started.
    for (const char* child : {"osascript-1", "ditto", "desktop"}) {
        SCOPED_TRACE(child);
        std::istringstream noted(readText(record + "/signals-" + child));
        std::string blockedKey, ignoredKey;
        std::uint64_t blocked = ~0ull, ignored = ~0ull;
        noted >> blockedKey >> std::hex >> blocked >> ignoredKey >> ignored;
        ASSERT_EQ(blockedKey + ignoredKey, "SigBlk:SigIgn:") << noted.str();
        EXPECT_EQ(blocked, 0u) << noted.str();
        EXPECT_EQ(ignored & ~libraryOwn, 0u) << noted.str();
    }
}

// Names in `folder` that begin with `prefix`.
std::vector<std::string> leftovers(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> found;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            found.push_back(name);
    }
    return found;
}

// `expected` with "<N>" standing for the digits of a randomly named folder.
bool sameText(std::string_view expected, std::string_view actual)
{
    std::size_t hole = expected.find("<N>");
    if (hole == std::string_view::npos)
        return expected == actual;
    if (!actual.starts_with(expected.substr(0, hole)))
        return false;
    actual.remove_prefix(hole);
    std::size_t digits = 0;
    while (digits < actual.size() && actual[digits] >= '0' && actual[digits] <= '9')
        ++digits;
    return digits > 0 && sameText(expected.substr(hole + 3), actual.substr(digits));
}

// `text` with "{home}", "{data}" and "{bundle}" replaced by those folders.
std::string expand(std::string text, const std::string& home, const std::string& data,
                   const std::string& bundle)
{
    const std::pair<std::string_view, const std::string*> names[] = {
        {"{home}", &home}, {"{data}", &data}, {"{bundle}", &bundle}};
    for (const auto& [name, value] : names) {
        for (std::size_t at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value->size()))
            text.replace(at, name.size(), *value);
    }
    return text;
}

// What the user sees when the system refuses the launcher: each failure in
// its alert with the system's reason, and no staging or status folder left.
TEST_F(Launcher, PermissionFailuresAsAnOrdinaryUser)
{
    // Paths and texts below name the folders as "{home}", "{data}" and "{bundle}".
    struct Item {
        const char* path;
        mode_t mode;
        const char* content = nullptr; // a file with this content; none: a folder
    };
    struct Mode {
        const char* path;
        mode_t mode;
    };
    // One call of the script runner: the shortcut dialog, or an alert.
    struct Call {
        const char* title; // the alert's title; none: the dialog
        const char* message = "";
    };
    struct Case {
        const char* name;
        bool answered = true;         // the shortcut question was answered before
        std::vector<Item> items = {}; // made as root, before the files go to the user
        const char* application = {}; // the desktop script; none: one that reports ready
        std::vector<Mode> modes = {}; // set after the files went to the user
        std::vector<std::string> env = {};
        std::vector<std::string> args = {"--create-shortcuts"};
        int exitStatus = 0;
        bool installed = false;       // the copy is in the user Applications folder afterwards
        std::vector<Call> calls = {}; // in the messages, "<N>" stands for random digits
    };
    const char* shortcuts = "Tavrin shortcuts";
    const Item desktopFolder{"{home}/Desktop", 0700};
    const Case cases[] = {
        {.name = "home folder not writable: the data folder can't be made",
         .answered = false,
         .modes = {{"{home}", 0555}},
         .args = {},
         .exitStatus = 1,
         .calls = {{nullptr},
                   {shortcuts, "mkdir {home}/Library: permission denied"},
                   {"Tavrin could not start", "mkdir {home}/Library: permission denied"}}},
        {.name = "user Applications folder not writable",
         .items = {desktopFolder, {"{home}/Applications", 0755}},
         .modes = {{"{home}/Applications", 0555}},
         .calls = {{shortcuts,
                    "mkdir {home}/Applications/.tavrin-install-<N>: permission denied"}}},
        {.name = "home folder not writable: no user Applications folder",
         .items = {desktopFolder},
         .modes = {{"{home}", 0555}},
         .calls = {{shortcuts, "mkdir {home}/Applications: permission denied"}}},
        {.name = "build stamp unreadable",
         .items = {desktopFolder},
         .modes = {{"{bundle}/Contents/Resources/ruziz-build.json", 0000}},
         .calls = {{shortcuts,
                    "open {bundle}/Contents/Resources/ruziz-build.json: permission denied"}}},
        {.name = "choice file not writable",
         .items = {desktopFolder},
         .modes = {{"{data}/shortcuts-choice.txt", 0444}},
         .installed = true,
         .calls = {{shortcuts, "open {data}/shortcuts-choice.txt: permission denied"}}},
        {.name = "Desktop not writable",
         .items = {desktopFolder},
         .modes = {{"{home}/Desktop", 0555}},
         .installed = true,
         .calls = {{shortcuts,
                    "Tavrin is in Applications. The Desktop shortcut could not be created: "
                    "symlink {home}/Applications/Tavrin Ruziz.app {home}/Desktop/Tavrin Ruziz.app: "
                    "permission denied"}}},
        {.name = "copy of a bundle with a read-only folder fails after copying it all",
         .items = {desktopFolder,
                   {"{bundle}/Contents/Resources/lib/locked", 0755},
                   {"{bundle}/Contents/Resources/lib/locked/file", 0444, "x"}},
         .modes = {{"{bundle}/Contents/Resources/lib/locked", 0555}},
         .env = {"TAVRIN_FAKE_DITTO_STATUS=1"},
         .calls = {{shortcuts, "could not copy Tavrin to Applications: exit status 1 "}}},
        {.name = "application leaves a read-only folder in its status folder",
         .application =
             "d=$(dirname \"$TAVRIN_DESKTOP_READY_FILE\")\nmkdir \"$d/locked\" && echo x > "
             "\"$d/locked/file\" && chmod 555 \"$d/locked\"\nprintf '{\"ready\":true}' > "
             "\"$TAVRIN_DESKTOP_READY_FILE\"\n",
         .args = {}},
    };
    const std::string dialog =
        "button returned of (display dialog \"Add Tavrin Ruziz to Applications and create a "
        "Desktop shortcut?\" buttons {\"Skip\", \"Add Shortcuts\"} default button \"Skip\" "
        "with title \"Tavrin Ruziz\")";
    // The user may not be able to enter the build folder or the checkout (a
    // clone in root's home): this launcher runs the fakes from its working
    // folder, a folder of copies beside the test's files.
    fakes = "/proc/self/cwd";
    const auto copyFakes = [](const std::string& folder) {
        EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
        for (const char* fake : {"osascript", "ditto"})
            copyProgram(std::string(E2E_FAKES "/") + fake, folder + "/" + fake);
    };
    {
        test_support::TempDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
        copyFakes(scratch / "fakes");
        const std::string fake = scratch / "fakes/osascript";
        const std::string why = test_support::asOrdinaryUser([&] {
            return ::access(fake.c_str(), X_OK) == 0 ? std::string() : systemReason(errno);
        });
        if (!why.empty())
            GTEST_SKIP() << "the ordinary user cannot run " << fake << " (" << why
                         << "): TMPDIR lies in a folder closed to that user or on a file system "
                            "mounted without execution";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
        home = scratch / "home";
        record = scratch / "record";
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
        copyFakes(scratch / "fakes");
        makeBundle(scratch / "Opened/Tavrin Ruziz.app", E2E_CWD_LAUNCHER);
        auto at = [&](const char* text) { return expand(text, home, data(), bundle); };
        if (c.answered)
            preAnswer();
        for (const Item& item : c.items) {
            if (item.content != nullptr) {
                writeText(at(item.path), item.content, item.mode);
            } else {
                ASSERT_FALSE(makeFolders(at(item.path), 0755));
                ASSERT_EQ(::chmod(at(item.path).c_str(), item.mode), 0);
            }
        }
        if (c.application != nullptr)
            desktop(c.application);
        test_support::giveToOrdinaryUser(home);
        test_support::giveToOrdinaryUser(record);
        for (const Mode& m : c.modes)
            ASSERT_EQ(::chmod(at(m.path).c_str(), m.mode), 0) << m.path;

        int status = runAsOrdinaryUser(c.env, c.args, scratch / "fakes");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << status;
        auto got = calls();
        EXPECT_EQ(got.size(), c.calls.size());
        for (std::size_t i = 0; i < c.calls.size() && i < got.size(); ++i) {
            const Call& call = c.calls[i];
            const std::vector<std::string> want =
                call.title != nullptr
                    ? alert(call.title, at(call.message))
                    : std::vector<std::string>{fakes + "/osascript", "-e", dialog};
            EXPECT_EQ(got[i].size(), want.size());
            for (std::size_t j = 0; j < want.size() && j < got[i].size(); ++j)
                EXPECT_TRUE(sameText(want[j], got[i][j]))
                    << "want: " << want[j] << "\ngot:  " << got[i][j];
        }
        EXPECT_EQ(leftovers(home + "/Applications", ".tavrin-install-"),
                  std::vector<std::string>{});
        EXPECT_EQ(leftovers(data(), ".startup-"), std::vector<std::string>{});
        EXPECT_EQ(exists(home + "/Applications/Tavrin Ruziz.app"), c.installed);
    }
}

} // namespace
} // namespace tavrin
