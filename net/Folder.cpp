#include "net/Folder.h"

#include "codec/ModifiedUTF7Decoding.h"
#include "net/ImapClient.h"
#include "platform/foundation/Text.h"
#include "store/ImapLogInformation.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quilm {

namespace {

// Folders nested deeper than this are not listed, so a server cannot make the listing endless.
constexpr int kMaxDepth = 64;

int depthOf(const Folder& folder) {
    int depth = 0;
    for (const Folder* node = folder.parent; node; node = node->parent) {
        ++depth;
    }
    return depth;
}

FolderInformation* recordWithId(FolderList& folders, int folderId) {
    for (const auto& record : folders) {
        if (record && record->folderId == folderId) {
            return record.get();
        }
    }
    return nullptr;
}

} // namespace

Folder::Folder(const ImapResponse& list, char fallbackSeparator) : separator(fallbackSeparator) {
    const auto& values = list.values;
    if (!values.empty() && values[0].isList()) {
        for (const auto& attribute : values[0].items) {
            const std::string_view name = attribute.string().value_or("");
            if (Text::equalsIgnoringAsciiCase(name, "\\HasNoChildren") ||
                Text::equalsIgnoringAsciiCase(name, "\\NoInferiors")) {
                hasChildren = false;
            } else if (Text::equalsIgnoringAsciiCase(name, "\\Noselect") ||
                       Text::equalsIgnoringAsciiCase(name, "\\NonExistent")) {
                canSelect = false;
            } else {
                for (const char* use : {"\\Drafts", "\\Sent", "\\Trash", "\\Junk", "\\Archive",
                                        "\\All", "\\Flagged"}) {
                    if (Text::equalsIgnoringAsciiCase(name, use)) {
                        specialUse = use;
                    }
                }
            }
        }
    }
    if (values.size() > 1) {
        if (values[1].isNil()) {
            separator = 0;
        } else if (const auto text = values[1].string(); text && !text->empty()) {
            separator = text->front();
        }
    }
    folderName = values.size() > 2 ? std::string(values[2].string().value_or("")) : std::string();
    setFolderNameAndPathDecoded();
}

bool Folder::isStorableName(std::string_view name) {
    // CR, LF and NUL can be sent in no command and kept in no settings file; bytes that are no
    // UTF-8 would come back from the store changed, and then name another folder or none.
    return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
           Text::utf16ToUtf8(Text::utf8ToUtf16(name)) == name;
}

std::string Folder::displayName(std::string_view name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\0') {
            out += "\\0";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    // Bytes that are no UTF-8 become replacement characters, so the text can be shown.
    return Text::utf16ToUtf8(Text::utf8ToUtf16(out));
}

Folder& Folder::root() {
    Folder* node = this;
    while (node->parent) {
        node = node->parent;
    }
    return *node;
}

std::string Folder::leaf() const {
    if (!folderName) {
        return {};
    }
    const auto cut = separator ? folderName->rfind(separator) : std::string::npos;
    return cut == std::string::npos ? *folderName : folderName->substr(cut + 1);
}

void Folder::setFolderNameAndPathDecoded() {
    if (!folderName) {
        folderNameDecoded.clear();
        fullPathDecoded.clear();
        return;
    }
    const std::string raw = leaf();
    // A name that is not valid modified UTF-7 is shown as the server spelled it.
    folderNameDecoded = ModifiedUTF7Decoding::stringUsingModifiedUTF7Decoding(raw).value_or(raw);
    fullPathDecoded = folderName->substr(0, folderName->size() - raw.size()) + folderNameDecoded;
}

bool Folder::createChildren(ImapClient& client) {
    if (!children.empty()) {
        return true;
    }
    ImapCommand command("LIST \"\" ");
    std::string prefix;
    if (!folderName) {
        command.astring("%");
    } else {
        if (!separator || depthOf(*this) >= kMaxDepth) {
            return true;
        }
        prefix = *folderName + separator;
        command.astring(prefix + "%");
    }
    const auto reply = client.transaction(command, "LIS ");
    if (!reply) {
        return false;
    }
    if (!folderName) {
        client.decideSeparator(*reply);
    }
    Folder& top = root();
    for (const auto& response : reply->untagged) {
        if (response.name != "LIST") {
            continue;
        }
        auto child = std::make_unique<Folder>(response, client.separator);
        // Only names one level below this one: a name with a wildcard character in it must
        // not make the listing return its parent or itself again.
        if (folderName) {
            const std::string& name = *child->folderName;
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
                name.find(separator, prefix.size()) != std::string::npos) {
                continue;
            }
        }
        // Refused at the edge: such a folder cannot be named in a command or kept here, and it
        // must not stop the rest of the tree.
        if (!isStorableName(*child->folderName)) {
            top.skipped.push_back({displayName(*child->folderName),
                                   "its name holds a line break, a NUL or bytes that are no "
                                   "UTF-8"});
            continue;
        }
        if (top.listedCount >= kMaxFolders) {
            top.truncated = true;
            return true;
        }
        ++top.listedCount;
        child->parent = this;
        if (child->hasChildren && !child->createChildren(client)) {
            return false;
        }
        children.push_back(std::move(child));
    }
    return true;
}

