#pragma once

#include "store/SerializableForPlist.h"

#include <string>

namespace quilm {

// One outgoing server's settings, Documents/smtp<s>.plist. The "Password" key holds the
// password as plain text; the file is kept at mode 0600 and the password is never logged.
class SMTPInformation : public SerializableForPlist {
public:
    int smtpId = 1;
    bool enable = true;
    std::string hostName;
    std::string userName;
    std::string password;
    bool useSSL = false;
    // 0 CRAM-MD5, 1 DIGEST-MD5, 2 AUTH PLAIN.
    int authenticationType = 2;
    int port = 25;

    static std::string getPath(int smtpId);
    [[nodiscard]] bool save() override;
    bool load() override;
};

} // namespace quilm
