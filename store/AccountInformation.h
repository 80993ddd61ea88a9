#pragma once

#include "store/SerializableForPlist.h"

#include <optional>
#include <string>
#include <vector>

namespace quilm {

// One mail account's settings, Documents/account<a>.plist, with the counters from which its
// folder, rule and message ids are issued. The "Password" key holds the password as plain
// text; the file is kept at mode 0600 and the password is never logged or printed.
class AccountInformation : public SerializableForPlist {
public:
    // The separator text that means "not yet learnt from the server".
    static constexpr const char* kDefaultSeparator = "quilmMailDefaultSeparator";

    AccountInformation();

    int accountId = 1;
    bool enable = true;
    std::string name;
    std::string address;
    std::string accountName;
    std::string hostName;
    std::string userName;
    std::string password;
    int smtpId = 1;
    std::string imapDrafts;
    std::string imapSentMessage;
    std::string imapDeletedMessage;
    int imapLocalFlag = 0;
    // -1: delete each message from the server as soon as it has been received.
    int deleteAfter = 0;
    bool useSSL = false;
    // 0 CRAM-MD5, 1 DIGEST-MD5, 2 plain user name and password.
    int authenticationType = 2;
    std::string imapPathPrefix;
    int port = 110;
    bool bccMe = false;
    std::string signature;
    int primarySmtpId = 0;
    // Fallback outgoing servers in the order they are tried; stored as "1 4 2".
    std::vector<int> cycleSmtp;
    int viewOrder = 0;
    int maxFolderId = 0;
    int maxRuleId = 0;
    int maxMessageId = 0;
    double oldestMessageDate = 0; // set to a year before construction
    // The protocol of the incoming server, as the settings file stores it.
    static constexpr int kPop3 = 0;
    static constexpr int kImap4 = 1;
    int protocolType = kPop3;
    bool isImap() const { return protocolType == kImap4; }
    // The authentication types, as the settings file stores them.
    static constexpr int kCramMd5 = 0;
    static constexpr int kDigestMd5 = 1;
    static constexpr int kPlain = 2;
    std::vector<std::string> imapFoldersInRoot;
    // Nothing when the stored settings have no separator; saving then leaves the key out.
    std::optional<std::string> imapSeparator = kDefaultSeparator;

    static std::string getPath(int accountId);
    [[nodiscard]] bool save() override;
    bool load() override;

    // The account's label, else its address.
    std::string displayedAccountName() const;
    bool isGmailAccount() const;
    // Walks the root folder names from last to first and returns the first one that contains
    // any of the candidates (tried in order); nothing when none does.
    std::optional<std::string> defaultStringWithCanddidatesFromFolderNamesInRoot(
        const std::vector<std::string>& candidates) const;
};

} // namespace quilm
