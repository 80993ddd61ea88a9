#include "app/StoreDump.h"

#include "app/TextQuoting.h"

#include "platform/foundation/ApplicationHome.h"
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

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace quilm {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<int> parseId(const std::string& name) {
    int value = 0;
    const char* end = name.data() + name.size();
    auto [ptr, ec] = std::from_chars(name.data(), end, value);
    if (ec != std::errc() || ptr != end || name.empty()) {
        return std::nullopt;
    }
    return value;
}

std::vector<int> numericEntries(const fs::path& dir) {
    std::vector<int> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_directory(ec)) {
            if (auto id = parseId(entry.path().filename().string())) {
                ids.push_back(*id);
            }
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Zero means "no date" in the records.
std::string formatDate(double seconds) {
    return seconds == 0 ? "-" : isoUtcDate(seconds);
}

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
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(rest));
        out.emplace_back(buf);
    }
    return out;
}

const char* specialFolderName(int folderId) {
    switch (folderId) {
    case 0:
        return "root";
    case -1:
        return "inbox";
    case -2:
        return "sent";
    case -3:
        return "outbox";
    case -4:
        return "drafts";
    case -5:
        return "trash";
    default:
        return nullptr;
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += (out.empty() ? "" : ",") + p;
    }
    return out.empty() ? "-" : out;
}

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

// The stored message behind a list entry: header fields, body text and its parts.
json dumpMessage(int accountId, int folderId, const MessageListInformation& entry) {
    const auto message = MessageInformation::loadAll(accountId, folderId, entry.messageId);
    if (!message) {
        return json{{"error", std::to_string(entry.messageId) + ".dat cannot be read"}};
    }
    json parts = json::array();
    // The count is read from a file: a damaged one must not make the dump run on.
    const int count = MessageInformation::boundedPartCount(entry.attachmentCount);
    for (int k = 1; k <= count; ++k) {
        const std::string record =
            AttachmentInformation::getPath(accountId, folderId, entry.messageId, k);
        if (!FileUtil::fileExists(record)) {
            parts.push_back(json{{"id", k},
                                 {"error", "no part records from here on; the list entry counts " +
                                               std::to_string(entry.attachmentCount)}});
            break;
        }
        auto part = AttachmentInformation::loadAll(accountId, folderId, entry.messageId, k);
        if (!part) {
            parts.push_back(json{{"id", k}, {"error", "part record cannot be read"}});
            continue;
        }
        json p{{"id", k},
               {"mimeType", part->mimeType},
               {"fileName", part->fileName},
               {"encoding", part->encodeType},
               {"charset", part->characterSet}};
        if (part->didFetchImapAttachment()) {
            const std::string path = part->getPathForBinaryFile();
            p["decodedFile"] = fs::path(path).filename().string();
            p["decodedSize"] =
                FileUtil::fileExists(path) ? json(FileUtil::getFileSize(path)) : json(nullptr);
        } else {
            p["onServer"] = part->binaryFile; // "uid:part", not fetched yet
        }
        parts.push_back(std::move(p));
    }
    return json{
        {"from", message->from},     {"to", message->toArray},      {"cc", message->ccArray},
        {"bcc", message->bccArray},  {"replyTo", message->replyTo}, {"subject", message->subject},
        {"header", message->header}, {"body", message->body},       {"parts", std::move(parts)}};
}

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

json dumpFolder(int accountId, int folderId) {
    json folder{{"id", folderId}};
    if (const char* name = specialFolderName(folderId)) {
        folder["special"] = name;
    }
    const auto list = MessageListInformation::loadAll(accountId, folderId);
    folder["records"] = MessageListInformation::getMessageCount(accountId, folderId);
    json messages = json::array();
    if (list) {
        for (const auto& m : *list) {
            json item = messageToJson(*m);
            item["message"] = dumpMessage(accountId, folderId, *m);
            messages.push_back(std::move(item));
        }
    } else {
        folder["listError"] = "no readable list.dat";
    }
    folder["messages"] = std::move(messages);
    return folder;
}

