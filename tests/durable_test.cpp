// The durable-tree walk: every item of a staged copy is flushed, each folder
// after everything in it, and no link leads the walk out of the tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "durable.hpp"
#include "files.hpp"
#include "folder_list.hpp"
#include "platform.hpp"
#include "test_support.hpp"

namespace tavrin {
namespace {

using test_support::writeText;

class DurableTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Outside the tree: a folder and a file that links inside point to.
        ASSERT_FALSE(makeFolders(dir / "outside/deep", 0755));
        writeText(dir / "outside/deep/secret", "x");
        ASSERT_FALSE(makeFolders(tree + "/Contents/Resources/lib/node_modules/a", 0755));
        ASSERT_FALSE(makeFolders(tree + "/Contents/MacOS", 0755));
        ASSERT_FALSE(makeFolders(tree + "/empty", 0755));
        writeText(tree + "/Contents/MacOS/Tavrin Ruziz", "launcher", 0755);
        writeText(tree + "/Contents/Resources/lib/node_modules/a/index.js", "a", 0444);
        writeText(tree + "/Contents/Resources/ruziz-build.json", "{}");
        ASSERT_EQ(::symlink((dir / "outside").c_str(), (tree + "/Contents/out").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", (tree + "/Contents/Resources/dangling").c_str()), 0);
        ASSERT_EQ(::mkfifo((tree + "/Contents/fifo").c_str(), 0600), 0);
        auto opened = openFile(tree, O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(opened) << opened.error().text();
        root = std::move(opened).value();
    }

    test_support::TempDir dir;
    const std::string tree = dir / "stage";
    UniqueFd root;
};

TEST_F(DurableTree, VisitsEveryItemOnceEachFolderAfterItsContentsAndNeverFollowsALink)
{
    std::vector<std::pair<std::string, TreeItem::Kind>> seen;
    Error err = walkDeepestFirst(root.get(), tree, [&](const TreeItem& item) {
        // The descriptor is open on the item itself, not on a link's target.
        if (item.kind != TreeItem::Link) {
            struct stat byFd, byPath;
            EXPECT_EQ(::fstat(item.fd, &byFd), 0);
            EXPECT_EQ(::lstat(item.path.c_str(), &byPath), 0) << item.path;
            EXPECT_EQ(byFd.st_ino, byPath.st_ino) << item.path;
        }
        seen.emplace_back(item.path.substr(tree.size()), item.kind);
        return 0;
    });
    ASSERT_FALSE(err) << err.text();

    const std::map<std::string, TreeItem::Kind> expected = {
        {"", TreeItem::Folder},
        {"/Contents", TreeItem::Folder},
        {"/Contents/MacOS", TreeItem::Folder},
        {"/Contents/MacOS/Tavrin Ruziz", TreeItem::File},
        {"/Contents/Resources", TreeItem::Folder},
        {"/Contents/Resources/lib", TreeItem::Folder},
        {"/Contents/Resources/lib/node_modules", TreeItem::Folder},
        {"/Contents/Resources/lib/node_modules/a", TreeItem::Folder},
        {"/Contents/Resources/lib/node_modules/a/index.js", TreeItem::File},
        {"/Contents/Resources/ruziz-build.json", TreeItem::File},
        {"/Contents/Resources/dangling", TreeItem::Link},
        {"/Contents/out", TreeItem::Link},
        {"/empty", TreeItem::Folder},
    };
    std::map<std::string, TreeItem::Kind> got;
    for (const auto& [path, kind] : seen)
        EXPECT_TRUE(got.emplace(path, kind).second) << "visited twice: " << path;
    EXPECT_EQ(got, expected);

    // Deepest first: nothing is visited after the folder that holds it.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        for (std::size_t j = i + 1; j < seen.size(); ++j)
            EXPECT_NE(seen[j].first.rfind(seen[i].first + "/", 0), 0u)
                << seen[j].first << " came after its folder " << seen[i].first;
    }
    EXPECT_EQ(seen.back().first, "") << "the root comes last";
}

// The one swap to make: the file at `swapFile` goes aside and the folder
// `swapIn` takes its name, after the walk looked at it and before it opens it.
std::string swapFile, swapAside, swapIn;

TEST_F(DurableTree, AnItemReplacedBeforeItIsOpenedEndsTheWalk)
{
    // A folder in a file's place: taken for the file, it would be flushed as
    // one and everything in it left out.
    ASSERT_FALSE(makeFolders(dir / "swap-in", 0755));
    writeText(dir / "swap-in/inner", "x");
    swapFile = tree + "/Contents/Resources/ruziz-build.json";
    swapAside = dir / "aside";
    swapIn = dir / "swap-in";
    testHookBeforeOpen = [](const std::string& path) {
        if (path != swapFile)
            return;
        swapFile.clear();
        // Moved aside, not removed: the new item cannot get its inode number.
        if (::rename(path.c_str(), swapAside.c_str()) != 0 ||
            ::rename(swapIn.c_str(), path.c_str()) != 0)
            ADD_FAILURE() << "swap " << path;
    };
    const std::string swapped = tree + "/Contents/Resources/ruziz-build.json";
    Error err = walkDeepestFirst(root.get(), tree, [&](const TreeItem& item) {
        struct stat st;
        EXPECT_TRUE(item.kind != TreeItem::File ||
                    (::fstat(item.fd, &st) == 0 && S_ISREG(st.st_mode)))
            << item.path << " visited as a file, and it is not one";
        return 0;
    });
    testHookBeforeOpen = nullptr;

    EXPECT_TRUE(swapFile.empty()) << "the walk never came to open the file";
    EXPECT_EQ(err.text(), "open " + swapped + ": " + systemReason(ESTALE));
}

TEST_F(DurableTree, AFailedFlushEndsTheWalkNamingTheItem)
{
    int calls = 0;
    Error err = walkDeepestFirst(root.get(), tree, [&](const TreeItem& item) {
        ++calls;
        return item.path.ends_with("/index.js") ? EIO : 0;
    });
    EXPECT_EQ(err.text(), "fsync " + tree + "/Contents/Resources/lib/node_modules/a/index.js: " +
                              systemReason(EIO));
    EXPECT_EQ(err.errnum(), EIO);
    EXPECT_LT(calls, 13) << "the walk went on after the failure";
}

TEST_F(DurableTree, TheLaunchersFlushesSucceedOnARealTreeAndNameWhatIsMissing)
{
    EXPECT_FALSE(makeTreeDurable(root.get(), tree));
    for (Flush how : {Flush::Ordered, Flush::ToMedium}) {
        EXPECT_FALSE(flushPath(tree + "/Contents/Resources/ruziz-build.json", how));
        EXPECT_FALSE(flushPath(tree + "/Contents", how));
        EXPECT_EQ(flushPath(tree + "/gone", how).text(),
                  "open " + tree + "/gone: no such file or directory");
    }
}

// The flushes beyond fsync(2) (macOS: F_BARRIERFSYNC, F_FULLFSYNC) give way
// to a weaker one only where the file system does not offer them; every
// other failure is the flush's own, and no weaker flush may follow it and
// report success in its place.
TEST(FlushFallback, OnlyAFlushNotOfferedGivesWayToAWeakerOne)
{
    const struct Case {
        int err;
        bool notOffered;
    } cases[] = {
        {ENOTSUP, true}, {ENOTTY, true},     {EINVAL, true},  {0, false},      {EIO, false},
        {ENOSPC, false}, {EDQUOT, false},    {EROFS, false},  {EBADF, false},  {EINTR, false},
        {EPERM, false},  {EACCES, false},    {ENXIO, false},  {ENODEV, false}, {ENOSYS, false},
        {EAGAIN, false}, {ETIMEDOUT, false}, {ESTALE, false}, {ENOMEM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err == 0 ? std::string("success") : systemReason(c.err));
        EXPECT_EQ(platform::flushNotOffered(c.err), c.notOffered);

        // Through the same decision as the macOS flushes: a fake stronger
        // flush that fails with the errno, and a weaker one that counts
        // its calls and succeeds or fails with EIO.
        for (int weakerErr : {0, EIO}) {
            int weakerCalls = 0;
            const int got = platform::flushOrWeaker([&c] { return c.err; },
                                                    [&weakerCalls, weakerErr] {
                                                        ++weakerCalls;
                                                        return weakerErr;
                                                    });
            if (c.notOffered) {
                EXPECT_EQ(weakerCalls, 1);
                EXPECT_EQ(got, weakerErr) << "the weaker flush decides";
            } else {
                EXPECT_EQ(weakerCalls, 0) << "no weaker flush after the stronger one's answer";
                EXPECT_EQ(got, c.err) << "the stronger flush's answer is returned";
            }
        }
    }
}

// Two steps down, as flushOrdered takes them on macOS: a barrier that is not
// offered gives way to a full flush, and that one's own failure is returned.
TEST(FlushFallback, AFailureOfTheNextFlushDownIsReturned)
{
    std::vector<std::string> calls;
    auto fake = [&calls](const char* name, int err) {
        return [&calls, name, err] {
            calls.emplace_back(name);
            return err;
        };
    };
    auto ordered = [&](int barrier, int full, int plain) {
        calls.clear();
        return platform::flushOrWeaker(fake("barrier", barrier), [&] {
            return platform::flushOrWeaker(fake("full", full), fake("fsync", plain));
        });
    };
    using Calls = std::vector<std::string>;
    EXPECT_EQ(ordered(0, 0, 0), 0);
    EXPECT_EQ(calls, (Calls{"barrier"}));
    EXPECT_EQ(ordered(ENOTSUP, EIO, 0), EIO);
    EXPECT_EQ(calls, (Calls{"barrier", "full"}));
    EXPECT_EQ(ordered(ENOTTY, EINVAL, 0), 0);
    EXPECT_EQ(calls, (Calls{"barrier", "full", "fsync"}));
    EXPECT_EQ(ordered(EINVAL, ENOTSUP, ENOSPC), ENOSPC);
    EXPECT_EQ(calls, (Calls{"barrier", "full", "fsync"}));
    EXPECT_EQ(ordered(EIO, 0, 0), EIO);
    EXPECT_EQ(calls, (Calls{"barrier"}));
}

} // namespace
} // namespace tavrin
