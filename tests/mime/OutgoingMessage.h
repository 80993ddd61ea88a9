#pragma once

// Reading back an outgoing message as a receiver would: shared by the writer's tests and the
// SMTP tests of what a server receives in DATA.
#include "codec/MimeString.h"
#include "net/HeaderField.h"
#include "store/MessageInformation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quilm::test {

inline MessageInformation messageWith(std::string body, std::string subject = "Hello") {
    MessageInformation m;
    m.from = "Sender <sender@example.com>";
    m.subject = std::move(subject);
    m.toArray = {"to@example.com"};
    m.body = std::move(body);
    return m;
}

// DATA as the server hands it on: the end line removed and dot-stuffing undone.
inline std::string unstuffed(std::string data) {
    if (!data.ends_with(".\r\n")) {
        ADD_FAILURE() << "no end line: " << data.substr(data.size() > 40 ? data.size() - 40 : 0);
        return data;
    }
    data.resize(data.size() - 3);
    std::string out;
    out.reserve(data.size());
    std::size_t at = 0;
    while (at < data.size()) {
        if (data[at] == '.') {
            ++at;
        }
        const auto end = data.find('\n', at);
        const std::size_t stop = end == std::string::npos ? data.size() : end + 1;
        out.append(data, at, stop - at);
        at = stop;
    }
    return out;
}

inline bool onlyCrLfLineEnds(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return false;
        }
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            return false;
        }
    }
    return true;
}

// The value of a header field with its folding undone; empty when absent.
inline std::string field(const std::string& header, const std::string& name) {
    return headerField(header, name).value_or("");
}

struct Split {
    std::string header;
    std::string body;
};

inline Split splitMessage(const std::string& message) {
    const auto end = message.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no end of header";
        return {};
    }
    return {message.substr(0, end + 2), message.substr(end + 4)};
}

// The text a reader gets from a body as built for DATA (dot-stuffed, with its end line).
inline std::string decodedBody(const std::string& header, const std::string& data) {
    std::string charset = field(header, "Content-Type");
    charset = charset.substr(charset.find("charset=\"") + 9);
    charset = charset.substr(0, charset.find('"'));
    const std::string cte = field(header, "Content-Transfer-Encoding");
    return MimeString::decodedBody(unstuffed(data), StringEncoding::fromIANAName(charset), charset,
                                   cte, nullptr);
}

// The body a reader decodes from what was sent, and the longest line sent.
struct Arrived {
    std::string body;
    std::size_t longestLine = 0;
    bool crLfOnly = false;
};

inline Arrived arrivedFrom(const std::string& data) {
    Arrived a;
    a.crLfOnly = onlyCrLfLineEnds(data);
    const Split split = splitMessage(unstuffed(data));
    if (split.header.empty()) {
        return a;
    }
    a.body = decodedBody(split.header, data.substr(split.header.size() + 2));
    for (std::size_t start = 0; start < data.size();) {
        const auto end = data.find("\r\n", start);
        a.longestLine = std::max(a.longestLine, end - start);
        start = end + 2;
    }
    return a;
}

} // namespace quilm::test
