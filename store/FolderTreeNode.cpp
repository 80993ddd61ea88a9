#include "store/FolderTreeNode.h"

namespace quilm {

FolderTreeNode::~FolderTreeNode() {
    std::vector<std::unique_ptr<FolderTreeNode>> pending;
    pending.swap(children);
    while (!pending.empty()) {
        std::unique_ptr<FolderTreeNode> last = std::move(pending.back());
        pending.pop_back();
        for (auto& child : last->children) {
            pending.push_back(std::move(child));
        }
        // Childless now, so its own destructor has nothing left to descend into.
        last->children.clear();
    }
}

} // namespace quilm
