#include "store/FolderTree.h"

#include "platform/foundation/Text.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <utility>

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

std::unique_ptr<FolderTreeNode> FolderTree::buildFolderTree(FolderExList folders,
                                                            std::size_t* steps) {
    std::size_t work = 0;
    std::erase_if(folders, [](const auto& ex) { return !ex || !ex->folder; });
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

    // The order of each node's children decides the order of equal names after the sort, so it
    // stays what passes over the list would give: a folder joins in the first pass that finds
    // its parent attached, and within a pass in list order. Children after their parent in the
    // list join in the parent's pass, those before it one pass later.
    std::unordered_map<std::int32_t, std::vector<std::size_t>> waiting;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        waiting[folders[i]->folder->parentFolderId].push_back(i);
        ++work;
    }
    using Slot = std::pair<std::size_t, std::size_t>; // pass, list position
    std::priority_queue<Slot, std::vector<Slot>, std::greater<>> ready;
    std::unordered_map<std::int32_t, FolderTreeNode*> parentWithId;
    auto offerChildren = [&](FolderTreeNode* node, std::size_t pass, std::size_t position) {
        // A later folder with an id already in the tree gets no children: they went to the
        // first one, which the passes would find as soon as it is there.
        if (!parentWithId.emplace(node->node->folder->folderId, node).second) {
            return;
        }
        const auto it = waiting.find(node->node->folder->folderId);
        if (it == waiting.end()) {
            return;
        }
        for (const std::size_t child : it->second) {
            ready.emplace(child > position ? pass : pass + 1, child);
            ++work;
        }
        waiting.erase(it);
    };
    // The root is there before the first pass, which takes all its children.
    offerChildren(root.get(), 0, std::numeric_limits<std::size_t>::max());
    while (!ready.empty()) {
        const auto [pass, position] = ready.top();
        ready.pop();
        ++work;
        auto& folder = folders[position];
        FolderTreeNode& parent = *parentWithId.at(folder->folder->parentFolderId);
        folder->depth = parent.node->depth + 1;
        auto child = std::make_unique<FolderTreeNode>();
        child->node = std::move(folder);
        FolderTreeNode* attached = child.get();
        parent.children.push_back(std::move(child));
        offerChildren(attached, pass, position);
    }
    // What no pass could attach: missing parents, cycles, and everything below them.
    for (auto& orphan : folders) {
        if (orphan) {
            ++work;
            orphan->depth = 0;
            auto child = std::make_unique<FolderTreeNode>();
            child->node = std::move(orphan);
            root->children.push_back(std::move(child));
        }
    }
    if (steps) {
        *steps = work;
    }
    return root;
}

bool FolderTree::addChildRecursive(FolderTreeNode& tree,
                                   std::unique_ptr<FolderInformationEx>& folder) {
    // An explicit stack instead of recursion: a tree can be as deep as the folder list is long.
    std::vector<FolderTreeNode*> pending{&tree};
    while (!pending.empty()) {
        FolderTreeNode* current = pending.back();
        pending.pop_back();
        if (current->node->folder->folderId == folder->folder->parentFolderId) {
            folder->depth = current->node->depth + 1;
            auto child = std::make_unique<FolderTreeNode>();
            child->node = std::move(folder);
            current->children.push_back(std::move(child));
            return true;
        }
        for (auto it = current->children.rbegin(); it != current->children.rend(); ++it) {
            pending.push_back(it->get());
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
    // Pre-order from an explicit stack, children pushed last-first so the first comes out next.
    std::vector<FolderTreeNode*> pending{&node};
    while (!pending.empty()) {
        FolderTreeNode* current = pending.back();
        pending.pop_back();
        folders.push_back(std::make_unique<FolderInformationEx>(*current->node));
        sortChildren(*current);
        for (auto it = current->children.rbegin(); it != current->children.rend(); ++it) {
            pending.push_back(it->get());
        }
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
