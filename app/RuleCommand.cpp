/*
 * Parses and carries out the `rule` subcommands against the cached store. Each action reads its
 * options through readOptions into one Options value, opens the writable home, then takes the
 * store mutex before it looks up accounts, folders or rules. Changes go through RuleUtil, and
 * exitFor turns its Change result into an exit status and a message. After a saved add, and for
 * apply, refile runs the account's RuleRefiler once the mutex is released. Listing numbers each
 * rule's conditions from 1, the same numbers `delete --condition` takes.
 */
#include "app/RuleCommand.h"

#include "app/ArgumentReader.h"
#include "app/TextQuoting.h"
#include "app/WritableHome.h"
#include "ops/RuleUtil.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/Condition.h"
#include "store/FolderInformation.h"
#include "store/RuleInformation.h"
#include "store/StateInformation.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <optional>
#include <ostream>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;
using Change = RuleUtil::Change;

// Every lookup in this file goes through this one shared CachedInformation, and each caller here
// holds storeMutex while it uses it.
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// The names --field takes, in the order the help lists them.
struct FieldName {
    const char* name;
    std::int32_t field;
};
constexpr FieldName kFieldNames[] = {
    {"from", Condition::From},
    {"to", Condition::To},
    {"cc", Condition::Cc},
    {"bcc", Condition::Bcc},
    {"reply-to", Condition::ReplyTo},
    {"subject", Condition::Subject},
    {"any", Condition::AnyAddress},
};

// A linear search over the table with exact, case-sensitive matching, so "From" yields nullopt and
// readOptions reports it. "date" is not in the table, so --field can never name a date condition.
std::optional<std::int32_t> fieldOf(const std::string& name) {
    for (const auto& f : kFieldNames) {
        if (name == f.name) {
            return f.field;
        }
    }
    return std::nullopt;
}

// Date conditions come from the screens only; a field no version wrote is shown by its number.
std::string nameOf(std::int32_t field) {
    // Condition::Subject prints "subject" and Condition::Date prints "date"; a value in neither,
    // say 42, prints "field 42".
    for (const auto& f : kFieldNames) {
        if (field == f.field) {
            return f.name;
        }
    }
    return field == Condition::Date ? "date" : "field " + std::to_string(field);
}

// Each field stays empty until its option appears, and each action checks which ones it needs. A
// repeated --account, --folder, --field or --value keeps the last one given, while every
// --condition is appended.
struct Options {
    std::optional<int> account;
    std::optional<std::int32_t> folder;
    std::optional<std::int32_t> field;
    std::optional<std::string> value;
    std::vector<int> conditions; // as listed, from 1
};

// Reads the options `allowed` names, in any order; a usage message when anything else comes.
std::optional<std::string> readOptions(ArgumentReader& reader, const std::string& command,
                                       const std::vector<std::string>& allowed, Options& o) {
    // reader.value and reader.integer fill this with their own message when they fail, and that
    // message is returned unchanged.
    std::string error;
    while (!reader.done()) {
        const std::string option = reader.take();
        // The option name is checked against the allowed list before any value is read, so `rule
        // list --folder 3` fails on the name, not on the 3.
        if (std::find(allowed.begin(), allowed.end(), option) == allowed.end()) {
            return command + ": unknown option " + option;
        }
        if (option == "--field" || option == "--value") {
            const auto text = reader.value(option, error);
            if (!text) {
                return error;
            }
            // The text is stored as given. An empty value passes here and is refused later by
            // addCondition as EmptyValue.
            if (option == "--value") {
                o.value = *text;
                continue;
            }
            o.field = fieldOf(*text);
            if (!o.field) {
                return "--field takes from, to, cc, bcc, reply-to, subject or any, not " +
                       quoted(*text);
            }
            continue;
        }
        // Folder ids as `delete --folder F` and `receive --folder F` read them.
        const std::int64_t low = option == "--folder" ? INT32_MIN : 1;
        const auto number = reader.integer(option, low, INT32_MAX, error);
        if (!number) {
            return error;
        }
        if (option == "--account") {
            o.account = static_cast<int>(*number);
        } else if (option == "--folder") {
            o.folder = static_cast<std::int32_t>(*number);
        } else {
            // Only --condition can reach this branch, because the allowed list has already been
            // checked and every other option was handled above.
            o.conditions.push_back(static_cast<int>(*number));
        }
    }
    return std::nullopt;
}

// Prints its own message, so callers only return kExitFailure.
bool accountExists(int accountId, CommandIo& io) {
    if (cache().getAccount(accountId)) {
        return true;
    }
    io.err << "quilmmail: there is no account " << accountId << "\n";
    return false;
}

