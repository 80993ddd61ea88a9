/*
 * Runs the message commands (delete, move, flag) and the folder actions (add, rename, move,
 * delete) from the command line. run sends "folder" to folders and every other command to
 * messages. Each path first reads and checks its options with readOptions, which touches no store.
 * Only then does it open the writable home and take the store mutex. Under that lock it checks
 * that the account, the folders and every message id exist, and only after that makes one
 * MessageUtil or FolderUtil call. Usage mistakes return through usageError; missing store entries
 * and failed operations return kExitFailure.
 */
#include "app/MessageCommand.h"

#include "app/AccountCommand.h"
#include "app/ArgumentReader.h"
#include "app/WritableHome.h"
#include "ops/FolderUtil.h"
#include "ops/MessageUtil.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageListInformation.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <ostream>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;

// Every caller below uses it only while holding the lock on CachedInformation::storeMutex().
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// The options every one of these commands may take, read in any order.
struct Options {
    std::optional<int> account;
    std::optional<std::int32_t> folder;
    std::optional<std::int32_t> to;
    std::optional<std::int32_t> parent;
    std::optional<std::string> name;
    // Set only by --read (true) or --unread (false); unset when neither was given.
    std::optional<bool> read;
    // Positional arguments in the order given; duplicates are kept.
    std::vector<std::int32_t> ids;
};

// Reads the options `allowed` names (and message ids when `takesIds`); a usage message when
// anything else comes.
std::optional<std::string> readOptions(ArgumentReader& reader, const std::string& command,
                                       const std::vector<std::string>& allowed, bool takesIds,
                                       Options& o) {
    const auto isAllowed = [&](const std::string& option) {
        return std::find(allowed.begin(), allowed.end(), option) != allowed.end();
    };
    std::string error;
    while (!reader.done()) {
        const std::string option = reader.take();
        // Anything that does not start with "-" is taken as a message id. So "-5" is reported as
        // an unknown option, not as a bad id.
        if (!option.starts_with("-")) {
            const auto id = ArgumentReader::parseInteger(option);
            // Rejected when the command takes no ids, the text is not an integer, or the value is
            // outside 1..INT32_MAX. For example "0" fails here.
            if (!takesIds || !id || *id < 1 || *id > INT32_MAX) {
                return command + ": not a message id: " + option;
            }
            o.ids.push_back(static_cast<std::int32_t>(*id));
            continue;
        }
        if (!isAllowed(option)) {
            return command + ": unknown option " + option;
        }
        if (option == "--read" || option == "--unread") {
            // A second --read or --unread is refused, even when it repeats the same one.
            if (o.read) {
                return command + " takes --read or --unread, once";
            }
            o.read = option == "--read";
            continue;
        }
        if (option == "--name") {
            const auto text = reader.value(option, error);
            if (!text) {
                return error;
            }
            // An empty name is refused as well as one with a line break or NUL.
            if (text->empty() || AccountCommand::hasLineBreak(*text)) {
                return "--name needs a name without line breaks or NUL";
            }
            o.name = *text;
            continue;
        }
        // Only numeric options reach here. --account must be at least 1, while --folder, --to and
        // --parent accept any int32; whether those folders exist is checked later against the
        // store. Repeating an option keeps the last value.
        const std::int64_t low = option == "--account" ? 1 : INT32_MIN;
        const auto value = reader.integer(option, low, INT32_MAX, error);
        if (!value) {
            return error;
        }
        const auto id = static_cast<std::int32_t>(*value);
        if (option == "--account") {
            o.account = id;
        } else if (option == "--folder") {
            o.folder = id;
        } else if (option == "--to") {
            o.to = id;
        } else {
            // Only --parent is left once the allow list has filtered the options.
            o.parent = id;
        }
    }
    // No value means every argument was accepted.
    return std::nullopt;
}

// Writes its own error line, so callers just return kExitFailure. Call it only with the store lock
// held.
bool folderExists(int accountId, std::int32_t folderId, CommandIo& io) {
    if (cache().getFolder(accountId, folderId)) {
        return true;
    }
    io.err << "quilmmail: account " << accountId << " has no folder " << folderId << "\n";
    return false;
}

