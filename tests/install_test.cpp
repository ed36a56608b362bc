#include "install.hpp"
#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tavrin::installInApplications;
using tavrin::Result;
using tavrin::test_support::exists;
using tavrin::test_support::failureText;
using tavrin::test_support::readText;
using tavrin::test_support::writeText;

namespace {

const std::string kStamp = "{\"build\":\"2024.11.3-7f3a9c\"}\n";
const std::string kReplace =
    "Replace the Tavrin Ruziz app in Applications with this release, then open it to add shortcuts.";
const std::string kItemExists = "An item named Tavrin Ruziz already exists in Applications.";
const std::string kCopyFailed = "could not copy Tavrin to Applications: ";
const std::string kChanged =
    "Tavrin Ruziz changed while it was being copied to Applications. Open it "
    "again when it has finished updating.";

// A tiny bundle: enough structure that a copy which drops files, links or
// content shows up in a snapshot comparison.
void makeBundle(const std::string& folder, const std::optional<std::string>& stamp)
{
    fs::create_directories(folder + "/Contents/Resources");
    fs::create_directories(folder + "/Contents/MacOS");
    writeText(folder + "/Contents/Info.plist", "<plist>tavrin</plist>\n");
    writeText(folder + "/Contents/MacOS/tavrin", "#!/bin/sh\nexit 0\n", 0744);
    fs::create_symlink("../Info.plist", folder + "/Contents/Resources/Info.link");
    if (stamp)
        writeText(folder + "/Contents/Resources/ruziz-build.json", *stamp);
}

// Every item below `folder` (links not followed), with its kind and content,
// in sorted order; empty when the folder does not exist.
std::vector<std::string> snapshot(const std::string& folder)
{
    std::vector<std::string> items;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec)))
        return items;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        std::string rel = fs::relative(it->path(), folder).string();
        if (it->is_symlink())
            items.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            items.push_back(rel + "/");
        else
            items.push_back(rel + " = " + readText(it->path().string()));
    }
    std::sort(items.begin(), items.end());
    return items;
}

// The names directly in `folder`, sorted.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class InstallTest : public testing::Test {
protected:
    void SetUp() override
    {
        root = tmp.path();
        home = root + "/home";
        apps = home + "/Applications";
        target = apps + "/Tavrin Ruziz.app";
        log = root + "/copy.log";
        source = root + "/Downloads/Tavrin Ruziz.app";
        fs::create_directories(home);
        makeBundle(source, kStamp);
        // Records its arguments and the staging folder's mode, then copies.
        copyTool =
            tool("copy",
                 "printf '%s\\n' \"$#\" \"$1\" \"$2\" \"$(stat -c %a \"$(dirname \"$2\")\")\" > '" +
                     log + "'\nexec cp -a \"$1\" \"$2\"\n");
    }

    // A fake copy tool: a shell script in the fixture.
    std::string tool(const std::string& name, const std::string& body)
    {
        std::string path = root + "/" + name;
        writeText(path, "#!/bin/sh\n" + body, 0700);
        return path;
    }

    Result<std::string> install(const std::string& bundle) { return install(bundle, copyTool); }
    Result<std::string> install(const std::string& bundle, const std::string& copier)
    {
        return installInApplications(bundle, home, copier);
    }

    bool toolRan() const { return exists(log); }

    // The complete copy of `source` is at the install target and nothing else
    // was left in the user Applications folder.
    void expectInstalled(const Result<std::string>& r, std::vector<std::string> appsEntries = {})
    {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r.value(), target);
        EXPECT_EQ(snapshot(target), snapshot(source));
        appsEntries.push_back("Tavrin Ruziz.app");
        std::sort(appsEntries.begin(), appsEntries.end());
        EXPECT_EQ(entries(apps), appsEntries);
    }

    tavrin::test_support::TempDir tmp;
    std::string root, home, apps, target, log, source, copyTool;
};

// --- Where the bundle runs -------------------------------------------------

