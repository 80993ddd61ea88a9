/*
 * Handles `prefs list|get|set` over the fixed table returned by keys(). get and list read a fresh
 * UserDefaults from the home's file and never write. Before the first account exists, they show
 * the first values a start would restore instead. set checks the key, the value's type and its
 * range before opening the writable home. It then writes through the standard defaults and
 * synchronises them to the file.
 */
#include "app/PrefsCommand.h"

#include "app/ArgumentReader.h"
#include "app/TextQuoting.h"
#include "app/WritableHome.h"
#include "platform/foundation/UserDefaults.h"
#include "store/UserDefaultsInitialize.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <ostream>

namespace quilm {

namespace {

using U = UserDefaultsInitialize;

constexpr const char* kCaFile = "CA File";

// Exact, case-sensitive match against the table. nullptr when nothing matches.
const PrefsCommand::Key* findKey(const std::string& name) {
    for (const auto& key : PrefsCommand::keys()) {
        if (name == key.name) {
            return &key;
        }
    }
    return nullptr;
}

// Lists every known key, quoted, one per line, and returns the usage exit code.
int unknownKey(CommandIo& io, const std::string& name) {
    std::string known;
    for (const auto& key : PrefsCommand::keys()) {
        known += std::string("\n  \"") + key.name + "\"";
    }
    io.err << "quilmmail: unknown preference \"" << name << "\"; the preferences are:" << known
           << "\n";
    return kExitUsage;
}

// The text is taken by value so it can be lowercased in place, making "YES" mean true. Any other
// word gives nothing.
std::optional<bool> parseBool(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "true" || text == "yes" || text == "1") {
        return true;
    }
    if (text == "false" || text == "no" || text == "0") {
        return false;
    }
    return std::nullopt;
}

// String values are quoted, so an empty or spaced value stays visible. A type outside the three
// cases gives an empty string.
std::string display(const UserDefaults& defaults, const PrefsCommand::Key& key) {
    switch (key.type) {
    case PrefsCommand::Type::Integer:
        return std::to_string(defaults.integerForKey(key.name));
    case PrefsCommand::Type::Bool:
        return defaults.boolForKey(key.name) ? "true" : "false";
    case PrefsCommand::Type::String:
        return quilm::quoted(defaults.stringForKey(key.name));
    }
    return {};
}

// The preferences as the next start of the application sees them, without writing anything:
// until the first account exists, that start puts back every first value.
std::shared_ptr<UserDefaults> currentDefaults(const std::string& home) {
    // If home does not exist, the empty path means no file is read or created.
    struct stat st {};
    // No path: nothing is loaded, and nothing can be written.
    auto defaults = std::make_shared<UserDefaults>(
        ::stat(home.c_str(), &st) == 0 ? UserDefaults::filePathForHome(home) : std::string());
    // A max account id of 0 means no account exists yet.
    if (defaults->integerForKey(U::kMaxAccountId) == 0) {
        // A scratch copy that is never synchronised to the file: the first values only.
        auto first = std::make_shared<UserDefaults>(std::string());
        // The max SMTP id and the CA file are carried over into the copy. Every other value is
        // what initialize sets.
        const std::int64_t smtpId = defaults->integerForKey(U::kMaxSmtpId);
        first->setInteger(smtpId, U::kMaxSmtpId);
        // Not one of the first values: the start leaves it alone.
        if (auto caFile = defaults->objectForKey(kCaFile)) {
            first->setObject(std::move(*caFile), kCaFile);
        }
        U::initialize(*first);
        return first;
    }
    return defaults;
}

int get(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (reader.done()) {
        return usageError(io, "prefs get needs a key");
    }
    const std::string name = reader.take();
    // Exactly one key. A key with spaces must come as a single quoted argument.
    if (!reader.done()) {
        return usageError(io, "prefs get takes one key (quote keys with spaces)");
    }
    const auto* key = findKey(name);
    if (!key) {
        return unknownKey(io, name);
    }
    io.out << display(*currentDefaults(global.home), *key) << "\n";
    return kExitOk;
}

int list(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (!reader.done()) {
        return usageError(io, "prefs list takes no arguments");
    }
    const auto defaults = currentDefaults(global.home);
    for (const auto& key : PrefsCommand::keys()) {
        io.out << key.name << " = " << display(*defaults, key) << "\n";
    }
    return kExitOk;
}

// Checks run in order: key, value, no extra arguments, settable, then the value's type. The home
// is opened only after all of them pass.
int set(ArgumentReader& reader, const GlobalOptions& global, CommandIo& io) {
    if (reader.done()) {
        return usageError(io, "prefs set needs a key and a value");
    }
    const std::string name = reader.take();
    const auto* key = findKey(name);
    if (!key) {
        return unknownKey(io, name);
    }
    if (reader.done()) {
        return usageError(io, "prefs set needs a value for \"" + name + "\"");
    }
    const std::string value = reader.take();
    if (!reader.done()) {
        return usageError(io, "prefs set takes one key and one value (quote them)");
    }
    if (!key->settable) {
        io.err << "quilmmail: \"" << name
               << "\" counts the ids issued so far and is not set by hand\n";
        return kExitUsage;
    }
    std::optional<std::int64_t> number;
    std::optional<bool> flag;
    if (key->type == PrefsCommand::Type::Integer) {
        number = ArgumentReader::parseInteger(value);
        // Allowed range is the key's minimum up to INT_MAX. For the message cap the minimum is 1,
        // so "0" is refused.
        if (!number || *number < key->minimum || *number > INT_MAX) {
            io.err << "quilmmail: \"" << name << "\" takes a whole number from " << key->minimum
                   << " to " << INT_MAX << ", not \"" << value << "\"\n";
            return kExitUsage;
        }
    } else if (key->type == PrefsCommand::Type::Bool) {
        flag = parseBool(value);
        if (!flag) {
            io.err << "quilmmail: \"" << name << "\" takes true or false (also yes/no, 1/0), not \""
                   << value << "\"\n";
            return kExitUsage;
        }
    }
    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    // Writes to the standard defaults, not to the scratch copy that currentDefaults may return.
    auto defaults = UserDefaults::standardUserDefaults();
    if (number) {
        defaults->setInteger(*number, key->name);
    } else if (flag) {
        defaults->setBool(*flag, key->name);
    } else {
        // String keys store the text exactly as given.
        defaults->setString(value, key->name);
    }
    if (!defaults->synchronize()) {
        io.err << "quilmmail: the preferences could not be written to " << defaults->path() << "\n";
        return kExitFailure;
    }
    // The note comes after a successful write and does not change the exit status.
    if (defaults->integerForKey(U::kMaxAccountId) == 0) {
        io.err << "quilmmail: note: until the first account exists, every start puts the "
                  "preferences back to their first values\n";
    }
    return kExitOk;
}

} // namespace

