#pragma once

#include "platform/kit/TableViewCell.h"
#include "store/MessageListInformation.h"

namespace quilm {

// A row of the message list: sender, subject, date, an optional preview and the status icon.
class MessageListTableViewCell : public kit::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "MessageList";

    MessageListTableViewCell() : kit::TableViewCell(kReuseIdentifier) {}

    void setEntry(const MessageListInformation& entry, int previewLines, double now);

    // "HH:mm:ss" today, the yesterday text for the day of now − 86400, else the short date.
    static std::string dateText(double sentDate, double now);
    // The status icon: an index from the unseen, replied and forwarded bits and bit 8.
    static std::string statusIconName(std::int32_t flag);
    // "To.png", "cc.png", "bcc.png", "small_icon19.png" by index; empty outside.
    static std::string toIconImage(int index);
    // The row height for a preview of n lines.
    static double calculateRowHeight(int previewLines);
};

} // namespace quilm
