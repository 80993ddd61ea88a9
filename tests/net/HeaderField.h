#pragma once

#include <optional>
#include <string>

namespace quilm::test {

// The value of a field of a CRLF header, its folding undone; nothing when absent.
inline std::optional<std::string> headerField(const std::string& header, const std::string& name) {
    const std::string text = "\r\n" + header;
    const std::string key = "\r\n" + name + ":";
    auto at = text.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    at += key.size();
    std::string value;
    while (at < text.size()) {
        const auto end = text.find("\r\n", at);
        value += text.substr(at, end - at);
        at = end + 2;
        if (at >= text.size() || (text[at] != ' ' && text[at] != '\t')) {
            break;
        }
    }
    const auto first = value.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first);
}

} // namespace quilm::test
