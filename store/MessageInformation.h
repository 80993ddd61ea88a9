#pragma once

#include "store/AttachmentInformation.h"
#include "store/Serializable.h"

#include <memory>
#include <string>
#include <vector>

namespace quilm {

// A stored message, Documents/<a>/<f>/<m>.dat: header fields, the raw header block and the
// main text. Its parts are records of their own (AttachmentInformation), numbered 1..n.
class MessageInformation : public Serializable {
public:
    std::int32_t fieldCount = 11;
    std::string from;
    std::string subject;
    std::vector<std::string> toArray;
    std::vector<std::string> ccArray;
    std::vector<std::string> bccArray;
    std::string replyTo;
    std::string header;
    std::string body;
    AttachmentList attachmentInfoArray; // not stored in this record
    double date = 0;                    // not stored in this record

    // More part records than any message may have; a larger count read from a file is damage.
    static constexpr int kMostPartRecords = 10000;
    // Part records one save writes at most: each costs a file, and thousands of tiny parts
    // would cost many times the message on disk. Parts past it are left out and logged.
    static constexpr int kMostSavedParts = 500;
    // A part count read from a file, bounded by what a message can hold.
    static int boundedPartCount(std::int32_t attachmentCount);

    static std::string getPath(int accountId, int folderId, int messageId);
    // The record or nothing when missing or damaged; parts are not loaded.
    static std::shared_ptr<MessageInformation> loadAll(int accountId, int folderId, int messageId);
    // Removes the record, then part records 1..attachmentCount with their decoded files.
    [[nodiscard]] static bool removeMessage(int accountId, int folderId, int messageId,
                                            int attachmentCount);

    // The next part id of the save in progress, counting from 1.
    static int issueAttachmentId();
    // Attachment records written by this thread's most recent message save. Per thread,
    // because the connection thread and the main thread both save messages.
    static int savedAttachmentCount();
    static void setSavedAttachmentCount(int count);
    // Whether the save in progress may write `part` and its children; when not, they are
    // counted as left out.
    static bool mayKeepPart(const AttachmentInformation& part);

    // Saves the parts depth-first with ids from 1, empties the part list, then rewrites the
    // message record. False when anything was not written.
    [[nodiscard]] bool saveAll(int accountId, int folderId, int messageId);
    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    // Collapses the parts and promotes a plain-text part to the body; true when one was.
    bool moveUpToBodyFromChildren();
};

} // namespace quilm
