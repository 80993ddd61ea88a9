/*
 * Checks account and outgoing-server settings field by field and reports the first fault found.
 * checkText holds the rules for a single field. A port must parse as 1 to 65535, and the signature
 * is only checked for length. Any other field fails when it is required and empty, when it holds a
 * C0 control or DEL, or when it is longer than kMaxTextBytes. checkAccount and checkSmtp pass a
 * record's fields through checkText in a fixed order and stop at the first fault; numeric ports go
 * through isValidPort directly.
 */
#include "ops/SettingsCheck.h"

#include <utility>

namespace quilm {

namespace {

using Field = SettingsCheck::Field;
using Fault = SettingsCheck::Fault;
using Problem = SettingsCheck::Problem;

// checkSmtp makes user and password optional again through checkOptional.
bool isRequired(Field field) {
    return field == Field::Address || field == Field::Host || field == Field::User ||
           field == Field::Password;
}

// A user and password that a server without log-in may leave empty.
std::optional<Fault> checkOptional(Field field, const std::string& text) {
    // An empty text passes; any other text still gets checkText's control-character and length
    // checks.
    return text.empty() ? std::nullopt : SettingsCheck::checkText(field, text);
}

} // namespace

std::optional<int> SettingsCheck::parsePort(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // Stops as soon as the number is out of range, so no length of digits can overflow.
    long long number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Example: "70000" passes at 7000 and fails when the fifth digit makes 70000.
        number = number * 10 + (c - '0');
        if (number > 65535) {
            return std::nullopt;
        }
    }
    // Leading zeros are accepted: "0080" gives 80, while "0" or "00" reaches here as 0 and is
    // refused.
    if (!isValidPort(number)) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

bool SettingsCheck::hasControlCharacter(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes are compared unsigned, so UTF-8 bytes of 0x80 and above, which a signed char holds
        // as negative, are not taken for controls.
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Port and signature return before the empty check, so an empty signature passes and an empty port
// fails with PortRange.
std::optional<SettingsCheck::Fault> SettingsCheck::checkText(Field field, const std::string& text) {
    if (field == Field::Port) {
        if (!parsePort(text)) {
            return Fault{field, Problem::PortRange};
        }
        return std::nullopt;
    }
    if (field == Field::Signature) {
        if (text.size() > kMaxTextBytes) {
            return Fault{field, Problem::TooLong};
        }
        return std::nullopt;
    }
    if (text.empty()) {
        if (isRequired(field)) {
            return Fault{field, Problem::Empty};
        }
        return std::nullopt;
    }
    if (hasControlCharacter(text)) {
        return Fault{field, Problem::ControlCharacter};
    }
    // The limit counts bytes, not characters.
    if (text.size() > kMaxTextBytes) {
        return Fault{field, Problem::TooLong};
    }
    return std::nullopt;
}

std::optional<SettingsCheck::Fault> SettingsCheck::checkAccount(const AccountInformation& account) {
    // Pointers into the record let one loop check each field without copying its text.
    const std::pair<Field, const std::string*> leading[] = {
        {Field::Name, &account.name},         {Field::Address, &account.address},
        {Field::Label, &account.accountName}, {Field::Host, &account.hostName},
        {Field::User, &account.userName},     {Field::Password, &account.password},
    };
    for (const auto& [field, text] : leading) {
        if (auto fault = checkText(field, *text)) {
            return fault;
        }
    }
    // The record's port is checked as a number, not read as text through parsePort.
    if (!isValidPort(account.port)) {
        return Fault{Field::Port, Problem::PortRange};
    }
    // A POP3 account neither shows nor uses the IMAP fields.
    if (account.isImap()) {
        const std::pair<Field, const std::string*> imap[] = {
            {Field::PathPrefix, &account.imapPathPrefix},
            {Field::Drafts, &account.imapDrafts},
            {Field::Sent, &account.imapSentMessage},
            {Field::Trash, &account.imapDeletedMessage},
        };
        for (const auto& [field, text] : imap) {
            if (auto fault = checkText(field, *text)) {
                return fault;
            }
        }
    }
    return checkText(Field::Signature, account.signature);
}

std::optional<SettingsCheck::Fault> SettingsCheck::checkSmtp(const SMTPInformation& smtp) {
    // The host is required, so an empty host gives Empty before user or password is looked at.
    if (auto fault = checkText(Field::Host, smtp.hostName)) {
        return fault;
    }
    if (auto fault = checkOptional(Field::User, smtp.userName)) {
        return fault;
    }
    if (auto fault = checkOptional(Field::Password, smtp.password)) {
        return fault;
    }
    if (!isValidPort(smtp.port)) {
        return Fault{Field::Port, Problem::PortRange};
    }
    return std::nullopt;
}

} // namespace quilm
