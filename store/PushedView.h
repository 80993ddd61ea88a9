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