// The exit status of a change, with why it was refused: bad input is a usage error, the rest a
// failure. A refused change wrote nothing.
int exitFor(Change change, int accountId, std::int32_t folderId, CommandIo& io) {
    // Mistakes in what the user asked for are usage errors: an empty value, an unknown field, a
    // missing folder, a folder that takes no incoming mail, or a missing condition. A missing
    // account or a failed write is a plain failure.
    switch (change) {
    case Change::Saved:
        return kExitOk;
    case Change::EmptyValue:
        return usageError(io, "--value needs a text to look for");
    case Change::UnknownField:
        return usageError(io, "--field takes from, to, cc, bcc, reply-to, subject or any");
    case Change::NoSuchAccount:
        io.err << "quilmmail: there is no account " << accountId << "\n";
        return kExitFailure;
    case Change::NoSuchFolder:
        return usageError(io, "account " + std::to_string(accountId) + " has no folder " +
                                  std::to_string(folderId));
    case Change::NotFiledInto:
        return usageError(io, "folder " + std::to_string(folderId) +
                                  " (outbox, sent or drafts) takes no incoming mail; no rule "
                                  "files into it");
    case Change::NoSuchCondition:
        return usageError(io, "the rule for folder " + std::to_string(folderId) +
                                  " has no such condition; nothing was deleted");
    case Change::WriteFailed:
        // WriteFailed leaves the switch and falls to the shared failure message below.
        break;
    }
    io.err << "quilmmail: the rules of account " << accountId
           << " could not be saved; nothing was changed\n";
    return kExitFailure;
}

// An account without a displayed name gives "account 2"; otherwise its quoted name follows the id.
std::string accountLabel(const AccountInformation& account) {
    const std::string name = account.displayedAccountName();
    return "account " + std::to_string(account.accountId) +
           (name.empty() ? std::string() : " " + quoted(name));
}

// A missing or empty rule list prints a single "no rules" line, and null entries are skipped. A
// rule whose folder is gone is still listed, marked "(missing)", so its conditions can be seen and
// deleted.
void listRules(const AccountInformation& account, CommandIo& io) {
    io.out << accountLabel(account) << "\n";
    const auto rules = cache().getAllRules(account.accountId);
    if (!rules || rules->empty()) {
        io.out << "  no rules\n";
        return;
    }
    for (const auto& rule : *rules) {
        if (!rule) {
            continue;
        }
        const auto folder = cache().getFolder(account.accountId, rule->folderId);
        io.out << "  folder " << rule->folderId << " "
               << (folder ? quoted(folder->folderNameOnLocal) : std::string("(missing)")) << "\n";
        if (rule->conditionArray.empty()) {
            io.out << "    no conditions\n";
        }
        // Numbered by position, as `rule delete --condition I` names them.
        int number = 0;
        for (const auto& condition : rule->conditionArray) {
            // The prefix increment makes the first condition 1, matching the numbers remove
            // subtracts 1 from.
            io.out << "    " << ++number << " " << nameOf(condition.field) << " "
                   << quoted(condition.value) << "\n";
        }
    }
}

