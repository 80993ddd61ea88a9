/*
 * Reads and writes the state record as one flat run of ints and strings. First comes a field
 * count. Views, accounts and outgoing servers follow, each as an entry count, a member count and
 * the entries. Last come the header flag and four selected ids. loadAll and saveAll hand the whole
 * object to RecordFile at the path from StorePath. saveToFile and loadFromFile must keep exactly
 * the same order, since nothing in the data marks where a field starts.
 */
#include "store/StateInformation.h"

#include "store/RecordFile.h"
#include "store/StorePath.h"

#include <cmath>

namespace quilm {

namespace {

// Positions are stored as ints. NaN, infinities and magnitudes at or past the int32 limit become 0
// instead of going through an out-of-range cast, so 3e9 gives 0.
std::int32_t wholePart(float v) {
    if (!std::isfinite(v) || std::fabs(v) >= 2147483647.0f) {
        return 0;
    }
    return static_cast<std::int32_t>(v); // cuts towards zero: 12.7 -> 12, -3.2 -> -3
}

} // namespace

std::string StateInformation::getPath() {
    return StorePath::state();
}

std::shared_ptr<StateInformation> StateInformation::loadAll() {
    auto state = std::make_shared<StateInformation>();
    // Only an Unreadable result yields null. A missing or partly damaged file still returns a
    // state, with defaults wherever nothing was read.
    if (RecordFile::loadWhole(*state, getPath(), "kept what came before the damage") ==
        RecordFile::Load::Unreadable) {
        return nullptr;
    }
    return state;
}

bool StateInformation::saveAll() {
    return RecordFile::saveWhole(*this, getPath());
}

void StateInformation::saveToFile(File& file) {
    writeInt(fieldCount, file);
    writeInt(static_cast<std::int32_t>(pushedViewArray.size()), file);
    writeInt(pushedViewMemberCount, file);
    for (const auto& view : pushedViewArray) {
        writeInt(view.viewId, file);
        // Fractions are dropped, so a view saved at x 12.7 loads back at 12.0.
        writeInt(wholePart(view.viewPosition.x), file);
        writeInt(wholePart(view.viewPosition.y), file);
        writeString(view.viewOption, file);
    }
    writeInt(static_cast<std::int32_t>(accountArray.size()), file);
    writeInt(accountMemberCount, file);
    for (const auto& account : accountArray) {
        writeInt(account.accountId, file);
        writeInt(account.unreadCount, file);
    }
    writeInt(static_cast<std::int32_t>(smtpIdArray.size()), file);
    writeInt(smtpIdMemberCount, file);
    for (const auto& smtp : smtpIdArray) {
        writeInt(smtp.smtpId, file);
    }
    writeInt(isSimpleHeader ? 1 : 0, file);
    writeInt(selectedAccountId, file);
    writeInt(selectedFolderId, file);
    writeInt(selectedMessageId, file);
    writeInt(selectedAttachedFileId, file);
}

void StateInformation::loadFromFile(File& file) {
    // A damaged file keeps what was read before the damage and defaults for the rest.
    *this = StateInformation{};
    fieldCount = readIntFromFile(file);
    const std::int32_t views = readCountFromFile(file, 16, file.size());
    pushedViewMemberCount = readIntFromFile(file);
    // A view is appended only when all four of its fields were read. The loop stops at the first
    // failed read.
    for (std::int32_t i = 0; i < views && !file.failed(); ++i) {
        PushedView view;
        view.viewId = readIntFromFile(file);
        view.viewPosition.x = static_cast<float>(readIntFromFile(file));
        view.viewPosition.y = static_cast<float>(readIntFromFile(file));
        view.viewOption = readStringFromFile(file);
        if (!file.failed()) {
            pushedViewArray.push_back(std::move(view));
        }
    }
    if (file.failed()) {
        return;
    }
    const std::int32_t accounts = readCountFromFile(file, 8, file.size());
    accountMemberCount = readIntFromFile(file);
    for (std::int32_t i = 0; i < accounts; ++i) {
        Account account;
        account.accountId = readIntFromFile(file);
        account.unreadCount = readIntFromFile(file);
        accountArray.push_back(account);
    }
    if (file.failed()) {
        return;
    }
    const std::int32_t servers = readCountFromFile(file, 4, file.size());
    smtpIdMemberCount = readIntFromFile(file);
    for (std::int32_t i = 0; i < servers; ++i) {
        smtpIdArray.push_back(SmtpId{readIntFromFile(file)});
    }
    // A file that ends right after the server list loads with every selected id at
    // kNothingSelected and isSimpleHeader false.
    if (file.failed() || file.remaining() == 0) {
        return;
    }
    // Five ints follow at four bytes each, so fewer than 20 remaining bytes cannot hold them all.
    if (file.remaining() < 20) {
        file.markDamaged(); // torn inside the selection
        return;
    }
    isSimpleHeader = readIntFromFile(file) != 0;
    selectedAccountId = readIntFromFile(file);
    selectedFolderId = readIntFromFile(file);
    selectedMessageId = readIntFromFile(file);
    selectedAttachedFileId = readIntFromFile(file);
}

} // namespace quilm
