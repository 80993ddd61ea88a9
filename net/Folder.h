#pragma once

#include "net/ImapResponse.h"
#include "store/FolderInformation.h"

#include <memory>
#include <optional>
#include <string>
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

    void setFolderNameAndPathDecoded();
    // Lists the sub-folders, depth first, one LIST per node that may have children. A failure
    // stops the listing; the children listed so far stay.
    bool createChildren(ImapClient& client);
    // The responses of one SELECT. False when the folder's identity (UIDVALIDITY) is missing.
    bool parseLinesFromSelect(const std::vector<ImapResponse>& responses);
    // The selectable nodes of this subtree, a folder before its children.
    void prepareForUIdValidity(std::vector<Folder*>& selectable);
    // Selects every selectable folder of the tree, in batches, and keeps their SELECT data.
    // False when any SELECT got no reply, was refused, or lacked its UIDVALIDITY: the
    // reflection must not run on part of the tree.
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
    void reflectInLocalFolders(ImapClient& client, FolderList& localFolders, int parentFolderId);
    // The whole reflection from the root, then the sweep of local folders the server lost.
    void reflectInLocalFolders(ImapClient& client, FolderList& localFolders);

private:
    std::string leaf() const;
};

} // namespace quilm
