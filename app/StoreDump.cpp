/*
 * Reads a mail home without changing it and writes its contents as indented JSON or as plain text:
 * preferences, saved screen state, outgoing servers, then each account's settings, folder tree,
 * retrieved-UID set, rules, queued IMAP tasks, folders, messages and part records, and last the
 * diagnostics the store readers logged meanwhile. StoreDump::run gathers the top-level items into
 * one json value, then hands each account to a Dumper, which streams folders and messages as it
 * reads them instead of building the whole document. A HomeGuard, built once from the resolved
 * home, is consulted before files and directories are read, and anything whose real path lies
 * outside the home is reported rather than opened. The JSON writers reproduce json::dump(2)
 * formatting piece by piece, so streamed members appear in the same sorted order a single dump
 * would give.
 */
#include "app/StoreDump.h"

#include "app/TextQuoting.h"

#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/AttachmentInformation.h"
#include "store/FileUtil.h"
#include "store/FolderTree.h"
#include "store/ImapLogInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/PopUIdInformation.h"
#include "store/RuleInformation.h"
#include "store/SMTPInformation.h"
#include "store/StateInformation.h"
#include "store/StoreLock.h"
#include "store/StorePath.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

namespace quilm {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Accepts only a whole decimal integer that fits in int, with nothing after it: "12" gives 12,
// "007" gives 7, "-3" gives -3 since from_chars takes a leading minus, while "12a", "+1", " 1" and
// an out-of-range "99999999999" give nothing.
std::optional<int> parseId(const std::string& name) {
    int value = 0;
    const char* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(name.data(), end, value);
    // An empty name is rejected outright; from_chars would also report zero digits as invalid
    // input.
    if (ec != std::errc() || ptr != end || name.empty()) {
        return std::nullopt;
    }
    return value;
}

// The integer-named subdirectories of `dir`, ascending; files and non-numeric names are skipped,
// so entries "3", "12" and "notes" give {3, 12}. A directory that cannot be opened sets ec and
// leaves the loop empty, giving an empty list rather than an error.
std::vector<int> numericEntries(const fs::path& dir) {
    std::vector<int> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // is_directory follows symlinks, so a link to a directory counts here; whether its target
        // lies inside the home is decided later through HomeGuard.
        if (entry.is_directory(ec)) {
            if (auto id = parseId(entry.path().filename().string())) {
                ids.push_back(*id);
            }
        }
    }
    // directory_iterator yields entries in no set order; sorting keeps the dump's account and
    // folder order stable from run to run.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Zero means "no date" in the records. A time no calendar holds (NaN, infinite, 1e300) is
// shown as invalid, as gmtime's own failures are, and never converted.
std::string formatDate(double seconds) {
    // Only an exact zero is "no date"; every other value goes on to the validity check.
    if (seconds == 0) {
        return "-";
    }
    return DateFormat::isValidTime(seconds) ? isoUtcDate(seconds) : "?";
}

// Names each known bit of the message flag and writes whatever is left as hex: 0x05 gives
// {"unseen", "replied"}, 0x81 gives {"unseen", "0x80"}. `rest` loses each named bit, so unknown
// bits survive; 0 gives an empty list, which joined later shows as "-".
std::vector<std::string> flagNames(std::int32_t flag) {
    static const std::pair<std::int32_t, const char*> names[] = {
        {0x01, "unseen"}, {0x02, "unsent"}, {0x04, "replied"}, {0x08, "forwarded"},
        {0x10, "to-me"},  {0x20, "cc-me"},  {0x40, "bcc-me"},
    };
    std::vector<std::string> out;
    std::int32_t rest = flag;
    for (const auto& [bit, name] : names) {
        if (flag & bit) {
            out.emplace_back(name);
            rest &= ~bit;
        }
    }
    if (rest != 0) {
        char buf[16];
        // The cast to unsigned keeps a negative flag printable as hex; the longest result,
        // "0xffffffff", is ten characters and fits the buffer.
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(rest));
        out.emplace_back(buf);
    }
    return out;
}

// Names the fixed folder ids; nullptr for every other id, which dumpFolderHead takes as no special
// role and so leaves the "special" member out.
const char* specialFolderName(int folderId) {
    switch (folderId) {
    case FolderInformation::Root:
        return "root";
    case FolderInformation::Inbox:
        return "inbox";
    case FolderInformation::Sent:
        return "sent";
    case FolderInformation::Outbox:
        return "outbox";
    case FolderInformation::Drafts:
        return "drafts";
    case FolderInformation::Trash:
        return "trash";
    default:
        return nullptr;
    }
}

// Comma-joins without a leading comma: {"unseen", "replied"} gives "unseen,replied"; an empty list
// gives "-" so the text line never has a blank field.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += (out.empty() ? "" : ",") + p;
    }
    return out.empty() ? "-" : out;
}

// One list entry as JSON: each date appears both as raw seconds and as formatted text, and the
// flag both as its number and as its names, so JSON readers get the stored values and the readable
// forms; the entry's body goes out as "preview".
json messageToJson(const MessageListInformation& m) {
    return json{{"id", m.messageId},
                {"receiveDate", m.receiveDate},
                {"received", formatDate(m.receiveDate)},
                {"sentDate", m.sentDate},
                {"sent", formatDate(m.sentDate)},
                {"flag", m.flag},
                {"flags", flagNames(m.flag)},
                {"priority", m.priority},
                {"attachmentCount", m.attachmentCount},
                {"uid", m.uId},
                {"from", m.from},
                {"subject", m.subject},
                {"preview", m.body}};
}

