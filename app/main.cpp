/*
 * Routes the command line to one of two parsers. Help is answered first, wherever -h or --help
 * stands; then a pre-scan finds the first word that is not an option, skipping the values of
 * --home and --lock-wait. When that word is a mail command, the whole argument list goes to
 * runMailCommand, which dispatches to the command classes with the resolved home, the lock wait
 * and the terminal flags. Otherwise a second loop handles --version, store and parse, and reads
 * their options itself. Every usage problem ends with status 2 after the usage text.
 */
#include "app/AccountCommand.h"
#include "app/ArgumentReader.h"
#include "app/CommandIo.h"
#include "app/ComposeCommand.h"
#include "app/ConnectionCommand.h"
#include "app/MessageCommand.h"
#include "app/ParseCommand.h"
#include "app/PrefsCommand.h"
#include "app/RuleCommand.h"
#include "app/ServeCommand.h"
#include "app/SmtpCommand.h"
#include "app/StoreDump.h"
#include "core/MailSteps.h"
#include "platform/foundation/ApplicationHome.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Printed to standard output for --help and to standard error after every usage error, so its
// option list and exit statuses should match what the parsers below accept and return.
const char* kUsage =
    R"(usage: quilmmail [--help] [--version] [--home DIR] [--lock-wait SECONDS] <command> [options]

commands:
  serve [--port N] [--open]     the application: prints the address of its screens (a page on
                                127.0.0.1 with a secret token) and runs until SIGINT or
                                SIGTERM, then stops the connection and saves the state;
                                --open hands the address to the desktop's browser
  store [--json]                print what a home's Documents tree holds (read-only)
  parse FILE [--json] [--pop3]  print what the parser makes of a raw message: header fields,
                                the body text and the tree of parts

  account add --pop3|--imap --host H --port N [--ssl] --user U --address A [--name TEXT]
              [--label TEXT] [--auth cram-md5|digest-md5|plain] [--password-file F]
              [--delete-after (POP3)] [--path-prefix P (IMAP)] [--bcc-me] [--signature TEXT]
              [--smtp-host H --smtp-port N [--smtp-ssl] [--smtp-user U]
               [--smtp-auth cram-md5|digest-md5|plain] [--smtp-password-file F]]
                                add a POP3 or IMAP account (with its default folders) and
                                print its id alone; the --smtp-... options add its primary outgoing
                                server. Passwords come from the file, else one line of
                                standard input when it is not a terminal (the account's
                                first, then the server's), else a prompt without echo
  account list                  the accounts: id, protocol, label, user@host:port
  account show N                one account's settings (never the password, only whether
                                one is set)
  account delete N              remove an account, its mail and its primary outgoing server
  account set N [--name TEXT] [--address A] [--label TEXT] [--host H] [--port N]
              [--ssl|--no-ssl] [--user U] [--auth cram-md5|digest-md5|plain]
              [--password-file F] [--enable|--disable] [--delete-after (POP3)|--keep]
              [--bcc-me|--no-bcc-me] [--signature TEXT] [--path-prefix P (IMAP)]
              [--drafts NAME (IMAP)] [--sent NAME (IMAP)] [--trash NAME (IMAP)]
                                change an account's settings, checked as the settings
                                screen checks them; only what is named changes, and the
                                password only with --password-file
  account set-smtp N [--primary S] [--fallback S]... [--no-fallback]
                                choose the outgoing servers: the primary one (0 for none),
                                then the fallbacks in the order they are tried
  smtp add --host H --port N [--ssl] [--user U] [--auth cram-md5|digest-md5|plain]
           [--password-file F] [--disabled]
                                add an outgoing server and print its id alone (without
                                --user it is used without log-in)
  smtp list                     the outgoing servers
  smtp set S [--host H] [--port N] [--ssl|--no-ssl] [--user U]
             [--auth cram-md5|digest-md5|plain] [--password-file F] [--enable|--disable]
                                change an outgoing server's settings; only what is named
                                changes (--user "" drops the log-in and its password)
  smtp delete S                 remove an outgoing server (also from every account's
                                fallbacks)

  prefs list                    every preference with its value
  prefs get KEY                 one preference ("Max Message", "New Message Template", ...);
                                texts are printed quoted, with escapes
  prefs set KEY VALUE           change one preference: numbers for number keys, true/false
                                (yes/no, 1/0) for switches; until the first account exists
                                every start puts back the first values

  compose --account N --to ADDR [--to ADDR]... [--cc ADDR]... [--bcc ADDR]...
          --subject TEXT [--body-file F] [--send [--json | --quiet]]
                                queue a message in the account's outbox and print its id;
                                the body is the file (else standard input) followed by the
                                expanded "New Message Template" (by default three line
                                breaks and the signature); --send then sends the outbox
  receive [--account N [--folder F] | --all] [--json | --quiet]
                                receive new mail (every account by default); for an IMAP
                                account, replay what was queued, follow the server's folders,
                                and with --folder bring only that folder up to date
  delete --account N --folder F ID...
                                delete messages as the message list does: from the trash for
                                good, elsewhere into the trash (IMAP: queued for the server)
  move --account N --folder F --to G ID...
                                move messages to another folder (IMAP: queued for the server)
  flag --account N --folder F --read|--unread ID...
                                mark messages read or unread (IMAP: queued for the server)
  folder add --account N --name TEXT [--parent F]
                                add a folder and print its id
  folder rename --account N --folder F --name TEXT
  folder move --account N --folder F --to G
  folder delete --account N --folder F
                                change a folder of your own (IMAP: queued for the server)
  rule list [--account N]       the filing rules (of every account by default): each rule's
                                folder and its numbered conditions; a message that matches
                                any one of them is filed into the folder
  rule add --account N --folder F --field from|to|cc|bcc|reply-to|subject|any --value TEXT
                                file mail whose field holds TEXT (in any case; any: from, to,
                                cc or bcc) into the folder: the condition joins the folder's
                                rule; then re-file the account's mail and print how many
                                messages moved
  rule delete --account N --folder F --condition I [--condition I]...
                                remove conditions by the numbers `rule list` shows
  rule apply --account N        re-file the account's mail by its rules now, with progress on
                                standard error, and print how many messages moved
  send [--account N] [--json | --quiet]
                                send the outbox (of every account by default)

