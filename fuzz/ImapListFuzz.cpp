// LIST replies made into folder nodes: the decoded names and paths, the names shown at the top
// of the tree (with a "[Gmail]" node's children in its place) and the candidate match that
// picks special folders. Nothing may crash, and the decoded forms must agree with each other.
#include "net/Folder.h"
#include "net/ImapResponse.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using quilm::Folder;
using quilm::ImapResponse;

namespace {

// A node made from a LIST response, with what its decoding gave the first time.
void checkDecoding(Folder& folder) {
    if (!folder.folderName) {
        std::abort();
    }
    const std::string name = folder.folderNameDecoded;
    const std::string path = folder.fullPathDecoded;
    // The path is the undecoded parent levels followed by the decoded last level.
    if (!path.ends_with(name)) {
        std::abort();
    }
    const std::string parents = path.substr(0, path.size() - name.size());
    if (!folder.folderName->starts_with(parents)) {
        std::abort();
    }
    if (folder.separator && parents.find(folder.separator) == std::string::npos &&
        !parents.empty()) {
        std::abort();
    }
    folder.setFolderNameAndPathDecoded();
    if (folder.folderNameDecoded != name || folder.fullPathDecoded != path) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ImapResponse::Reader reader;
    reader.append(input);

    Folder root;
    Folder* gmail = nullptr;
    while (auto response = reader.next()) {
        if (response->kind != ImapResponse::Kind::Untagged || response->name != "LIST") {
            continue;
        }
        auto folder = std::make_unique<Folder>(*response, '/');
        checkDecoding(*folder);
        // Names under a "[Gmail]" node seen before go below it, as the listing would put them.
        Folder* parent = &root;
        if (gmail && gmail->separator &&
            folder->folderName->starts_with("[Gmail]" + std::string(1, gmail->separator))) {
            parent = gmail;
        }
        folder->parent = parent;
        if (parent == &root && folder->folderName == "[Gmail]" && !gmail) {
            gmail = folder.get();
        }
        parent->children.push_back(std::move(folder));
    }

    const std::vector<std::string> names = root.getFolderNamesInRoot();
    std::size_t expected = 0;
    for (const auto& child : root.children) {
        expected += child->folderName == "[Gmail]" ? child->children.size() : 1;
    }
    if (names.size() != expected) {
        std::abort();
    }

    // Every name contains itself; no name is found among no candidates; and the answer is
    // whether some candidate is a part of the name.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!Folder::isFoundInCandidateFolders({names[i]}, names[i]) ||
            Folder::isFoundInCandidateFolders({}, names[i])) {
            std::abort();
        }
        const std::string& other = names[(i + 1) % names.size()];
        const bool found = Folder::isFoundInCandidateFolders({other, "Trash"}, names[i]);
        const bool part = names[i].find(other) != std::string::npos ||
                          names[i].find("Trash") != std::string::npos;
        if (found != part) {
            std::abort();
        }
    }
    return 0;
}