TEST_F(InstallTest, BundleDirectlyInAnApplicationsFolderIsUsedWhereItIs)
{
    fs::create_directories(apps);
    // None of these has a stamp: nothing may be read.
    const std::string inUserApps = apps + "/Tavrin Beta.app";
    makeBundle(inUserApps, std::nullopt);
    makeBundle(target, std::nullopt);
    const std::vector<std::string> before = snapshot(home);

    for (const std::string& bundle :
         {inUserApps, target, std::string("/Applications/Tavrin Ruziz.app"),
          std::string("/Applications/Other Name.app")}) {
        SCOPED_TRACE(bundle);
        auto r = install(bundle);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r.value(), bundle);
        EXPECT_FALSE(toolRan());
        EXPECT_EQ(snapshot(home), before);
    }
}

TEST_F(InstallTest, BundleInSubfolderOfApplicationsIsCopied)
{
    const std::string tools = apps + "/Tools/Tavrin Ruziz.app";
    makeBundle(tools, kStamp);
    source = tools;
    expectInstalled(install(tools), {"Tools"});
    EXPECT_TRUE(toolRan());
}

TEST_F(InstallTest, InstallTargetReachedThroughAnotherSpellingIsReturned)
{
    makeBundle(target, kStamp);
    const std::string linkHome = root + "/home-link";
    fs::create_directory_symlink(home, linkHome);
    const std::string linkTarget = linkHome + "/Applications/Tavrin Ruziz.app";

    // Running through the link while the real home is passed, and the other
    // way round: the text comparison with the Applications folders does not
    // match, the stamps do.
    struct Case {
        std::string bundle, homeFolder, expect;
    };
    for (const Case& c : {Case{linkTarget, home, target}, Case{target, linkHome, linkTarget}}) {
        SCOPED_TRACE(c.bundle + " with home " + c.homeFolder);
        auto r = installInApplications(c.bundle, c.homeFolder, copyTool);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r.value(), c.expect);
    }
    EXPECT_FALSE(toolRan());
    EXPECT_EQ(entries(apps), std::vector<std::string>{"Tavrin Ruziz.app"});
}

// --- What is installed -----------------------------------------------------

TEST_F(InstallTest, InstalledItemDecidesWithoutCopying)
{
    struct Case {
        const char* name;
        std::string ownStamp;
        std::function<void()> setup;        // puts something at the install target
        std::optional<std::string> message; // nullopt: the install target is returned
    };
    const std::string elsewhere = root + "/elsewhere/Tavrin Ruziz.app";
    const std::vector<Case> cases = {
        {"SameBuild", kStamp, [&] { makeBundle(target, kStamp); }, std::nullopt},
        {"EmptyStampsAreEqual", "", [&] { makeBundle(target, ""); }, std::nullopt},
        {"LinkToBundleOfSameBuild", kStamp,
         [&] {
             makeBundle(elsewhere, kStamp);
             fs::create_directory_symlink(elsewhere, target);
         },
         std::nullopt},
        {"DifferentBuild", kStamp, [&] { makeBundle(target, "{\"build\":\"2024.10.1\"}\n"); },
         kReplace},
        {"TrailingNewlineDiffers", kStamp, [&] { makeBundle(target, kStamp + "\n"); }, kReplace},
        {"EmptyAgainstNonEmpty", "", [&] { makeBundle(target, "x"); }, kReplace},
        {"UnstampedFolder", kStamp, [&] { makeBundle(target, std::nullopt); }, kItemExists},
        {"FolderInStampsPlace", kStamp,
         [&] {
             makeBundle(target, std::nullopt);
             fs::create_directory(target + "/Contents/Resources/ruziz-build.json");
         },
         kItemExists},
        {"EmptyFolder", kStamp, [&] { fs::create_directory(target); }, kItemExists},
        {"RegularFile", kStamp, [&] { writeText(target, kStamp); }, kItemExists},
        {"DanglingLink", kStamp, [&] { fs::create_symlink(root + "/nowhere", target); },
         kItemExists},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(apps);
        fs::remove_all(root + "/elsewhere");
        fs::create_directories(apps);
        writeText(source + "/Contents/Resources/ruziz-build.json", c.ownStamp);
        c.setup();
        const std::vector<std::string> before = snapshot(apps);

        auto r = install(source);
        if (c.message) {
            EXPECT_EQ(failureText(r), *c.message);
            EXPECT_FALSE(r);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r.value(), target);
        }
        EXPECT_FALSE(toolRan());
        EXPECT_EQ(snapshot(apps), before);
    }
}