options:
  --home DIR   the application home (default: $QUILM_HOME, else
               $XDG_DATA_HOME/quilmmail, else ~/.local/share/quilmmail)
  --lock-wait SECONDS
               how long a command that changes the home waits for another one that is
               changing it (default 10); then it gives up with exit status 6
  --json       machine-readable output; for receive and send one JSON object per event
  --quiet      receive and send: print nothing but errors
  --pop3       parse FILE as POP3 data: a leading ".." stands for "." and a lone "." line
               ends the message (by default FILE is a plain message file, where such lines
               are text)
  --help       this text
  --version    the program's version

receive and send show a live progress line on a terminal and one line per step otherwise;
errors go to standard error with the server's reply.

exit status:
  0  success
  1  failure: no such account or server, a file that could not be read or written, or an
     error that is none of the below
  2  bad usage: unknown command or option, a missing or malformed value
  3  receive/send: a server could not be reached, and nothing was received or sent
  4  receive/send: a server refused the log-in, and nothing was received or sent
  5  receive/send: partial failure: some messages or servers failed, or some accounts
     failed while others worked
  6  the home is in use by another process that changes it
  130  receive/send interrupted (SIGINT, SIGTERM); what was stored by then is kept
)";

// Returns 2, the status the usage text gives for bad usage; callers return its result directly.
int usageError(const std::string& message) {
    std::cerr << "quilmmail: " << message << "\n" << kUsage;
    return 2;
}

// Decides which parser gets the command line. A word that runMailCommand can dispatch but that is
// missing here falls through to the second loop in main and is reported as an unknown command.
bool isMailCommand(const std::string& word) {
    return word == "account" || word == "smtp" || word == "prefs" || word == "compose" ||
           word == "receive" || word == "send" || word == "serve" || word == "rule" ||
           quilm::MessageCommand::handles(word);
}

