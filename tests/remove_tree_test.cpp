// Tree removal as the launcher uses it for its staging and status folders:
// it must finish for any tree that the user owns, whatever the modes inside,
// and never reach through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "folder_list.hpp"
#include "remove_tree.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {

using test_support::asOrdinaryUser;
using test_support::exists;
using test_support::giveToOrdinaryUser;
using test_support::readText;
using test_support::writeText;

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void makeFolder(const std::string& path, mode_t mode = 0755)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A folder that the ordinary user owns and may write, to hold the trees.
class RemoveTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        makeFolder(parent);
        giveToOrdinaryUser(parent);
    }

    test_support::TempDir dir;
    const std::string parent = dir / "parent";
    const std::string tree = parent + "/tree";
};

// Removes the tree as the ordinary user; "" when it is gone without error.
std::string removeAsOrdinaryUser(const std::string& tree)
{
    return asOrdinaryUser([&] {
        if (Error err = removeTree(tree))
            return err.text();
        return std::string(exists(tree) ? "still there" : "");
    });
}

TEST_F(RemoveTree, FoldersWithoutTheOwnersPermissionsAreEmptiedAsAnOrdinaryUser)
{
    struct Case {
        const char* name;
        mode_t mode;
    } cases[] = {
        {"read-only", 0555}, {"no permission at all", 0000}, {"no search", 0600},
        {"no read", 0300},   {"search only", 0100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nested, so the inner folder is reached only through the outer one.
        makeFolder(tree);
        makeFolder(tree + "/outer");
        writeText(tree + "/outer/file", "x", 0444);
        makeFolder(tree + "/outer/inner");
        writeText(tree + "/outer/inner/file", "x");
        ASSERT_EQ(::symlink("file", (tree + "/outer/inner/link").c_str()), 0);
        giveToOrdinaryUser(tree);
        ASSERT_EQ(::chmod((tree + "/outer/inner").c_str(), c.mode), 0);
        ASSERT_EQ(::chmod((tree + "/outer").c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(tree.c_str(), c.mode), 0) << "the top folder as well";

        EXPECT_EQ(removeAsOrdinaryUser(tree), "");
        EXPECT_FALSE(exists(tree));
        (void)removeTree(tree);
    }
}

TEST_F(RemoveTree, LinksInsideAreRemovedAndTheirTargetsLeftAlone)
{
    // The targets belong to the same user, so a followed link would succeed
    // in changing or deleting them.
    const std::string outside = parent + "/outside";
    makeFolder(outside);
    writeText(outside + "/kept", "keep me");
    const std::string outsideFile = parent + "/outside-file";
    writeText(outsideFile, "keep me too", 0444);

    makeFolder(tree);
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(outsideFile.c_str(), (tree + "/to-file").c_str()), 0);
    makeFolder(tree + "/sealed");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/sealed/to-folder").c_str()), 0);
    const std::string topLink = parent + "/top-link";
    ASSERT_EQ(::symlink(outside.c_str(), topLink.c_str()), 0);
    giveToOrdinaryUser(parent);
    ASSERT_EQ(::chmod((tree + "/sealed").c_str(), 0000), 0);
    ASSERT_EQ(::chmod(outside.c_str(), 0555), 0);

    EXPECT_EQ(removeAsOrdinaryUser(tree), "");
    EXPECT_EQ(removeAsOrdinaryUser(topLink), "") << "a link given as the tree goes as a link";

    EXPECT_FALSE(exists(tree));
    EXPECT_FALSE(exists(topLink));
    EXPECT_EQ(modeOf(outside), 0555u);
    EXPECT_EQ(modeOf(outsideFile), 0444u);
    EXPECT_EQ(readText(outside + "/kept"), "keep me");
    EXPECT_EQ(readText(outsideFile), "keep me too");
}

// The one swap to make: the folder at `from` becomes a link to `to`, after the
// walk listed it as a folder and before it opens it.
std::string swapFrom, swapTo;

TEST_F(RemoveTree, AFolderSwappedForALinkBeforeItIsOpenedGoesAsALink)
{
    const std::string outside = parent + "/outside";
    makeFolder(outside);
    writeText(outside + "/kept", "keep me");
    makeFolder(tree);
    makeFolder(tree + "/swapped");
    writeText(tree + "/swapped/file", "x");
    swapFrom = tree + "/swapped";
    swapTo = outside;
    testHookBeforeOpen = [](const std::string& path) {
        if (path != swapFrom)
            return;
        swapFrom.clear();
        std::filesystem::remove_all(path);
        if (::symlink(swapTo.c_str(), path.c_str()) != 0)
            ADD_FAILURE() << "symlink " << path;
    };
    Error err = removeTree(tree);
    testHookBeforeOpen = nullptr;

    EXPECT_TRUE(swapFrom.empty()) << "the walk never came to open the folder";
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readText(outside + "/kept"), "keep me") << "the walk followed the link";
}

TEST_F(RemoveTree, FailureReportsTheFirstCauseAndRemovesTheRest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a folder of another owner";
    // A folder of another owner inside the tree: its mode can't be changed,
    // so it stays, and so do the folders above it.
    struct Case {
        const char* name;
        mode_t mode;
        std::string failure;
    } cases[] = {
        {"its file can't be removed", 0755, "unlink " + tree + "/foreign/file: permission denied"},
        {"it can't be opened", 0700, "open " + tree + "/foreign: permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeFolder(tree);
        writeText(tree + "/a-sibling", "x");
        makeFolder(tree + "/z-sibling");
        writeText(tree + "/z-sibling/file", "x");
        makeFolder(tree + "/foreign");
        writeText(tree + "/foreign/file", "x");
        giveToOrdinaryUser(tree);
        ASSERT_EQ(::lchown((tree + "/foreign").c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod((tree + "/foreign").c_str(), c.mode), 0);

        EXPECT_EQ(removeAsOrdinaryUser(tree), c.failure);
        EXPECT_TRUE(exists(tree + "/foreign/file"));
        EXPECT_FALSE(exists(tree + "/a-sibling"));
        EXPECT_FALSE(exists(tree + "/z-sibling"));
        EXPECT_EQ(modeOf(tree + "/foreign"), c.mode);
        EXPECT_FALSE(removeTree(tree)) << "root can";
    }
}

TEST_F(RemoveTree, FoldersOfThousandsOfEntries)
{
    makeFolder(tree);
    makeFolder(tree + "/files");
    for (int i = 0; i < 5000; ++i)
        writeText(tree + "/files/f" + std::to_string(i), "");
    makeFolder(tree + "/folders");
    for (int i = 0; i < 2000; ++i) {
        const std::string sub = tree + "/folders/d" + std::to_string(i);
        makeFolder(sub, 0700);
        writeText(sub + "/f", "");
    }
    giveToOrdinaryUser(tree);
    ASSERT_EQ(::chmod((tree + "/files").c_str(), 0555), 0);

    EXPECT_EQ(removeAsOrdinaryUser(tree), "");
    EXPECT_FALSE(exists(tree));
}

TEST_F(RemoveTree, MissingPathIsNoFailure)
{
    EXPECT_FALSE(removeTree(tree));
}

} // namespace
} // namespace tavrin