TEST_F(InstallTest, UnreadableOwnStampIsReturnedBeforeAnythingElse)
{
    makeBundle(target, kStamp); // would otherwise be returned
    const std::string stamp = source + "/Contents/Resources/ruziz-build.json";
    const std::string beyond = "/Applications/Tools/Tavrin Ruziz.app";
    ASSERT_FALSE(exists(beyond)) << "this machine has " << beyond;

    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string bundle, message;
    };
    const std::vector<Case> cases = {
        {"Missing", [&] { fs::remove(stamp); }, source,
         "open " + stamp + ": no such file or directory"},
        {"Folder", [&] { fs::create_directory(stamp); }, source,
         "read " + stamp + ": is a directory"},
        // A subfolder of /Applications counts as outside, so its stamp is read.
        {"SubfolderOfSystemApplications", [] {}, beyond,
         "open " + beyond + "/Contents/Resources/ruziz-build.json: no such file or directory"},
    };
    const std::vector<std::string> before = snapshot(home);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stamp);
        c.setup();
        auto r = install(c.bundle);
        EXPECT_EQ(failureText(r), c.message);
        EXPECT_FALSE(r);
        EXPECT_FALSE(toolRan());
        EXPECT_EQ(snapshot(home), before);
    }
}

// --- The user Applications folder ------------------------------------------