// The commands that manage accounts, preferences and mail. --home and --lock-wait may stand
// anywhere; everything after the command's name is the command's own.
int runMailCommand(const std::vector<std::string>& args) {
    // The caller has already found a command word, so this loop either sets command or returns a
    // usage error before command is dereferenced below.
    std::optional<std::string> home;
    quilm::GlobalOptions global;
    std::optional<std::string> command;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // --home and --lock-wait are checked before the command test, so they are taken wherever
        // they stand, even after the command's name; a command of its own can therefore never
        // receive them.
        if (a == "--home") {
            if (i + 1 >= args.size()) {
                return usageError("--home needs a directory");
            }
            home = args[++i];
        } else if (a == "--lock-wait") {
            // The value is optional-checked in one step: a missing next argument and a non-number
            // both give nullopt. For example "--lock-wait 30" waits 30 seconds, while "--lock-wait
            // -1", "--lock-wait 90000" or a trailing "--lock-wait" all fail here.
            const auto seconds = i + 1 < args.size()
                                     ? quilm::ArgumentReader::parseInteger(args[i + 1])
                                     : std::nullopt;
            if (!seconds || *seconds < 0 || *seconds > 86400) {
                return usageError("--lock-wait needs a whole number of seconds (0 to 86400)");
            }
            global.lockWait = std::chrono::seconds(*seconds);
            // Skips the value just read, so it is not taken for the command.
            ++i;
        } else if (!command && !a.empty() && a[0] != '-') {
            command = a;
        } else if (!command) {
            return usageError("unknown option " + a);
        } else {
            rest.push_back(a);
        }
    }
    // home is nullopt when --home was not given, which leaves the choice of the directory to
    // ApplicationHome::resolve.
    global.home = quilm::ApplicationHome::resolve(home);
    // Whether standard input, output and error are terminals (isatty returns 1 for one) travels
    // with the streams, so the commands can choose between a live progress line and plain lines,
    // or between a prompt and reading a line of input.
    quilm::CommandIo io{std::cin,         std::cout,        std::cerr,
                        ::isatty(0) == 1, ::isatty(1) == 1, ::isatty(2) == 1};
    // Makes a new MailSteps on each call; only compose and the connection commands are given it.
    const quilm::ConnectionCommand::StepsFactory steps = [] {
        return std::make_shared<quilm::MailSteps>();
    };
    if (*command == "account") {
        return quilm::AccountCommand::run(rest, global, io);
    }
    if (*command == "smtp") {
        return quilm::SmtpCommand::run(rest, global, io);
    }
    if (*command == "prefs") {
        return quilm::PrefsCommand::run(rest, global, io);
    }
    if (*command == "rule") {
        return quilm::RuleCommand::run(rest, global, io);
    }
    if (*command == "compose") {
        return quilm::ComposeCommand::run(rest, global, steps, io);
    }
    if (quilm::MessageCommand::handles(*command)) {
        return quilm::MessageCommand::run(*command, rest, global, io);
    }
    if (*command == "serve") {
        return quilm::ServeCommand::run(rest, global, io);
    }
    // The remaining mail commands, receive and send unless MessageCommand::handles takes them, go
    // to ConnectionCommand together with their name.
    return quilm::ConnectionCommand::run(*command, rest, global, steps, io);
}

} // namespace

int main(int argc, char** argv) {
    // Leaves out argv[0], the program's own name.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Answered before any other parsing, so help wins even after a command or in the place of an
    // option's value: "--home -h" prints the usage and exits 0.
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
    }
    // The pre-scan only looks for the command word. The values of --home and --lock-wait are
    // skipped so that "--home store account" finds account, not store.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A --version before the command word stops the scan, so the second loop prints the
        // version even when a mail command follows.
        if (a == "--version") {
            break;
        }
        if (a == "--home" || a == "--lock-wait") {
            ++i;
        } else if (!a.empty() && a[0] != '-') {
            // runMailCommand parses the whole list again, the global options before the command
            // included.
            if (isMailCommand(a)) {
                return runMailCommand(args);
            }
            // A word that is not a mail command (store, parse or an unknown one) leaves the
            // parsing to the loop below.
            break;
        }
    }
    std::optional<std::string> command;
    std::optional<std::string> file;
    std::optional<std::string> home;
    bool json = false;
    bool pop3 = false;
    // The second parser, for store and parse: --json and --pop3 may stand anywhere, and any other
    // option, including one after the command, is a usage error.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "quilmmail " << QUILM_VERSION << "\n";
            return 0;
        }
        if (a == "--home") {
            if (i + 1 >= args.size()) {
                return usageError("--home needs a directory");
            }
            // Only store uses the home; parse reads the file it is given.
            home = args[++i];
        } else if (a == "--json") {
            json = true;
        } else if (a == "--pop3") {
            pop3 = true;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("unknown option " + a);
        } else if (!command) {
            command = a;
        } else if (*command == "parse" && !file) {
            file = a;
        } else {
            return usageError("unexpected argument " + a);
        }
    }
    // Reached, for example, with arguments that are only options such as "--json".
    if (!command) {
        return usageError("no command given");
    }
    if (*command == "store") {
        // Store gets the resolved home and its own output streams, and its result becomes the exit
        // status.
        return quilm::StoreDump::run(quilm::ApplicationHome::resolve(home), json, std::cout,
                                     std::cerr);
    }
    if (*command == "parse") {
        if (!file) {
            return usageError("parse needs a message file");
        }
        // --pop3 picks the POP3 framing, which turns a leading ".." into "." and ends at a lone
        // "." line; without it, the file is read as a plain message.
        return quilm::ParseCommand::run(*file, json, std::cout, std::cerr,
                                        pop3 ? quilm::MessageFraming::Pop3
                                             : quilm::MessageFraming::Plain);
    }
    // Also reached by a word the pre-scan did not treat as a mail command, once the loop above has
    // accepted it.
    return usageError("unknown command " + *command);
}