bool Folder::parseLinesFromSelect(const std::vector<ImapResponse>& responses) {
    for (const auto& response : responses) {
        if (response.kind != ImapResponse::Kind::Untagged) {
            continue;
        }
        if (response.number) {
            const int count =
                static_cast<int>(std::min<std::uint64_t>(*response.number, INT32_MAX));
            if (response.name == "EXISTS") {
                exists = count;
                existsReported = true;
            } else if (response.name == "RECENT") {
                recent = count;
            }
            continue;
        }
        if (response.status != ImapResponse::Status::Ok || response.codeValues.empty()) {
            continue;
        }
        if (response.code == "UIDVALIDITY" && response.codeValues[0].isNumber()) {
            uIdValidity = response.codeValues[0].text;
        } else if (response.code == "UIDNEXT" && response.codeValues[0].isNumber()) {
            nextMessageUId = response.codeValues[0].text;
        }
    }
    return !uIdValidity.empty();
}

void Folder::prepareForUIdValidity(std::vector<Folder*>& selectable) {
    if (folderName && canSelect) {
        selectable.push_back(this);
    }
    for (const auto& child : children) {
        child->prepareForUIdValidity(selectable);
    }
}

bool Folder::getUIdValidity(ImapClient& client, Folder& root) {
    std::vector<Folder*> nodes;
    root.prepareForUIdValidity(nodes);
    if (nodes.empty()) {
        return true;
    }
    std::vector<ImapCommand> commands;
    commands.reserve(nodes.size());
    for (const Folder* node : nodes) {
        commands.push_back(ImapCommand("SELECT ").astring(*node->folderName));
    }
    const auto replies = client.transactionBatch(commands);
    client.selected_ = false;
    if (!replies) {
        return false;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& reply = (*replies)[i];
        Folder& node = *nodes[i];
        // One folder the user may list but not read stops only that folder.
        if (!reply.isOk()) {
            node.readable = false;
            root.skipped.push_back({displayName(*node.folderName),
                                    "the server refused to open it: " + reply.tagged.line});
        } else if (!node.parseLinesFromSelect(reply.untagged)) {
            node.readable = false;
            root.skipped.push_back(
                {displayName(*node.folderName), "the server gave it no UIDVALIDITY"});
        }
    }
    // A refused SELECT leaves no folder selected.
    if ((*replies).back().isOk()) {
        client.selected_ = true;
        client.selectedPath_ = *nodes.back()->folderName;
        client.selectedUIdValidity_ = nodes.back()->uIdValidity;
    }
    return true;
}

std::vector<std::string> Folder::getFolderNamesInRoot() const {
    std::vector<std::string> names;
    for (const auto& child : children) {
        if (child->folderName == "[Gmail]") {
            for (const auto& grandchild : child->children) {
                names.push_back(grandchild->fullPathDecoded);
            }
        } else {
            names.push_back(child->folderNameDecoded);
        }
    }
    return names;
}