int messages(const std::string& command, ArgumentReader& reader, const GlobalOptions& global,
             CommandIo& io) {
    Options o;
    // Every command takes --account and --folder. Only move adds --to and only flag adds
    // --read/--unread, so delete accepts nothing more.
    std::vector<std::string> allowed{"--account", "--folder"};
    if (command == "move") {
        allowed.push_back("--to");
    } else if (command == "flag") {
        allowed.insert(allowed.end(), {"--read", "--unread"});
    }
    if (const auto error = readOptions(reader, command, allowed, true, o)) {
        return usageError(io, *error);
    }
    if (!o.account || !o.folder || o.ids.empty()) {
        return usageError(io, command + " needs --account N, --folder F and message ids");
    }
    if (command == "move" && !o.to) {
        return usageError(io, "move needs --to G, the folder to move to");
    }
    if (command == "flag" && !o.read) {
        return usageError(io, "flag needs --read or --unread");
    }
    // The home is opened only after the arguments are valid, so a usage error never touches the
    // store. A failing open's status is returned unchanged.
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    // The lock is held until the function returns, so the checks and the change see the same store
    // state.
    Lock lock(CachedInformation::storeMutex());
    if (!cache().getAccount(*o.account)) {
        io.err << "quilmmail: there is no account " << *o.account << "\n";
        return kExitFailure;
    }
    // --to is checked only when present, and only move allows it.
    if (!folderExists(*o.account, *o.folder, io) ||
        (o.to && !folderExists(*o.account, *o.to, io))) {
        return kExitFailure;
    }
    // Every id must name a message of the folder: nothing changes otherwise.
    for (const std::int32_t id : o.ids) {
        // All ids are checked before any change, so one missing id leaves the folder untouched.
        if (!cache().getMessageList(*o.account, *o.folder, id)) {
            io.err << "quilmmail: folder " << *o.folder << " of account " << *o.account
                   << " has no message " << id << "; nothing was changed\n";
            return kExitFailure;
        }
    }
    bool done = false;
    if (command == "delete") {
        done = MessageUtil::deleteMessages(*o.account, *o.folder, o.ids);
    } else if (command == "move") {
        // A move into its own folder is caught only after the ids were checked, so a missing id is
        // reported first.
        if (*o.to == *o.folder) {
            io.err << "quilmmail: the messages are in folder " << *o.to << " already\n";
            return kExitFailure;
        }
        done = MessageUtil::moveMessages(*o.account, *o.folder, o.ids, *o.to);
    } else {
        // The operation takes the unseen flag, so --read (read true) passes false and --unread
        // passes true.
        done = MessageUtil::updateUnseenFlag(*o.account, *o.folder, o.ids, !*o.read);
    }
    if (!done) {
        io.err << "quilmmail: the messages could not all be changed (see `quilmmail store`)\n";
        return kExitFailure;
    }
    return kExitOk;
}

int folders(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    // The first argument is the action, and it decides which options readOptions allows.
    if (reader.done()) {
        return usageError(io, "folder needs add, rename, move or delete");
    }
    const std::string action = reader.take();
    Options o;
    std::vector<std::string> allowed{"--account"};
    if (action == "add") {
        allowed.insert(allowed.end(), {"--name", "--parent"});
    } else if (action == "rename") {
        allowed.insert(allowed.end(), {"--folder", "--name"});
    } else if (action == "move") {
        allowed.insert(allowed.end(), {"--folder", "--to"});
    } else if (action == "delete") {
        allowed.push_back("--folder");
    } else {
        return usageError(io, "folder: unknown action " + action);
    }
    if (const auto error = readOptions(reader, "folder " + action, allowed, false, o)) {
        return usageError(io, *error);
    }
    // --account is always required, --folder for all actions but add, --name for add and rename,
    // and --to for move.
    if (!o.account || (action != "add" && !o.folder) ||
        ((action == "add" || action == "rename") && !o.name) || (action == "move" && !o.to)) {
        return usageError(io, "folder " + action + " is missing an option; see --help");
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    Lock lock(CachedInformation::storeMutex());
    const int accountId = *o.account;
    if (!cache().getAccount(accountId)) {
        io.err << "quilmmail: there is no account " << accountId << "\n";
        return kExitFailure;
    }
    if (action == "add") {
        // Without --parent the folder goes under Root, which is not looked up as a folder.
        const std::int32_t parent = o.parent.value_or(FolderInformation::Root);
        if (parent != FolderInformation::Root && !folderExists(accountId, parent, io)) {
            return kExitFailure;
        }
        const auto folder = FolderUtil::addFolder(accountId, *o.name, parent);
        if (!folder) {
            io.err << "quilmmail: the folder could not be added\n";
            return kExitFailure;
        }
        // On success the new folder's id is the only output.
        io.out << folder->folderId << "\n";
        return kExitOk;
    }
    // Existence is checked first, so an unknown id gets "has no folder" rather than the
    // default-folder message.
    if (!folderExists(accountId, *o.folder, io)) {
        return kExitFailure;
    }
    // The inbox, sent, outbox, drafts and trash are the account's own.
    if (*o.folder <= FolderInformation::Root) {
        io.err << "quilmmail: folder " << *o.folder << " is a default folder and stays\n";
        return kExitFailure;
    }
    bool done = false;
    if (action == "rename") {
        done = FolderUtil::renameFolder(accountId, *o.folder, *o.name);
    } else if (action == "move") {
        // --to equal to Root moves the folder to the top level without a lookup.
        if (*o.to != FolderInformation::Root && !folderExists(accountId, *o.to, io)) {
            return kExitFailure;
        }
        // The folder is passed as a one-element list holding the cache's entry.
        done = FolderUtil::moveFolder(accountId, {cache().getFolder(accountId, *o.folder)}, *o.to);
    } else {
        done = FolderUtil::deleteFolder(accountId, *o.folder, false);
    }
    if (!done) {
        io.err << "quilmmail: folder " << *o.folder << " could not be changed\n";
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace

bool MessageCommand::handles(const std::string& command) {
    // The four words run accepts; anything other than folder is handled by messages.
    return command == "delete" || command == "move" || command == "flag" || command == "folder";
}

int MessageCommand::run(const std::string& command, const std::vector<std::string>& args,
                        const GlobalOptions& global, CommandIo& io) {
    ArgumentReader reader(args);
    if (command == "folder") {
        return folders(reader, global, io);
    }
    return messages(command, reader, global, io);
}

} // namespace quilm
