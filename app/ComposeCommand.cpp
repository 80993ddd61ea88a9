/*
 * Implements the compose command: it parses and checks the options, reads the body from a file or
 * standard input, then opens the home for writing and, under the store mutex, looks up the account
 * and its outbox and builds the message. MessageUtil stores the message in the outbox and its id
 * is printed. With --send the command goes on as a send-only connection run. Every usage or lookup
 * failure returns before anything is stored.
 */
#include "app/ComposeCommand.h"

#include "app/AccountCommand.h"
#include "app/ArgumentReader.h"
#include "app/WritableHome.h"
#include "ops/MailBodyMacroExpander.h"
#include "ops/MessageUtil.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/MessageInformation.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

namespace quilm {

namespace {

// More than any text a person writes; the limit keeps a wrong file from filling the store.
constexpr std::size_t kMaxBody = 32 * 1024 * 1024;

// Folder id looked up as the account's outbox and passed to createMessageToSend; compose fails
// when the account has no folder with this id.
constexpr std::int32_t kOutbox = -3;
constexpr int kNewMessageType = 1;

// Reads the stream to its end in 64 KiB chunks. When the text passes kMaxBody or the stream goes
// bad, it prints the error itself under the name `what` and returns nothing.
std::optional<std::string> readAll(std::istream& in, const std::string& what, CommandIo& io) {
    std::string text;
    char buffer[65536];
    // read fails on the last, short chunk, yet gcount still holds the bytes it got, so the second
    // test keeps them; the loop ends when a read brings nothing.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each append, so exactly kMaxBody bytes pass and one more fails; the
        // message shows 32, kMaxBody divided by 1024 * 1024.
        if (text.size() > kMaxBody) {
            io.err << "quilmmail: " << what << " is larger than " << kMaxBody / (1024 * 1024)
                   << " MiB\n";
            return std::nullopt;
        }
    }
    if (in.bad()) {
        io.err << "quilmmail: " << what << " could not be read\n";
        return std::nullopt;
    }
    return text;
}

// Inserts a CR before every LF of the text that getBody returns; the reserve adds one byte per 32
// of text, e.g. 3200 bytes reserve 3300.
std::string withCrLf(const std::string& text) {
    std::string body;
    body.reserve(text.size() + text.size() / 32);
    for (const char c : MailBodyMacroExpander::getBody(text)) {
        if (c == '\n') {
            body += '\r';
        }
        body += c;
    }
    return body;
}

} // namespace

std::shared_ptr<MessageInformation>
ComposeCommand::buildMessage(const AccountInformation& account, std::vector<std::string> to,
                             std::vector<std::string> cc, std::vector<std::string> bcc,
                             const std::string& subject, const std::string& text) {
    auto message = std::make_shared<MessageInformation>();
    // No space goes between name and angle bracket: name N and address A give "N<A>".
    message->from =
        account.name.empty() ? account.address : account.name + "<" + account.address + ">";
    // The account's address is appended to Bcc without checking whether it is already among the
    // recipients.
    if (account.bccMe) {
        bcc.push_back(account.address);
    }
    message->toArray = std::move(to);
    message->ccArray = std::move(cc);
    message->bccArray = std::move(bcc);
    message->subject = subject;
    message->body = withCrLf(text) + MailBodyMacroExpander::decorate(
                                         nullptr, nullptr, account.accountId, kNewMessageType);
    return message;
}