// Where a store path really leads. The dump follows no symlink out of the home: a directory
// or file whose real path lies outside is not read, and the dump says so.
class HomeGuard {
public:
    // Missing: the path does not resolve; Inside: its real path is the home or lies below it;
    // Outside: it resolves anywhere else, or the home itself could not be resolved.
    enum class Where { Missing, Inside, Outside };

    // realpath with a null buffer allocates its result with malloc, hence std::free. If the home
    // cannot be resolved root_ stays empty, and where() then calls every existing path Outside, so
    // nothing is read.
    explicit HomeGuard(const std::string& home) {
        char* real = ::realpath(home.c_str(), nullptr);
        if (real) {
            root_ = real;
            std::free(real);
        }
    }

    Where where(const std::string& path) const {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) {
            // A dangling link or a missing file: nothing there to read.
            return Where::Missing;
        }
        const std::string resolved = real;
        std::free(real);
        if (root_.empty()) {
            return Where::Outside;
        }
        // Three ways in: the home itself; a root of "/", which holds every path; or a longer path
        // that starts with root_ followed by '/'. The separator check keeps a sibling such as
        // "/data/home2" from counting as inside "/data/home".
        if (resolved == root_ || root_ == "/" ||
            (resolved.size() > root_.size() && resolved.starts_with(root_) &&
             resolved[root_.size()] == '/')) {
            return Where::Inside;
        }
        return Where::Outside;
    }

    // Missing counts as not outside, so callers using this test still try to read a missing path
    // and leave its absence to the loader to report.
    bool outside(const std::string& path) const { return where(path) == Where::Outside; }

private:
    std::string root_;
};

std::string outsideNote(const std::string& name) {
    return name + " leads outside the home; not read";
}

// A name made only of these is shown as it is; anything else is quoted.
std::string shownName(const std::string& name) {
    // An empty name fails the check and is quoted, so an empty key or path still shows up in the
    // text output.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
               c == '/' || c == '+' || c == '@' || c == ':' || c == ',' || c == '~' || c == ' ';
    });
    return plain ? name : quoted(name);
}

// A value for the text output: strings quoted, containers written out with quoted strings.
std::string textValue(const json& value) {
    if (value.is_string()) {
        return quoted(value.get<std::string>());
    }
    // Arrays and objects recurse, so nested strings are quoted too; `out.size() > 1` is true once
    // something follows the opening bracket, which puts ", " only between elements: ["a", 1] comes
    // out with the a quoted and the 1 as it is.
    if (value.is_array()) {
        std::string out = "[";
        for (const auto& member : value) {
            out += (out.size() > 1 ? ", " : "") + textValue(member);
        }
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        for (const auto& [key, member] : value.items()) {
            out += (out.size() > 1 ? ", " : "") + quoted(key) + ": " + textValue(member);
        }
        return out + "}";
    }
    // Numbers, booleans and null keep json's own spelling, such as true, 3.5 or null.
    return value.dump();
}

// ---- JSON written piece by piece, as json::dump(2) would write the whole document ----

void writeIndent(std::ostream& out, int depth) {
    // Two spaces per level, the same step dump(2) uses.
    out << std::string(2 * static_cast<std::size_t>(depth), ' ');
}

// `value` at nesting `depth` of the document.
void writeJson(std::ostream& out, const json& value, int depth) {
    // Replace broken UTF-8 rather than fail on a damaged record.
    const std::string text =
        terminalSafeJson(value.dump(2, ' ', false, json::error_handler_t::replace));
    // Newlines only separate members: inside strings they are escaped.
    std::size_t at = 0;
    // After each newline of the dumped text, `depth` levels of extra indent are written, shifting
    // the value's inner lines to where it sits in the document; the first line gets none because
    // the caller has already placed it after a key or an array indent. For {"a":1} at depth 2,
    // dump(2) gives the member at 2 spaces and the brace at 0; with 4 more spaces they land at 6
    // and 4, as a whole-document dump would put them.
    for (;;) {
        const std::size_t newline = text.find('\n', at);
        if (newline == std::string::npos) {
            // The last piece has no newline after it, so no trailing indent is written.
            out.write(text.data() + at, static_cast<std::streamsize>(text.size() - at));
            return;
        }
        out.write(text.data() + at, static_cast<std::streamsize>(newline + 1 - at));
        writeIndent(out, depth);
        at = newline + 1;
    }
}

void writeKey(std::ostream& out, const std::string& key) {
    // Keys get the same JSON escaping and replacement of broken UTF-8 as values, on one line,
    // followed by ": " as dump(2) separates a key from its value.
    out << terminalSafeJson(json(key).dump(-1, ' ', false, json::error_handler_t::replace)) << ": ";
}

// Members written by a function, at the depth it is given, when their turn comes.
using Streamed = std::map<std::string, std::function<void(int)>>;

