// Paths, the environment handed to children, exit outcome texts, the error
// type, the derivations of the start sequence, text cutting and calls tried
// again after a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "error.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "retry_after_signal.hpp"
#include "start.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace tavrin {
namespace {

// The parent and base columns follow from the text as given, before any cleaning: base of "/.." is
// "..", although clean turns the same text into "/".
TEST(Paths, CleanJoinParentBase)
{
    struct Case {
        const char* in;
        const char* clean;
        const char* parent;
        const char* base;
    } cases[] = {
        {"", ".", ".", "."},
        {"/", "/", "/", "/"},
        {"x", "x", ".", "x"},
        {"/x", "/x", "/", "x"},
        {"a/b/", "a/b", "a/b", "b"},
        {"//a//b//c", "/a/b/c", "/a/b", "c"},
        {"/a/./b/../c", "/a/c", "/a/b/..", "c"},
        {"/..", "/", "/", ".."},
        {"../../x", "../../x", "../..", "x"},
        {"a/../..", "..", "a/..", ".."},
        {"./x", "x", ".", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(path::clean(c.in), c.clean);
        // The expected parent is cleaned before the comparison, so the table can show the plain
        // cut at the last slash. For "/a/./b/../c" the table's "/a/b/.." becomes "/a", and for
        // "a/../.." the "a/.." becomes ".".
        EXPECT_EQ(path::parent(c.in), path::clean(c.parent));
        EXPECT_EQ(path::base(c.in), c.base);
    }
    // Joining also cleans: a slash at the end of a part is not doubled, ".." in a later part takes
    // back a folder of an earlier one, and an empty first part adds no slash, so "x" does not turn
    // into the absolute "/x".
    EXPECT_EQ(path::join({"/Users/someone/", "Library", "Application Support", "Tavrin"}),
              "/Users/someone/Library/Application Support/Tavrin");
    EXPECT_EQ(path::join({"h", "Library"}), "h/Library");
    EXPECT_EQ(path::join({"/a/b", "../c"}), "/a/c");
    EXPECT_EQ(path::join({"", "x"}), "x");
}

// White space is judged by whole, well-formed characters, so an overlong form or a lone byte stays
// and ends the trimming on its side. The "inner space stays" literals are split before "b" because
// a hex escape takes in every hex digit that follows, and "b" is one.
TEST(Text, TrimWhiteSpaceAtBothEnds)
{
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"ascii", " \t\r\n\v\fAdd Shortcuts\n", "Add Shortcuts"},
        {"unicode", "\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\xC2\x85\xE1\x9A\x80", "x y"},
        {"inner space stays",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"only space", " \xE2\x80\x8A\n", ""},
        {"empty", "", ""},
        {"overlong space is no space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {"zero width space is no space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"stray byte stops the cut", " \xFF ", "\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimWhiteSpace(c.in), c.out);
    }
}

// Of the entries with the same name only the last stays, at its own place: "A=1" goes and "A=3"
// keeps its position after NOEQUALS. Names are case-sensitive, so "a=lower" is not a further "A".
// An empty entry is dropped, while entries without "=" have no name to compare and stay, even
// twice.
TEST(Environment, LastOccurrenceWinsAtItsPlace)
{
    std::vector<std::string> base = {
        "A=1",     "B=2",    "",        "NOEQUALS",
        "A=3",     "PWD=/w", "a=lower", "TAVRIN_DESKTOP_READY_FILE=/old",
        "NOEQUALS"};
    // The addition counts as coming after the whole base, so the old value of the same name is
    // removed from the middle and the new one stands last.
    auto env = environmentWith(base, {"TAVRIN_DESKTOP_READY_FILE=/new"});
    std::vector<std::string> want = {"B=2",
                                     "NOEQUALS",
                                     "A=3",
                                     "PWD=/w",
                                     "a=lower",
                                     "NOEQUALS",
                                     "TAVRIN_DESKTOP_READY_FILE=/new"};
    EXPECT_EQ(env, want);
}

TEST(ExitOutcome, Texts)
{
    // The statuses are raw wait statuses: the exit code sits in the second byte, so 1 << 8 is exit
    // code 1, while a bare signal number in the low bits means death by that signal, with 0x80
    // added for a core dump.
    struct Case {
        const char* name;
        int status;
        const char* text;
    } cases[] = {
        {"zero", 0, ""},
        {"one", 1 << 8, "exit status 1"},
        {"255", 255 << 8, "exit status 255"},
        {"kill", SIGKILL, "signal: killed"},
        {"term", SIGTERM, "signal: terminated"},
        {"abort core", SIGABRT | 0x80, "signal: abort trap (core dumped)"},
        {"segv", SIGSEGV, "signal: segmentation fault"},
        {"hup", SIGHUP, "signal: hangup"},
        {"trap", SIGTRAP, "signal: trace/BPT trap"},
        {"usr2", SIGUSR2, "signal: user defined signal 2"},
        {"unknown", SIGWINCH, "signal: signal 28"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error e = exitOutcome(c.status);
        // Success is an empty Error, which tests false, so only status 0 may pair with an empty
        // text.
        EXPECT_EQ(bool(e), *c.text != '\0');
        EXPECT_EQ(e.text(), c.text);
    }
    EXPECT_EQ(Error().describe(), "<nil>");
}

// The expected texts are lower case and spelled out in full, so they must come out the same
// whatever wording or capitals the system's own messages have.
TEST(ErrorValue, SystemTextsAndWrapping)
{
    Error e = Error::system("mkdir", "/a b", ENOTDIR);
    EXPECT_EQ(e.text(), "mkdir /a b: not a directory");
    EXPECT_EQ(e.errnum(), ENOTDIR);
    // With two paths both are named, in the order given, before the colon.
    EXPECT_EQ(Error::system("symlink", "/t", "/l", EEXIST).text(), "symlink /t /l: file exists");
    EXPECT_EQ(Error::system("open", "/x", ENOENT).text(), "open /x: no such file or directory");
    EXPECT_EQ(Error::system("open", "/x", EACCES).text(), "open /x: permission denied");
    EXPECT_EQ(Error::system("open", "/x", EISDIR).text(), "open /x: is a directory");
    // A number the system does not know keeps the system's own words.
    EXPECT_EQ(Error::system("open", "/x", 9999).text(), "open /x: unknown error 9999");

    // Wrapping takes the finished text and adds nothing to it, so the caller puts the inner text
    // in. The inner error stays reachable as the cause, and its error number shows through the
    // wrapper, so callers can still test for ENOTDIR.
    Error wrapped = Error::wrap("outer: " + e.text(), e);
    EXPECT_EQ(wrapped.text(), "outer: mkdir /a b: not a directory");
    EXPECT_EQ(wrapped.cause().text(), e.text());
    EXPECT_EQ(wrapped.errnum(), ENOTDIR);
    EXPECT_FALSE(Error::message("plain").cause());
}

TEST(ResultValue, HoldsExactlyOneAndMovesTheDutyToCheck)
{
    Result<std::string> value(std::string("v"));
    ASSERT_TRUE(value);
    EXPECT_EQ(value.value(), "v");

    Result<std::string> failed(Error::message("gone", ENOENT));
    // This test also counts as the check that a failed Result demands; in a build with assertions,
    // one destroyed unchecked aborts.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "gone");
    EXPECT_EQ(failed.error().errnum(), ENOENT);

    // A move carries the failure and leaves nothing to check behind; a copy is
    // a failure of its own, checked here.
    Result<std::string> moved(std::move(failed));
    EXPECT_EQ(test_support::failureText(moved), "gone");
    Result<std::string> copied(moved);
    // The copy needs this look of its own: the check made on the source does not cover it, and
    // leaving the scope unchecked would abort.
    EXPECT_FALSE(copied);
    Result<std::string> taken = std::move(value).value();
    // A Result that holds a value may be read and dropped without being tested first; only
    // failures carry the duty to check.
    EXPECT_EQ(taken.value(), "v");
}

// Misuse is a bug in the caller, caught where it happens rather than read as
// an empty value or as success.
TEST(ResultValueDeathTest, MisuseAborts)
{
#ifdef NDEBUG
    // With NDEBUG the misuse would run on without aborting, and each EXPECT_DEATH below would
    // fail.
    GTEST_SKIP() << "assertions are compiled out";
#else
    // The threadsafe style runs the test binary afresh for each death test instead of going on in
    // a bare fork, which is slower but does not depend on what other threads held at the time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*misuse)();
        // A regular expression matched against what the dying process writes to stderr, hence the
        // escaped parentheses.
        const char* message;
    } cases[] = {
        {"value of a failure",
         [] {
             // The failure is tested first, so that the abort can come only from value() and not
             // from the unchecked failure at the end of the scope.
             Result<int> r(Error::message("x"));
             if (!r)
                 (void)r.value();
         },
         "value\\(\\) of a failed Result"},
        {"error of a value",
         [] {
             Result<int> r(1);
             if (r)
                 (void)r.error();
         },
         "error\\(\\) of a Result that holds a value"},
        {"made from an empty Error",
         [] {
             // Braces are needed here: with parentheses, r(Error()) would declare a function and
             // construct nothing.
             Result<int> r{Error()};
             (void)bool(r);
         },
         "Result made from an empty Error"},
        {"failure never checked", [] { Result<int> r(Error::message("x")); },
         "a failed Result was never checked"},
        {"failure overwritten unchecked",
         [] {
             Result<int> r(Error::message("x"));
             // After the assignment r holds 1 and its destructor has nothing to complain about, so
             // the abort has to come from the assignment itself, while the old failure is still
             // there.
             r = Result<int>(1);
         },
         "a failed Result was never checked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), c.message);
    }
#endif
}

// The bundle folder lies three levels above the executable: its folder, then Contents, then the
// bundle. A relative path is first put under the working folder: "./x" in /w/a/b is /w/a/b/x, and
// three steps up give /w. Going up from the root stays at the root, as "/a/x" shows.
TEST(Start, BundleFolderFromExecutablePath)
{
    const std::string wd = "/w/a/b";
    const Error broken = Error::message("getwd: no such file or directory");
    struct Case {
        const char* exe;
        // When set, the working folder is passed as a failure. An absolute executable path must
        // still give its bundle, since it needs no working folder.
        bool wdBroken;
        const char* bundle;
    } cases[] = {
        {"/A/Tavrin Ruziz.app/Contents/MacOS/x", true, "/A/Tavrin Ruziz.app"},
        {"a/b/x", false, "/w/a/b"},
        {"./x", false, "/w"},
        {"x", false, "/w"},
        {"../c/x", false, "/w"},
        {"/x", false, "/"},
        {"/a/x", false, "/"},
        {"/a/b/x", false, "/"},
        {"//a//b/c/d/x", false, "/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        auto got = c.wdBroken ? bundleFolderOf(c.exe, "", broken) : bundleFolderOf(c.exe, wd, {});
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got.value(), c.bundle);
    }
    // An empty path is its own failure, even with a good working folder. A relative path that
    // needs the unreadable working folder hands on that folder's error with its text unchanged.
    EXPECT_EQ(test_support::failureText(bundleFolderOf("", wd, {})), "cannot find executable path");
    EXPECT_EQ(test_support::failureText(bundleFolderOf("x", "", broken)),
              "getwd: no such file or directory");
}

// The switch counts only as the second of exactly two arguments, compared byte for byte. Standing
// alone it is in the program name's place and means nothing, and any further argument before or
// after it turns it off.
TEST(Start, CreateShortcutsOnlyAsTheOneExactArgument)
{
    const std::string prog = "/x/Tavrin Ruziz.app/Contents/MacOS/tavrin";
    const struct Case {
        std::vector<std::string> args;
        bool createShortcuts;
    } cases[] = {
        {{prog, "--create-shortcuts"}, true},
        {{}, false},
        {{prog}, false},
        {{"--create-shortcuts"}, false},
        {{prog, "--create-shortcuts", "more"}, false},
        {{prog, "more", "--create-shortcuts"}, false},
        {{prog, "--Create-Shortcuts"}, false},
        {{prog, "--create-shortcuts=1"}, false},
        {{prog, "--create-shortcuts "}, false},
        {{prog, "-create-shortcuts"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Built the way main receives it. The pointers refer to the strings in c.args, which
        // outlive the call.
        std::vector<char*> argv;
        for (const std::string& arg : c.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        // The closing null is not counted in the size passed on, so the case without arguments
        // gives a count of 0 and an array holding just the null.
        argv.push_back(nullptr);
        Invocation got =
            processInvocation(static_cast<int>(c.args.size()), argv.data(), prog, ToolPaths{});
        EXPECT_EQ(got.createShortcuts, c.createShortcuts);
    }
}

// What every cut holds to: at most `max` bytes; a start and an end of the
// text around a marker that counts exactly the bytes between them; all the
// room used, but for the bytes of a character cut off; whole characters
// where the text is UTF-8.
void expectCutOf(const std::string& text, const std::string& message, std::size_t max,
                 std::size_t endMax)
{
    EXPECT_LE(message.size(), max);
    auto cut = test_support::splitAtCut(message);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(cut) << "no marker in the message";
    EXPECT_TRUE(text.starts_with(cut->start));
    EXPECT_TRUE(text.ends_with(cut->end));
    EXPECT_EQ(cut->start.size() + cut->leftOut + cut->end.size(), text.size());
    // A character has at most four bytes, so keeping it whole gives up at most three. The three
    // are added on the left, where the sum can't wrap as an unsigned subtraction from a small
    // bound could.
    EXPECT_GE(cut->start.size() + 3, max - endMax - kCutLineMax);
    EXPECT_LE(cut->end.size(), endMax);
    // Together with the line above this allows 27 to 30 bytes of end for an endMax of 30.
    EXPECT_GE(cut->end.size() + 3, endMax);
    if (test_support::isUtf8(text)) {
        EXPECT_TRUE(test_support::isUtf8(cut->start));
        EXPECT_TRUE(test_support::isUtf8(cut->end));
    }
}

// Small bounds, so that the cuts fall on every place within characters of
// each length.
constexpr std::size_t kSmallMax = 120;
// Of the 120 bytes, 30 go to the end of the text, which leaves 90 for the marker and the start.
constexpr std::size_t kSmallEnd = 30;

TEST(Text, CutMiddleKeepsATextWithinTheBoundWhole)
{
    // Filled with three-byte characters to exactly 120 bytes, 40 of them, so the bound is met in
    // bytes and not in characters.
    std::string wide;
    while (wide.size() + 3 <= kSmallMax)
        wide += "\xE2\x82\xAC";
    for (const std::string& text : {std::string(), std::string(kSmallMax, 'x'), wide}) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(cutMiddle(text, kSmallMax, kSmallEnd), text);
    }
}

TEST(Text, CutMiddleKeepsWholeCharactersWhereverTheCutsFall)
{
    const char* characters[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"};
    for (const char* character : characters) {
        // Twelve sizes in a row cover each remainder for characters of one to four bytes, and the
        // shift moves the characters against the start of the text as well.
        for (std::size_t size = kSmallMax + 1; size <= kSmallMax + 12; ++size) {
            for (std::size_t shift = 0; shift < 4; ++shift) {
                SCOPED_TRACE(::testing::Message() << size << " bytes of " << std::strlen(character)
                                                  << "-byte characters, shifted by " << shift);
                std::string text = "Start" + std::string(shift, '.');
                // The 4 is the length of "\nEnd". The text ends up at least size bytes long, and
                // up to three more when the last character overshoots, so it is always above the
                // bound and must be cut.
                while (text.size() + 4 < size)
                    text += character;
                text += "\nEnd";
                ASSERT_TRUE(test_support::isUtf8(text));
                const std::string message = cutMiddle(text, kSmallMax, kSmallEnd);
                expectCutOf(text, message, kSmallMax, kSmallEnd);
                EXPECT_TRUE(message.starts_with("Start"));
                EXPECT_TRUE(message.ends_with("\nEnd"));
            }
        }
    }
}

// Fillers that look like the inside of a character, the beginning of one, or no part of one. With
// no character boundary to find, the cut must still give up no more than three bytes on each side
// rather than search on through the filler.
TEST(Text, CutMiddleCutsBytesThatAreNotUtf8Anywhere)
{
    for (char filler : {'\x80', '\xBF', '\xE2', '\xFF'}) {
        // Through unsigned char, since a signed char would show these bytes as negative numbers.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(filler)));
        const std::string text(500, filler);
        expectCutOf(text, cutMiddle(text, kSmallMax, kSmallEnd), kSmallMax, kSmallEnd);
    }
}

// The alert passes at most kAlertMessageMax bytes of a report of any size,
// with its start and its last lines, where the log's path stands.
TEST(AlertMessage, AReportOfAnySizeKeepsItsStartAndItsLogLine)
{
    const std::string logLine =
        "\n\nLog: /Users/someone/Library/Application Support/Tavrin/ruziz.log";
    // Exactly at the bound the report passes unchanged; one byte more is the smallest report that
    // must be cut.
    for (std::size_t size : {kAlertMessageMax, kAlertMessageMax + 1, std::size_t(3'000'000)}) {
        SCOPED_TRACE(size);
        std::string text = "The start of the report";
        while (text.size() + logLine.size() + 3 <= size)
            text += "\xE2\x82\xAC";
        // The loop stops with at most two bytes missing, so this only ever adds dots and never
        // cuts a character. The log line then brings the text to exactly size bytes.
        text.resize(size - logLine.size(), '.');
        text += logLine;
        const std::string message = alertMessage(text);
        if (size <= kAlertMessageMax) {
            EXPECT_EQ(message, text);
            continue;
        }
        EXPECT_LE(message.size(), kAlertMessageMax);
        auto cut = test_support::splitAtCut(message);
        ASSERT_TRUE(cut);
        EXPECT_GE(cut->start.size(), kAlertMessageMax / 2);
        // The end gets 16 KiB, less at most three bytes of a character cut off, which is ample for
        // the whole log line.
        EXPECT_GE(cut->end.size(), 16u * 1024 - 3);
        EXPECT_TRUE(message.starts_with("The start of the report"));
        EXPECT_TRUE(message.ends_with(logLine));
        EXPECT_TRUE(test_support::isUtf8(message));
    }
}

TEST(RetryAfterSignal, TriesAgainOnlyWhileASignalInterrupts)
{
    const struct Case {
        const char* name;
        std::vector<int> errors; // each call's failure until one returns 7
        // The failure value is -1, the first argument of retryAfterSignal; a call that returns it
        // is repeated only if errno is EINTR.
        int result;
        int calls;
    } cases[] = {
        {"at once", {}, 7, 1},
        {"after two interruptions", {EINTR, EINTR}, 7, 3},
        {"another failure", {EIO}, -1, 1},
        {"another failure after an interruption", {EINTR, ENOENT}, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t calls = 0;
        const auto call = [&](int arg) {
            EXPECT_EQ(arg, 5);
            // The counter also picks the next error. For {EINTR, ENOENT} the first call fails with
            // EINTR and is repeated, the second fails with ENOENT and ends it, so two calls were
            // made.
            if (calls < c.errors.size()) {
                errno = c.errors[calls++];
                return -1;
            }
            ++calls;
            return 7;
        };
        EXPECT_EQ(retryAfterSignal(-1, call, 5), c.result);
        EXPECT_EQ(calls, static_cast<std::size_t>(c.calls));
        if (c.result < 0) {
            // The caller must still find the errno of the last call.
            EXPECT_EQ(errno, c.errors.back());
        }
    }
    // A failure that sets no errno is not tried again for a stale EINTR.
    int calls = 0;
    // The call below never succeeds and never touches errno, so trusting this leftover value would
    // repeat it forever.
    errno = EINTR;
    EXPECT_EQ(retryAfterSignal(nullptr,
                               [&] {
                                   ++calls;
                                   return static_cast<char*>(nullptr);
                               }),
              nullptr);
    EXPECT_EQ(calls, 1);
}

// A real signal, caught by a handler installed without SA_RESTART, makes a
// waiting read(2) fail with EINTR; the read is tried again and gets the
// byte written afterwards.
TEST(RetryAfterSignal, ReadsOnAfterASignalInterruptsARead)
{
    struct sigaction action = {};
    struct sigaction old = {};
    // The handler does nothing but has to exist: the default action of SIGUSR1 ends the process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const UniqueFd readEnd(fds[0]);
    const UniqueFd writeEnd(fds[1]);
    std::atomic<int> calls{0};
    // Taken here, on the thread that will read; inside the lambda it would name the interrupting
    // thread.
    const pthread_t reader = ::pthread_self();
    std::thread interrupter([&] {
        // Until the read was interrupted and tried again, then the byte.
        while (calls.load() < 2) {
            ::pthread_kill(reader, SIGUSR1);
            // One signal is not enough, because it may arrive before the read has begun to wait
            // and then interrupts nothing. So it is sent again every 5 ms until a second call is
            // counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(::write(writeEnd.get(), "x", 1), 1);
    });
    char byte = 0;
    const ssize_t n = retryAfterSignal(
        -1,
        [&](int fd) {
            // Counted before the read, so a count of 2 proves that the first read came back
            // without a byte. The pipe keeps the byte if it is written before the second read
            // starts.
            ++calls;
            return ::read(fd, &byte, 1);
        },
        readEnd.get());
    // Joined before the old action is put back, so that no SIGUSR1 is sent once the empty handler
    // is gone.
    interrupter.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_GE(calls.load(), 2);
}

// Copying an Invocation whose working folder could not be read is an ordinary
// copy: no failure in it waits to be looked at (a debug build would abort).
TEST(Start, InvocationCopiesAsPlainData)
{
    Invocation original;
    original.executablePath = "x";
    original.workingFolderError = Error::message("getwd: no such file or directory");
    const Invocation copy = original;
    {
        // Destroyed without its error ever being looked at, which a failed Result in its place
        // would not survive in a debug build.
        const Invocation dropped = copy;
    }
    EXPECT_EQ(copy.workingFolderError.text(), "getwd: no such file or directory");
    // "x" is relative and needs the working folder, so the copied error comes out as the result.
    EXPECT_EQ(test_support::failureText(
                  bundleFolderOf(copy.executablePath, copy.workingFolder, copy.workingFolderError)),
              "getwd: no such file or directory");
}

TEST(Start, WorkingFolderTakesPwdOnlyWhenItNamesTheCurrentFolder)
{
    test_support::TempDir dir;
    const std::string real = dir / "real";
    const std::string link = dir / "link";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    // The current folder and PWD belong to the whole process, so both are remembered and put back
    // for the tests that follow.
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    const char* oldPwd = std::getenv("PWD");
    // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards
    // oldPwd only tells whether PWD was set at all.
    std::string savedPwd = oldPwd ? oldPwd : "";
    ASSERT_EQ(::chdir(real.c_str()), 0);
    // The system's own report of the folder, used as the expected value instead of real, since the
    // path of the temporary folder may itself lead through links.
    char resolved[4096];
    ASSERT_NE(::getcwd(resolved, sizeof resolved), nullptr);

    // The current folder is real in each case. PWD is returned as written, link included, if it is
    // absolute and leads there; a relative, empty or differing one gives way to the system's path.
    struct Case {
        const char* name;
        std::string pwd;
        std::string want;
    } cases[] = {
        {"through a link", link, link},
        {"relative", "link", resolved},
        {"other folder", dir.path(), resolved},
        {"empty", "", resolved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PWD", c.pwd.c_str(), 1);
        auto got = startupWorkingFolder();
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got.value(), c.want);
    }

    // A removed current folder: "." can't be examined under an absolute PWD,
    // and the system can't report it without one.
    const std::string gone = dir / "gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    // The process stays in the folder after its removal, so "." still stands for something that no
    // longer has a path.
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    ::setenv("PWD", gone.c_str(), 1);
    auto viaPwd = startupWorkingFolder();
    ::unsetenv("PWD");
    auto viaSystem = startupWorkingFolder();

    // Restored before the two results are asserted, so a failure there doesn't leave later tests
    // in a removed folder.
    ASSERT_EQ(::chdir(saved), 0);
    // If PWD was not set at the start, the unsetenv above already left it that way.
    if (oldPwd)
        ::setenv("PWD", savedPwd.c_str(), 1);

    // Linux can still examine a removed current folder, so PWD fails its
    // comparison and the system's report is asked, which fails.
    ASSERT_FALSE(viaPwd);
    EXPECT_EQ(viaPwd.error().text(), "getwd: no such file or directory");
    ASSERT_FALSE(viaSystem);
    EXPECT_EQ(viaSystem.error().text(), "getwd: no such file or directory");
}

} // namespace
} // namespace tavrin
