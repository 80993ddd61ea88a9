#pragma once

#include "net/Folder.h"
#include "net/ImapClientDelegate.h"
#include "net/ImapCommand.h"
#include "net/ImapResponse.h"
#include "net/SocketConnection.h"
#include "store/AttachmentInformation.h"
#include "store/FolderInformation.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quilm {

class AccountInformation;
class MessageInformation;
class MimeElement;

// The IMAP4 session of the program: login, the special folders, the folder tree, fetching,
// flags, moving and deleting messages. Every change to the local store goes to the delegate.
// One instance serves the whole process; `lock` keeps the commands of its users (the
// connection thread, an attachment fetched on demand) from interleaving, and every locked
// operation selects the folder it works on.
//
// Replies are read by a full response parser: a command ends at the tagged response whose
// whole tag matches, literals are taken by their byte count wherever they stand, and each
// command of a pipelined batch has its own tag and its status checked. A refusal keeps the
// server's line for getServerMessage; a reply the client cannot follow (garbage, a wrong tag,
// a cut literal, a BYE, more than 256 MiB) closes the connection, since nothing after it could
// be trusted to belong to the next command.
class ImapClient : public SocketConnection {
    friend class Folder;

public:
    // A command's responses: what came untagged before its tagged status, and that status.
    struct Reply {
        std::vector<ImapResponse> untagged;
        ImapResponse tagged;
        bool isOk() const;
    };

    // How a command ended, decided in one place for every command. Only No and Bad are the
    // server's answer; the others say nothing about whether the server would take it.
    enum class Outcome { Ok, No, Bad, Disconnected, TimedOut, Cancelled, LocalError };

    // What one SELECT and the searches of a folder's UIDs found.
    struct FolderListing {
        std::string uIdValidity;
        std::uint32_t uIdNext = 0;
        // Every UID in the folder, ascending, and those marked \Deleted.
        std::vector<std::uint32_t> all;
        std::vector<std::uint32_t> deleted;
    };

    // Commands sent in one write; a longer batch takes several round trips.
    static constexpr std::size_t kMaxBatch = 32;
    // A UID set longer than this is split over several commands.
    static constexpr std::size_t kMaxUIdSetLength = 900;
    // UIDs one search may name (a folder of this many messages is beyond any phone's store).
    static constexpr std::size_t kMaxSearchResult = 1'000'000;

    static ImapClient& instance();
    // "TN00000 ", "TN00001 ", ...: the tags of pipelined commands.
    static std::string issueTransactionNumber();

    ImapClient();

    // Held, not owned; set by the connection thread before each session.
    ImapClientDelegate* delegate = nullptr;
    FolderList localFolderArray;
    std::unique_ptr<Folder> folder;
    char separator = '/';
    int accountId = -1;
    std::string accountAddress;
    std::string imapDrafts;
    std::string imapSentMessage;
    std::string imapDeletedMessage;
    std::string imapPathPrefix;
    bool isSameAsPriorAccount = false;
    std::mutex lock;

    // Connects and reads the server's greeting; -3 when it is no IMAP greeting or a BYE.
    [[nodiscard]] int connectTo(const std::string& hostName, int port, bool useSSL);
    // Whether the server announced the capability ("UIDPLUS"); learnt at login.
    bool hasCapability(std::string_view name) const;
    // How the last command that failed ended.
    Outcome lastOutcome() const { return lastOutcome_; }
    // The result code of a failure: 0 only for the server's own refusal (or a command that
    // could never be sent), -5 for a lost connection, -10 time-out, -6 cancelled.
    int failureCode();

    // ---- wire layer (callers hold `lock`) ----
    // Sends one command under the fixed tag `sign` ("SEL ") and reads its reply. Nothing when
    // the command could not be sent, the reply could not be read, or the server refused it.
    std::optional<Reply> transaction(const ImapCommand& command, std::string_view sign);
    // Sends the commands pipelined, each with its own tag, and reads every reply. Nothing when
    // any command could not be sent or any reply could not be read; a refusal is a reply (see
    // Reply::isOk), so callers decide per command.
    std::optional<std::vector<Reply>> transactionBatch(const std::vector<ImapCommand>& commands);
    // The same, but any refusal fails the whole batch with that command's line kept.
    std::optional<std::vector<Reply>>
    transactionBatchChecked(const std::vector<ImapCommand>& commands);
    // Reads until the command tagged `sign` has ended.
    std::optional<Reply> readToEnd(std::string_view sign);
    // Whether the session still answers: a NOOP and its tagged reply.
    bool noop();
    // Sends LOGOUT without reading; close the connection afterwards.
    void quit();
    std::optional<Reply> selectFolder(const std::string& path);
    // The separator from the first LIST response of the root listing.
    void decideSeparator(const Reply& reply);
    // The names by which servers commonly call the drafts, sent or trash folder.
    static const std::vector<std::string>& wellKnownNames(int folderId);
    // Walks the names from the last to the first; the first whose last level is a candidate
    // (case-sensitive) is the answer; empty when none is.
    static std::string defaultStringWithCanddidates(const std::vector<std::string>& candidates,
                                                    const std::vector<std::string>& names);

