#pragma once

#include "store/FolderInformationEx.h"
#include "store/FolderTreeNode.h"

#include <memory>
#include <vector>

namespace quilm {

using FolderExList = std::vector<std::unique_ptr<FolderInformationEx>>;

// Turns an account's flat folder list into the sorted, depth-annotated list the folder
// screens show: special folders first (inbox first, trash last), then by name.
class FolderTree {
public:
    static FolderExList createSortedFolderArray(int accountId);
    static FolderExList createSortedFolderArray(const FolderList& folders);

    static FolderExList readFolders(const FolderList& folders);
    // Folders whose parent is missing end up directly under the root.
    static std::unique_ptr<FolderTreeNode> buildFolderTree(FolderExList folders);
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
