#include "store/FolderTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace quilm {
namespace {

std::shared_ptr<FolderInformation> folder(std::int32_t id, std::int32_t parent,
                                          const std::string& name) {
    auto f = std::make_shared<FolderInformation>();
    f->folderId = id;
    f->parentFolderId = parent;
    f->folderNameOnLocal = name;
    return f;
}

using Row = std::tuple<std::int32_t, int, std::string>; // id, depth, name

std::vector<Row> rows(const FolderExList& list) {
    std::vector<Row> out;
    out.reserve(list.size());
    for (const auto& ex : list) {
        out.emplace_back(ex->folder->folderId, ex->depth, ex->folder->folderNameOnLocal);
    }
    return out;
}

std::vector<std::pair<std::int32_t, int>> order(const FolderList& folders) {
    std::vector<std::pair<std::int32_t, int>> out;
    for (const auto& ex : FolderTree::createSortedFolderArray(folders)) {
        out.emplace_back(ex->folder->folderId, ex->depth);
    }
    return out;
}

// The whole display list plus the work the build reports.
std::pair<std::vector<Row>, std::size_t> build(const FolderList& folders) {
    std::size_t steps = 0;
    auto root = FolderTree::buildFolderTree(FolderTree::readFolders(folders), &steps);
    return {rows(FolderTree::parseTree(*root)), steps};
}

FolderList reversed(FolderList folders) {
    std::reverse(folders.begin(), folders.end());
    return folders;
}

// Three thousand folders, each with up to four children, names unique and shuffled against the
// ids, and the special folders. Listed by id, every parent comes before its children.
FolderList wideTree() {
    FolderList folders{folder(-1, 0, "Inbox"), folder(-2, 0, "Sent"), folder(-5, 0, "Trash")};
    for (std::int32_t id = 1; id <= 3000; ++id) {
        folders.push_back(folder(id, id / 4, "n" + std::to_string(id * 7919 % 3000 + 10000)));
    }
    return folders;
}

// A parent chain 1 <- 2 <- ... <- n, parents first.
FolderList chain(std::int32_t n) {
    FolderList folders;
    folders.reserve(static_cast<std::size_t>(n));
    for (std::int32_t id = 1; id <= n; ++id) {
        folders.push_back(folder(id, id - 1, "c"));
    }
    return folders;
}

TEST(FolderTreeBuild, ChildFirstListingGivesTheSameTreeAsParentFirst) {
    const FolderList parentsFirst = wideTree();
    const auto [expected, parentFirstSteps] = build(parentsFirst);
    const auto [childFirst, childFirstSteps] = build(reversed(parentsFirst));
    EXPECT_EQ(childFirst, expected);

    // The tree itself: depths from the ids, each folder inside its parent's subtree, and
    // siblings in name order after the specials.
    ASSERT_EQ(expected.size(), parentsFirst.size());
    EXPECT_EQ(std::get<0>(expected[0]), -1);
    EXPECT_EQ(std::get<0>(expected[1]), -2);
    EXPECT_EQ(std::get<0>(expected[2]), -5);
    std::vector<std::size_t> lastAtDepth; // index of the latest row seen at each depth
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [id, depth, name] = expected[i];
        int expectedDepth = 0;
        for (std::int32_t up = id / 4; up > 0; up /= 4) {
            ++expectedDepth;
        }
        ASSERT_EQ(depth, id < 0 ? 0 : expectedDepth) << id;
        ASSERT_LE(static_cast<std::size_t>(depth), lastAtDepth.size()) << id;
        if (depth > 0) {
            ASSERT_EQ(std::get<0>(expected[lastAtDepth[static_cast<std::size_t>(depth) - 1]]),
                      id / 4)
                << "folder " << id << " follows its parent's subtree";
        }
        // The row before it at its depth, unless a shallower one came between, is its sibling.
        if (lastAtDepth.size() > static_cast<std::size_t>(depth) && id > 0 &&
            std::get<0>(expected[lastAtDepth[static_cast<std::size_t>(depth)]]) > 0) {
            EXPECT_LT(std::get<2>(expected[lastAtDepth[static_cast<std::size_t>(depth)]]), name)
                << "siblings in name order at " << id;
        }
        lastAtDepth.resize(static_cast<std::size_t>(depth));
        lastAtDepth.push_back(i);
    }

    // Offering every folder to the tree again on each pass, or searching the tree for each
    // parent, costs far more than this: the bound holds only when each folder is handled a
    // fixed number of times, however the list is ordered.
    EXPECT_LE(parentFirstSteps, 4 * parentsFirst.size());
    EXPECT_LE(childFirstSteps, 4 * parentsFirst.size());
    EXPECT_LE(build(reversed(chain(3000))).second, 4u * 3000u) << "one level per pass";
}

