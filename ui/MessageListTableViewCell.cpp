/*
 * Fills a message-list row from one MessageListInformation entry. It also supplies the static
 * helpers that row uses: the date text, the status and recipient icon names, and the row height
 * for a given number of preview lines.
 */
#include "ui/MessageListTableViewCell.h"

#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Localization.h"

#include <cstdio>

namespace quilm {

namespace {

constexpr double kSystemFontSize = 17;
constexpr double kSmallSystemFontSize = 12;

} // namespace

std::string MessageListTableViewCell::dateText(double sentDate, double now) {
    if (!DateFormat::isValidTime(sentDate)) {
        return {};
    }
    const std::string locale = DateFormat::userLocaleId();
    const std::string day = DateFormat::format(sentDate, "yyyy-MM-dd", locale);
    // Days are compared as locale-formatted strings. An empty day string never counts as today or
    // yesterday and falls through to the short date.
    if (!day.empty() && day == DateFormat::format(now, "yyyy-MM-dd", locale)) {
        return DateFormat::format(sentDate, "HH:mm:ss", locale);
    }
    if (!day.empty() && day == DateFormat::format(now - 86400, "yyyy-MM-dd", locale)) {
        return L("DateString_Yesterday");
    }
    return DateFormat::shortDate(sentDate, locale);
}

std::string MessageListTableViewCell::statusIconName(std::int32_t flag) {
    // Flag 0 gives index 8, "small_icon09.png"; flag 0x01|0x04 gives 4, "small_icon05.png". The
    // names run from 01 to 16.
    int index = 0;
    if ((flag & 0x01) == 0) {
        index |= 8;
    }
    if (flag & 0x04) {
        index |= 4;
    }
    if (flag & 0x08) {
        index |= 2;
    }
    if (flag & 0x100) {
        index |= 1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "small_icon%02i.png", index + 1);
    return name;
}

std::string MessageListTableViewCell::toIconImage(int index) {
    static const char* names[] = {"To.png", "cc.png", "bcc.png", "small_icon19.png"};
    if (index < 0 || index > 3) {
        return {};
    }
    return names[index];
}

double MessageListTableViewCell::calculateRowHeight(int previewLines) {
    // With 0 preview lines the height is 3 × 17 + 6 = 57; 2 lines add 12 × 2.5 + 2 = 32, for 89 in
    // all. Zero or negative counts add nothing.
    double height = 3 * kSystemFontSize + 6;
    if (previewLines >= 1) {
        height += kSmallSystemFontSize * (previewLines + 0.5) + 2;
    }
    return height;
}

void MessageListTableViewCell::setEntry(const MessageListInformation& entry, int previewLines,
                                        double now) {
    text = entry.from;
    detailText = dateText(entry.sentDate, now);
    lines = {entry.subject};
    if (previewLines > 0) {
        lines.push_back(entry.body);
    }
    image = statusIconName(entry.flag);
    // Cleared because cells are reused. Only the first of To, Cc and Bcc that is set yields an
    // icon.
    icons.clear();
    // Where the account's own address stood: To, Cc or Bcc.
    if (entry.flag & MessageListInformation::FlagToMe) {
        icons.push_back(toIconImage(0));
    } else if (entry.flag & MessageListInformation::FlagCcMe) {
        icons.push_back(toIconImage(1));
    } else if (entry.flag & MessageListInformation::FlagBccMe) {
        icons.push_back(toIconImage(2));
    }
}

} // namespace quilm
