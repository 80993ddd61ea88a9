#include "store/FolderTree.h"

#include "platform/foundation/Text.h"

#include <algorithm>

namespace quilm {

FolderExList FolderTree::createSortedFolderArray(int accountId) {
    return createSortedFolderArray(FolderInformation::loadAll(accountId));
}

FolderExList FolderTree::createSortedFolderArray(const FolderList& folders) {
    auto root = buildFolderTree(readFolders(folders));
    return parseTree(*root);
}

FolderExList FolderTree::readFolders(const FolderList& folders) {
    FolderExList wrapped;
    for (const auto& folder : folders) {
        if (folder) {
            wrapped.push_back(
                std::make_unique<FolderInformationEx>(FolderInformationEx{folder, 0}));
        }
    }
    return wrapped;
}

std::unique_ptr<FolderTreeNode> FolderTree::buildFolderTree(FolderExList folders) {
    auto root = std::make_unique<FolderTreeNode>();
    auto rootIt = std::find_if(folders.begin(), folders.end(), [](const auto& ex) {
        return ex->folder->folderId == FolderInformation::Root;
    });
    if (rootIt != folders.end()) {
        root->node = std::move(*rootIt);
        folders.erase(rootIt);
    } else {
        auto empty = std::make_shared<FolderInformation>();
        empty->folderId = FolderInformation::Root;
        root->node = std::make_unique<FolderInformationEx>(FolderInformationEx{empty, 0});
    }
    root->node->depth = -1;
    while (!folders.empty()) {
        bool attached = false;
        for (auto& folder : folders) {
            if (addChildRecursive(*root, folder)) {
                attached = true;
            }
        }
        std::erase_if(folders, [](const auto& ex) { return !ex; });
        if (!attached) {
            for (auto& orphan : folders) {
                orphan->depth = 0;
                auto child = std::make_unique<FolderTreeNode>();
                child->node = std::move(orphan);
                root->children.push_back(std::move(child));
            }
            folders.clear();
        }
    }
    return root;
}

bool FolderTree::addChildRecursive(FolderTreeNode& tree,
                                   std::unique_ptr<FolderInformationEx>& folder) {
    if (tree.node->folder->folderId == folder->folder->parentFolderId) {
        folder->depth = tree.node->depth + 1;
        auto child = std::make_unique<FolderTreeNode>();
        child->node = std::move(folder);
        tree.children.push_back(std::move(child));
        return true;
    }
    for (auto& child : tree.children) {
        if (addChildRecursive(*child, folder)) {
            return true;
        }
    }
    return false;
}

FolderExList FolderTree::parseTree(FolderTreeNode& root) {
    FolderExList folders;
    sortChildren(root);
    for (auto& child : root.children) {
        expandNode(*child, folders);
    }
    return folders;
}

void FolderTree::expandNode(FolderTreeNode& node, FolderExList& folders) {
    folders.push_back(std::make_unique<FolderInformationEx>(*node.node));
    sortChildren(node);
    for (auto& child : node.children) {
        expandNode(*child, folders);
    }
}

void FolderTree::sortChildren(FolderTreeNode& node) {
    std::stable_sort(node.children.begin(), node.children.end(), [](const auto& a, const auto& b) {
        // Equal ids would claim to be less than each other; a sort needs a strict order.
        return a->node->folder->folderId != b->node->folder->folderId &&
               compareFolderNode(*a, *b) < 0;
    });
}

int FolderTree::compareFolderNode(const FolderTreeNode& a, const FolderTreeNode& b) {
    const std::int32_t idA = a.node->folder->folderId;
    const std::int32_t idB = b.node->folder->folderId;
    if (idA >= 0 && idB >= 0) {
        const auto nameA = Text::utf8ToUtf16(a.node->folder->folderNameOnLocal);
        const auto nameB = Text::utf8ToUtf16(b.node->folder->folderNameOnLocal);
        return nameA < nameB ? -1 : (nameA == nameB ? 0 : 1);
    }
    if (idA < 0 && idB >= 0) {
        return -1;
    }
    if (idA >= 0) {
        return 1;
    }
    return idA > idB ? -1 : (idA == idB ? -1 : 1);
}

} // namespace quilm
