#pragma once

#include "store/Serializable.h"

#include <string>
#include <vector>

namespace quilm {

// A stored message: header fields, the raw header block and the main text.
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
    double date = 0;

    // Attachment records written by this thread's most recent message save. Per thread,
    // because the connection thread and the main thread both save messages.
    static int savedAttachmentCount();
    static void setSavedAttachmentCount(int count);
};

} // namespace quilm
