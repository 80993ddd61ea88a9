#include "app/StoreDump.h"

#include "platform/foundation/ApplicationHome.h"
#include "store/MessageListInformation.h"
#include "store/PopUIdInformation.h"
#include "store/StateInformation.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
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

std::string formatDate(double seconds) {
    if (seconds == 0) {
        return "-";
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) {
        return "?";
    }
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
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

// Texts from mail may hold control characters; never pass them to a terminal raw.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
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
            messages.push_back(messageToJson(*m));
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

void printText(const json& dump, std::ostream& out) {
    out << "home " << dump["home"].get<std::string>() << "\n";
    printState(dump["state"], out);
    if (dump["accounts"].empty()) {
        out << "no accounts\n";
    }
    for (const auto& account : dump["accounts"]) {
        out << "account " << account["id"].get<int>() << "\n";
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
    json accounts = json::array();
    for (int accountId : numericEntries(documents)) {
        json account{{"id", accountId}, {"uidset", dumpUIdSet(accountId)}};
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