TEST_F(InstallTest, MissingApplicationsFolderIsCreated0755)
{
    const mode_t old = ::umask(022);
    auto r = install(source);
    ::umask(old);

    expectInstalled(r);
    struct stat st {};
    ASSERT_EQ(::stat(apps.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Nothing else is left in the home: no staging folder, no stray files.
    EXPECT_EQ(entries(home), std::vector<std::string>{"Applications"});
}

TEST_F(InstallTest, ApplicationsAsRegularFileFailsBeforeCreatingAnything)
{
    writeText(apps, "not a folder");
    auto r = install(source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "lstat " + target + ": not a directory");
    EXPECT_EQ(r.error().errnum(), ENOTDIR);
    EXPECT_FALSE(toolRan());
    EXPECT_EQ(snapshot(home), std::vector<std::string>{"Applications = not a folder"});
}

TEST_F(InstallTest, ApplicationsFolderThatCannotBeCreatedFails)
{
    // A dangling link: the install target does not exist, yet no folder can
    // be made under that name.
    fs::create_symlink(root + "/gone", apps);
    auto r = install(source);
    EXPECT_EQ(failureText(r), "mkdir " + apps + ": file exists");
    EXPECT_FALSE(r);
    EXPECT_FALSE(toolRan());
    EXPECT_FALSE(exists(root + "/gone"));
}

// --- Staging, copy and rename ----------------------------------------------

TEST_F(InstallTest, CopiesThroughAFreshStagingFolder)
{
    fs::create_directories(apps);
    // A leftover from a launcher that died mid-copy: ignored and kept.
    const std::string leftover = apps + "/.tavrin-install-7";
    makeBundle(leftover + "/Tavrin Ruziz.app", std::nullopt);
    const std::vector<std::string> leftoverBefore = snapshot(leftover);

    const mode_t old = ::umask(022);
    auto r = install(source);
    ::umask(old);
    expectInstalled(r, {".tavrin-install-7"});
    EXPECT_EQ(snapshot(leftover), leftoverBefore);
    EXPECT_EQ(entries(home), std::vector<std::string>{"Applications"});

    // Exactly two arguments: the bundle, then the staged copy inside a 0700
    // staging folder named with the prefix and a 32-bit number.
    std::istringstream lines(readText(log));
    std::string count, from, to, mode;
    std::getline(lines, count);
    std::getline(lines, from);
    std::getline(lines, to);
    std::getline(lines, mode);
    EXPECT_EQ(count, "2");
    EXPECT_EQ(from, source);
    const std::string prefix = apps + "/.tavrin-install-", suffix = "/Tavrin Ruziz.app";
    ASSERT_TRUE(to.starts_with(prefix) && to.ends_with(suffix)) << to;
    const std::string number = to.substr(prefix.size(), to.size() - prefix.size() - suffix.size());
    // Decimal digits without a leading zero, at most ten of them.
    const bool decimal = !number.empty() && number.size() <= 10 &&
                         number.find_first_not_of("0123456789") == std::string::npos &&
                         (number == "0" || number[0] != '0');
    ASSERT_TRUE(decimal) << number;
    EXPECT_LE(std::stoull(number), 4294967295ull);
    EXPECT_NE(to, leftover + "/Tavrin Ruziz.app");
    EXPECT_EQ(mode, "700");
}

TEST_F(InstallTest, FailedCopyReportsToolAndOutputAndLeavesNothing)
{
    struct Case {
        const char* name;
        std::string copier; // body of the script, or a path when no script is wanted
        bool script;
        std::string failure; // the cause's text
        std::string message;
    };
    const std::string missing = root + "/no-such-ditto";
    const std::string notExecutable = root + "/plain-ditto";
    writeText(notExecutable, "#!/bin/sh\nexit 0\n", 0600);

    const std::vector<Case> cases = {
        {"ExitWithOutput",
         "cp -a \"$1\" \"$2\"\nprintf '  copying...\\n'\nprintf 'ditto: disk full \\n\\n' >&2\nexit 3\n",
         true, "exit status 3", "exit status 3 copying...\nditto: disk full"},
        {"ExitWithoutOutput", "exit 1\n", true, "exit status 1", "exit status 1 "},
        {"ExitWithWhiteSpaceOnly", "printf ' \\t\\n\\r\\n\\v\\f'\nexit 2\n", true, "exit status 2",
         "exit status 2 "},
        {"Signal", "cp -a \"$1\" \"$2\"\necho half\nkill -KILL $$\n", true, "signal: killed",
         "signal: killed half"},
        {"Missing", missing, false, "fork/exec " + missing + ": no such file or directory",
         "fork/exec " + missing + ": no such file or directory "},
        {"NotExecutable", notExecutable, false,
         "fork/exec " + notExecutable + ": permission denied",
         "fork/exec " + notExecutable + ": permission denied "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(apps);
        const std::string copier =
            c.script ? tool(std::string("ditto-") + c.name, c.copier) : c.copier;
        auto r = install(source, copier);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), kCopyFailed + c.message);
        EXPECT_EQ(r.error().cause().text(), c.failure);
        // The user Applications folder, made before the copy, may stay;
        // nothing may be left in it.
        EXPECT_EQ(entries(apps), std::vector<std::string>{});
    }
}

TEST_F(InstallTest, FailedCopyCleanupDoesNotFollowLinks)
{
    const std::string outside = root + "/outside";
    fs::create_directories(outside);
    writeText(outside + "/keep", "precious");
    const std::string copier =
        tool("ditto-link", "mkdir \"$2\"\nln -s '" + outside + "' \"$2/escape\"\nexit 1\n");

    auto r = install(source, copier);
    EXPECT_EQ(failureText(r), kCopyFailed + "exit status 1 ");
    EXPECT_EQ(entries(apps), std::vector<std::string>{});
    EXPECT_EQ(readText(outside + "/keep"), "precious");
}

TEST_F(InstallTest, ItemAppearingDuringCopyIsNeverReplaced)
{
    // Someone else makes the install target while the tool copies.
    const std::string copier =
        tool("ditto-race", "t=\"$(dirname \"$(dirname \"$2\")\")/Tavrin Ruziz.app\"\n"
                           "mkdir \"$t\" && echo theirs > \"$t/marker\" || exit 9\n"
                           "printf '%s' \"$2\" > '" +
                               log +
                               "'\n"
                               "exec cp -a \"$1\" \"$2\"\n");
    auto r = install(source, copier);
    const std::string staged = readText(log);
    ASSERT_FALSE(staged.empty());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "rename " + staged + " " + target + ": file exists");
    EXPECT_EQ(r.error().errnum(), EEXIST);
    EXPECT_EQ(snapshot(target), std::vector<std::string>{"marker = theirs\n"});
    EXPECT_EQ(entries(apps), std::vector<std::string>{"Tavrin Ruziz.app"});
}

