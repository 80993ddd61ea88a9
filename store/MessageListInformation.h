#pragma once

#include "store/Serializable.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace quilm {

class MessageInformation;
class MessageListInformation;
using MessageList = std::vector<std::shared_ptr<MessageListInformation>>;

// One folder's message index, Documents/<a>/<f>/list.dat: fixed 1160-byte summary records in
// ascending receive-date order. Deleting zeroes a record's id; compaction drops such records.
class MessageListInformation : public Serializable {
public:
    enum Flag : std::int32_t {
        FlagUnseen = 0x01,
        FlagUnsent = 0x02,
        FlagReplied = 0x04,
        FlagForwarded = 0x08,
        FlagToMe = 0x10,
        FlagCcMe = 0x20,
        FlagBccMe = 0x40,
    };
    static constexpr int kUIdUnits = 80;
    static constexpr int kFromUnits = 50;
    static constexpr int kSubjectUnits = 80;
    static constexpr int kBodyUnits = 350;
    static constexpr int kIdOffset = 0;
    static constexpr int kReceiveDateOffset = 4;
    static constexpr int kFlagOffset = 20;
    static constexpr int kUIdOffset = 32;

    std::int32_t messageId = 1;
    double receiveDate = 0;
    double sentDate = 0;
    std::int32_t flag = 0;
    std::int32_t priority = 1;
    std::int32_t attachmentCount = 0;
    std::string uId;
    std::string from;
    std::string subject;
    std::string body;

    MessageListInformation() = default;
    // A new entry for a message just saved (received, or created for sending).
    MessageListInformation(const MessageInformation& message, std::int32_t messageId,
                           const std::string& uId, const std::string& accountAddress, bool isSend);

    static constexpr int getMessageSize() { return 1160; }

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    // Reads the record at the position; false (and the position moved past it) when invalid.
    bool loadValidChunkFromFile(File& file);
    double getReceiveDate() const { return receiveDate; }
    // What a folder's list is ordered by, oldest first, and trimmed by: the message's own date,
    // never later than its arrival (a date in the future would keep it newest for ever); the
    // arrival when it has no date. One order for the list, the trim and "newest".
    static double orderDate(double receiveDate, double sentDate);
    double orderDate() const { return orderDate(receiveDate, sentDate); }
    // Whether this entry goes before `other` in a list: by orderDate, then by arrival.
    bool isOlderThan(const MessageListInformation& other) const {
        return isOlder(orderDate(), receiveDate, other.orderDate(), other.receiveDate);
    }
    static bool isOlder(double order, double received, double otherOrder, double otherReceived) {
        return order < otherOrder || (order == otherOrder && received < otherReceived);
    }
    double getSentDate() const { return sentDate; }
    void setupDateAndFlag(const MessageInformation& message, const std::string& accountAddress,
                          bool isSend);

    // Paths; the folder directory is created with the account directory when missing.
    static std::string getPathExceptFileName(int accountId, int folderId);
    static std::string getPath(int accountId, int folderId);
    static std::string getTempPath(int accountId, int folderId);

