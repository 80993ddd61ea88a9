#pragma once

#include <cstdint>

namespace quilm {

// An account that exists, in display order, with its unread count.
class Account {
public:
    std::int32_t accountId = 0;
    std::int32_t unreadCount = 0;
};

} // namespace quilm