const std::vector<PrefsCommand::Key>& PrefsCommand::keys() {
    // Built once on first use. Its order is the order `prefs list` prints. The fourth field is the
    // minimum that set enforces.
    static const std::vector<Key> all{
        // Trimming keeps this many messages per folder: 0 would empty every folder.
        {U::kMaxMessage, Type::Integer, true, 1},
        {U::kPreviewLine, Type::Integer, true},
        {U::kMessageFontSize, Type::Integer, true},
        {U::kToIcon, Type::Bool, true},
        {U::kDeleteConfirmation, Type::Bool, true},
        {U::kNewMessageTemplate, Type::String, true},
        {U::kReplyTemplate, Type::String, true},
        {U::kForwardTemplate, Type::String, true},
        {U::kMaxAccountId, Type::Integer, false},
        {U::kMaxSmtpId, Type::Integer, false},
        {U::kMessageListRecordSize, Type::Integer, true},
        {kCaFile, Type::String, true},
    };
    return all;
}

int PrefsCommand::run(const std::vector<std::string>& args, const GlobalOptions& global,
                      CommandIo& io) {
    ArgumentReader reader(args);
    // The first argument picks the action; the rest is left for it to read.
    if (reader.done()) {
        return usageError(io, "prefs needs list, get or set");
    }
    const std::string action = reader.take();
    if (action == "get") {
        return get(reader, global, io);
    }
    if (action == "list") {
        return list(reader, global, io);
    }
    if (action == "set") {
        return set(reader, global, io);
    }
    return usageError(io, "unknown prefs action " + action);
}

} // namespace quilm