int Folder::treatParticularFolder(ImapClient& client, FolderList& localFolders) {
    int candidate = FolderInformation::NoFolder;
    if (!folderName) {
        candidate = FolderInformation::Root;
    } else if (Text::equalsIgnoringAsciiCase(*folderName, "INBOX")) {
        // Only the top-level INBOX is the inbox; a sub-folder named so is an ordinary one.
        candidate = FolderInformation::Inbox;
    } else if (fullPathDecoded == client.imapDeletedMessage) {
        candidate = FolderInformation::Trash;
    } else if (fullPathDecoded == client.imapSentMessage) {
        candidate = FolderInformation::Sent;
    } else if (fullPathDecoded == client.imapDrafts) {
        candidate = FolderInformation::Drafts;
    } else if (!parent || !parent->folderName) {
        // Only a top-level folder called exactly so stands for the outbox: "Resend" and
        // "Sending" are the user's own.
        if (!Text::equalsIgnoringAsciiCase(folderNameDecoded, "Send")) {
            return FolderInformation::NoFolder;
        }
        candidate = FolderInformation::Outbox;
    } else {
        return FolderInformation::NoFolder;
    }
    FolderInformation* record = recordWithId(localFolders, candidate);
    if (!record) {
        return FolderInformation::NoFolder;
    }
    // An unreadable folder says nothing of its identity: the record keeps its own.
    if (folderName && readable && uIdValidity != record->uId) {
        record->uId = uIdValidity;
        if (client.delegate) {
            client.delegate->updateFolderUIdCallback(client.accountId, candidate, uIdValidity);
        }
    }
    record->parentFolderId = FolderInformation::Root;
    record->isExistInImap = true;
    const std::string path = folderName.value_or("");
    if (path != record->folderPathOnServer) {
        record->folderPathOnServer = path;
        if (client.delegate) {
            client.delegate->updateParticularFolderPathCallback(client.accountId, candidate, path);
        }
    }
    return record->folderId;
}

bool Folder::isFoundInCandidateFolders(const std::vector<std::string>& candidates,
                                       const std::string& targetFolder) {
    return std::find(candidates.begin(), candidates.end(), targetFolder) != candidates.end();
}

bool Folder::hasPath(const std::string& path) const {
    if (folderName && *folderName == path) {
        return true;
    }
    return std::any_of(children.begin(), children.end(),
                       [&](const auto& child) { return child->hasPath(path); });
}

const Folder* Folder::findSpecialUse(std::string_view use) const {
    if (folderName && Text::equalsIgnoringAsciiCase(specialUse, use)) {
        return this;
    }
    for (const auto& child : children) {
        if (const Folder* found = child->findSpecialUse(use)) {
            return found;
        }
    }
    return nullptr;
}

bool Folder::isApplicableFolder(const ImapClient& client) const {
    const struct {
        const std::string* setting;
        int folderId;
        const char* use;
    } localOnly[] = {
        {&client.imapDrafts, FolderInformation::Drafts, "\\Drafts"},
        {&client.imapSentMessage, FolderInformation::Sent, "\\Sent"},
        {&client.imapDeletedMessage, FolderInformation::Trash, "\\Trash"},
    };
    for (const auto& special : localOnly) {
        if (special.setting->starts_with("Local") &&
            (Text::equalsIgnoringAsciiCase(specialUse, special.use) ||
             isFoundInCandidateFolders(ImapClient::wellKnownNames(special.folderId),
                                       folderNameDecoded))) {
            return false;
        }
    }
    if (Text::equalsIgnoringAsciiCase(fullPathDecoded, "[Gmail]")) {
        return false;
    }
    if (client.imapPathPrefix.empty() || client.imapPathPrefix == "/") {
        return true;
    }
    return fullPathDecoded.find(client.imapPathPrefix) != std::string::npos;
}

// The local records of ordinary folders as the reflection starts, by server path and by
// identity, in list order; and every path of the server's tree. Records the reflection adds
// or claims are marked as on the server, so they never match again and need no entry.
struct Folder::Index {
    std::unordered_map<std::string, std::vector<FolderInformation*>> byPath;
    std::unordered_map<std::string, std::vector<FolderInformation*>> byUId;
    std::unordered_set<std::string> serverPaths;

    static const std::vector<FolderInformation*>&
    in(const std::unordered_map<std::string, std::vector<FolderInformation*>>& map,
       const std::string& key) {
        static const std::vector<FolderInformation*> none;
        const auto found = map.find(key);
        return found == map.end() ? none : found->second;
    }
};

