#pragma once

#include "store/DatedUId.h"

#include <string>

namespace quilm {

// A POP3 message already retrieved: its UIDL value and date. messageId is the message's
// number on the server in the current session, never stored.
class PopUId : public DatedUId {
public:
    std::int32_t messageId = -1;

    PopUId() = default;
    PopUId(std::string uId_, double date_, std::int32_t messageId_ = -1)
        : DatedUId(std::move(uId_), date_), messageId(messageId_) {}

    void resetMessageId() { messageId = -1; }
};

} // namespace quilm