const char* viewName(int viewId) {
    static const char* names[] = {
        "account list", "folder list", "message list",      "message view", "attachment view",
        "rule editor",  "rule list",   "rule from message", "composer",     "mail list"};
    return viewId >= 0 && viewId < 10 ? names[viewId] : "unknown";
}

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
        return json{{"error", "account" + std::to_string(accountId) + ".plist cannot be read"}};
    }
    return json{{"accountId", a.accountId},
                {"displayedName", a.displayedAccountName()},
                {"enable", a.enable},
                {"name", a.name},
                {"address", a.address},
                {"accountName", a.accountName},
                {"protocol", a.protocolType == 1 ? "IMAP4" : "POP3"},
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

void printFlat(const json& object, const std::string& indent, std::ostream& out) {
    for (const auto& [key, value] : object.items()) {
        out << indent << key << " "
            << (value.is_string() ? quoted(value.get<std::string>()) : value.dump()) << "\n";
    }
}

void printText(const json& dump, std::ostream& out) {
    out << "home " << dump["home"].get<std::string>() << "\n";
    out << "preferences\n";
    printFlat(dump["preferences"], "  ", out);
    printState(dump["state"], out);
    for (const auto& server : dump["smtpServers"]) {
        out << "outgoing server\n";
        printFlat(server, "  ", out);
    }
    if (dump["accounts"].empty()) {
        out << "no accounts\n";
    }
    for (const auto& account : dump["accounts"]) {
        out << "account " << account["id"].get<int>() << "\n";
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
                << std::string(2 * static_cast<std::size_t>(std::max(0, f["depth"].get<int>())),
                               ' ')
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
        for (const auto& folder : account["folders"]) {
            out << "  folder " << folder["id"].get<int>();
            if (folder.contains("special")) {
                out << " (" << folder["special"].get<std::string>() << ")";
            }
            out << ": " << folder["records"].get<int>() << " records, " << folder["messages"].size()
                << " valid";
            if (folder.contains("listError")) {
                out << ", " << folder["listError"].get<std::string>();
            }
            out << "\n";
            for (const auto& m : folder["messages"]) {
                out << "    message " << m["id"].get<int>() << "  received "
                    << m["received"].get<std::string>() << "  sent " << m["sent"].get<std::string>()
                    << "  flags " << joined(m["flags"].get<std::vector<std::string>>())
                    << "  attachments " << m["attachmentCount"].get<int>() << "  priority "
                    << m["priority"].get<int>() << "\n"
                    << "      uid " << quoted(m["uid"].get<std::string>()) << "\n"
                    << "      from " << quoted(m["from"].get<std::string>()) << "\n"
                    << "      subject " << quoted(m["subject"].get<std::string>()) << "\n"
                    << "      preview " << quoted(m["preview"].get<std::string>()) << "\n";
                const auto& record = m["message"];
                if (record.contains("error")) {
                    out << "      record: " << record["error"].get<std::string>() << "\n";
                    continue;
                }
                for (const char* field : {"to", "cc", "bcc"}) {
                    for (const auto& address : record[field]) {
                        out << "      " << field << " " << quoted(address.get<std::string>())
                            << "\n";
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
                        out << " file " << part["decodedFile"].get<std::string>() << " ("
                            << (part["decodedSize"].is_null()
                                    ? std::string("missing")
                                    : part["decodedSize"].dump() + " bytes")
                            << ")";
                    } else {
                        out << " on server " << quoted(part["onServer"].get<std::string>());
                    }
                    out << "\n";
                }
            }
        }
    }
}

} // namespace

int StoreDump::run(const std::string& home, bool asJson, std::ostream& out, std::ostream& err) {
    if (!ApplicationHome::useExisting(home)) {
        err << "quilmmail: no home directory at " << home << "\n";
        return 1;
    }
    const fs::path documents = ApplicationHome::documentsPath();
    json dump{{"home", home}, {"documents", documents.string()}, {"state", dumpState()}};
    const auto preferences = PropertyList::readFromFile(UserDefaults::filePathForHome(home));
    dump["preferences"] = preferences ? plistToJson(*preferences) : json::object();
    json servers = json::array();
    for (int smtpId : settingsIds(documents, "smtp")) {
        servers.push_back(dumpSmtpSettings(smtpId));
    }
    dump["smtpServers"] = std::move(servers);
    std::vector<int> accountIds = numericEntries(documents);
    for (int id : settingsIds(documents, "account")) {
        if (std::find(accountIds.begin(), accountIds.end(), id) == accountIds.end()) {
            accountIds.push_back(id);
        }
    }
    std::sort(accountIds.begin(), accountIds.end());
    json accounts = json::array();
    for (int accountId : accountIds) {
        json account{{"id", accountId},
                     {"settings", dumpAccountSettings(accountId)},
                     {"folderTree", dumpFolderTree(accountId)},
                     {"uidset", dumpUIdSet(accountId)},
                     {"rules", dumpRules(accountId)},
                     {"imapLog", dumpImapLog(accountId)}};
        json folders = json::array();
        for (int folderId : numericEntries(documents / std::to_string(accountId))) {
            folders.push_back(dumpFolder(accountId, folderId));
        }
        account["folders"] = std::move(folders);
        accounts.push_back(std::move(account));
    }
    dump["accounts"] = std::move(accounts);
    if (asJson) {
        // Replace broken UTF-8 rather than fail on a damaged record.
        out << dump.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        printText(dump, out);
    }
    return 0;
}

} // namespace quilm