void Folder::reflectInLocalFolders(ImapClient& client, FolderList& localFolders, int parentFolderId,
                                   const Index& index) {
    if (!readable && folderName) {
        // Known here by its path: it stays as it is, mail and identity, until it can be read.
        // Unknown, it is mirrored like a folder that cannot be selected.
        uIdValidity.clear();
        for (FolderInformation* record : Index::in(index.byPath, *folderName)) {
            if (!record->isExistInImap && record->folderPathOnServer == *folderName) {
                uIdValidity = record->uId;
                break;
            }
        }
    }
    const int special = treatParticularFolder(client, localFolders);
    const bool applicable = isApplicableFolder(client);
    int childParent = parentFolderId;
    if (special != FolderInformation::NoFolder) {
        childParent = special;
    } else {
        FolderInformation* known = nullptr;
        const std::string path = folderName.value_or("");
        // The same path and identity; else a rename: the identity, under a path the server
        // no longer has. UIDVALIDITY is unique per name only, so it alone proves nothing.
        for (FolderInformation* record : Index::in(index.byPath, path)) {
            if (!record->isExistInImap && record->uId == uIdValidity &&
                record->folderPathOnServer == path) {
                known = record;
                break;
            }
        }
        if (!known && !uIdValidity.empty()) {
            for (FolderInformation* record : Index::in(index.byUId, uIdValidity)) {
                if (!record->isExistInImap && record->uId == uIdValidity &&
                    !index.serverPaths.count(record->folderPathOnServer)) {
                    known = record;
                    break;
                }
            }
        }
        if (known) {
            known->isExistInImap = true;
            if (applicable) {
                if (known->parentFolderId != parentFolderId) {
                    known->parentFolderId = parentFolderId;
                    if (client.delegate) {
                        client.delegate->moveFolderCallback(client.accountId, known->folderId,
                                                            parentFolderId);
                    }
                }
                // A parent renamed on the server changes the path but not the name; the
                // receiver copies both from the working list, so it hears of that too.
                if (folderNameDecoded != known->folderNameOnLocal ||
                    folderName.value_or("") != known->folderPathOnServer) {
                    known->folderNameOnLocal = folderNameDecoded;
                    known->folderPathOnServer = folderName.value_or("");
                    if (client.delegate) {
                        client.delegate->renameFolderCallback(client.accountId, known->folderId,
                                                              folderNameDecoded);
                    }
                }
                childParent = known->folderId;
            } else if (client.delegate) {
                client.delegate->deleteFolderCallback(client.accountId, known->folderId);
            }
        } else if (applicable && folderName) {
            auto record = std::make_shared<FolderInformation>();
            record->uId = uIdValidity;
            record->folderNameOnLocal = folderNameDecoded;
            record->parentFolderId = parentFolderId;
            record->folderPathOnServer = *folderName;
            record->folderId =
                client.delegate ? client.delegate->issueFolderIdCallback(client.accountId) : 0;
            record->isExistInImap = true;
            localFolders.push_back(record);
            if (client.delegate) {
                client.delegate->addFolderCallback(client.accountId, *record);
            }
            childParent = record->folderId;
        }
    }
    for (const auto& child : children) {
        child->reflectInLocalFolders(client, localFolders, childParent, index);
    }
}

void Folder::reflectInLocalFolders(ImapClient& client, FolderList& localFolders) {
    const struct {
        int folderId;
        const std::string* setting;
    } specials[] = {
        {FolderInformation::Drafts, &client.imapDrafts},
        {FolderInformation::Sent, &client.imapSentMessage},
        {FolderInformation::Trash, &client.imapDeletedMessage},
    };
    for (const auto& special : specials) {
        FolderInformation* record = recordWithId(localFolders, special.folderId);
        if (record && special.setting->starts_with("Local") && !(record->uId.starts_with("l"))) {
            record->uId = ImapLogInformation::issueTempUID();
        }
    }
    Index index;
    for (const auto& record : localFolders) {
        if (record && record->folderId > 0) {
            index.byPath[record->folderPathOnServer].push_back(record.get());
            index.byUId[record->uId].push_back(record.get());
        }
    }
    std::vector<const Folder*> nodes{this};
    while (!nodes.empty()) {
        const Folder* node = nodes.back();
        nodes.pop_back();
        if (node->folderName) {
            index.serverPaths.insert(*node->folderName);
        }
        for (const auto& child : node->children) {
            nodes.push_back(child.get());
        }
    }
    reflectInLocalFolders(client, localFolders, FolderInformation::Root, index);
    if (truncated) {
        // Part of the tree was not listed: a local folder not seen may still be there.
        return;
    }
    // A folder with a temporary identity was made here and is not on the server yet (its
    // creation is queued, or was refused): its mail exists only here, so it stays.
    const auto gone = [](const auto& record) {
        return record && !record->isExistInImap && record->folderId > 0 &&
               !record->uId.starts_with("l");
    };
    std::vector<int> goneIds;
    for (const auto& record : localFolders) {
        if (gone(record)) {
            goneIds.push_back(record->folderId);
        }
    }
    std::erase_if(localFolders, gone);
    for (const int folderId : goneIds) {
        if (client.delegate) {
            client.delegate->deleteFolderCallback(client.accountId, folderId);
        }
    }
}

} // namespace quilm
