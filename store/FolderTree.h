#pragma once

#include "store/FolderInformationEx.h"
#include "store/FolderTreeNode.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace quilm {

using FolderExList = std::vector<std::unique_ptr<FolderInformationEx>>;

// Turns an account's flat folder list into the sorted, depth-annotated list the folder
// screens show: special folders first (inbox first, trash last), then by name.
//
// folder.dat is outside input: the list may be in any order and a parent chain may be as long
// as the list. Every step here takes time about proportional to n log n and stack space that
// does not grow with the depth of the tree.
class FolderTree {
public:
    static FolderExList createSortedFolderArray(int accountId);
    static FolderExList createSortedFolderArray(const FolderList& folders);

    static FolderExList readFolders(const FolderList& folders);
    // Folders whose parent is missing, and folders in a parent cycle, end up directly under the
    // root at depth 0, and so do all their descendants. Children are kept in the order in which
    // repeated passes over the list would attach them: a folder joins in the first pass that
    // finds its parent already attached. When several folders share an id, children go under
    // the one attached first. `steps`, when given, receives the number of list entries and
    // candidate attachments the build handled (a measure of its work).
    static std::unique_ptr<FolderTreeNode> buildFolderTree(FolderExList folders,
                                                           std::size_t* steps = nullptr);
    // Attaches one folder under the first node, in pre-order and children order, whose id is
    // its parent id; false (folder left as it was) when there is none.
    static bool addChildRecursive(FolderTreeNode& tree,
                                  std::unique_ptr<FolderInformationEx>& folder);
    // The root's descendants in pre-order, each level sorted; the root itself is left out.
    static FolderExList parseTree(FolderTreeNode& root);
    static void expandNode(FolderTreeNode& node, FolderExList& folders);
    static void sortChildren(FolderTreeNode& node);
    // Negative when a sorts before b.
    static int compareFolderNode(const FolderTreeNode& a, const FolderTreeNode& b);
};

} // namespace quilm
