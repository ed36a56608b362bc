// The desktop launch against a fake desktop runtime: a shell script that runs
// the "desktop script" as a shell script too, so each case writes the
// behaviour it needs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop.hpp"
#include "files.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test_support::exists;
using test_support::readText;
using test_support::writeText;

class DesktopLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime = dir / "node";
        script = dir / "desktop.js";
        data = dir / "home/Library/Application Support/Tavrin";
        log = data + "/ruziz.log";
        // Records what it was given before it becomes the desktop script.
        writeText(runtime,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$0\" \"$@\" > \"${0%/*}/runtime-args\"\n"
                  "tr '\\0' '\\n' < /proc/$$/environ > \"${0%/*}/runtime-env\"\n"
                  "exec /bin/sh \"$2\"\n",
                  0755);
    }

    void desktopScript(const std::string& body) { writeText(script, body); }

    Error launch(const LaunchTiming& timing = {})
    {
        ProcessAttributes attributes;
        attributes.newSession = true;
        return launchDesktop(runtime, script, data, attributes, timing);
    }

    // The ".startup-" folders left in the data folder.
    int statusFolders() const
    {
        int count = 0;
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(data, missing))
            count += entry.path().filename().string().starts_with(".startup-");
        return count;
    }

    std::string withLog(const std::string& first) const { return first + "\n\nLog: " + log; }

    test_support::TempDir dir;
    std::string runtime, script, data, log;
};