TEST_F(InstallTest, TwoRacingInstallsLeaveOneCompleteCopy)
{
    // Each tool waits until both have started, so both calls are past the
    // check of the install target before either renames.
    const std::string barrier = root + "/barrier";
    fs::create_directories(barrier);
    const std::string copier = tool("ditto-slow", "touch '" + barrier +
                                                      "'/$$\n"
                                                      "n=0\n"
                                                      "while [ \"$(ls '" +
                                                      barrier +
                                                      "' | wc -l)\" -lt 2 ] && [ $n -lt 400 ]; do\n"
                                                      "  sleep 0.05; n=$((n+1))\n"
                                                      "done\n"
                                                      "exec cp -a \"$1\" \"$2\"\n");
    fs::create_directories(apps);

    std::optional<Result<std::string>> results[2];
    std::thread first([&] { results[0] = install(source, copier); });
    std::thread second([&] { results[1] = install(source, copier); });
    first.join();
    second.join();

    ASSERT_EQ(entries(barrier).size(), 2u);
    ASSERT_TRUE(results[0] && results[1]);
    const int winners = (*results[0] ? 1 : 0) + (*results[1] ? 1 : 0);
    ASSERT_EQ(winners, 1) << failureText(*results[0]) << " | " << failureText(*results[1]);
    const Result<std::string>& winner = *results[0] ? *results[0] : *results[1];
    const Result<std::string>& loser = *results[0] ? *results[1] : *results[0];
    EXPECT_EQ(winner.value(), target);
    EXPECT_FALSE(loser);
    EXPECT_EQ(loser.error().errnum(), EEXIST);
    EXPECT_TRUE(loser.error().text().starts_with("rename " + apps + "/.tavrin-install-"))
        << loser.error().text();
    EXPECT_TRUE(loser.error().text().ends_with("/Tavrin Ruziz.app " + target + ": file exists"))
        << loser.error().text();
    expectInstalled(winner);
}

// --- A bundle that changes while it is copied ------------------------------

