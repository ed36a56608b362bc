// The renames that publish a copy: the exclusive one, and the check-then-rename
// it falls back to where the file system cannot rename exclusively. Neither
// may ever replace what is at the target.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "files.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {

using test_support::exists;
using test_support::readText;
using test_support::writeText;

using Rename = Error (*)(const std::string&, const std::string&);
const struct {
    const char* name;
    Rename rename;
} kRenames[] = {{"renameNoReplace", renameNoReplace}, {"renameAfterCheck", renameAfterCheck}};

// A staged folder with one file, as a copy of a bundle is.
std::string stage(const test_support::TempDir& dir)
{
    const std::string staged = dir / "staged";
    EXPECT_FALSE(makeFolders(staged, 0755));
    writeText(staged + "/payload", "new");
    return staged;
}

TEST(RenameNoReplace, NeverReplacesWhatIsAtTheTarget)
{
    // Each makes the target; what it holds afterwards shows it untouched.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
    } targets[] = {
        {"a file", [](const std::string& to) { writeText(to, "theirs"); }},
        {"an empty folder", [](const std::string& to) { ASSERT_EQ(::mkdir(to.c_str(), 0755), 0); }},
        {"a folder with a file",
         [](const std::string& to) {
             ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
             writeText(to + "/theirs", "theirs");
         }},
        {"a dangling link",
         [](const std::string& to) { ASSERT_EQ(::symlink("nowhere", to.c_str()), 0); }},
    };
    for (const auto& r : kRenames) {
        for (const auto& target : targets) {
            SCOPED_TRACE(std::string(r.name) + ", " + target.name);
            test_support::TempDir dir;
            const std::string from = stage(dir);
            const std::string to = dir / "target";
            target.make(to);
            struct stat before;
            ASSERT_EQ(::lstat(to.c_str(), &before), 0);

            EXPECT_EQ(r.rename(from, to).text(),
                      "rename " + from + " " + to + ": " + systemReason(EEXIST));
            EXPECT_EQ(readText(from + "/payload"), "new") << "the staged copy stays";
            struct stat after;
            ASSERT_EQ(::lstat(to.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the target was replaced";
        }
    }
}

TEST(RenameNoReplace, RenamesWhereNothingIs)
{
    for (const auto& r : kRenames) {
        SCOPED_TRACE(r.name);
        test_support::TempDir dir;
        const std::string from = stage(dir);
        const std::string to = dir / "target";
        Error err = r.rename(from, to);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(readText(to + "/payload"), "new");
        EXPECT_FALSE(exists(from));
    }
}

// Only a target known to be absent may be renamed over: a look that failed
// proves nothing and is what the failure names.
TEST(RenameNoReplace, AFailedLookAtTheTargetStopsTheFallback)
{
    test_support::TempDir dir;
    const std::string from = stage(dir);
    writeText(dir / "file", "x");
    const std::string to = dir / "file/target";
    EXPECT_EQ(renameAfterCheck(from, to).text(), "lstat " + to + ": " + systemReason(ENOTDIR));
    EXPECT_EQ(readText(from + "/payload"), "new");
}

} // namespace
} // namespace tavrin