TEST_F(DesktopLaunch, OutcomeOfTheReport)
{
    struct Case {
        const char* name;
        const char* body;
        const char* message; // empty: ready
    } cases[] = {
        {"ready", "printf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n", ""},
        {"ready then exit at once",
         "printf '{\"ready\":true,\"error\":\"\"}' > \"$TAVRIN_DESKTOP_READY_FILE\"; exit 3\n", ""},
        {"error wins over ready",
         "printf '{\"ready\":true,\"Error\":\"port 80%% busy\\\\nretry\"}' > \"$TAVRIN_DESKTOP_READY_FILE\"\nsleep 0.2\n",
         "port 80% busy\nretry"},
        {"error then exit", "printf '{\"error\":\" \"}' > \"$TAVRIN_DESKTOP_READY_FILE\"; exit 1\n",
         " "},
        {"exit 0 silently", "exit 0\n", "The ruziz exited before it started (<nil>)."},
        {"exit 1 silently", "echo oops; exit 1\n",
         "The ruziz exited before it started (exit status 1)."},
        {"killed", "kill -9 $$\n", "The ruziz exited before it started (signal: killed)."},
        {"unreadable report then exit",
         "printf '{\"ready\":\"true\"}' > \"$TAVRIN_DESKTOP_READY_FILE\"; exit 0\n",
         "The ruziz exited before it started (<nil>)."},
        {"report after a while",
         "sleep 0.3; printf '{\"ready\":' > \"$TAVRIN_DESKTOP_READY_FILE.tmp\"; mv \"$TAVRIN_DESKTOP_READY_FILE.tmp\" \"$TAVRIN_DESKTOP_READY_FILE\"\n"
         "sleep 0.2; printf '{\"READY\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"; sleep 0.2\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktopScript(c.body);
        Error err = launch();
        if (*c.message == '\0')
            EXPECT_FALSE(err) << err.text();
        else
            EXPECT_EQ(err.text(), withLog(c.message));
        EXPECT_FALSE(err.cause());
        EXPECT_EQ(statusFolders(), 0);
    }
}

TEST_F(DesktopLaunch, WhatTheApplicationIsGiven)
{
    const std::string record = dir / "record";
    // The listing runs in a subshell: for a pipeline or a redirection the
    // shell itself would hold the pipe's ends or its saved descriptors while
    // the listing ran, and the listing would show them.
    desktopScript("exec 3>\"" + record +
                  "\"\n"
                  "printf 'arg0=%s\\n' \"$0\" >&3\n"
                  "echo \"cwd=$(pwd -P)\" >&3\n"
                  "echo \"pid=$$\" >&3\n"
                  "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\" >&3\n"
                  "(ls -l /proc/$$/fd | sed -n 's/.* \\([0-9]*\\) -> /fd=\\1 /p' >&3)\n"
                  "echo stdout-line; echo stderr-line >&2\n"
                  "exec 3>&-\n"
                  "printf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");
    ::setenv("TAVRIN_DESKTOP_READY_FILE", "/stale", 1);
    ::setenv("PWD", "/somewhere/else", 1);
    // A descriptor that is not close-on-exec must still not reach the child.
    int leaky = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaky, 0);

    Error err = launch();
    ::close(leaky);
    ::unsetenv("TAVRIN_DESKTOP_READY_FILE");
    ASSERT_FALSE(err) << err.text();

    const std::string got = readText(record);
    SCOPED_TRACE(got);
    // The program and its two arguments (a script interpreter loses argument 0).
    EXPECT_EQ(readText(dir / "runtime-args"),
              runtime + "\n--env-file-if-exists=.env\n" + script + "\n");
    char realData[PATH_MAX];
    ASSERT_NE(::realpath(data.c_str(), realData), nullptr);
    EXPECT_NE(got.find(std::string("cwd=") + realData + "\n"), std::string::npos);
    // A session of its own: its session id is its own process id.
    auto field = [&](const std::string& key) {
        auto at = got.find(key + "=");
        return got.substr(at + key.size() + 1, got.find('\n', at) - at - key.size() - 1);
    };
    EXPECT_EQ(field("sid"), field("pid"));
    // Standard streams and nothing of the launcher's.
    EXPECT_NE(got.find("fd=0 /dev/null\n"), std::string::npos);
    EXPECT_NE(got.find("fd=1 " + log + "\n"), std::string::npos);
    EXPECT_NE(got.find("fd=2 " + log + "\n"), std::string::npos);
    EXPECT_EQ(got.find("/dev/zero"), std::string::npos);
    for (std::size_t at = got.find("fd="); at != std::string::npos; at = got.find("fd=", at + 1)) {
        std::string line = got.substr(at, got.find('\n', at) - at);
        int fd = std::stoi(line.substr(3));
        if (fd > 2 && fd != 3) { // 3 is the record; the shell also holds its script open
            EXPECT_TRUE(line.ends_with(script) || line.ends_with(runtime)) << line;
        }
    }
    // The status file path, once and last; PWD untouched.
    const std::string env = readText(dir / "runtime-env");
    EXPECT_EQ(env.find("/stale"), std::string::npos) << env;
    EXPECT_NE(env.find("\nPWD=/somewhere/else\n"), std::string::npos) << env;
    const std::string last = "\nTAVRIN_DESKTOP_READY_FILE=" + data + "/.startup-";
    auto at = env.rfind(last);
    ASSERT_NE(at, std::string::npos) << env;
    EXPECT_TRUE(env.ends_with("/status.json\n")) << env;
    EXPECT_EQ(env.find('\n', at + 1), env.size() - 1) << "the variable comes last";

    // The log collects both output streams; owner-only on creation.
    EXPECT_EQ(readText(log), "stdout-line\nstderr-line\n");
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~0022u & 0777);
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(statusFolders(), 0);
}