// Each difference that the check after the copy looks for, made by a copy
// tool that copies and then changes the source or its own copy.
TEST_F(InstallTest, CopyThatIsNotTheBundleAsItStoodIsRefused)
{
    const std::string stamp = "Contents/Resources/ruziz-build.json";
    struct Case {
        const char* name;
        std::string after; // shell lines run after `cp -a "$1" "$2"`
    };
    const std::vector<Case> cases = {
        // The source changed under the copy.
        {"SourceFileRewrittenSameBytes",
         "cat \"$1/Contents/Info.plist\" > \"$1/x\" && cat \"$1/x\" > \"$1/Contents/Info.plist\" && rm \"$1/x\""},
        {"SourceFileReplacedByRename",
         "cp -p \"$1/Contents/Info.plist\" \"$1/Contents/new\" && mv \"$1/Contents/new\" \"$1/Contents/Info.plist\""},
        {"SourceFileTouched", "touch -m -d '2001-01-01' \"$1/Contents/MacOS/tavrin\""},
        {"SourceGainsAFile", "echo new > \"$1/Contents/Resources/new.js\""},
        {"SourceLosesALink", "rm \"$1/Contents/Resources/Info.link\""},
        {"SourcePermissionsChanged", "chmod 0700 \"$1/Contents/MacOS/tavrin\""},
        // The copy is not the source.
        {"CopyLacksAFile", "rm \"$2/Contents/Info.plist\""},
        {"CopyHasAnExtraItem", "mkdir \"$2/Contents/extra\""},
        {"CopyFileOfAnotherSize", "echo more >> \"$2/Contents/MacOS/tavrin\""},
        {"CopyLinkBecameAFile",
         "rm \"$2/Contents/Resources/Info.link\" && printf '../Info.plist' > \"$2/Contents/Resources/Info.link\""},
        // Same size, other bytes: the copy is of another build.
        {"CopyStampOfAnotherBuild", "sed -i 's/7f3a9c/000000/' \"$2/" + stamp + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(apps);
        fs::remove_all(source);
        makeBundle(source, kStamp);
        auto r =
            install(source, tool(std::string("ditto-") + c.name,
                                 "cp -a \"$1\" \"$2\" || exit 9\n" + c.after + " || exit 8\n"));
        EXPECT_EQ(failureText(r), kChanged);
        EXPECT_EQ(entries(apps), std::vector<std::string>{});
    }
    // And the same tool without a change installs.
    fs::remove_all(apps);
    fs::remove_all(source);
    makeBundle(source, kStamp);
    expectInstalled(install(source, tool("ditto-plain", "exec cp -a \"$1\" \"$2\"\n")));
}

// Rewrites the source in place (same inodes, as an unpacker writing over the
// opened bundle does) while a slowed copy tool copies it, at a random moment
// of each trial: before, during or after the copy. Whatever the moment, the
// install target afterwards is absent or one whole version, never a mix.
TEST_F(InstallTest, SourceRewrittenDuringTheCopyIsNeverInstalledMixed)
{
    // Half the files keep their size in the new version: only their times
    // and bytes change.
    struct File {
        std::string path;
        std::size_t size[2];
    };
    const std::string res = source + "/Contents/Resources";
    fs::create_directories(res + "/lib/a");
    fs::create_directories(res + "/runtime");
    std::vector<File> files = {{res + "/ruziz-build.json", {24, 24}},
                               {res + "/runtime/node", {9000, 7000}}};
    for (int i = 0; i < 8; ++i)
        files.push_back({res + "/lib/" + (i % 2 ? "a/" : "") + "part" + std::to_string(i) + ".js",
                         {std::size_t(700 + 97 * i), std::size_t(i % 2 ? 700 + 97 * i : 900)}});
    const auto write = [&](int version, const std::vector<std::size_t>& order) {
        for (std::size_t n : order) {
            const File& f = files[n];
            // In place: O_TRUNC keeps the inode.
            std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
            out << std::string(f.size[version], version == 0 ? 'a' : 'b');
        }
    };
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    write(1, order);
    const std::vector<std::string> second = snapshot(source);
    write(0, order);
    const std::vector<std::string> first = snapshot(source);

    // Copies item by item, one process per item: a copy slow enough that
    // the rewrite meets it. It leaves a mark as it starts, which stays: a
    // poll for the staging folder, which comes and goes, can miss it on a
    // loaded machine and then waits in vain until the copy is long done.
    const std::string started = root + "/copy-started";
    const std::string slow = tool("ditto-slow", "set -e\n: > '" + started + "'\n" + R"(mkdir "$2"
cd "$1"
find . -mindepth 1 | while IFS= read -r item; do
  if [ -d "$item" ] && [ ! -L "$item" ]; then mkdir "$2/$item"; else cp -pP "$item" "$2/$item"; fi
done
)");

    // One install without a rewrite: it must succeed, and its length sets
    // the range of the rewrite's start, so that on a fast machine and on a
    // loaded one the rewrite falls before, into and after the copy.
    const auto begun = std::chrono::steady_clock::now();
    expectInstalled(install(source, slow));
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begun)
                            .count();

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    int whole[2] = {0, 0}, refused = 0, mixed = 0;
    const int trials = 30;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed));
        fs::remove_all(apps);
        fs::remove(started);
        write(0, order);
        std::shuffle(order.begin(), order.end(), random);
        // Mostly timed from the start of the copy, sometimes from the start
        // of the call.
        const bool atOnce = random() % 8 == 0;
        // Every tenth rewrite starts with the copy: whatever the load did to
        // the plain install's length, some rewrites meet a copy.
        const auto delay = std::chrono::milliseconds(
            trial % 10 == 0 && !atOnce ? 0 : random() % (length * 5 / 4 + 1));
        std::thread rewrite([&] {
            for (int waited = 0; !atOnce && !exists(started) && waited < 20000; ++waited)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            std::this_thread::sleep_for(delay);
            for (std::size_t n : order) {
                write(1, {n});
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        auto r = install(source, slow);
        rewrite.join();

        const std::vector<std::string> got = snapshot(target);
        if (got.empty()) {
            ++refused;
            EXPECT_EQ(failureText(r), kChanged);
        } else if (got == first || got == second) {
            ++whole[got == first ? 0 : 1];
            EXPECT_TRUE(r) << failureText(r);
        } else {
            ++mixed;
            ADD_FAILURE() << "a mixed copy was installed (" << delay.count() << " ms)";
        }
        // Nothing else: no staging folder is left either way.
        EXPECT_EQ(entries(apps), got.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{"Tavrin Ruziz.app"});
    }
    std::cout << trials << " trials: " << whole[0] << " first version, " << whole[1]
              << " second version, " << refused << " refused, " << mixed << " mixed\n";
    EXPECT_GT(refused + mixed, 0) << "no rewrite met a copy: the trials showed nothing";
}

} // namespace
