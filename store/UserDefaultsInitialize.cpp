#include "store/UserDefaultsInitialize.h"

#include "store/StoreLock.h"

#include <mutex>

namespace quilm {

namespace {

// Two screens issuing ids at once must not both read the same last id.
std::mutex& issueMutex() {
    static std::mutex m;
    return m;
}

// 0 when another process keeps the home: its ids would clash with ours.
int issue(UserDefaults& defaults, const char* key) {
    if (!StoreLock::ensureHeld()) {
        return 0;
    }
    std::lock_guard lock(issueMutex());
    const auto next = static_cast<int>(defaults.integerForKey(key) + 1);
    defaults.setInteger(next, key);
    defaults.synchronize();
    return next;
}

} // namespace

void UserDefaultsInitialize::initialize(UserDefaults& defaults) {
    if (defaults.integerForKey(kMaxAccountId) != 0) {
        return;
    }
    defaults.setInteger(200, kMaxMessage);
    defaults.setInteger(1, kPreviewLine);
    defaults.setInteger(2, kMessageFontSize);
    defaults.setBool(true, kToIcon);
    defaults.setBool(true, kDeleteConfirmation);
    defaults.setString("\r\n\r\n\r\n%S", kNewMessageTemplate);
    defaults.setString("\r\n\r\n\r\n%M\r\n%S", kReplyTemplate);
    defaults.setString("\r\n\r\n\r\n-------- Original Message --------\r\nSubject: %s\r\nDate: "
                       "%d\r\nFrom: %a\r\nTo: %t\r\n\r\n%m\r\n%S",
                       kForwardTemplate);
    defaults.setInteger(0, kMaxAccountId);
    // An outgoing server may exist before the first account; its id must not be issued again.
    if (defaults.integerForKey(kMaxSmtpId) <= 0) {
        defaults.setInteger(0, kMaxSmtpId);
    }
    defaults.setInteger(0, kMessageListRecordSize);
    defaults.synchronize();
}

void UserDefaultsInitialize::initialize() {
    initialize(*UserDefaults::standardUserDefaults());
}

int UserDefaultsInitialize::issueAccountId(UserDefaults& defaults) {
    return issue(defaults, kMaxAccountId);
}

int UserDefaultsInitialize::issueAccountId() {
    return issueAccountId(*UserDefaults::standardUserDefaults());
}

int UserDefaultsInitialize::issueSmtpId(UserDefaults& defaults) {
    return issue(defaults, kMaxSmtpId);
}

int UserDefaultsInitialize::issueSmtpId() {
    return issueSmtpId(*UserDefaults::standardUserDefaults());
}

} // namespace quilm
