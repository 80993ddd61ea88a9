#pragma once

#include "store/Serializable.h"

#include <string>

namespace quilm {

// A POP3 message already retrieved: its UIDL value and date. messageId is the message's
// number on the server in the current session, never stored.
class PopUId : public Serializable {
public:
    std::string uId;
    double date = 0;
    std::int32_t messageId = -1;

    PopUId() = default;
    PopUId(std::string uId_, double date_, std::int32_t messageId_ = -1)
        : uId(std::move(uId_)), date(date_), messageId(messageId_) {}

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    void resetMessageId() { messageId = -1; }
};

} // namespace quilm