int ComposeCommand::run(const std::vector<std::string>& args, const GlobalOptions& global,
                        const ConnectionCommand::StepsFactory& steps, CommandIo& io) {
    ArgumentReader reader(args);
    std::optional<int> accountId;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::optional<std::string> subject;
    std::optional<std::string> bodyFile;
    bool send = false;
    std::optional<ConnectionProgress::Mode> mode;
    std::string error;
    // Options are taken in order; --account, --subject and --body-file keep the last value given,
    // while each --to, --cc and --bcc adds one recipient.
    while (!reader.done()) {
        const std::string option = reader.take();
        // --json, --quiet and -q are consumed here wherever they appear; whether they are allowed
        // is checked after parsing.
        if (ConnectionCommand::outputOption(option, mode)) {
            continue;
        }
        if (option == "--account") {
            const auto id = reader.integer(option, 1, INT_MAX, error);
            if (!id) {
                return usageError(io, error);
            }
            accountId = static_cast<int>(*id);
        } else if (option == "--send") {
            send = true;
        } else if (option == "--to" || option == "--cc" || option == "--bcc" ||
                   option == "--subject" || option == "--body-file") {
            auto value = reader.value(option, error);
            if (!value) {
                return usageError(io, error);
            }
            if (option != "--body-file" && AccountCommand::hasLineBreak(*value)) {
                // These go into SMTP commands and header lines.
                return usageError(io, option + " must not hold a line break or NUL");
            }
            if (option == "--subject") {
                subject = std::move(*value);
            } else if (option == "--body-file") {
                bodyFile = std::move(*value);
            } else if (value->find_first_not_of(" \t") == std::string::npos) {
                return usageError(io, option + " needs an address");
            } else {
                (option == "--to" ? to : option == "--cc" ? cc : bcc).push_back(std::move(*value));
            }
        } else {
            return usageError(io, "compose: unknown option " + option);
        }
    }
    if (!accountId) {
        return usageError(io, "compose needs --account N");
    }
    if (to.empty() && cc.empty() && bcc.empty()) {
        return usageError(io, "compose needs at least one --to, --cc or --bcc address");
    }
    if (!subject) {
        return usageError(io, "compose needs --subject (it may be \"\")");
    }
    if (mode && !send) {
        return usageError(io, "--json and --quiet go with --send");
    }

    // The body is read before the home is opened, so an unreadable or oversized body ends the
    // command without taking the home or touching the store.
    std::optional<std::string> text;
    if (bodyFile) {
        std::ifstream in(*bodyFile, std::ios::binary);
        if (!in) {
            io.err << "quilmmail: cannot read " << *bodyFile << ": " << std::strerror(errno)
                   << "\n";
            return kExitFailure;
        }
        text = readAll(in, *bodyFile, io);
    } else {
        // The prompt goes to the error stream, which leaves standard output to the message id.
        if (io.inIsTerminal) {
            io.err << "Type the message, then Ctrl-D on a line of its own:\n";
        }
        text = readAll(io.in, "standard input", io);
    }
    if (!text) {
        return kExitFailure;
    }

    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    std::shared_ptr<MessageInformation> message;
    {
        // The account and outbox lookups and buildMessage run under the store mutex; the lock ends
        // with this block, before createMessageToSend.
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        auto& cache = CachedInformation::cachedInformation();
        const auto account = cache.getAccount(*accountId);
        if (!account) {
            io.err << "quilmmail: there is no account " << *accountId << "\n";
            return kExitFailure;
        }
        if (!cache.getFolder(*accountId, kOutbox)) {
            io.err << "quilmmail: account " << *accountId << " has no outbox\n";
            return kExitFailure;
        }
        message =
            buildMessage(*account, std::move(to), std::move(cc), std::move(bcc), *subject, *text);
    }
    const std::int32_t messageId = MessageUtil::createMessageToSend(*accountId, kOutbox, message);
    if (messageId == 0) {
        io.err << "quilmmail: the message could not be stored in the outbox\n";
        return kExitFailure;
    }
    // The id is printed and flushed before any send, so it is on standard output even when the
    // send that follows fails.
    io.out << messageId << "\n" << std::flush;
    if (!send) {
        return kExitOk;
    }
    // isAll is false, so the run sends only for this account; without --json or --quiet the mode
    // follows whether standard output is a terminal.
    return ConnectionCommand::runConnection(ConnectionThread::kSendOnly, *accountId, false,
                                            mode.value_or(ConnectionCommand::defaultMode(io)),
                                            steps, io);
}

} // namespace quilm
