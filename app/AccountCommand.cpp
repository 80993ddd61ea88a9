/*
 * Carries out the `account` command's actions against the account store. run takes the first word
 * and passes the same ArgumentReader on to one action, which reads and checks its own options and
 * then opens the home through WritableHome before it touches anything stored. list, show, delete,
 * set and set-smtp hold the store mutex while they read cached records. set and set-smtp apply
 * their changes to a copy, save the copy through AccountUtil and only then overwrite the cached
 * record. add saves the outgoing server, then the account that names it, then its default folders;
 * it removes the server when the account cannot be saved, and the account when its folders cannot
 * be saved.
 */
#include "app/AccountCommand.h"

#include "app/ArgumentReader.h"
#include "app/PasswordInput.h"
#include "app/TextQuoting.h"
#include "app/WritableHome.h"
#include "ops/AccountUtil.h"
#include "ops/FolderUtil.h"
#include "ops/SettingsCheck.h"
#include "ops/SmtpUtil.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/SMTPInformation.h"
#include "store/StateInformation.h"

#include <climits>
#include <memory>
#include <ostream>
#include <utility>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;

// Shorthand for CachedInformation::cachedInformation(), which every action here reads accounts and
// outgoing servers from.
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Everything `account add` gathers before any write. haveSmtp turns true as soon as any
// outgoing-server option appears, and only then is a server saved and checked for host and port.
struct AddOptions {
    AccountInformation account;
    std::optional<std::string> passwordFile;
    bool pop3 = false;
    bool imap = false;
    bool haveSmtp = false;
    SMTPInformation smtp;
    std::optional<std::string> smtpPasswordFile;
};

// The texts that go into protocol commands and header lines.
bool checkLine(const std::string& option, const std::string& text, std::string& error) {
    // Refuses CR, LF and NUL as hasLineBreak finds them and names the option in the error; for
    // example "--host" with "a\nb" gives "--host must not hold a line break or NUL".
    if (AccountCommand::hasLineBreak(text)) {
        error = option + " must not hold a line break or NUL";
        return false;
    }
    return true;
}

