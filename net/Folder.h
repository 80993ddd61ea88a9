#pragma once

#include "net/ImapResponse.h"
#include "store/FolderInformation.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

class ImapClient;

// One node of a server's folder tree, from its LIST response, with the data of its SELECT, and
// the mirroring of the tree onto an account's local folder records. The root has no name.
class Folder {
public:
    Folder() = default;
    // A node from one LIST response; the separator the response gives, else `separator`.
    explicit Folder(const ImapResponse& list, char separator = '/');

    // The path exactly as the server gave it (modified UTF-7, levels joined by the separator);
    // nothing for the root.
    std::optional<std::string> folderName;
    std::string uIdValidity;
    std::vector<std::unique_ptr<Folder>> children;
    Folder* parent = nullptr;
    bool hasChildren = true;
    bool canSelect = true;
    int exists = 0;
    // Whether the SELECT gave the EXISTS count at all.
    bool existsReported = false;
    int recent = 0;
    std::string nextMessageUId;
    // The last level decoded, and the path before it as it stands followed by that.
    std::string folderNameDecoded;
    std::string fullPathDecoded;
    // The purpose the server marks the folder for ("\\Sent", "\\Drafts", "\\Trash", ...).
    std::string specialUse;
    // The hierarchy separator of this node's LIST response; 0 for a flat name space.
    char separator = '/';
    // False when the server refused the folder's SELECT (a folder the user may list but not
    // read) or gave it no identity: its local folder is kept as it stands, unsynchronised.
    bool readable = true;

    // Folders a listing leaves out, and why: a name the store cannot hold (CR, LF or NUL,
    // bytes that are no UTF-8), a SELECT the server refused, folders past kMaxFolders. Kept
    // on the root; names are shown escaped.
    struct Skipped {
        std::string name;
        std::string why;
    };
    std::vector<Skipped> skipped;
    // Folders one tree may hold; past it the listing stops and `truncated` is set, so the
    // mirroring removes no local folder it did not get to see.
    static constexpr std::size_t kMaxFolders = 10000;
    std::size_t listedCount = 0;
    bool truncated = false;

    // Whether a server's folder name can be kept in the store and sent back unchanged.
    static bool isStorableName(std::string_view name);
    // The name with CR, LF, NUL and other control bytes written as \r, \n, \0, \xHH.
    static std::string displayName(std::string_view name);

    void setFolderNameAndPathDecoded();
    // Lists the sub-folders, depth first, one LIST per node that may have children. A failure
    // stops the listing; the children listed so far stay.
    bool createChildren(ImapClient& client);
    // The responses of one SELECT. False when the folder's identity (UIDVALIDITY) is missing.
    bool parseLinesFromSelect(const std::vector<ImapResponse>& responses);
    // The selectable nodes of this subtree, a folder before its children.
    void prepareForUIdValidity(std::vector<Folder*>& selectable);
    // Selects every selectable folder of the tree, in batches, and keeps their SELECT data.
    // A folder whose SELECT was refused or lacked its UIDVALIDITY is marked unreadable and
    // noted in the root's `skipped`; the others go on. False only when the replies could not
    // be read (the session is gone): the reflection must not run on part of the tree.
    static bool getUIdValidity(ImapClient& client, Folder& root);

    // The decoded names of the top-level folders; the children of a top-level "[Gmail]" are
    // listed in its place by their full decoded paths.
    std::vector<std::string> getFolderNamesInRoot() const;
    // Whether this subtree has a folder of this server path.
    bool hasPath(const std::string& path) const;
    // The first node of this subtree, depth first, that the server marks for `use`.
    const Folder* findSpecialUse(std::string_view use) const;
    // The id of the special local folder this node stands for (0 for the root), or -6. Updates
    // the record and tells the client's delegate what changed.
    int treatParticularFolder(ImapClient& client, FolderList& localFolders);
    bool isApplicableFolder(const ImapClient& client) const;
    // Whether the folder's last level is one of the candidates (whole and case-sensitive).
    static bool isFoundInCandidateFolders(const std::vector<std::string>& candidates,
                                          const std::string& targetFolder);
    // The whole reflection from the root, then the sweep of local folders the server lost.
    // Each node finds its local record through an index, so the reflection is linear in the
    // number of folders.
    void reflectInLocalFolders(ImapClient& client, FolderList& localFolders);

private:
    struct Index;
    void reflectInLocalFolders(ImapClient& client, FolderList& localFolders, int parentFolderId,
                               const Index& index);
    std::string leaf() const;
    Folder& root();
};

} // namespace quilm