    // ---- session and folders ----
    // 1; -1 the mechanism was refused or sent no challenge; -2 the login was refused, the
    // capability request failed, the type is unknown or a credential cannot be sent; -10
    // time-out; -6 cancelled. Types: 0 CRAM-MD5, 1 DIGEST-MD5, 2 LOGIN.
    [[nodiscard]] int login(const std::string& user, const std::string& password, int accountId,
                            const std::string& accountAddress, int authenticationType);
    // Learns the special folders in the account's first session into `account` (the caller
    // saves it), and copies the settings into the client.
    [[nodiscard]] int initializeImapFolders(AccountInformation& account);
    [[nodiscard]] int createFolder(const std::string& path, std::string& createdFolderUId);
    // The identity (UIDVALIDITY) of a folder that exists on the server.
    [[nodiscard]] int folderUId(const std::string& path, std::string& uId);
    [[nodiscard]] int deleteFolder(const std::string& path);
    [[nodiscard]] int renameFolderFrom(const std::string& from, const std::string& to);
    // Saves a copy of the message in the folder: \Draft \Seen for drafts, \Seen with the sent
    // date as internal date otherwise. The UID it got, else the one it is expected to get.
    // With an `identity` (letters, digits, dots and dashes) the copy's Message-ID is made from
    // it, and a copy the folder holds already is taken instead of adding another: an upload
    // replayed after a run was cut short does not leave two.
    [[nodiscard]] int appendMessage(const FolderInformation& folder,
                                    const MessageInformation& message, double sentDate,
                                    std::string& appendedMessageUId,
                                    const std::string& identity = {});

    // ---- receiving ----
    // Selects the folder and lists its UIDs and those marked \Deleted. Nothing (with the
    // outcome set) when any step failed: a folder that could not be listed is never empty.
    std::optional<FolderListing> listFolder(const std::string& path);
    // The UIDs of a SEARCH reply in the server's order; nothing when the reply has no SEARCH
    // response or the search was refused.
    static std::optional<std::vector<std::string>> getUIDArrayFromLine(const Reply& reply);
    // The UIDVALIDITY of `path`, selecting it unless it is selected already.
    [[nodiscard]] int selectedIdentity(const std::string& path, std::string& uIdValidity);

    // Fetches structure, header and first text part in one round trip and hands the message
    // to the delegate. A structure the client cannot take (nested or split past its caps) is
    // no reason to go without the message: then the whole text is fetched and parsed here.
    // Refused, with the session intact, when the message itself cannot be had.
    [[nodiscard]] int retrieveMessage(FolderInformation& folder, const std::string& uId);
    // The BODYSTRUCTURE item of a FETCH response as a tree.
    static std::unique_ptr<MimeElement> mimeWithFetchBodyStructure(const ImapResponse& fetch);
    // The header of a FETCH response's RFC822.HEADER item; empty for NIL.
    static std::optional<std::string> getHeader(const ImapResponse& fetch);
    // The first part that can be the message's body, fetched (from `fetch` when it is part 1)
    // into its record; nothing when there is none or it could not be fetched.
    AttachmentInformation* getBodyFromAttachment(const AttachmentList& attachments,
                                                 const Reply* fetch);
    // Part `bodyNumber` of message `uId` as transferred; from `fetch` when given, else fetched
    // from the selected folder.
    std::optional<Bytes> getAttachmentBody(const std::string& uId, const std::string& bodyNumber,
                                           const Reply* fetch);
    // The on-demand fetch of a part of a message of the account logged in.
    std::optional<Bytes> getAttachmentBody(int accountId, int folderId, const std::string& uId,
                                           const std::string& bodyNumber);
    void createMessageListInformation(std::shared_ptr<MessageInformation> info,
                                      FolderInformation& folder, const std::string& uId,
                                      int attachmentCount);
    // Installs the on-demand part fetch of stored attachments.
    static void installImapBodyFetcher();