// Reads `account add` options into AddOptions and checks that they describe exactly one POP3 or
// IMAP account. It then reads the passwords and saves, printing the new account id. Every usage
// fault returns kExitUsage before the home is opened, so it leaves nothing behind.
int add(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    AddOptions o;
    // Defaults: 2 is what authenticationType() gives for "plain", and protocol 0 stays unless
    // --imap sets 1.
    o.account.authenticationType = 2;
    o.account.protocolType = 0;
    // Each flag records that a required value was given and is not empty; `--host ""` leaves
    // haveHost false, so the later check refuses it.
    bool haveHost = false;
    bool havePort = false;
    bool haveUser = false;
    bool haveAddress = false;
    bool haveSmtpPort = false;
    std::string error;
    while (!reader.done()) {
        const std::string option = reader.take();
        std::optional<std::string> text;
        if (option == "--pop3") {
            o.pop3 = true;
        } else if (option == "--imap") {
            o.imap = true;
            o.account.protocolType = 1;
        } else if (option == "--ssl") {
            o.account.useSSL = true;
        } else if (option == "--smtp-ssl") {
            o.smtp.useSSL = true;
            o.haveSmtp = true;
        } else if (option == "--delete-after") {
            // -1 is the value that show describes as deleting each message once received.
            o.account.deleteAfter = -1;
        } else if (option == "--bcc-me") {
            o.account.bccMe = true;
        } else if (option == "--port" || option == "--smtp-port") {
            // integer limits both ports to 1..65535; "--port 0" fails with an error naming that
            // range.
            const auto port = reader.integer(option, 1, 65535, error);
            if (!port) {
                return usageError(io, error);
            }
            if (option == "--port") {
                o.account.port = static_cast<int>(*port);
                havePort = true;
            } else {
                o.smtp.port = static_cast<int>(*port);
                haveSmtpPort = true;
                o.haveSmtp = true;
            }
        } else if (option == "--host" || option == "--user" || option == "--address" ||
                   option == "--name" || option == "--label" || option == "--auth" ||
                   option == "--password-file" || option == "--signature" ||
                   option == "--smtp-host" || option == "--smtp-user" || option == "--smtp-auth" ||
                   option == "--smtp-password-file" || option == "--path-prefix") {
            text = reader.value(option, error);
            if (!text) {
                return usageError(io, error);
            }
            // --signature alone may hold line breaks; every other text value, the password file
            // names included, is refused when it holds one.
            if (option != "--signature" && !checkLine(option, *text, error)) {
                return usageError(io, error);
            }
            if (option == "--host") {
                o.account.hostName = *text;
                // An empty value is stored but counts as not given, so the required-option check
                // below still fails.
                haveHost = !text->empty();
            } else if (option == "--user") {
                o.account.userName = *text;
                haveUser = !text->empty();
            } else if (option == "--address") {
                o.account.address = *text;
                haveAddress = !text->empty();
            } else if (option == "--name") {
                o.account.name = *text;
            } else if (option == "--label") {
                o.account.accountName = *text;
            } else if (option == "--signature") {
                o.account.signature = *text;
            } else if (option == "--path-prefix") {
                o.account.imapPathPrefix = *text;
            } else if (option == "--password-file") {
                o.passwordFile = *text;
            } else if (option == "--smtp-password-file") {
                o.smtpPasswordFile = *text;
                o.haveSmtp = true;
            } else if (option == "--smtp-host") {
                o.smtp.hostName = *text;
                o.haveSmtp = true;
            } else if (option == "--smtp-user") {
                o.smtp.userName = *text;
                o.haveSmtp = true;
            } else {
                // Only --auth and --smtp-auth reach this branch; the conditional below picks which
                // record's authentication type is set.
                const auto type = AccountCommand::authenticationType(*text);
                if (!type) {
                    return usageError(io, option + " takes cram-md5, digest-md5 or plain, not \"" +
                                              *text + "\"");
                }
                (option == "--auth" ? o.account.authenticationType : o.smtp.authenticationType) =
                    *type;
                // Of the two authentication options, only --smtp-auth marks an outgoing server as
                // wanted.
                o.haveSmtp = o.haveSmtp || option == "--smtp-auth";
            }
        } else {
            return usageError(io, "account add: unknown option " + option);
        }
    }
    // Equality catches both cases: neither --pop3 nor --imap, and both together.
    if (o.pop3 == o.imap) {
        return usageError(io, "account add needs --pop3 or --imap");
    }
    if (o.imap && o.account.deleteAfter == -1) {
        return usageError(io, "--delete-after is for POP3 accounts; an IMAP account keeps its "
                              "mail on the server");
    }
    if (o.pop3 && !o.account.imapPathPrefix.empty()) {
        return usageError(io, "--path-prefix is for IMAP accounts");
    }
    if (!haveHost || !havePort || !haveUser || !haveAddress) {
        return usageError(io, "account add needs --host, --port, --user and --address");
    }
    // Any outgoing-server option without both host and port is refused; --smtp-ssl alone, for
    // example, ends here.
    if (o.haveSmtp && (o.smtp.hostName.empty() || !haveSmtpPort)) {
        return usageError(io, "an outgoing server needs both --smtp-host and --smtp-port");
    }
    // With no SMTP user name no SMTP password is read (see below), so a password file given for it
    // would go unused.
    if (o.smtpPasswordFile && o.smtp.userName.empty()) {
        return usageError(io, "--smtp-password-file needs --smtp-user (a server without a user "
                              "name is used without log-in)");
    }

    // Every input first: nothing is written when one of them is missing.
    const auto password = PasswordInput::read(
        o.passwordFile, "Password for " + o.account.userName + "@" + o.account.hostName, io);
    // Nothing has been written yet, so failing here needs no undo.
    if (!password) {
        return kExitFailure;
    }
    o.account.password = *password;
    // The outgoing server's password is read only when that server has a user name; without one it
    // is used without log-in.
    if (o.haveSmtp && !o.smtp.userName.empty()) {
        const auto smtpPassword = PasswordInput::read(
            o.smtpPasswordFile, "Password for " + o.smtp.userName + "@" + o.smtp.hostName, io);
        if (!smtpPassword) {
            return kExitFailure;
        }
        o.smtp.password = *smtpPassword;
    }

    WritableHome home;
    // A non-zero status from opening the home is returned as it is.
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    // As the set-up wizard does: the outgoing server, the account naming it, its folders.
    if (o.haveSmtp) {
        // The id copied below is the one on o.smtp after addSmtp has saved it.
        if (!SmtpUtil::addSmtp(o.smtp)) {
            io.err << "quilmmail: the outgoing server could not be saved\n";
            return kExitFailure;
        }
        // A new server becomes both the primary and the current server; without one both stay 0,
        // which smtpLabel shows as "none".
        o.account.primarySmtpId = o.smtp.smtpId;
        o.account.smtpId = o.smtp.smtpId;
    } else {
        o.account.primarySmtpId = 0;
        o.account.smtpId = 0;
    }
    if (!AccountUtil::addAccount(o.account)) {
        io.err << "quilmmail: the account could not be saved\n";
        // Undo the server just saved; if that fails too, the message tells the user how to remove
        // it by hand.
        if (o.haveSmtp && !SmtpUtil::deleteSmtpServer(o.smtp.smtpId)) {
            io.err << "quilmmail: outgoing server " << o.smtp.smtpId
                   << " was left registered; remove it with `quilmmail smtp delete "
                   << o.smtp.smtpId << "`\n";
        }
        return kExitFailure;
    }
    // The folders are saved under the id held by o.account after addAccount.
    if (!FolderInformation::saveAll(FolderUtil::createDefaultFolders(), o.account.accountId)) {
        io.err << "quilmmail: the account's folders could not be saved\n";
        // Only the account is removed here; the outgoing server saved before it stays registered.
        if (!AccountUtil::deleteAccount(o.account.accountId)) {
            io.err << "quilmmail: account " << o.account.accountId
                   << " was left registered; remove it with `quilmmail account delete "
                   << o.account.accountId << "`\n";
        }
        return kExitFailure;
    }
    // The id alone goes to standard output, one line, so a script can capture it.
    io.out << o.account.accountId << "\n";
    return kExitOk;
}