// An object whose members are `members` plus the `streamed` ones, in the order json::dump uses
// (sorted keys).
void writeObject(std::ostream& out, int depth, const json& members, const Streamed& streamed) {
    // The sorted union of both key sets gives json::dump's order, since nlohmann::json keeps
    // object members in a std::map; a streamed key that sorts before stored ones is written, and
    // its data read, before them.
    std::vector<std::string> keys;
    for (const auto& [key, write] : streamed) {
        keys.push_back(key);
    }
    for (const auto& [key, value] : members.items()) {
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    out << "{";
    bool first = true;
    for (const auto& key : keys) {
        out << (first ? "\n" : ",\n");
        first = false;
        writeIndent(out, depth + 1);
        writeKey(out, key);
        // A streamed member gets the member's depth after its key has been placed, and writes its
        // value straight to `out`.
        if (const auto it = streamed.find(key); it != streamed.end()) {
            it->second(depth + 1);
        } else {
            writeJson(out, members[key], depth + 1);
        }
    }
    // The closing brace goes on its own line at the object's own depth, as dump(2) writes it.
    out << "\n";
    writeIndent(out, depth);
    out << "}";
}

// An array written one element at a time.
class ArrayWriter {
public:
    // The bracket opens at construction; every element must start with next(), and the array must
    // be closed once with finish().
    ArrayWriter(std::ostream& out, int depth) : out_(out), depth_(depth) { out_ << "["; }
    // Starts the next element and gives its depth.
    int next() {
        // The first element follows the bracket on a new line; each later one follows a comma and
        // a new line.
        out_ << (count_ == 0 ? "\n" : ",\n");
        ++count_;
        writeIndent(out_, depth_ + 1);
        return depth_ + 1;
    }
    void add(const json& value) { writeJson(out_, value, next()); }
    void finish() {
        // An array with no elements stays "[]", the way dump(2) writes an empty array.
        if (count_ > 0) {
            out_ << "\n";
            writeIndent(out_, depth_);
        }
        out_ << "]";
    }

private:
    std::ostream& out_;
    int depth_;
    std::size_t count_ = 0;
};

// Rule conditions name their field by an index into this table; an index outside 0 to 7 shows as
// "unknown" instead of being used to index it. A rule file that cannot be loaded gives an empty
// array, not an error entry.
json dumpRules(int accountId) {
    static const char* fields[] = {"any address", "from", "to",  "subject",
                                   "reply-to",    "cc",   "bcc", "date"};
    const auto rules = RuleInformation::loadAll(accountId);
    json out = json::array();
    for (const auto& rule : rules.value_or(RuleList{})) {
        json conditions = json::array();
        for (const auto& c : rule->conditionArray) {
            conditions.push_back(
                json{{"field", c.field >= 0 && c.field < 8 ? fields[c.field] : "unknown"},
                     {"value", c.value}});
        }
        out.push_back(json{
            {"ruleId", rule->ruleId}, {"folderId", rule->folderId}, {"conditions", conditions}});
    }
    return out;
}

// Queued server tasks named from the table by taskId; ids outside 0 to 7 show as "unknown", and
// the raw taskId is kept beside the name. A log that cannot be loaded gives an empty array.
json dumpImapLog(int accountId) {
    static const char* tasks[] = {"add folder",     "delete folder",   "rename folder",
                                  "append message", "delete messages", "move messages",
                                  "set seen",       "set replied"};
    json out = json::array();
    for (const auto& task : ImapLogInformation::loadAll(accountId).value_or(ImapLogList{})) {
        out.push_back(
            json{{"task", task->taskId >= 0 && task->taskId < 8 ? tasks[task->taskId] : "unknown"},
                 {"taskId", task->taskId},
                 {"parameter1", task->parameter1},
                 {"parameter2", task->parameter2},
                 {"parameter3", task->parameter3}});
    }
    return out;
}

// Screen names by view id 0 to 9; any other id is "unknown".
const char* viewName(int viewId) {
    static const char* names[] = {
        "account list", "folder list", "message list",      "message view", "attachment view",
        "rule editor",  "rule list",   "rule from message", "composer",     "mail list"};
    return viewId >= 0 && viewId < 10 ? names[viewId] : "unknown";
}

// Saved screen state: pushed views with position and option, per-account unread counts, the listed
// outgoing server ids and the current selections. A failed load gives an object with only "error",
// which printState checks for first.
json dumpState() {
    const auto state = StateInformation::loadAll();
    if (!state) {
        return json{{"error", "state.dat cannot be read"}};
    }
    json views = json::array();
    for (const auto& v : state->pushedViewArray) {
        views.push_back(json{{"viewId", v.viewId},
                             {"view", viewName(v.viewId)},
                             {"x", v.viewPosition.x},
                             {"y", v.viewPosition.y},
                             {"option", v.viewOption}});
    }
    json accounts = json::array();
    for (const auto& a : state->accountArray) {
        accounts.push_back(json{{"accountId", a.accountId}, {"unreadCount", a.unreadCount}});
    }
    json servers = json::array();
    for (const auto& s : state->smtpIdArray) {
        servers.push_back(s.smtpId);
    }
    return json{{"pushedViews", views},
                {"accounts", accounts},
                {"smtpIds", servers},
                {"isSimpleHeader", state->isSimpleHeader},
                {"selectedAccountId", state->selectedAccountId},
                {"selectedFolderId", state->selectedFolderId},
                {"selectedMessageId", state->selectedMessageId},
                {"selectedAttachedFileId", state->selectedAttachedFileId}};
}

// Converts a property list value by visiting its stored alternative: dictionaries and arrays
// recurse, raw data becomes only {"bytes": size} so no binary content reaches the output, dates go
// through formatDate, and every other alternative converts to json directly.
json plistToJson(const PropertyList::Value& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PropertyList::Dictionary>) {
                json out = json::object();
                for (const auto& [key, member] : v) {
                    out[key] = plistToJson(member);
                }
                return out;
            } else if constexpr (std::is_same_v<T, PropertyList::Array>) {
                json out = json::array();
                for (const auto& member : v) {
                    out.push_back(plistToJson(member));
                }
                return out;
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return json{{"bytes", v.size()}};
            } else if constexpr (std::is_same_v<T, PropertyList::Date>) {
                return formatDate(v.secondsSince1970);
            } else {
                return v;
            }
        },
        value.storage());
}

