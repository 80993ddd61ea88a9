/*
 * Carries out the `smtp` subcommands on the outgoing servers. add and set read and check every
 * option, and any password, before the home is opened, so refused input never touches the store.
 * list and set take the store mutex to read the cached records. set edits a copy of the cached
 * record, checks the whole copy, saves it, and only then writes it back into the cache. add and
 * delete hand their work to SmtpUtil. Server ids must be whole numbers from 1 to INT_MAX.
 */
#include "app/SmtpCommand.h"

#include "app/AccountCommand.h"
#include "app/ArgumentReader.h"
#include "app/PasswordInput.h"
#include "app/TextQuoting.h"
#include "app/WritableHome.h"
#include "ops/AccountUtil.h"
#include "ops/SettingsCheck.h"
#include "ops/SmtpUtil.h"
#include "store/CachedInformation.h"
#include "store/SMTPInformation.h"

#include <climits>
#include <optional>
#include <ostream>
#include <utility>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;

int add(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    // The record starts from SMTPInformation's defaults, and only the options given change it.
    // --ssl and --disabled take no value.
    SMTPInformation smtp;
    std::optional<std::string> passwordFile;
    bool havePort = false;
    std::string error;
    while (!reader.done()) {
        const std::string option = reader.take();
        if (option == "--ssl") {
            smtp.useSSL = true;
        } else if (option == "--disabled") {
            smtp.enable = false;
        } else if (option == "--port") {
            const auto port = reader.integer(option, 1, 65535, error);
            if (!port) {
                return usageError(io, error);
            }
            smtp.port = static_cast<int>(*port);
            // havePort records that --port was given, which the port field alone cannot show.
            havePort = true;
        } else if (option == "--host" || option == "--user" || option == "--auth" ||
                   option == "--password-file") {
            const auto text = reader.value(option, error);
            if (!text) {
                return usageError(io, error);
            }
            // Host, user, authentication name and password file are all refused if they contain a
            // line break or NUL, before anything is stored.
            if (AccountCommand::hasLineBreak(*text)) {
                return usageError(io, option + " must not hold a line break or NUL");
            }
            if (option == "--host") {
                smtp.hostName = *text;
            } else if (option == "--user") {
                smtp.userName = *text;
            } else if (option == "--password-file") {
                passwordFile = *text;
            } else {
                const auto type = AccountCommand::authenticationType(*text);
                if (!type) {
                    return usageError(io, "--auth takes cram-md5, digest-md5 or plain, not \"" +
                                              *text + "\"");
                }
                smtp.authenticationType = *type;
            }
        } else {
            return usageError(io, "smtp add: unknown option " + option);
        }
    }
    if (smtp.hostName.empty() || !havePort) {
        return usageError(io, "smtp add needs --host and --port");
    }
    // A password file without a user is refused rather than silently ignored.
    if (passwordFile && smtp.userName.empty()) {
        return usageError(io, "--password-file needs --user (a server without a user name is "
                              "used without log-in)");
    }
    // A password is read only when there is a user, from the file or else with the prompt
    // "Password for user@host". A server without a user keeps an empty password.
    if (!smtp.userName.empty()) {
        const auto password = PasswordInput::read(
            passwordFile, "Password for " + smtp.userName + "@" + smtp.hostName, io);
        if (!password) {
            return kExitFailure;
        }
        smtp.password = *password;
    }
    // The home is opened only after every input is in hand, so refused options or a failed
    // password read never open it.
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    if (!SmtpUtil::addSmtp(smtp)) {
        io.err << "quilmmail: the outgoing server could not be saved\n";
        return kExitFailure;
    }
    // The id printed is read from the record after addSmtp has returned.
    io.out << smtp.smtpId << "\n";
    return kExitOk;
}

