#pragma once

#include "platform/foundation/UserDefaults.h"

namespace quilm {

// The first values of the user preferences, and the account and outgoing-server ids issued
// from them.
class UserDefaultsInitialize {
public:
    static constexpr const char* kMaxMessage = "Max Message";
    static constexpr const char* kPreviewLine = "Preview Line";
    static constexpr const char* kMessageFontSize = "Message Font Size";
    static constexpr const char* kToIcon = "To Icon";
    static constexpr const char* kDeleteConfirmation = "Delete Confirmation";
    static constexpr const char* kNewMessageTemplate = "New Message Template";
    static constexpr const char* kReplyTemplate = "Reply Template";
    static constexpr const char* kForwardTemplate = "Forward Template";
    static constexpr const char* kMaxAccountId = "Max Account Id";
    static constexpr const char* kMaxSmtpId = "Max Smtp Id";
    static constexpr const char* kMessageListRecordSize = "Message List Record Size";

    // Called at launch. Until the first account has been created ("Max Account Id" is 0) it
    // stores every first value again, so earlier changes do not survive; afterwards it does
    // nothing.
    static void initialize(UserDefaults& defaults);
    static void initialize();

    // The stored last id + 1, stored (and written to disk) at once; 0 when another process
    // keeps the home (the application takes the writer lock before it loads the preferences,
    // so the stored value it counts from is current).
    [[nodiscard]] static int issueAccountId(UserDefaults& defaults);
    [[nodiscard]] static int issueAccountId();
    [[nodiscard]] static int issueSmtpId(UserDefaults& defaults);
    [[nodiscard]] static int issueSmtpId();
};

} // namespace quilm
