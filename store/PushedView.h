#pragma once

#include <cstdint>
#include <string>

namespace quilm {

// One open screen of the saved stack: which screen, its scroll position, its restore data.
class PushedView {
public:
    enum ViewId : std::int32_t {
        AccountList = 0,
        FolderList = 1,
        MessageList = 2,
        MessageView = 3,
        AttachmentView = 4,
        RuleEditor = 5,
        RuleList = 6,
        RuleFromMessage = 7,
        MessageComposer = 8,
        MailList = 9,
        // The settings screens; their viewOption names the account ("3"), the account and
        // outgoing server ("3 7") or the template (0 new, 1 reply, 2 forward).
        SettingTop = 10,
        AccountSetting = 11,
        Signature = 12,
        SmtpList = 13,
        SmtpSetting = 14,
        PopDetail = 15,
        ImapDetail = 16,
        MessageTemplate = 17,
        Info = 18,
    };
    struct Point {
        float x = 0;
        float y = 0;
    };

    std::int32_t viewId = AccountList;
    Point viewPosition;
    std::string viewOption;
};

} // namespace quilm