    static std::optional<MessageList> loadAll(int accountId, int folderId);
    [[nodiscard]] static bool saveAll(const MessageList& list, int accountId, int folderId);
    static std::shared_ptr<MessageListInformation> loadOneChunk(int accountId, int folderId,
                                                                std::int32_t messageId);
    static std::shared_ptr<MessageListInformation> loadOneChunk(int accountId, int folderId,
                                                                const std::string& uId);
    static std::shared_ptr<MessageListInformation>
    loadOneChunkIndexOfValidMessage(int accountId, int folderId, int indexOfValidMessage);
    static std::int32_t getMessageId(int accountId, int folderId, const std::string& uId);
    static std::vector<std::int32_t> getMessageIdArray(int accountId, int folderId,
                                                       const std::vector<std::string>& uIdArray);
    static std::vector<std::int32_t> getUpdatedMessageId(int accountId, int folderId,
                                                         std::int32_t flagType,
                                                         const std::vector<std::string>& uIdArray);
    // The modes of updateFlag.
    static constexpr int kFlagClear = 0;
    static constexpr int kFlagSet = 1;
    static constexpr int kFlagToggle = -1;
    // kFlagSet sets the bits, kFlagClear clears them, anything else toggles them. Returns the
    // UID.
    [[nodiscard]] static std::optional<std::string> updateFlag(int accountId, int folderId,
                                                               std::int32_t messageId,
                                                               std::int32_t flagType, int flag);
    [[nodiscard]] static bool updateFlagAll(int accountId, int folderId, std::int32_t flagType,
                                            const std::vector<std::string>& uIdArray);
    [[nodiscard]] static bool
    updateFlagAllMessageIdArray(int accountId, int folderId, std::int32_t flagType,
                                const std::vector<std::int32_t>& messageIdArray);
    [[nodiscard]] static std::shared_ptr<MessageListInformation>
    removeMessage(int accountId, int folderId, const std::string& uId);
    // Several records are invalidated together or not at all. Removals match valid records
    // only: an invalid one still carries its UID.
    [[nodiscard]] static bool removeMessages(int accountId, int folderId,
                                             const std::vector<std::string>& uIdArray);
    // The same by message id, which is unique within an account where a UID need not be
    // (an IMAP message moved here keeps the UID it had in its old folder).
    [[nodiscard]] static bool
    removeMessagesWithMessageIds(int accountId, int folderId,
                                 const std::vector<std::int32_t>& messageIds);
    // Returns the entry's index among the valid records, -1 on failure. Only an append is
    // written in place; an insert before later records or a replacement builds a new list
    // file beside the old one and renames it over it, so a crash leaves one or the other.
    [[nodiscard]] static int saveInAscendingOrder(const MessageListInformation& entry,
                                                  int accountId, int folderId);
    [[nodiscard]] static bool saveArrayInAscendingOrder(const MessageList& list, int accountId,
                                                        int folderId);
    // False when the list should have been compacted and could not be; it is left as it was.
    [[nodiscard]] static bool compressFileByDeletingInvalidMessages(int accountId, int folderId,
                                                                    int validMessagesCount);
    static int getMessageCount(int accountId, int folderId);
    static int getIndexOfValidMessage(File& file, off_t fileSize, int fromIndexInFile);
    static int getIndexInFileFromIndexOfValidMessage(File& file, off_t fileSize,
                                                     int indexOfValidMessage);

    // Steps on the record at an open file's position; each leaves the position at the start
    // of the next record unless it says otherwise.
    static std::shared_ptr<MessageListInformation> objectFromFile(File& file,
                                                                  std::int32_t messageId);
    static std::shared_ptr<MessageListInformation> objectFromFile(File& file,
                                                                  const std::string& uId);
    static std::int32_t messageIdFromFile(File& file, const std::string& uId); // -1: no match
    static std::optional<std::int32_t>
    messageIdFromFile(File& file, const std::unordered_set<std::string>& uIds);
    // On a match the flag word is rewritten and the position is left just behind it.
    static std::optional<std::string> updateFlag(File& file, std::int32_t messageId,
                                                 std::int32_t flagType, int flag);
    static void updateFlagEachChunk(File& file, std::int32_t flagType,
                                    const std::unordered_set<std::string>& uIds);
    static void updateFlagEachChunk(File& file, std::int32_t flagType,
                                    const std::unordered_set<std::int32_t>& messageIds);
    static std::optional<std::int32_t>
    getUpdatedMessageId(File& file, std::int32_t flagType,
                        const std::unordered_set<std::string>& uIds);
    // Zeroes the id of a record with that UID and returns the record as it was.
    static std::shared_ptr<MessageListInformation> removeMessage(File& file,
                                                                 const std::string& uId);
    enum class ReverseStep { Earlier, SameId, Later };
    // Looks at the record before the position. SameId leaves the position at that record's
    // start, Earlier just behind it, Later at its start (one record further back).
    static ReverseStep compareReverseFromFile(File& file, const MessageListInformation& target);

private:
    // A run of old records, or (entry set) one new record.
    struct Piece {
        off_t firstRecord = 0;
        off_t recordCount = 0;
        const MessageListInformation* entry = nullptr;
    };
    // Zeroes the ids at the slots of the exclusively held list, then closes it.
    static bool invalidate(std::unique_ptr<File> file, int accountId, int folderId,
                           const std::vector<std::int32_t>& column,
                           const std::vector<off_t>& slots);
    // Writes the pieces as the new content of the exclusively held list and renames it into
    // place; `ids` is the new id column.
    static bool replaceList(File& file, int accountId, int folderId,
                            const std::vector<Piece>& pieces, std::vector<std::int32_t> ids);
};

} // namespace quilm
