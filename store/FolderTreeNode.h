#pragma once

#include "store/FolderInformationEx.h"

#include <memory>
#include <vector>

namespace quilm {

class FolderTreeNode {
public:
    FolderTreeNode() = default;
    FolderTreeNode(FolderTreeNode&&) = default;
    FolderTreeNode& operator=(FolderTreeNode&&) = default;
    // Frees the subtree without recursing, so a parent chain as long as folder.dat allows
    // cannot exhaust the stack.
    ~FolderTreeNode();

    std::unique_ptr<FolderInformationEx> node;
    std::vector<std::unique_ptr<FolderTreeNode>> children;
};

} // namespace quilm