    // ---- flags, moving, deleting ----
    // The UIDs of the folder that are unseen and that are answered.
    [[nodiscard]] int searchFlags(const std::string& path, std::vector<std::string>& unseen,
                                  std::vector<std::string>& answered);
    [[nodiscard]] int updateSeenFlag(const std::string& uIdSet, const std::string& path, bool flag);
    [[nodiscard]] int updateAnsweredFlag(const std::string& uIdSet, const std::string& path,
                                         bool flag);
    // UID MOVE where the server has it; otherwise copies, and only once every copy succeeded
    // marks the originals deleted and expunges them. One string per UID of the
    // set: its UID in the destination, or empty when the server did not have it (or did not
    // say). 0 without a command when both paths are the same.
    [[nodiscard]] int moveMessage(const std::string& uIdSet, const std::string& from,
                                  const std::string& to,
                                  std::vector<std::string>& movedMessageUIdArray);
    // The UIDs of the FETCH responses of a reply, in order.
    static std::vector<std::string> getExistUIds(const Reply& reply);
    [[nodiscard]] int deleteMessage(const std::string& uIdSet, const std::string& path);

    // The decoded names of the top-level folders, as the last listing of the tree found them.
    std::vector<std::string> folderNamesInRoot;
    // What the last listing of the tree left out (Folder::skipped), and whether it stopped at
    // Folder::kMaxFolders.
    std::vector<Folder::Skipped> skippedFolders;
    bool folderTreeTruncated = false;
    // Lists the server's tree, selects every folder and mirrors the tree onto the account's
    // local folders through the delegate.
    [[nodiscard]] int createFolderTree();
    // The two halves: the listing and selects, which leave the tree in `folder`; and the
    // mirroring of that tree through the delegate, which lets it go.
    [[nodiscard]] int listFolderTree();
    void reflectFolderTree();

    // The UID sets of at most kMaxUIdSetLength characters that together name `set`.
    static std::vector<std::string> splitUIdSet(std::string_view set);
    // Every UID a set names ("3:5,9" gives 3, 4, 5, 9); nothing when it is malformed or names
    // more than `limit`.
    static std::optional<std::vector<std::uint32_t>> expandUIdSet(std::string_view set,
                                                                  std::size_t limit = 100000);
    // UID SEARCH with these criteria, as ESEARCH where the server has it.
    ImapCommand searchCommand(std::string_view criteria) const;
    // "01-May-2009" in English, the form of SEARCH dates.
    static std::string searchDate(double seconds);

private:
    // Reads until each of `tags` has its tagged response, or, when `continuation` is given,
    // until the server asks for more. Untagged responses belong to the first command not yet
    // ended. False, with the server message set, when the reply cannot be read on.
    bool receive(const std::vector<std::string>& tags, std::vector<Reply>& replies,
                 ImapResponse* continuation);
    // Sends a command's pieces under `tag`, each literal after the server's "+", and reads the
    // reply.
    std::optional<Reply> send(const ImapCommand& command, const std::string& tag);
    // Send a line (CR LF added) or a text; a failure closes the connection with a message.
    bool sendLine(std::string_view line);
    bool sendText(std::string_view text);
    // A reply that cannot be followed: keeps why and closes the connection.
    void failStream(std::string_view why);
    // Keeps the refused command's line for getServerMessage; false.
    bool refused(const Reply& reply);
    void noteCapabilities(const ImapResponse& response);
    // Selects `path` unless it is the folder selected last.
    bool ensureSelected(const std::string& path);
    // Leaves the selected folder when it is `path` or below it.
    bool leaveFolderUnder(const std::string& path);
    int authenticate(const std::string& mechanism, const std::string& user,
                     const std::string& password);
    int loginFailure();
    int storeFlags(const std::string& uIdSet, const std::string& path, std::string_view change);
    // Removes `uIds` (in the selected folder, already flagged \Deleted) for good: UID EXPUNGE
    // with UIDPLUS; without it a plain EXPUNGE only when no other message is marked, since
    // that would remove what another client marked too (ours then stay marked, out of sight).
    bool expunge(const std::vector<std::string>& uIdSets);
    // The message as one text (BODY.PEEK[]), parsed here; `guard` holds `lock` and is released
    // once the reply is in.
    int retrieveWholeMessage(FolderInformation& folder, const std::string& uId,
                             std::unique_lock<std::mutex>& guard);
    // Keeps the select data of the folder now selected.
    void noteSelected(const std::string& path, const std::vector<ImapResponse>& untagged);

    ImapResponse::Reader reader_;
    std::set<std::string> capabilities_;
    std::string selectedPath_;
    std::string selectedUIdValidity_;
    bool selected_ = false;
    // Read by the sync engine after an operation whose lock it no longer holds.
    std::atomic<Outcome> lastOutcome_ = Outcome::Ok;
};

} // namespace quilm
