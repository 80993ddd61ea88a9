#include "app/ParseCommand.h"

#include "app/TextQuoting.h"
#include "mime/CompositeMessage.h"
#include "store/AttachmentInformation.h"
#include "store/MessageInformation.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quilm {

namespace {

using nlohmann::json;

// Received messages are capped at this size by the network layer too.
constexpr std::uintmax_t kMaxMessageSize = 256u * 1024 * 1024;

json partJson(const AttachmentInformation& part) {
    json children = json::array();
    for (const auto& child : part.attachmentInfoArray) {
        if (child) {
            children.push_back(partJson(*child));
        }
    }
    return {{"mimeType", part.mimeType},     {"fileName", part.fileName},
            {"encodeType", part.encodeType}, {"characterSet", part.characterSet},
            {"size", part.body.size()},      {"parts", children}};
}

json messageJson(const MessageInformation& message, bool hasDate) {
    json parts = json::array();
    for (const auto& part : message.attachmentInfoArray) {
        if (part) {
            parts.push_back(partJson(*part));
        }
    }
    return {{"from", message.from},
            {"subject", message.subject},
            {"to", message.toArray},
            {"cc", message.ccArray},
            {"replyTo", message.replyTo},
            {"date", hasDate ? json(isoUtcDate(message.date)) : json(nullptr)},
            {"body", message.body},
            {"parts", parts}};
}

void printPart(const json& part, const std::string& indent, std::ostream& out) {
    out << indent << "part " << quoted(part["mimeType"].get<std::string>());
    if (!part["fileName"].get<std::string>().empty()) {
        out << " name " << quoted(part["fileName"].get<std::string>());
    }
    if (!part["encodeType"].get<std::string>().empty()) {
        out << " encoding " << quoted(part["encodeType"].get<std::string>());
    }
    if (!part["characterSet"].get<std::string>().empty()) {
        out << " charset " << quoted(part["characterSet"].get<std::string>());
    }
    out << ", " << part["size"].get<std::size_t>() << " bytes\n";
    for (const auto& child : part["parts"]) {
        printPart(child, indent + "  ", out);
    }
}

void printText(const json& message, std::ostream& out) {
    out << "from " << quoted(message["from"].get<std::string>()) << "\n";
    out << "subject " << quoted(message["subject"].get<std::string>()) << "\n";
    for (const char* list : {"to", "cc"}) {
        for (const auto& address : message[list]) {
            out << list << " " << quoted(address.get<std::string>()) << "\n";
        }
    }
    out << "reply-to " << quoted(message["replyTo"].get<std::string>()) << "\n";
    out << "date "
        << (message["date"].is_null() ? std::string("(none)") : message["date"].get<std::string>())
        << "\n";
    out << "body " << quoted(message["body"].get<std::string>()) << "\n";
    if (message["parts"].empty()) {
        out << "no parts\n";
    }
    for (const auto& part : message["parts"]) {
        printPart(part, "", out);
    }
}

} // namespace

int ParseCommand::run(const std::string& path, bool json, std::ostream& out, std::ostream& err) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        err << "cannot read " << path << "\n";
        return 1;
    }
    std::string raw;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    raw = std::move(buffer).str();
    if (!file.good() && !file.eof()) {
        err << "cannot read " << path << "\n";
        return 1;
    }
    if (raw.size() > kMaxMessageSize) {
        err << path << " is larger than " << kMaxMessageSize << " bytes\n";
        return 1;
    }

    CompositeMessage top;
    MessageParseState state(raw);
    top.parse(state);
    if (state.failed()) {
        err << path << ": " << state.error() << "\n";
        return 1;
    }
    const auto message = top.interpretMessage();
    message->moveUpToBodyFromChildren();
    const auto dump = messageJson(*message, top.date.has_value());
    if (json) {
        out << dump.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        printText(dump, out);
    }
    return 0;
}

} // namespace quilm