// Describes an outgoing server id for show: 0 gives "none", an id with no cached server gives e.g.
// "3 (missing)", and otherwise the host as quoted() writes it, a colon, the port, and ", disabled"
// when the server is off.
std::string smtpLabel(int smtpId) {
    if (smtpId == 0) {
        return "none";
    }
    const auto smtp = cache().getSMTP(smtpId);
    if (!smtp) {
        return std::to_string(smtpId) + " (missing)";
    }
    return std::to_string(smtpId) + " (" + quilm::quoted(smtp->hostName) + ":" +
           std::to_string(smtp->port) + (smtp->enable ? "" : ", disabled") + ")";
}

// Accepts only a decimal id from 1 to INT_MAX; "abc", "0", "-2" or a number past INT_MAX give null
// and the same message with the text as typed. Each caller holds the store mutex around it.
std::shared_ptr<AccountInformation> findAccount(const std::string& text, CommandIo& io) {
    const auto id = ArgumentReader::parseInteger(text);
    const auto account =
        id && *id > 0 && *id <= INT_MAX ? cache().getAccount(static_cast<int>(*id)) : nullptr;
    if (!account) {
        io.err << "quilmmail: there is no account " << text << "\n";
    }
    return account;
}

// Prints one tab-separated line per entry of the state's account array, in that order. An entry
// whose settings are not cached still gets a line, "(settings missing)", and the listing goes on.
int list(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (!reader.done()) {
        return usageError(io, "account list takes no arguments");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    // The mutex is held for the whole loop, while every cached record is read.
    Lock lock(CachedInformation::storeMutex());
    for (const auto& entry : cache().stateInfo()->accountArray) {
        const auto account = cache().getAccount(entry.accountId);
        if (!account) {
            io.out << entry.accountId << "\t(settings missing)\n";
            continue;
        }
        io.out << account->accountId << "\t" << (account->isImap() ? "imap" : "pop3") << "\t"
               << quilm::quoted(account->displayedAccountName()) << "\t"
               << quilm::quoted(account->userName) << "@" << quilm::quoted(account->hostName) << ":"
               << account->port << (account->useSSL ? " ssl" : "")
               << (account->enable ? "" : "\tdisabled") << "\n";
    }
    return kExitOk;
}

// Takes exactly one account id and prints every stored setting, with the IMAP-only settings after
// the common ones.
int show(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (reader.done()) {
        return usageError(io, "account show needs an account id");
    }
    const std::string id = reader.take();
    if (!reader.done()) {
        return usageError(io, "account show takes one account id");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    Lock lock(CachedInformation::storeMutex());
    const auto a = findAccount(id, io);
    if (!a) {
        return kExitFailure;
    }
    // The fallback servers are joined with ", "; e.g. cycleSmtp {2, 5} gives two smtpLabel texts,
    // and an empty list is printed as "none".
    std::string fallbacks;
    for (const int s : a->cycleSmtp) {
        fallbacks += (fallbacks.empty() ? "" : ", ") + smtpLabel(s);
    }
    // The password is shown only as set or not set. deleteAfter -1 is described as deletion of
    // each message, and any other value as "never" with its number.
    io.out << "account:        " << a->accountId << "\n"
           << "enabled:        " << (a->enable ? "yes" : "no") << "\n"
           << "protocol:       " << (a->isImap() ? "IMAP4" : "POP3") << "\n"
           << "label:          " << quilm::quoted(a->accountName) << "\n"
           << "name:           " << quilm::quoted(a->name) << "\n"
           << "address:        " << quilm::quoted(a->address) << "\n"
           << "host:           " << quilm::quoted(a->hostName) << "\n"
           << "port:           " << a->port << "\n"
           << "ssl:            " << (a->useSSL ? "yes" : "no") << "\n"
           << "user:           " << quilm::quoted(a->userName) << "\n"
           << "password:       " << (a->password.empty() ? "not set" : "set") << "\n"
           << "authentication: " << AccountCommand::authenticationName(a->authenticationType)
           << "\n"
           << "delete after:   "
           << (a->deleteAfter == -1 ? "each message once received (-1)"
                                    : "never (" + std::to_string(a->deleteAfter) + ")")
           << "\n"
           << "bcc me:         " << (a->bccMe ? "yes" : "no") << "\n"
           << "signature:      " << quilm::quoted(a->signature) << "\n"
           << "primary smtp:   " << smtpLabel(a->primarySmtpId) << "\n"
           << "fallback smtp:  " << (fallbacks.empty() ? "none" : fallbacks) << "\n";
    if (a->isImap()) {
        // An unset separator becomes "", and a separator equal to kDefaultSeparator is reported as
        // "not known yet".
        const std::string separator = a->imapSeparator.value_or("");
        io.out << "path prefix:    " << quilm::quoted(a->imapPathPrefix) << "\n"
               << "separator:      "
               << (separator == AccountInformation::kDefaultSeparator ? "not known yet"
                                                                      : quilm::quoted(separator))
               << "\n"
               << "drafts folder:  " << quilm::quoted(a->imapDrafts) << "\n"
               << "sent folder:    " << quilm::quoted(a->imapSentMessage) << "\n"
               << "trash folder:   " << quilm::quoted(a->imapDeletedMessage) << "\n";
    }
    return kExitOk;
}

// `account delete`: resolves the id under the store mutex in an inner block, so only the numeric
// id leaves it, and calls deleteAccount after the lock is released.
int remove(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (reader.done()) {
        return usageError(io, "account delete needs an account id");
    }
    const std::string id = reader.take();
    if (!reader.done()) {
        return usageError(io, "account delete takes one account id");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    int accountId = 0;
    {
        Lock lock(CachedInformation::storeMutex());
        const auto account = findAccount(id, io);
        if (!account) {
            return kExitFailure;
        }
        accountId = account->accountId;
    }
    if (!AccountUtil::deleteAccount(accountId)) {
        io.err << "quilmmail: account " << accountId << " could not be removed completely\n";
        return kExitFailure;
    }
    return kExitOk;
}

// The account's one-line and text fields that `account set` changes by name.
struct TextOption {
    const char* option;
    SettingsCheck::Field field;
    // The AccountInformation string that setSettings assigns through changed.*member.
    std::string AccountInformation::*member;
    // Such options are refused by setSettings when the account is not IMAP.
    bool imapOnly;
};

// Each field appears once, so optionFor maps a field back to exactly one option; textOption and
// optionFor both scan the table in order.
constexpr TextOption kTextOptions[] = {
    {"--name", SettingsCheck::Field::Name, &AccountInformation::name, false},
    {"--address", SettingsCheck::Field::Address, &AccountInformation::address, false},
    {"--label", SettingsCheck::Field::Label, &AccountInformation::accountName, false},
    {"--host", SettingsCheck::Field::Host, &AccountInformation::hostName, false},
    {"--user", SettingsCheck::Field::User, &AccountInformation::userName, false},
    {"--signature", SettingsCheck::Field::Signature, &AccountInformation::signature, false},
    {"--path-prefix", SettingsCheck::Field::PathPrefix, &AccountInformation::imapPathPrefix, true},
    {"--drafts", SettingsCheck::Field::Drafts, &AccountInformation::imapDrafts, true},
    {"--sent", SettingsCheck::Field::Sent, &AccountInformation::imapSentMessage, true},
    {"--trash", SettingsCheck::Field::Trash, &AccountInformation::imapDeletedMessage, true},
};

// Null for any option outside the table, so setSettings goes on to its unknown-option error.
const TextOption* textOption(const std::string& option) {
    for (const auto& t : kTextOptions) {
        if (option == t.option) {
            return &t;
        }
    }
    return nullptr;
}

// Turns the field that checkAccount finds at fault into the option that changes it. Password and
// Port are not in the table, so they are mapped first; a field with no option yields "--" and its
// number, e.g. "--7".
std::string optionFor(SettingsCheck::Field field) {
    if (field == SettingsCheck::Field::Password) {
        return "--password-file";
    }
    if (field == SettingsCheck::Field::Port) {
        return "--port";
    }
    for (const auto& t : kTextOptions) {
        if (t.field == field) {
            return t.option;
        }
    }
    return "--" + std::to_string(static_cast<int>(field));
}

// What `account set` was given: each optional stays empty unless its option appeared, and only
// given values overwrite the copy. texts keeps repeats in order, so with two --name options the
// later one wins when they are applied.
struct SetOptions {
    std::vector<std::pair<const TextOption*, std::string>> texts; // in the order given
    std::optional<int> port;
    std::optional<bool> useSSL;
    std::optional<int> authenticationType;
    std::optional<std::string> passwordFile;
    std::optional<bool> enable;
    std::optional<int> deleteAfter;
    std::optional<bool> bccMe;

    // Tells refusal whether the option that checkAccount blames appeared on the command line; it
    // covers the password file, the port and the table's text options, the only ones optionFor
    // returns apart from numbered fields.
    bool given(const std::string& option) const {
        if (option == "--password-file") {
            return passwordFile.has_value();
        }
        if (option == "--port") {
            return port.has_value();
        }
        for (const auto& [text, value] : texts) {
            if (option == text->option) {
                return true;
            }
        }
        return false;
    }
};

// Parses `account set` options, checking each text with SettingsCheck::checkText as it is read. It
// then reads the password, checks the whole changed record and saves it. The id must be a positive
// number before the options are read, but the account is looked up only after the home is open.
int setSettings(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (reader.done()) {
        return usageError(io, "account set needs an account id");
    }
    const std::string id = reader.take();
    const auto number = ArgumentReader::parseInteger(id);
    if (!number || *number <= 0 || *number > INT_MAX) {
        return usageError(io, "account set needs an account id, not \"" + id + "\"");
    }
    SetOptions o;
    std::string error;
    // Set by the first option word, so `account set 4` with nothing more is refused.
    bool any = false;
    while (!reader.done()) {
        const std::string option = reader.take();
        any = true;
        if (option == "--ssl" || option == "--no-ssl") {
            o.useSSL = option == "--ssl";
        } else if (option == "--enable" || option == "--disable") {
            o.enable = option == "--enable";
        } else if (option == "--delete-after" || option == "--keep") {
            // --keep stores 0, which show prints as "never (0)".
            o.deleteAfter = option == "--delete-after" ? -1 : 0;
        } else if (option == "--bcc-me" || option == "--no-bcc-me") {
            o.bccMe = option == "--bcc-me";
        } else if (option == "--port") {
            const auto text = reader.value(option, error);
            if (!text) {
                return usageError(io, error);
            }
            // Text parsePort refuses is reported in refusal's PortRange wording, e.g. `--port
            // needs a whole number from 1 to 65535, not "x"`.
            o.port = SettingsCheck::parsePort(*text);
            if (!o.port) {
                return usageError(
                    io, AccountCommand::refusal(option, SettingsCheck::Problem::PortRange) +
                            ", not \"" + *text + "\"");
            }
        } else if (option == "--auth") {
            const auto text = reader.value(option, error);
            if (!text) {
                return usageError(io, error);
            }
            o.authenticationType = AccountCommand::authenticationType(*text);
            if (!o.authenticationType) {
                return usageError(io, "--auth takes cram-md5, digest-md5 or plain, not \"" + *text +
                                          "\"");
            }
        } else if (option == "--password-file") {
            o.passwordFile = reader.value(option, error);
            if (!o.passwordFile) {
                return usageError(io, error);
            }
        } else if (const TextOption* t = textOption(option)) {
            auto text = reader.value(option, error);
            if (!text) {
                return usageError(io, error);
            }
            if (const auto fault = SettingsCheck::checkText(t->field, *text)) {
                return usageError(io, AccountCommand::refusal(option, fault->problem));
            }
            o.texts.emplace_back(t, std::move(*text));
        } else {
            return usageError(io, "account set: unknown option " + option);
        }
    }
    if (!any) {
        return usageError(io, "account set needs at least one option to change");
    }

    // Every input first: nothing is written when one of them is missing.
    std::optional<std::string> password;
    if (o.passwordFile) {
        password = PasswordInput::read(o.passwordFile, "Password", io);
        if (!password) {
            return kExitFailure;
        }
        // The password read from the file is checked like a text field, and any fault is reported
        // against --password-file.
        if (const auto fault =
                SettingsCheck::checkText(SettingsCheck::Field::Password, *password)) {
            return usageError(io, AccountCommand::refusal("--password-file", fault->problem));
        }
    }

    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    Lock lock(CachedInformation::storeMutex());
    const auto account = findAccount(id, io);
    if (!account) {
        return kExitFailure;
    }
    // Only --delete-after is refused on an IMAP account; --keep, which stores 0, is allowed on
    // either kind.
    if (account->isImap() && o.deleteAfter == -1) {
        return usageError(io, "--delete-after is for POP3 accounts; an IMAP account keeps its "
                              "mail on the server");
    }
    // Every change lands on this copy, so a refusal below returns with the cached record
    // unchanged.
    AccountInformation changed = *account;
    for (const auto& [t, text] : o.texts) {
        // An IMAP-only option on a POP3 account is refused here, after the lookup, because the
        // protocol is known only from the stored record.
        if (t->imapOnly && !account->isImap()) {
            return usageError(io, std::string(t->option) + " is for IMAP accounts");
        }
        changed.*(t->member) = text;
    }
    if (password) {
        changed.password = *password;
    }
    if (o.port) {
        changed.port = *o.port;
    }
    if (o.useSSL) {
        changed.useSSL = *o.useSSL;
    }
    if (o.authenticationType) {
        changed.authenticationType = *o.authenticationType;
    }
    if (o.enable) {
        changed.enable = *o.enable;
    }
    if (o.deleteAfter) {
        changed.deleteAfter = *o.deleteAfter;
    }
    if (o.bccMe) {
        changed.bccMe = *o.bccMe;
    }
    // What the options gave was checked above; what is left at fault was stored so.
    if (const auto fault = SettingsCheck::checkAccount(changed)) {
        const std::string option = optionFor(fault->field);
        return usageError(io, AccountCommand::refusal(option, fault->problem, o.given(option)));
    }
    // The cached record changes only once the file holds the new settings.
    if (!AccountUtil::saveSettings(changed)) {
        io.err << "quilmmail: the account's settings could not be saved\n";
        return kExitFailure;
    }
    *account = changed;
    return kExitOk;
}

// `account set-smtp`: --primary takes 0 to clear the primary server, and --fallback takes ids from
// 1 upward and can be repeated. --no-fallback replaces the list gathered so far with an empty one,
// so "--fallback 2 --no-fallback --fallback 3" leaves just 3.
int setSmtp(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (reader.done()) {
        return usageError(io, "account set-smtp needs an account id");
    }
    const std::string id = reader.take();
    std::optional<int> primary;
    std::optional<std::vector<int>> fallbacks;
    std::string error;
    while (!reader.done()) {
        const std::string option = reader.take();
        if (option == "--primary" || option == "--fallback") {
            const auto server =
                reader.integer(option, option == "--primary" ? 0 : 1, INT_MAX, error);
            if (!server) {
                return usageError(io, error);
            }
            if (option == "--primary") {
                primary = static_cast<int>(*server);
            } else {
                if (!fallbacks) {
                    fallbacks.emplace();
                }
                fallbacks->push_back(static_cast<int>(*server));
            }
        } else if (option == "--no-fallback") {
            fallbacks.emplace();
        } else {
            return usageError(io, "account set-smtp: unknown option " + option);
        }
    }
    if (!primary && !fallbacks) {
        return usageError(io, "account set-smtp needs --primary S, --fallback S or --no-fallback");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    Lock lock(CachedInformation::storeMutex());
    const auto account = findAccount(id, io);
    if (!account) {
        return kExitFailure;
    }
    // Every server named must exist before anything changes; a primary of 0 names none and is not
    // looked up.
    std::vector<int> named = fallbacks.value_or(std::vector<int>{});
    if (primary && *primary != 0) {
        named.push_back(*primary);
    }
    for (const int s : named) {
        if (!cache().getSMTP(s)) {
            io.err << "quilmmail: there is no outgoing server " << s << "\n";
            return kExitFailure;
        }
    }
    AccountInformation changed = *account;
    // A primary of 0 clears primarySmtpId but leaves smtpId as it was; any other id sets both.
    if (primary) {
        changed.primarySmtpId = *primary;
        if (*primary != 0) {
            changed.smtpId = *primary;
        }
    }
    // Fallbacks replace the whole list when given and leave cycleSmtp alone otherwise.
    if (fallbacks) {
        changed.cycleSmtp = *fallbacks;
    }
    // The cached record changes only once the file holds the new settings.
    if (!AccountUtil::saveSettings(changed)) {
        io.err << "quilmmail: the account's settings could not be saved\n";
        return kExitFailure;
    }
    *account = changed;
    return kExitOk;
}

} // namespace

// The explicit length 3 keeps NUL in the set of characters searched for; built from the literal
// alone, the string would end at the NUL.
bool AccountCommand::hasLineBreak(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// With given false, the message blames the stored value, e.g. ("--drafts", TooLong, false) gives
// "the stored drafts folder is longer than N bytes; change it with --drafts", where N is
// kMaxTextBytes. Any problem other than Empty, ControlCharacter or TooLong is described as the
// port range.
std::string AccountCommand::refusal(const std::string& option, SettingsCheck::Problem problem,
                                    bool given) {
    using Problem = SettingsCheck::Problem;
    const std::string limit = std::to_string(SettingsCheck::kMaxTextBytes) + " bytes";
    if (!given) {
        std::string what = option.substr(2);
        if (option == "--password-file") {
            what = "password";
        } else if (option == "--user") {
            what = "user name";
        } else if (option == "--drafts" || option == "--sent" || option == "--trash") {
            what += " folder";
        } else if (option == "--path-prefix") {
            what = "path prefix";
        }
        const std::string state = problem == Problem::Empty ? "is empty"
                                  : problem == Problem::ControlCharacter
                                      ? "holds control characters"
                                  : problem == Problem::TooLong ? "is longer than " + limit
                                                                : "is not from 1 to 65535";
        return "the stored " + what + " " + state + "; change it with " + option;
    }
    // A fault in a password read from a file is described as the password the option gives, not as
    // the option's own text.
    if (option == "--password-file" && problem != Problem::PortRange) {
        return option + " gives " +
               (problem == Problem::Empty              ? "an empty password"
                : problem == Problem::ControlCharacter ? "a password with control characters"
                                                       : "a password longer than " + limit);
    }
    switch (problem) {
    case Problem::Empty:
        return option + " must not be empty";
    case Problem::ControlCharacter:
        return option + " must not hold control characters";
    case Problem::TooLong:
        return option + " must not be longer than " + limit;
    case Problem::PortRange:
        break;
    }
    // Reached for PortRange and for any Problem value the switch does not return on.
    return option + " needs a whole number from 1 to 65535";
}

// The inverse of authenticationName for 0, 1 and 2; names must match exactly and in lower case.
std::optional<int> AccountCommand::authenticationType(const std::string& name) {
    if (name == "cram-md5") {
        return 0;
    }
    if (name == "digest-md5") {
        return 1;
    }
    if (name == "plain") {
        return 2;
    }
    return std::nullopt;
}

// Any other number is shown as it stands, e.g. 7 gives "unknown (7)".
std::string AccountCommand::authenticationName(int type) {
    switch (type) {
    case 0:
        return "cram-md5";
    case 1:
        return "digest-md5";
    case 2:
        return "plain";
    default:
        return "unknown (" + std::to_string(type) + ")";
    }
}

// The first word picks the action and the rest of the reader belongs to it; "delete" is carried
// out by remove. An empty argument list or an unknown action is a usage error.
int AccountCommand::run(const std::vector<std::string>& args, const GlobalOptions& global,
                        CommandIo& io) {
    ArgumentReader reader(args);
    if (reader.done()) {
        return usageError(io, "account needs add, list, show, delete, set or set-smtp");
    }
    const std::string action = reader.take();
    if (action == "add") {
        return add(reader, global, io);
    }
    if (action == "list") {
        return list(reader, global, io);
    }
    if (action == "show") {
        return show(reader, global, io);
    }
    if (action == "delete") {
        return remove(reader, global, io);
    }
    if (action == "set") {
        return setSettings(reader, global, io);
    }
    if (action == "set-smtp") {
        return setSmtp(reader, global, io);
    }
    return usageError(io, "unknown account action " + action);
}

} // namespace quilm
