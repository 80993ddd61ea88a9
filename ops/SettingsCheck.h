#pragma once

#include "store/AccountInformation.h"
#include "store/SMTPInformation.h"

#include <cstddef>
#include <optional>
#include <string>

namespace quilm {

// What the settings screens and the command line refuse before anything is written: one set of
// rules, so a record saved from either is one the other accepts.
class SettingsCheck {
public:
    // The fields the rules name; each caller names them its own way (a screen's label, an
    // option of the command line).
    enum class Field {
        Name,
        Address,
        Label,
        Host,
        User,
        Password,
        Port,
        Signature,
        PathPrefix,
        Drafts,
        Sent,
        Trash,
    };
    enum class Problem {
        Empty,            // a required field holds nothing
        PortRange,        // not a whole number from 1 to 65535
        ControlCharacter, // a control character (C0, DEL) where one line of text belongs
        TooLong,          // longer than kMaxTextBytes
    };
    struct Fault {
        Field field;
        Problem problem;
    };

    // Templates and signatures: enough for any letter, small enough for every screen.
    static constexpr std::size_t kMaxTextBytes = 64 * 1024;

    // "1".."65535" (digits only, no sign or spaces): the number; anything else: nothing.
    static std::optional<int> parsePort(const std::string& text);
    static bool isValidPort(long long port) { return port >= 1 && port <= 65535; }
    // A C0 control (tab and line breaks included) or DEL.
    static bool hasControlCharacter(const std::string& text);

    // The first fault of one-line field `field` holding `text`: empty where required
    // (address, host, user, password), control characters (every one-line field), over
    // kMaxTextBytes. The signature, a text of several lines, is only checked for length; the
    // port's text is read as parsePort reads it.
    static std::optional<Fault> checkText(Field field, const std::string& text);
    // The first fault of an account record, fields in the order the account screen shows
    // them: name, address, label, host, user, password, port, then (IMAP accounts only) the
    // path prefix and mailbox names, then the signature. A mailbox name starting with "Local" is
    // the on-device folder and is checked like any other name.
    static std::optional<Fault> checkAccount(const AccountInformation& account);
    // The first fault of an outgoing server: host (required), user, password (both optional:
    // a server without a user is used without log-in), port.
    static std::optional<Fault> checkSmtp(const SMTPInformation& smtp);
    // A body template: at most kMaxTextBytes.
    static bool isValidTemplate(const std::string& text) { return text.size() <= kMaxTextBytes; }
};

} // namespace quilm
