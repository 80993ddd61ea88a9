#pragma once

#include "net/SocketConnection.h"
#include "store/MessageInformation.h"
#include "store/PopUIdInformation.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilm {

// A POP3 session: login, which server messages are new, retrieving one into a message record,
// and deleting it on the server. Mail is never forgotten before it is stored: retrieve()
// records nothing; the caller stores the message, then calls recordRetrieved(), and only then
// deleteMessage().
class PopClient : public SocketConnection {
public:
    // Lines of body asked for with TOP when a server refuses RETR.
    static constexpr int kTopLines = 140000;
    // A status line longer than this is not a POP3 reply (RFC 1939 allows 512 bytes).
    static constexpr std::size_t kMaxStatusLine = 64 * 1024;
    // A message larger than this is not fetched: it could not be held as one reply.
    static constexpr std::uint64_t kMaxMessageSize = kMaxReply;

    enum Login : int {
        LoggedIn = 1,
        MechanismRefused = -1,
        CredentialsRefused = -2,
    };

    // The one client the connection thread uses.
    static PopClient& instance();

    PopClient() = default;
    // A client for this identifier set: every messageId reset, nothing listed, and the oldest
    // date on the server in the far future.
    explicit PopClient(PopUIdInformation info);

    // The identifiers of the new server messages of the last listing, by message number.
    std::map<int, std::string> unreadMessageList;
    double dateOfOldestMessageInServer = 0;
    int accountId = 0;

    const PopUIdInformation& popUIdInfo() const { return popUIdInfo_; }
    void setPopUIdInfo(PopUIdInformation info);

    // 1, or -1 (mechanism refused), -2 (credentials refused, an unknown type, a user name or
    // password that would break the command line), -10 (time-out), -6 (cancelled). A greeting
    // with an APOP challenge decides APOP whatever the type. Types: 0 CRAM-MD5, 1 DIGEST-MD5,
    // 2 USER/PASS.
    [[nodiscard]] int login(const std::string& user, const std::string& password, int accountId,
                            int authenticationType);

    // The numbers of the new messages among the newest `limit` on the server (by number,
    // whatever the mailbox's size), ascending; nothing when STAT was refused or the listing
    // failed, and getServerMessage says why.
    std::optional<std::vector<int>> getUnreadMessageIdList(int limit);
    // The identifier of new message `number` of the last listing.
    std::optional<std::string> uIdOf(int number) const;
    // The size the server gave for new message `number`, when it answered LIST.
    std::optional<std::uint64_t> sizeOf(int number) const;
    // Whether the last retrieve() failed because the message was past kMaxMessageSize.
    bool lastMessageWasTooLarge() const { return tooLarge_; }

    // Message `number` parsed into a record, its plain text promoted to the body; nothing when
    // it could not be fetched whole. Records nothing: see recordRetrieved.
    std::shared_ptr<MessageInformation> retrieve(int number);
    // Remembers message `number` (its slot's identifier, dated `date`) as fetched and saves the
    // set. Call it only once the message is stored; false when the set could not be saved, and
    // then the message is fetched again next time.
    [[nodiscard]] bool recordRetrieved(int number, double date);
    // Sends DELE and checks the reply: 1 deleted, 0 refused or not sent, -6 cancelled.
    [[nodiscard]] int deleteMessage(int number);

    // One command and its status line; true on "+".
    [[nodiscard]] bool transaction(std::string_view command);
    // The same for a SASL response of any length.
    [[nodiscard]] bool transactionAll(std::string_view text);
    // The "<...>" of the greeting, if it has one.
    std::optional<std::string> getApopChallenge() const;
    [[nodiscard]] static std::optional<std::string> getMd5DigestForAPOP(std::string_view challenge,
                                                                        std::string_view password);
    // Replies without their status line and end line; nothing when refused or cut off.
    std::optional<std::string> getHeader(int number);
    std::optional<std::string> getBodyWithTOP(int number);
    std::optional<std::string> getBodyWithRETR(int number);
    // Fill the list of new messages among numbers first to last.
    bool createUnreadMessageWithUIDL(int first, int last);
    bool createUnreadMessageWithTOP(int first, int last);
    // 0 when the identifier is known (its entry now carries `number`), -1 when new.
    int compareWithPopUIdInfo(const std::string& uId, int number);

    // Reply parsing, apart from the socket. The count of a "+OK count size" STAT reply.
    static std::optional<int> parseStatCount(std::string_view reply);
    // The lines of a UIDL or LIST listing (status line and end line included) for messages
    // `first` to `last`, by the number each line gives: the rest of the line, without the
    // blanks around it (identifiers holding spaces stay whole).
    static std::map<int, std::string> parseNumberedListing(std::string_view reply, int first,
                                                           int last);
    // The identifier of a message from its header: the piece after "Message-ID:", else the
    // MD5 of the header. Nothing only when MD5 is unavailable.
    static std::optional<std::string> identifierFromHeader(std::string_view header);

private:
    // Reads until the status line is whole; false on a failure or an oversized line.
    [[nodiscard]] bool readStatusLine(std::string& line);
    // The status line after a command into lastLine_; true on "+", else kept as the server
    // message.
    [[nodiscard]] bool readPositiveStatus();
    std::optional<std::string> multiLine(const std::string& command);
    int loginFailure();

    // Asks LIST for the sizes of the new messages; false when the listing failed other than by
    // a refusal (a server may refuse it: then no size is known).
    [[nodiscard]] bool listSizes();

    PopUIdInformation popUIdInfo_;
    // popUIdInfo_'s identifiers, for a lookup that does not grow with the set.
    std::unordered_map<std::string, std::size_t> knownIndex_;
    std::map<int, std::uint64_t> sizes_;
    std::string lastLine_;
    bool tooLarge_ = false;
};

} // namespace quilm
