#include "app/SmtpCommand.h"

#include "app/AccountCommand.h"
#include "app/ArgumentReader.h"
#include "app/PasswordInput.h"
#include "app/TextQuoting.h"
#include "app/WritableHome.h"
#include "ops/SmtpUtil.h"
#include "store/CachedInformation.h"
#include "store/SMTPInformation.h"

#include <climits>
#include <ostream>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;

int add(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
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
            havePort = true;
        } else if (option == "--host" || option == "--user" || option == "--auth" ||
                   option == "--password-file") {
            const auto text = reader.value(option, error);
            if (!text) {
                return usageError(io, error);
            }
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
    if (passwordFile && smtp.userName.empty()) {
        return usageError(io, "--password-file needs --user (a server without a user name is "
                              "used without log-in)");
    }
    if (!smtp.userName.empty()) {
        const auto password = PasswordInput::read(
            passwordFile, "Password for " + smtp.userName + "@" + smtp.hostName, io);
        if (!password) {
            return kExitFailure;
        }
        smtp.password = *password;
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    if (!SmtpUtil::addSmtp(smtp)) {
        io.err << "quilmmail: the outgoing server could not be saved\n";
        return kExitFailure;
    }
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
        Lock lock(CachedInformation::storeMutex());
        if (!CachedInformation::cachedInformation().getSMTP(static_cast<int>(*id))) {
            io.err << "quilmmail: there is no outgoing server " << *id << "\n";
            return kExitFailure;
        }
    }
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
    if (reader.done()) {
        return usageError(io, "smtp needs add, list or delete");
    }
    const std::string action = reader.take();
    if (action == "add") {
        return add(reader, global, io);
    }
    if (action == "list") {
        return list(reader, global, io);
    }
    if (action == "delete") {
        return remove(reader, global, io);
    }
    return usageError(io, "unknown smtp action " + action);
}

} // namespace quilm