TEST(FolderTreeBuild, AHundredThousandDeepChainBuildsWithItsDepths) {
    constexpr std::int32_t kDepth = 100000;
    const FolderList parentsFirst = chain(kDepth);
    const auto [list, steps] = build(parentsFirst);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kDepth));
    for (std::int32_t i = 0; i < kDepth; ++i) {
        const auto& row = list[static_cast<std::size_t>(i)];
        ASSERT_EQ(std::get<0>(row), i + 1);
        ASSERT_EQ(std::get<1>(row), i);
    }
    EXPECT_LE(steps, 4u * kDepth);
    EXPECT_EQ(build(reversed(parentsFirst)).first, list) << "listed child-first";

    // One more folder offered under the deepest node is found without recursing.
    std::size_t ignored = 0;
    auto root = FolderTree::buildFolderTree(FolderTree::readFolders(parentsFirst), &ignored);
    auto leaf = std::make_unique<FolderInformationEx>(
        FolderInformationEx{folder(kDepth + 1, kDepth, "leaf"), 0});
    ASSERT_TRUE(FolderTree::addChildRecursive(*root, leaf));
    EXPECT_FALSE(leaf);
    auto stray = std::make_unique<FolderInformationEx>(
        FolderInformationEx{folder(kDepth + 2, -42, "stray"), 0});
    EXPECT_FALSE(FolderTree::addChildRecursive(*root, stray));
    ASSERT_TRUE(stray) << "left with the caller";
    const auto withLeaf = rows(FolderTree::parseTree(*root));
    ASSERT_EQ(withLeaf.size(), static_cast<std::size_t>(kDepth) + 1);
    EXPECT_EQ(withLeaf.back(), Row(kDepth + 1, kDepth, "leaf"));
}

// A root with a chain of `n` nodes below it, built directly.
std::unique_ptr<FolderTreeNode> deepTree(std::int32_t n) {
    auto root = std::make_unique<FolderTreeNode>();
    root->node = std::make_unique<FolderInformationEx>(FolderInformationEx{folder(0, -6, ""), -1});
    FolderTreeNode* at = root.get();
    for (std::int32_t id = 1; id <= n; ++id) {
        auto child = std::make_unique<FolderTreeNode>();
        child->node = std::make_unique<FolderInformationEx>(
            FolderInformationEx{folder(id, id - 1, "d"), id - 1});
        at->children.push_back(std::move(child));
        at = at->children.back().get();
    }
    return root;
}

TEST(FolderTreeBuild, ADeepTreeIsListedAndFreedWithoutRecursion) {
    constexpr std::int32_t kDepth = 100000;
    deepTree(kDepth).reset();
    auto root = deepTree(kDepth);
    const auto list = rows(FolderTree::parseTree(*root));
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(list.front(), Row(1, 0, "d"));
    EXPECT_EQ(list.back(), Row(kDepth, kDepth - 1, "d"));
}

TEST(FolderTreeBuild, OrphansCyclesAndEqualNamesKeepTheirPlaces) {
    struct Case {
        const char* name;
        FolderList folders;
        std::vector<std::pair<std::int32_t, int>> expected;
    };
    const Case cases[] = {
        {"an orphan's subtree and a cycle go flat; the rest keeps its depths",
         {folder(10, 0, "m"), folder(1, 42, "orphan"), folder(11, 10, "k"), folder(2, 3, "x"),
          folder(3, 2, "y"), folder(4, 1, "child of orphan"), folder(5, 4, "grandchild"),
          folder(12, 11, "j"), folder(6, 2, "below the cycle")},
         {{6, 0}, {4, 0}, {5, 0}, {10, 0}, {11, 1}, {12, 2}, {1, 0}, {2, 0}, {3, 0}}},
        {"a folder that is its own parent",
         {folder(7, 7, "self"), folder(8, 0, "a")},
         {{8, 0}, {7, 0}}},
        // Old passes attach the child listed after its parent first, the earlier one a pass
        // later; with equal names that order stays.
        {"equal names under one parent",
         {folder(21, 20, "same"), folder(20, 0, "p"), folder(22, 20, "same"),
          folder(23, 20, "same")},
         {{20, 0}, {22, 1}, {23, 1}, {21, 1}}},
        {"an attached folder comes before an orphan of the same name",
         {folder(9, 42, "x"), folder(3, 0, "x"), folder(4, 3, "y")},
         {{3, 0}, {4, 1}, {9, 0}}},
        {"a listed root is left out and its id's children go under it",
         {folder(1, 0, "a"), folder(0, -6, "root"), folder(0, 1, "second root"), folder(2, 0, "b")},
         {{1, 0}, {0, 1}, {2, 0}}},
        {"children of a repeated id go under the first one attached",
         {folder(5, 0, "a"), folder(5, 0, "b"), folder(6, 5, "c")},
         {{5, 0}, {6, 1}, {5, 0}}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order(c.folders), c.expected) << c.name;
    }
}

} // namespace
} // namespace quilm