TEST_F(DesktopLaunch, LogKeepsEarlierLaunchesAndItsPermissions)
{
    ASSERT_FALSE(makeFolders(data, 0700));
    writeText(log, "earlier\n", 0644);
    desktopScript(
        "echo \"run $TAVRIN_DESKTOP_READY_FILE\"; printf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");
    ASSERT_FALSE(launch());
    ASSERT_FALSE(launch());
    const std::string text = readText(log);
    ASSERT_EQ(text.rfind("earlier\nrun ", 0), 0u) << text;
    auto first = text.find("run ");
    auto second = text.find("run ", first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_NE(text.substr(first, second - first), text.substr(second))
        << "each launch has its own status file";
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DesktopLaunch, DeadlineLeavesTheApplicationRunning)
{
    const std::string pidFile = dir / "pid";
    desktopScript("echo $$ > \"" + pidFile + "\"; exec sleep 30\n");
    LaunchTiming timing;
    timing.pollInterval = 10ms;
    timing.startDeadline = 300ms;
    Error err = launch(timing);
    EXPECT_EQ(err.text(), withLog("The ruziz is taking longer than expected to start."));
    EXPECT_EQ(statusFolders(), 0);
    // A loaded machine may not have let the script run yet: wait, generously.
    for (int i = 0; i < 1000 && readText(pidFile).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    const std::string pidText = readText(pidFile);
    ASSERT_FALSE(pidText.empty());
    pid_t pid = std::stoi(pidText);
    EXPECT_EQ(::kill(pid, 0), 0) << "the application must not be stopped";
    ::kill(pid, SIGKILL);
}

TEST_F(DesktopLaunch, EventsReadyTogetherArePickedByTheRandomSource)
{
    // A deadline that has passed and a tick that is always due are ready at
    // every wait; a source that never picks the deadline keeps the loop
    // polling until the report.
    desktopScript("sleep 0.05; printf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");
    LaunchTiming timing;
    timing.pollInterval = 1us;
    timing.startDeadline = 0ms;
    std::size_t offered = 0;
    timing.pickReady = [&](std::size_t count) {
        offered = std::max(offered, count);
        return count - 1; // the deadline comes first in the offer
    };
    EXPECT_FALSE(launch(timing));
    EXPECT_GE(offered, 2u);

    timing.pickReady = [](std::size_t) { return std::size_t{0}; };
    EXPECT_EQ(launch(timing).text(), withLog("The ruziz is taking longer than expected to start."));
}

TEST_F(DesktopLaunch, PreparationFailures)
{
    desktopScript("printf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");

    // A missing runtime: no waiting, the log is there, the status folder gone.
    const std::string missing = dir / "no-such-node";
    ProcessAttributes attributes;
    attributes.newSession = true;
    Error err = launchDesktop(missing, script, data, attributes);
    EXPECT_EQ(err.text(), "fork/exec " + missing + ": no such file or directory");
    EXPECT_TRUE(exists(log));
    EXPECT_EQ(statusFolders(), 0);

    // A runtime that is not executable.
    writeText(runtime, "#!/bin/sh\n", 0644);
    EXPECT_EQ(launch().text(), "fork/exec " + runtime + ": permission denied");

    // A file where the data folder belongs: nothing is made.
    test_support::TempDir other;
    const std::string blocked = other / "Tavrin";
    writeText(blocked, "");
    err = launchDesktop(runtime, script, blocked, attributes);
    EXPECT_EQ(err.text(), "mkdir " + blocked + ": not a directory");
    EXPECT_FALSE(exists(blocked + "/ruziz.log"));
}

// A poll interval that lets no time pass would spin forever; a pick outside
// the offer would read past it. Both are the caller's bugs, stopped at once.
using DesktopLaunchDeathTest = DesktopLaunch;
TEST_F(DesktopLaunchDeathTest, TimingOutsideItsContractAborts)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    desktopScript("printf '{\"ready\":true}' > \"$TAVRIN_DESKTOP_READY_FILE\"\n");
    for (std::chrono::nanoseconds interval : {0ns, std::chrono::nanoseconds(-1ms)}) {
        SCOPED_TRACE(interval.count());
        LaunchTiming timing;
        timing.pollInterval = interval;
        EXPECT_DEATH((void)launch(timing), "a poll interval that lets time pass");
    }
    // A deadline that has passed and a tick due within a nanosecond are both
    // ready at the first wait, so the pick is asked for.
    desktopScript("sleep 1\n");
    LaunchTiming timing;
    timing.pollInterval = 1ns;
    timing.startDeadline = 0ms;
    timing.pickReady = [](std::size_t count) { return count; };
    EXPECT_DEATH((void)launch(timing), "the pick is one of the ready events");
#endif
}

} // namespace
} // namespace tavrin
