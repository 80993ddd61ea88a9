#pragma once

#include "platform/foundation/NotificationCenter.h"

#include <optional>
#include <string>
#include <utility>

namespace quilm {

// The status-label lines a connection event stands for. Nothing for events that leave the
// label as it is.
class ConnectionStatusText {
public:
    using Lines = std::pair<std::string, std::string>;

    // The account list's wording (any account).
    static std::optional<Lines> forAccountList(const NotificationCenter::Notification& event);
    // The folder and message list screens' wording (their own account).
    static std::optional<Lines> forAccount(const NotificationCenter::Notification& event);

    // The last-update and waiting-to-send lines of an account that is not being worked on.
    static Lines idleLines(std::int32_t accountId);
};

} // namespace quilm