int list(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (!reader.done()) {
        return usageError(io, "smtp list takes no arguments");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    Lock lock(CachedInformation::storeMutex());
    // One tab-separated line per server: the id, then the quoted host and port with " ssl" when
    // set, then "no log-in" or the quoted user with its authentication name, plus "(no password)"
    // when the password is empty. "disabled" comes last when the server is not enabled.
    for (const auto& smtp : CachedInformation::cachedInformation().getAllSMTPInformation()) {
        io.out << smtp->smtpId << "\t" << quilm::quoted(smtp->hostName) << ":" << smtp->port
               << (smtp->useSSL ? " ssl" : "") << "\t"
               << (smtp->userName.empty()
                       ? std::string("no log-in")
                       : quilm::quoted(smtp->userName) + " " +
                             AccountCommand::authenticationName(smtp->authenticationType) +
                             (smtp->password.empty() ? " (no password)" : ""))
               << (smtp->enable ? "" : "\tdisabled") << "\n";
    }
    return kExitOk;
}

int setSettings(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (reader.done()) {
        return usageError(io, "smtp set needs a server id");
    }
    const std::string text = reader.take();
    const auto id = ArgumentReader::parseInteger(text);
    // Zero, negative and non-numeric ids, and ids beyond INT_MAX, are all refused before anything
    // is opened.
    if (!id || *id <= 0 || *id > INT_MAX) {
        return usageError(io, "smtp set needs a server id, not \"" + text + "\"");
    }
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<std::string> passwordFile;
    std::optional<int> port;
    std::optional<bool> useSSL;
    std::optional<int> authenticationType;
    std::optional<bool> enable;
    std::string error;
    bool any = false;
    while (!reader.done()) {
        const std::string option = reader.take();
        // Any option at all counts, even one that changes nothing, such as --ssl on a server that
        // already uses it.
        any = true;
        if (option == "--ssl" || option == "--no-ssl") {
            useSSL = option == "--ssl";
        } else if (option == "--enable" || option == "--disable") {
            enable = option == "--enable";
        } else if (option == "--host" || option == "--user" || option == "--port" ||
                   option == "--auth" || option == "--password-file") {
            auto value = reader.value(option, error);
            if (!value) {
                return usageError(io, error);
            }
            if (option == "--host" || option == "--user") {
                // An empty user is no log-in, not a missing one.
                const auto fault =
                    option == "--user" && value->empty()
                        ? std::nullopt
                        : SettingsCheck::checkText(option == "--host" ? SettingsCheck::Field::Host
                                                                      : SettingsCheck::Field::User,
                                                   *value);
                if (fault) {
                    return usageError(io, AccountCommand::refusal(option, fault->problem));
                }
                (option == "--host" ? host : user) = std::move(*value);
            } else if (option == "--port") {
                // parsePort yields nothing when the text is not a port in range, and the refusal
                // quotes the text back.
                port = SettingsCheck::parsePort(*value);
                if (!port) {
                    return usageError(
                        io, AccountCommand::refusal(option, SettingsCheck::Problem::PortRange) +
                                ", not \"" + *value + "\"");
                }
            } else if (option == "--auth") {
                authenticationType = AccountCommand::authenticationType(*value);
                if (!authenticationType) {
                    return usageError(io, "--auth takes cram-md5, digest-md5 or plain, not \"" +
                                              *value + "\"");
                }
            } else {
                passwordFile = std::move(*value);
            }
        } else {
            return usageError(io, "smtp set: unknown option " + option);
        }
    }
    if (!any) {
        return usageError(io, "smtp set needs at least one option to change");
    }
    const char* const noUserForPassword =
        "--password-file needs a user name (a server without one is used without log-in)";
    // An empty --user given together with a password file is refused here. A user that is stored
    // empty is caught after the record has been read.
    if (passwordFile && user && user->empty()) {
        return usageError(io, noUserForPassword);
    }

    // Every input first: nothing is written when one of them is missing.
    std::optional<std::string> password;
    if (passwordFile) {
        // The prompt here is only "Password", since host and user may not have been given.
        password = PasswordInput::read(passwordFile, "Password", io);
        if (!password) {
            return kExitFailure;
        }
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
    // The result is dereferenced and assigned at the end, so the cached record itself changes only
    // there.
    const auto smtp = CachedInformation::cachedInformation().getSMTP(static_cast<int>(*id));
    if (!smtp) {
        io.err << "quilmmail: there is no outgoing server " << *id << "\n";
        return kExitFailure;
    }
    // Options are applied to this copy; the cached record stays as it was if any check or the save
    // fails.
    SMTPInformation changed = *smtp;
    if (host) {
        changed.hostName = *host;
    }
    if (user) {
        changed.userName = *user;
        if (user->empty()) {
            changed.password.clear(); // no log-in: nothing to log in with
        }
    }
    if (password) {
        // `smtp set 4 --password-file p` on a server stored without a user is refused here, once
        // the lock is held, with nothing written.
        if (changed.userName.empty()) {
            return usageError(io, noUserForPassword);
        }
        changed.password = *password;
    }
    if (port) {
        changed.port = *port;
    }
    if (useSSL) {
        changed.useSSL = *useSSL;
    }
    if (authenticationType) {
        changed.authenticationType = *authenticationType;
    }
    if (enable) {
        changed.enable = *enable;
    }
    // What the options gave was checked above; what is left at fault was stored so.
    if (const auto fault = SettingsCheck::checkSmtp(changed)) {
        // The faulty field is mapped back to the option that sets it; any field other than host,
        // user or password is reported as --port.
        const std::string option = fault->field == SettingsCheck::Field::Host   ? "--host"
                                   : fault->field == SettingsCheck::Field::User ? "--user"
                                   : fault->field == SettingsCheck::Field::Password
                                       ? "--password-file"
                                       : "--port";
        // given tells refusal whether the faulty value came from this command or was already
        // stored.
        const bool given = option == "--host"   ? host.has_value()
                           : option == "--user" ? user.has_value()
                           : option == "--port" ? port.has_value()
                                                : password.has_value();
        return usageError(io, AccountCommand::refusal(option, fault->problem, given));
    }
    // The cached record changes only once the file holds the new settings.
    if (!AccountUtil::saveSettings(changed)) {
        io.err << "quilmmail: the outgoing server's settings could not be saved\n";
        return kExitFailure;
    }
    *smtp = changed;
    return kExitOk;
}

int remove(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (reader.done()) {
        return usageError(io, "smtp delete needs a server id");
    }
    const std::string text = reader.take();
    if (!reader.done()) {
        return usageError(io, "smtp delete takes one server id");
    }
    const auto id = ArgumentReader::parseInteger(text);
    if (!id || *id <= 0 || *id > INT_MAX) {
        return usageError(io, "smtp delete needs a server id, not \"" + text + "\"");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    {
        // The lock covers only the existence check and is released before deleteSmtpServer is
        // called.
        Lock lock(CachedInformation::storeMutex());
        if (!CachedInformation::cachedInformation().getSMTP(static_cast<int>(*id))) {
            io.err << "quilmmail: there is no outgoing server " << *id << "\n";
            return kExitFailure;
        }
    }
    // A false result is reported as incomplete removal, and the exit status is a failure.
    if (!SmtpUtil::deleteSmtpServer(static_cast<int>(*id))) {
        io.err << "quilmmail: outgoing server " << *id << " could not be removed completely\n";
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace

int SmtpCommand::run(const std::vector<std::string>& args, const GlobalOptions& global,
                     CommandIo& io) {
    ArgumentReader reader(args);
    // The first argument picks the action, and the action reads the rest from the same reader.
    if (reader.done()) {
        return usageError(io, "smtp needs add, list, set or delete");
    }
    const std::string action = reader.take();
    if (action == "add") {
        return add(reader, global, io);
    }
    if (action == "list") {
        return list(reader, global, io);
    }
    if (action == "set") {
        return setSettings(reader, global, io);
    }
    if (action == "delete") {
        return remove(reader, global, io);
    }
    return usageError(io, "unknown smtp action " + action);
}

} // namespace quilm