// Settings files are listed by name: Documents/<prefix><id>.plist.
std::vector<int> settingsIds(const fs::path& documents, const std::string& prefix) {
    std::vector<int> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(documents, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".plist")) {
            // Cuts off the prefix and the six characters of ".plist": "smtp12.plist" with prefix
            // "smtp" leaves "12", giving 12; "smtp.plist" leaves "" and "smtpX.plist" leaves "X",
            // both of which parseId drops.
            if (auto id = parseId(name.substr(prefix.size(), name.size() - prefix.size() - 6))) {
                ids.push_back(*id);
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Everything but the password, which is only said to be there or not.
json dumpAccountSettings(int accountId) {
    AccountInformation a;
    a.accountId = accountId;
    if (!a.load()) {
        // A failed load yields a single "error" member, so printFlat shows that one line in place
        // of the settings.
        return json{{"error", "account" + std::to_string(accountId) + ".plist cannot be read"}};
    }
    // The password goes out only as hasPassword; an unset imapSeparator becomes null rather than
    // an empty string, and oldestMessageDate appears only in formatted form.
    return json{{"accountId", a.accountId},
                {"displayedName", a.displayedAccountName()},
                {"enable", a.enable},
                {"name", a.name},
                {"address", a.address},
                {"accountName", a.accountName},
                {"protocol", a.isImap() ? "IMAP4" : "POP3"},
                {"hostName", a.hostName},
                {"port", a.port},
                {"useSSL", a.useSSL},
                {"userName", a.userName},
                {"hasPassword", !a.password.empty()},
                {"authenticationType", a.authenticationType},
                {"deleteAfter", a.deleteAfter},
                {"primarySmtpId", a.primarySmtpId},
                {"cycleSmtp", a.cycleSmtp},
                {"bccMe", a.bccMe},
                {"signature", a.signature},
                {"imapPathPrefix", a.imapPathPrefix},
                {"imapSeparator", a.imapSeparator ? json(*a.imapSeparator) : json(nullptr)},
                {"imapFoldersInRoot", a.imapFoldersInRoot},
                {"imapDrafts", a.imapDrafts},
                {"imapSentMessage", a.imapSentMessage},
                {"imapDeletedMessage", a.imapDeletedMessage},
                {"viewOrder", a.viewOrder},
                {"maxFolderId", a.maxFolderId},
                {"maxRuleId", a.maxRuleId},
                {"maxMessageId", a.maxMessageId},
                {"oldestMessageDate", formatDate(a.oldestMessageDate)}};
}

// Same shape as the account settings: an "error" object on a failed load, and hasPassword in place
// of the password.
json dumpSmtpSettings(int smtpId) {
    SMTPInformation s;
    s.smtpId = smtpId;
    if (!s.load()) {
        return json{{"error", "smtp" + std::to_string(smtpId) + ".plist cannot be read"}};
    }
    return json{{"smtpId", s.smtpId},
                {"enable", s.enable},
                {"hostName", s.hostName},
                {"port", s.port},
                {"useSSL", s.useSSL},
                {"userName", s.userName},
                {"hasPassword", !s.password.empty()},
                {"authenticationType", s.authenticationType}};
}

// Folders in the order FolderTree sorts them, each with its depth in the tree; only the number of
// stored server UIDs is kept, not the UIDs themselves.
json dumpFolderTree(int accountId) {
    json folders = json::array();
    for (const auto& ex :
         FolderTree::createSortedFolderArray(FolderInformation::loadAll(accountId))) {
        const auto& f = *ex->folder;
        folders.push_back(json{{"id", f.folderId},
                               {"depth", ex->depth},
                               {"name", f.folderNameOnLocal},
                               {"parentId", f.parentFolderId},
                               {"uid", f.uId},
                               {"pathOnServer", f.folderPathOnServer},
                               {"unreadCount", f.unreadCount},
                               {"messageCount", f.messageCount},
                               {"imapUIds", f.imapUIdArray.size()}});
    }
    return folders;
}

// Retrieved POP UIDs with their dates. An unreadable set returns an object instead of an array,
// which printAccountHead tells apart with is_array.
json dumpUIdSet(int accountId) {
    const auto set = PopUIdInformation::loadAll(accountId);
    if (!set) {
        return json{{"error", "uidset.dat cannot be read"}};
    }
    json entries = json::array();
    for (const auto& e : set->popUIdArray) {
        entries.push_back(json{{"uid", e.uId}, {"date", e.date}, {"dated", formatDate(e.date)}});
    }
    return entries;
}

// Prints the object dumpState builds; an "error" object prints as one line and returns, so the
// lookups below run only on a complete state.
void printState(const json& state, std::ostream& out) {
    if (state.contains("error")) {
        out << "state: " << state["error"].get<std::string>() << "\n";
        return;
    }
    out << "state\n  accounts";
    for (const auto& a : state["accounts"]) {
        out << " " << a["accountId"].get<int>() << " (" << a["unreadCount"].get<int>()
            << " unread)";
    }
    out << "\n  outgoing servers";
    for (const auto& s : state["smtpIds"]) {
        out << " " << s.get<int>();
    }
    out << "\n  screens";
    for (const auto& v : state["pushedViews"]) {
        out << " [" << v["view"].get<std::string>() << " at " << v["x"].get<float>() << ","
            << v["y"].get<float>() << " " << quoted(v["option"].get<std::string>()) << "]";
    }
    out << "\n  selected account " << state["selectedAccountId"].get<int>() << ", folder "
        << state["selectedFolderId"].get<int>() << ", message "
        << state["selectedMessageId"].get<int>() << ", attachment "
        << state["selectedAttachedFileId"].get<int>()
        << (state["isSimpleHeader"].get<bool>() ? ", short headers" : "") << "\n";
}

// The stored message behind a list entry: header fields, body text and its parts. Read only:
// part records are not decoded into files.
json dumpMessage(const HomeGuard& guard, int accountId, int folderId,
                 const MessageListInformation& entry) {
    const std::string name = std::to_string(entry.messageId) + ".dat";
    const std::string path = StorePath::messagePath(accountId, folderId, entry.messageId);
    // Checked before opening, so a message file that links out of the home is never opened.
    if (guard.outside(path)) {
        return json{{"error", outsideNote(name)}};
    }
    MessageInformation message;
    auto file = FileUtil::open(path, "r");
    if (file) {
        message.loadFromFile(*file);
    }
    // A failed open and a failed read both land here; failed() is checked after loadFromFile, so a
    // record cut short counts as unreadable.
    if (!file || file->failed()) {
        return json{{"error", name + " cannot be read"}};
    }
    // The message file is closed before the part records are opened.
    file.reset();
    json parts = json::array();
    // The count is read from a file: a damaged one must not make the dump run on.
    const int count = MessageInformation::boundedPartCount(entry.attachmentCount);
    // Parts are numbered from 1. The first missing record ends the list with one note giving the
    // entry's count: with attachmentCount 3 and only part 1 on disk, the output has part 1 and
    // then an error entry for id 2. A record that leads outside or cannot be read is noted, and
    // the loop goes on to the next id.
    for (int k = 1; k <= count; ++k) {
        const std::string record =
            StorePath::attachmentPath(accountId, folderId, entry.messageId, k);
        const auto where = guard.where(record);
        if (where == HomeGuard::Where::Missing) {
            parts.push_back(json{{"id", k},
                                 {"error", "no part records from here on; the list entry counts " +
                                               std::to_string(entry.attachmentCount)}});
            break;
        }
        if (where == HomeGuard::Where::Outside) {
            parts.push_back(json{{"id", k}, {"error", outsideNote("part record")}});
            continue;
        }
        // Filled in by the loader with the size of the content still encoded inside the record.
        std::int64_t encodedSize = 0;
        const auto part = AttachmentInformation::loadRecordReadOnly(
            accountId, folderId, entry.messageId, k, &encodedSize);
        if (!part) {
            parts.push_back(json{{"id", k}, {"error", "part record cannot be read"}});
            continue;
        }
        json p{{"id", k},
               {"mimeType", part->mimeType},
               {"fileName", part->fileName},
               {"encoding", part->encodeType},
               {"charset", part->characterSet}};
        // A fetched part names a decoded file. decodedSize is its size only when it resolves
        // inside the home and null when it is missing or outside; only Outside adds decodedError.
        // printMessage turns these into a byte count, the outside note, "not decoded yet" when
        // encodedSize is positive, or "missing".
        if (part->didFetchImapAttachment()) {
            const std::string decoded = part->decodedFilePathReadOnly();
            p["decodedFile"] = part->decodedFileName();
            // Content not decoded yet stays in the record: the dump does not decode it.
            p["encodedSize"] = encodedSize;
            const auto decodedWhere = guard.where(decoded);
            p["decodedSize"] = decodedWhere == HomeGuard::Where::Inside
                                   ? json(FileUtil::getFileSize(decoded))
                                   : json(nullptr);
            if (decodedWhere == HomeGuard::Where::Outside) {
                p["decodedError"] = outsideNote("the decoded file");
            }
        } else {
            p["onServer"] = part->binaryFile; // "uid:part", not fetched yet
        }
        parts.push_back(std::move(p));
    }
    // These fields come from the stored record; the caller adds the list entry's own fields around
    // them.
    return json{
        {"from", message.from},     {"to", message.toArray},      {"cc", message.ccArray},
        {"bcc", message.bccArray},  {"replyTo", message.replyTo}, {"subject", message.subject},
        {"header", message.header}, {"body", message.body},       {"parts", std::move(parts)}};
}

// A folder without its messages, and the list they come from when it can be read.
struct FolderHead {
    // Always holds id and records; gains "special" for the fixed folders and "listError" when no
    // list was read.
    json folder;
    // Empty when the list file is missing, leads outside, or fails to load; its size is the number
    // of valid records.
    std::optional<MessageList> list;
};

FolderHead dumpFolderHead(const HomeGuard& guard, int accountId, int folderId) {
    FolderHead head;
    // records starts at 0, so a folder whose list is not read still reports a count.
    head.folder = json{{"id", folderId}, {"records", 0}};
    if (const char* name = specialFolderName(folderId)) {
        head.folder["special"] = name;
    }
    const std::string listPath = StorePath::messageListPath(accountId, folderId);
    // The folder directory is checked first: a folder that links out of the home never has its
    // list looked at.
    if (guard.outside(StorePath::folderDirectoryPath(accountId, folderId))) {
        head.folder["listError"] = outsideNote("the folder directory");
        return head;
    }
    const auto where = guard.where(listPath);
    if (where == HomeGuard::Where::Outside) {
        head.folder["listError"] = outsideNote("list.dat");
        return head;
    }
    if (where == HomeGuard::Where::Inside) {
        // The folder directory exists, so the loader creates nothing.
        head.list = MessageListInformation::loadAll(accountId, folderId);
        // Integer division of the file size by one record's size gives the records on disk, not
        // counting a trailing partial record. printFolderHead prints this beside the valid count,
        // so records the loader did not accept show as the difference.
        head.folder["records"] = static_cast<int>(FileUtil::getFileSize(listPath) /
                                                  MessageListInformation::getMessageSize());
    }
    // Reached for a missing list as well as a failed load; both get the same note.
    if (!head.list) {
        head.folder["listError"] = "no readable list.dat";
    }
    return head;
}

// An account without its folders' messages. The account directory and each of its files are
// read only when they are there and inside the home: the loaders would create a missing
// directory.
json dumpAccountHead(const HomeGuard& guard, int accountId, const std::string& settingsPath,
                     bool& readFolders) {
    // Every array starts empty, so an account whose directory is missing or outside still has each
    // key and printAccountHead can loop over all of them.
    json account{{"id", accountId},
                 {"folderTree", json::array()},
                 {"uidset", json::array()},
                 {"rules", json::array()},
                 {"imapLog", json::array()}};
    json refused = json::array();
    const std::string plist = "account" + std::to_string(accountId) + ".plist";
    // The settings file is judged on its own path, apart from the account directory, so settings
    // can be shown even when that directory is missing.
    if (guard.outside(settingsPath)) {
        account["settings"] = json{{"error", outsideNote(plist)}};
    } else {
        account["settings"] = dumpAccountSettings(accountId);
    }
    // readFolders tells the caller whether the folders may be walked; it becomes true only when
    // the account directory resolves inside the home.
    readFolders = false;
    const auto where = guard.where(StorePath::accountDirectoryPath(accountId));
    if (where == HomeGuard::Where::Outside) {
        refused.push_back(outsideNote("directory " + std::to_string(accountId)));
    } else if (where == HomeGuard::Where::Inside) {
        readFolders = true;
        // Refuses only paths that resolve outside; a missing file is still handed to its loader,
        // which then works in a directory known to exist.
        const auto readable = [&](const std::string& path, const char* name) {
            if (guard.outside(path)) {
                refused.push_back(outsideNote(name));
                return false;
            }
            return true;
        };
        if (readable(StorePath::folderListPath(accountId), "folder.dat")) {
            account["folderTree"] = dumpFolderTree(accountId);
        }
        if (readable(StorePath::uidSet(accountId), "uidset.dat")) {
            account["uidset"] = dumpUIdSet(accountId);
        }
        if (readable(StorePath::ruleListPath(accountId), "rule.dat")) {
            account["rules"] = dumpRules(accountId);
        }
        if (readable(StorePath::imapLogPath(accountId), "imaplog.dat")) {
            account["imapLog"] = dumpImapLog(accountId);
        }
    }
    // The "refused" key appears only when something was refused.
    if (!refused.empty()) {
        account["refused"] = std::move(refused);
    }
    return account;
}

// ---- text output ----

void printFlat(const json& object, const std::string& indent, std::ostream& out) {
    // One line per member, key and value separated by a space; nested values are written inline by
    // textValue.
    for (const auto& [key, value] : object.items()) {
        out << indent << shownName(key) << " " << textValue(value) << "\n";
    }
}

void printHead(const json& top, std::ostream& out) {
    // Reads the top-level object built in StoreDump::run; the "documents" path is not printed in
    // this form.
    out << "home " << shownName(top["home"].get<std::string>()) << "\n";
    out << "preferences\n";
    printFlat(top["preferences"], "  ", out);
    if (top.contains("refused")) {
        for (const auto& note : top["refused"]) {
            out << note.get<std::string>() << "\n";
        }
    }
    printState(top["state"], out);
    for (const auto& server : top["smtpServers"]) {
        out << "outgoing server\n";
        printFlat(server, "  ", out);
    }
}

// Text form of dumpAccountHead's object: refusal notes first, then settings, rules as field and
// value pairs, queued tasks, the folder tree, and the uid set or its error.
void printAccountHead(const json& account, std::ostream& out) {
    out << "account " << account["id"].get<int>() << "\n";
    if (account.contains("refused")) {
        for (const auto& note : account["refused"]) {
            out << "  " << note.get<std::string>() << "\n";
        }
    }
    printFlat(account["settings"], "  ", out);
    for (const auto& rule : account["rules"]) {
        out << "  rule " << rule["ruleId"].get<int>() << " -> folder "
            << rule["folderId"].get<int>() << ":";
        for (const auto& c : rule["conditions"]) {
            out << " [" << c["field"].get<std::string>() << " "
                << quoted(c["value"].get<std::string>()) << "]";
        }
        out << "\n";
    }
    for (const auto& task : account["imapLog"]) {
        out << "  queued " << task["task"].get<std::string>() << " "
            << quoted(task["parameter1"].get<std::string>()) << " "
            << quoted(task["parameter2"].get<std::string>()) << " "
            << quoted(task["parameter3"].get<std::string>()) << "\n";
    }
    out << "  folder tree\n";
    for (const auto& f : account["folderTree"]) {
        out << "    "
            << std::string(2 * static_cast<std::size_t>(std::max(0, f["depth"].get<int>())), ' ')
            << quoted(f["name"].get<std::string>()) << " (id " << f["id"].get<int>() << ", "
            << f["messageCount"].get<int>() << " messages, " << f["unreadCount"].get<int>()
            << " unread";
        if (!f["pathOnServer"].get<std::string>().empty()) {
            out << ", server " << quoted(f["pathOnServer"].get<std::string>());
        }
        if (f["imapUIds"].get<std::size_t>() > 0) {
            out << ", " << f["imapUIds"].get<std::size_t>() << " server UIDs";
        }
        out << ")\n";
    }
    if (account["uidset"].is_array()) {
        out << "  uid set: " << account["uidset"].size() << " retrieved\n";
        for (const auto& e : account["uidset"]) {
            out << "    " << quoted(e["uid"].get<std::string>()) << " "
                << e["dated"].get<std::string>() << "\n";
        }
    } else {
        out << "  uid set: " << account["uidset"]["error"].get<std::string>() << "\n";
    }
}

// `valid` is the number of entries the loader accepted, printed beside the number of records the
// file's size allows.
void printFolderHead(const json& folder, std::size_t valid, std::ostream& out) {
    out << "  folder " << folder["id"].get<int>();
    if (folder.contains("special")) {
        out << " (" << folder["special"].get<std::string>() << ")";
    }
    out << ": " << folder["records"].get<int>() << " records, " << valid << " valid";
    if (folder.contains("listError")) {
        out << ", " << folder["listError"].get<std::string>();
    }
    out << "\n";
}

// Prints the list entry first, then the stored record: its addresses one per line, the body, and
// one line per part; a record error ends the message after the entry's lines.
void printMessage(const json& m, std::ostream& out) {
    out << "    message " << m["id"].get<int>() << "  received " << m["received"].get<std::string>()
        << "  sent " << m["sent"].get<std::string>() << "  flags "
        << joined(m["flags"].get<std::vector<std::string>>()) << "  attachments "
        << m["attachmentCount"].get<int>() << "  priority " << m["priority"].get<int>() << "\n"
        << "      uid " << quoted(m["uid"].get<std::string>()) << "\n"
        << "      from " << quoted(m["from"].get<std::string>()) << "\n"
        << "      subject " << quoted(m["subject"].get<std::string>()) << "\n"
        << "      preview " << quoted(m["preview"].get<std::string>()) << "\n";
    const auto& record = m["message"];
    if (record.contains("error")) {
        out << "      record: " << record["error"].get<std::string>() << "\n";
        return;
    }
    for (const char* field : {"to", "cc", "bcc"}) {
        for (const auto& address : record[field]) {
            out << "      " << field << " " << quoted(address.get<std::string>()) << "\n";
        }
    }
    out << "      body " << quoted(record["body"].get<std::string>()) << "\n";
    for (const auto& part : record["parts"]) {
        out << "      part " << part["id"].get<int>();
        if (part.contains("error")) {
            out << ": " << part["error"].get<std::string>() << "\n";
            continue;
        }
        out << " " << quoted(part["mimeType"].get<std::string>()) << " name "
            << quoted(part["fileName"].get<std::string>()) << " encoding "
            << quoted(part["encoding"].get<std::string>());
        if (part.contains("decodedFile")) {
            out << " file " << shownName(part["decodedFile"].get<std::string>()) << " (";
            // The order matters: an outside note wins, then a known decoded size, then encoded
            // content still in the record, and only then "missing".
            if (part.contains("decodedError")) {
                out << part["decodedError"].get<std::string>();
            } else if (!part["decodedSize"].is_null()) {
                out << part["decodedSize"].dump() << " bytes";
            } else if (part["encodedSize"].get<std::int64_t>() > 0) {
                out << "not decoded yet, " << part["encodedSize"].dump()
                    << " bytes encoded in the record";
            } else {
                out << "missing";
            }
            out << ")";
        } else {
            out << " on server " << quoted(part["onServer"].get<std::string>());
        }
        out << "\n";
    }
}

// What the store readers logged while the dump read the home (damaged records they skipped):
// each distinct entry once, in the order they came.
json diagnosticsSince(std::uint64_t mark) {
    // Entries are compared by their compact dump, with broken UTF-8 replaced, so entries with
    // equal severity, area, text and offset count once and the first keeps its place.
    json out = json::array();
    std::set<std::string> seen;
    for (const auto& entry : Diagnostics::entriesSince(mark)) {
        json item{{"severity", Diagnostics::severityName(entry.severity)},
                  {"area", Diagnostics::areaName(entry.area)},
                  {"text", entry.text}};
        // A negative offset means the entry has none, and the key is left out.
        if (entry.offset >= 0) {
            item["offset"] = entry.offset;
        }
        if (seen.insert(item.dump(-1, ' ', false, json::error_handler_t::replace)).second) {
            out.push_back(std::move(item));
        }
    }
    return out;
}

void printDiagnostics(const json& entries, std::ostream& out) {
    // An empty list still prints a line, so a text dump always ends with its diagnostics.
    if (entries.empty()) {
        out << "diagnostics: none\n";
        return;
    }
    out << "diagnostics\n";
    for (const auto& e : entries) {
        out << "  " << e["severity"].get<std::string>() << " " << e["area"].get<std::string>()
            << " " << quoted(e["text"].get<std::string>()) << "\n";
    }
}

// Writes the dump as it is read, one message at a time, so that memory stays bounded by the
// largest message rather than the home.
class Dumper {
public:
    // Keeps the guard and the stream by reference: both must outlive the Dumper, as they do inside
    // StoreDump::run.
    Dumper(const HomeGuard& guard, bool asJson, std::ostream& out)
        : guard_(guard), json_(asJson), out_(out) {}

    // The folders of one account, with their messages; `depth` is that of the folder array.
    void folders(int accountId, int depth) {
        // JSON mode writes the folder array as it goes; text mode needs no brackets, so the writer
        // exists only for JSON.
        std::optional<ArrayWriter> array;
        if (json_) {
            array.emplace(out_, depth);
        }
        // Folders are the numeric subdirectories of the account directory, in ascending id order.
        for (int folderId : numericEntries(StorePath::accountDirectoryPath(accountId))) {
            FolderHead head = dumpFolderHead(guard_, accountId, folderId);
            // A folder without a list shows 0 valid and no messages.
            const std::size_t valid = head.list ? head.list->size() : 0;
            if (!json_) {
                printFolderHead(head.folder, valid, out_);
                forEachMessage(accountId, folderId, head,
                               [&](const json& item) { printMessage(item, out_); });
                continue;
            }
            // The folder's stored members and the streamed "messages" member are written in sorted
            // key order, so "id" and "listError" come before the messages and "records" and
            // "special" after them.
            writeObject(out_, array->next(), head.folder,
                        {{"messages", [&](int messagesDepth) {
                              ArrayWriter messages(out_, messagesDepth);
                              forEachMessage(accountId, folderId, head,
                                             [&](const json& item) { messages.add(item); });
                              messages.finish();
                          }}});
        }
        if (array) {
            array->finish();
        }
    }

    // In text mode `depth` is not used and folders print at 0. In JSON the head's members and the
    // streamed "folders" sort so that "folderTree" comes just before "folders"; when the directory
    // was not walked, "folders" is written as an empty array.
    void account(int accountId, const std::string& settingsPath, int depth) {
        bool readFolders = false;
        const json head = dumpAccountHead(guard_, accountId, settingsPath, readFolders);
        if (!json_) {
            printAccountHead(head, out_);
            if (readFolders) {
                folders(accountId, 0);
            }
            return;
        }
        writeObject(out_, depth, head, {{"folders", [&](int foldersDepth) {
                                             if (readFolders) {
                                                 folders(accountId, foldersDepth);
                                             } else {
                                                 out_ << "[]";
                                             }
                                         }}});
    }

private:
    // Builds one entry with its stored message at a time and hands it to `emit` before reading the
    // next, so beside the list only one message is held at once.
    void forEachMessage(int accountId, int folderId, const FolderHead& head,
                        const std::function<void(const json&)>& emit) {
        if (!head.list) {
            return;
        }
        for (const auto& m : *head.list) {
            json item = messageToJson(*m);
            // The stored record is nested under "message" beside the list entry's fields;
            // printMessage reads it from there.
            item["message"] = dumpMessage(guard_, accountId, folderId, *m);
            emit(item);
        }
    }

    const HomeGuard& guard_;
    bool json_;
    std::ostream& out_;
};

} // namespace

// Returns 1 when the home does not exist or the output stream fails, 0 otherwise; records that
// cannot be read are reported inside the dump, not through the return code.
int StoreDump::run(const std::string& home, bool asJson, std::ostream& out, std::ostream& err) {
    // A writer may hold the home the whole time: the dump reads beside it.
    const StoreLock::ReadOnly reader;
    // Checked before anything is read: without an existing home only the error line is written, to
    // err.
    if (!ApplicationHome::useExisting(home)) {
        err << "quilmmail: no home directory at " << quoted(home) << "\n";
        return 1;
    }
    const HomeGuard guard(home);
    // Taken before the first store read, so every diagnostic the readers log during this dump lies
    // after the mark.
    const std::uint64_t mark = Diagnostics::mark();
    const fs::path documents = ApplicationHome::documentsPath();
    json top{{"home", home}, {"documents", documents.string()}};
    json refused = json::array();
    // When Documents leads outside, state, outgoing servers and accounts are all skipped, since
    // each is found through Documents.
    const bool documentsInside = !guard.outside(documents.string());
    if (!documentsInside) {
        refused.push_back(outsideNote("Documents"));
    }
    if (!documentsInside) {
        top["state"] = json{{"error", outsideNote("Documents")}};
    } else if (guard.outside(StorePath::state())) {
        top["state"] = json{{"error", outsideNote("state.dat")}};
    } else {
        top["state"] = dumpState();
    }
    const std::string preferencesPath = UserDefaults::filePathForHome(home);
    std::optional<PropertyList::Value> preferences;
    // The preferences file is checked on its own path; refused and unreadable preferences both
    // show as an empty object.
    if (guard.outside(preferencesPath)) {
        refused.push_back(outsideNote("preferences.plist"));
    } else {
        preferences = PropertyList::readFromFile(preferencesPath);
    }
    top["preferences"] = preferences ? plistToJson(*preferences) : json::object();
    json servers = json::array();
    std::vector<int> accountIds;
    if (documentsInside) {
        // Servers come from smtp<id>.plist names; a server whose file leads outside keeps its
        // place in the array as an error object.
        for (int smtpId : settingsIds(documents, "smtp")) {
            if (guard.outside(StorePath::smtpSettings(smtpId))) {
                servers.push_back(
                    json{{"error", outsideNote("smtp" + std::to_string(smtpId) + ".plist")}});
            } else {
                servers.push_back(dumpSmtpSettings(smtpId));
            }
        }
        // Accounts are the union of numeric directories in Documents and account<id>.plist ids:
        // directories {1, 3} and settings {1, 2} give 1, 2, 3, so an account with only settings or
        // only a directory still appears.
        accountIds = numericEntries(documents);
        for (int id : settingsIds(documents, "account")) {
            if (std::find(accountIds.begin(), accountIds.end(), id) == accountIds.end()) {
                accountIds.push_back(id);
            }
        }
        std::sort(accountIds.begin(), accountIds.end());
    }
    top["smtpServers"] = std::move(servers);
    if (!refused.empty()) {
        top["refused"] = std::move(refused);
    }

    Dumper dumper(guard, asJson, out);
    if (asJson) {
        // "accounts" sorts before "diagnostics": what the readers said is complete by then.
        writeObject(
            out, 0, top,
            {{"accounts",
              [&](int depth) {
                  // Each account takes its depth from next(), so its object nests inside the
                  // array's indentation.
                  ArrayWriter accounts(out, depth);
                  for (int accountId : accountIds) {
                      dumper.account(accountId, StorePath::accountSettings(accountId),
                                     accounts.next());
                  }
                  accounts.finish();
              }},
             {"diagnostics", [&](int depth) { writeJson(out, diagnosticsSince(mark), depth); }}});
        // dump(2) writes no trailing newline; one ends the document here.
        out << "\n";
    } else {
        // Text mode prints the collected head before any account is walked.
        printHead(top, out);
        if (accountIds.empty()) {
            out << "no accounts\n";
        }
        for (int accountId : accountIds) {
            dumper.account(accountId, StorePath::accountSettings(accountId), 0);
        }
        printDiagnostics(diagnosticsSince(mark), out);
    }
    // Flushed before the check, so a failure while writing out buffered output is seen here.
    out.flush();
    if (!out) {
        err << "quilmmail: the dump could not be written\n";
        return 1;
    }
    return 0;
}

} // namespace quilm
