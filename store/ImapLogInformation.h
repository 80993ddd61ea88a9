#pragma once

#include "store/Serializable.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

class ImapLogInformation;
using ImapLogList = std::vector<std::shared_ptr<ImapLogInformation>>;

// One change made to an IMAP account while not talking to the server, queued in
// Documents/<a>/imaplog.dat and replayed in order at the next connection.
class ImapLogInformation : public Serializable {
public:
    static constexpr std::int32_t kMarker = 0x494C4F47; // "GOLI" on file
    enum Task : std::int32_t {
        AddFolder = 0,
        DeleteFolder = 1,
        RenameFolder = 2,
        AppendMessage = 3,
        DeleteMessages = 4,
        MoveMessages = 5,
        SetSeen = 6,
        SetReplied = 7,
    };

    std::int32_t taskId = 0;
    std::string parameter1;
    std::string parameter2;
    std::string parameter3;

    ImapLogInformation() = default;
    ImapLogInformation(std::int32_t taskId_, std::string parameter1_ = {},
                       std::string parameter2_ = {}, std::string parameter3_ = {})
        : taskId(taskId_), parameter1(std::move(parameter1_)), parameter2(std::move(parameter2_)),
          parameter3(std::move(parameter3_)) {}

    static std::string getPath(int accountId);
    // Every task in order; nothing when the file cannot be read. A damaged record ends the list.
    static std::optional<ImapLogList> loadAll(int accountId);
    [[nodiscard]] static bool saveAll(const ImapLogList& tasks, int accountId);
    // Takes the oldest task off the queue. The queue stays locked from reading to rewriting,
    // so a task added meanwhile by another thread is not lost.
    static std::shared_ptr<ImapLogInformation> popFirstTask(int accountId);
    // Appends this task under an exclusive lock.
    [[nodiscard]] bool addTask(int accountId);
    // "l" and the current time in seconds with six decimals: a UID for what the server does
    // not know yet, never the same twice in one process.
    static std::string issueTempUID();
    // What a message moved locally is called in its new folder until the server says its UID
    // there: one name per message, so a queued record that names it can always be resolved,
    // even after the message itself is gone here.
    static std::string temporaryUIdOfMessage(std::int32_t messageId);

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    std::int32_t chunkSize() const;
};

} // namespace quilm
