/*
 * Saves and loads one account's settings as a property-list dictionary under fixed key names, at a
 * path derived from the account id. Save builds the dictionary from every field; the fallback
 * server list goes in as space-separated text, and the separator is included only when there is
 * one. Load reads each key back into its field and turns that text back into ids. Load finds the
 * file through accountId, so accountId must be set before calling it. The remaining methods answer
 * questions from the stored root folder names.
 */
#include "store/AccountInformation.h"

#include "store/StorePath.h"

#include <charconv>
#include <ctime>

namespace quilm {

namespace {

using Value = PropertyList::Value;

// 365 days of 86400 seconds, used to default the oldest message date to a year before
// construction.
constexpr double kOneYear = 31536000.0;

// For example, {1, 4, 2} becomes "1 4 2"; an empty list gives an empty string.
std::string joinIds(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) {
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(id);
    }
    return text;
}

// Each space-separated word's leading number; words without one are skipped.
std::vector<int> splitIds(const std::string& text) {
    std::vector<int> ids;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        int id = 0;
        const char* first = text.data() + start;
        // The parse stops at the first non-digit, so "4a" gives 4, while "x4" and the empty word
        // between two spaces move ptr nowhere and are skipped.
        if (std::from_chars(first, text.data() + end, id).ptr != first) {
            ids.push_back(id);
        }
        // Stepping one past the space ends the loop once the last word is read, including after a
        // trailing space.
        start = end + 1;
    }
    return ids;
}

} // namespace

AccountInformation::AccountInformation()
    : oldestMessageDate(static_cast<double>(std::time(nullptr)) - kOneYear) {}

std::string AccountInformation::getPath(int accountId) {
    return StorePath::accountSettings(accountId);
}

bool AccountInformation::save() {
    PropertyList::Array folders(imapFoldersInRoot.begin(), imapFoldersInRoot.end());
    PropertyList::Dictionary d{
        {"Account Id", accountId},
        {"Enable", enable},
        {"Name", name},
        {"Address", address},
        {"Account Name", accountName},
        {"Host Name", hostName},
        {"User Name", userName},
        {"Password", password},
        {"Smtp Id", smtpId},
        {"IMAP Drafts", imapDrafts},
        {"IMAP Sent Message", imapSentMessage},
        {"IMAP Deleted Message", imapDeletedMessage},
        {"IMAP Local Flag", imapLocalFlag},
        {"Delete After", deleteAfter},
        {"Use SSL", useSSL},
        {"Authentication Type", authenticationType},
        {"IMAP Path Prefix", imapPathPrefix},
        {"Port", port},
        {"Bcc Me", bccMe},
        {"Signature", signature},
        {"Primary Smtp Id", primarySmtpId},
        {"Cycle Smtp", joinIds(cycleSmtp)},
        {"View Order", viewOrder},
        {"Max Folder Id", maxFolderId},
        {"Max Rule Id", maxRuleId},
        {"Max Message Id", maxMessageId},
        {"Oldest Message Date", oldestMessageDate},
        {"Protocol Type", protocolType},
        {"Folders in Root", std::move(folders)},
    };
    if (imapSeparator) {
        d.emplace("Separator", *imapSeparator);
    }
    return saveDictionary(d, getPath(accountId));
}

bool AccountInformation::load() {
    // The path comes from the accountId already held; the stored "Account Id" then overwrites it.
    const auto loaded = loadDictionary(getPath(accountId));
    if (!loaded) {
        return false;
    }
    const PropertyList::Dictionary& d = *loaded;
    accountId = intFor(d, "Account Id");
    enable = boolFor(d, "Enable");
    name = stringFor(d, "Name");
    address = stringFor(d, "Address");
    accountName = stringFor(d, "Account Name");
    hostName = stringFor(d, "Host Name");
    userName = stringFor(d, "User Name");
    password = secretFor(d, "Password");
    smtpId = intFor(d, "Smtp Id");
    imapDrafts = stringFor(d, "IMAP Drafts");
    imapSentMessage = stringFor(d, "IMAP Sent Message");
    imapDeletedMessage = stringFor(d, "IMAP Deleted Message");
    imapLocalFlag = intFor(d, "IMAP Local Flag");
    deleteAfter = intFor(d, "Delete After");
    useSSL = boolFor(d, "Use SSL");
    authenticationType = intFor(d, "Authentication Type");
    imapPathPrefix = stringFor(d, "IMAP Path Prefix");
    port = intFor(d, "Port");
    bccMe = boolFor(d, "Bcc Me");
    signature = stringFor(d, "Signature");
    primarySmtpId = intFor(d, "Primary Smtp Id");
    // Reverses joinIds, so "1 4 2" comes back as {1, 4, 2}.
    cycleSmtp = splitIds(stringFor(d, "Cycle Smtp"));
    viewOrder = intFor(d, "View Order");
    maxFolderId = intFor(d, "Max Folder Id");
    maxRuleId = intFor(d, "Max Rule Id");
    maxMessageId = intFor(d, "Max Message Id");
    oldestMessageDate = doubleFor(d, "Oldest Message Date");
    protocolType = intFor(d, "Protocol Type");
    imapFoldersInRoot = stringListFor(d, "Folders in Root");
    imapSeparator = optionalStringFor(d, "Separator");
    return true;
}

std::string AccountInformation::displayedAccountName() const {
    return accountName.empty() ? address : accountName;
}

bool AccountInformation::isGmailAccount() const {
    for (const auto& folder : imapFoldersInRoot) {
        // A case-sensitive substring test on every root folder name.
        if (folder.find("Gmail") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> AccountInformation::defaultStringWithCanddidatesFromFolderNamesInRoot(
    const std::vector<std::string>& candidates) const {
    // Folders form the outer loop, so a later folder wins over an earlier one even if it matches a
    // later candidate: with folders {"Sent", "[Gmail]/Sent Mail"} and candidates {"Sent"}, the
    // result is "[Gmail]/Sent Mail".
    for (auto folder = imapFoldersInRoot.rbegin(); folder != imapFoldersInRoot.rend(); ++folder) {
        for (const auto& candidate : candidates) {
            // An empty candidate would match the last folder whatever its name.
            if (!candidate.empty() && folder->find(candidate) != std::string::npos) {
                return *folder;
            }
        }
    }
    // Also reached when there are no root folders or no candidates.
    return std::nullopt;
}

} // namespace quilm