// Without --account, every account in the state's list is printed in that order. An entry whose
// settings are missing gets its own line, and the listing goes on.
int list(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    Options o;
    if (const auto error = readOptions(reader, "rule list", {"--account"}, o)) {
        return usageError(io, *error);
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    // The lock is held to the end of the function, so the whole listing comes from one view of the
    // store.
    Lock lock(CachedInformation::storeMutex());
    if (o.account) {
        if (!accountExists(*o.account, io)) {
            return kExitFailure;
        }
        listRules(*cache().getAccount(*o.account), io);
        return kExitOk;
    }
    for (const auto& entry : cache().stateInfo()->accountArray) {
        const auto account = cache().getAccount(entry.accountId);
        if (!account) {
            io.out << "account " << entry.accountId << " (settings missing)\n";
            continue;
        }
        listRules(*account, io);
    }
    return kExitOk;
}

// Re-files the account as the screens do after a rule is saved and prints how many messages
// moved. With `showProgress`, "filed X/Y" goes to standard error a few times a second and at
// the end (rewritten in place on a terminal).
int refile(int accountId, bool showProgress, CommandIo& io) {
    using Clock = std::chrono::steady_clock;
    // Each step works for about one 100 ms slice, then returns control here so this loop can
    // decide whether to report progress.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    constexpr auto kShowEvery = std::chrono::milliseconds(250);
    RuleRefiler refiler(accountId);
    std::optional<Clock::time_point> shown;
    while (!refiler.isFinished()) {
        refiler.step(kSlice);
        // A report is printed after the first step, because nothing was shown yet, and after the
        // last one. Between them a report needs 250 ms since the previous one. With steps ending
        // at 0.1, 0.2, 0.3 and 0.4 s, reports come at 0.1 and 0.4.
        if (!showProgress ||
            (!refiler.isFinished() && shown && Clock::now() - *shown < kShowEvery)) {
            continue;
        }
        shown = Clock::now();
        // On a terminal, the carriage return and erase-line escape rewrite a single line.
        // Otherwise each report is a line of its own.
        if (io.errIsTerminal) {
            io.err << "\r\x1b[Kfiled " << refiler.done() << "/" << refiler.total() << std::flush;
        } else {
            io.err << "filed " << refiler.done() << "/" << refiler.total() << "\n" << std::flush;
        }
    }
    // Ends the rewritten progress line so "moved" starts on a fresh line.
    if (shown && io.errIsTerminal) {
        io.err << "\n";
    }
    // The count is printed even when re-filing fails, since messages already moved are not put
    // back.
    io.out << "moved " << refiler.moved() << "\n";
    if (!refiler.succeeded()) {
        io.err << "quilmmail: re-filing account " << accountId
               << " did not complete; what moved stays moved (see `quilmmail store`)\n";
        return kExitFailure;
    }
    return kExitOk;
}

int add(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    Options o;
    if (const auto error =
            readOptions(reader, "rule add", {"--account", "--folder", "--field", "--value"}, o)) {
        return usageError(io, *error);
    }
    // All four options are required; any missing one is a usage error before the home is opened.
    if (!o.account || !o.folder || !o.field || !o.value) {
        return usageError(io, "rule add needs --account N, --folder F, --field and --value");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    {
        // The inner braces release the store mutex before refile runs.
        Lock lock(CachedInformation::storeMutex());
        // Before the folder: the outbox of an account that does not exist is no usage error.
        if (!accountExists(*o.account, io)) {
            return kExitFailure;
        }
        // addCondition checks the field, the value and the folder itself and reports the first
        // problem as its Change.
        const Change change = RuleUtil::addCondition(*o.account, *o.folder, *o.field, *o.value);
        if (change != Change::Saved) {
            return exitFor(change, *o.account, *o.folder, io);
        }
    }
    // Adding re-files without progress output; only the moved count is printed.
    return refile(*o.account, false, io);
}

int remove(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    Options o;
    if (const auto error =
            readOptions(reader, "rule delete", {"--account", "--folder", "--condition"}, o)) {
        return usageError(io, *error);
    }
    if (!o.account || !o.folder || o.conditions.empty()) {
        return usageError(io, "rule delete needs --account N, --folder F and --condition I");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    Lock lock(CachedInformation::storeMutex());
    if (!accountExists(*o.account, io)) {
        return kExitFailure;
    }
    // The lock taken above is held through the lookup, the range checks and the deletion.
    const auto rule = RuleUtil::findRule(*o.account, *o.folder);
    // A rule may outlive its folder; its conditions can still be deleted.
    if (!rule && !cache().getFolder(*o.account, *o.folder)) {
        return exitFor(Change::NoSuchFolder, *o.account, *o.folder, io);
    }
    // Without a rule the count is 0, so any --condition is refused below with "no conditions".
    const std::size_t count = rule ? rule->conditionArray.size() : 0;
    // All numbers are checked before anything changes, so one bad number deletes none. With 3
    // conditions, `--condition 2 --condition 5` is refused as a whole.
    for (const int number : o.conditions) {
        if (static_cast<std::size_t>(number) > count) {
            return usageError(io, "the rule for folder " + std::to_string(*o.folder) +
                                      " of account " + std::to_string(*o.account) + " has " +
                                      (count == 0 ? std::string("no conditions")
                                                  : "conditions 1 to " + std::to_string(count)) +
                                      ", not " + std::to_string(number) + "; nothing was deleted");
        }
    }
    // Turns the 1-based numbers that list prints into 0-based positions, kept in the order they
    // were given.
    std::vector<int> indexes;
    for (const int number : o.conditions) {
        indexes.push_back(number - 1);
    }
    return exitFor(RuleUtil::deleteConditions(*o.account, *o.folder, indexes), *o.account,
                   *o.folder, io);
}

int apply(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    Options o;
    if (const auto error = readOptions(reader, "rule apply", {"--account"}, o)) {
        return usageError(io, *error);
    }
    if (!o.account) {
        return usageError(io, "rule apply needs --account N");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    {
        // The lock covers only the existence check; refile runs after it is released, with
        // progress on standard error.
        Lock lock(CachedInformation::storeMutex());
        if (!accountExists(*o.account, io)) {
            return kExitFailure;
        }
    }
    return refile(*o.account, true, io);
}

} // namespace

int RuleCommand::run(const std::vector<std::string>& args, const GlobalOptions& global,
                     CommandIo& io) {
    ArgumentReader reader(args);
    // The first argument picks the action, and the action reads the rest from the same reader.
    if (reader.done()) {
        return usageError(io, "rule needs list, add, delete or apply");
    }
    const std::string action = reader.take();
    if (action == "list") {
        return list(reader, global, io);
    }
    if (action == "add") {
        return add(reader, global, io);
    }
    if (action == "delete") {
        return remove(reader, global, io);
    }
    if (action == "apply") {
        return apply(reader, global, io);
    }
    return usageError(io, "rule: unknown action " + action);
}

} // namespace quilm
