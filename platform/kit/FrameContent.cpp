#include "platform/kit/FrameContent.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace quilm::kit {

namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (auto& c : result) {
        c = lower(c);
    }
    return result;
}

void appendUtf8(std::string& out, std::uint32_t code) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        out += "\xEF\xBF\xBD";
    } else if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

struct Attribute {
    std::string name; // lower case
    std::string rawName;
    std::optional<std::string> value; // as written, entities not decoded
};

// Reads the attributes of a start tag from `at` up to its ">" (or the end of the text). `end`
// receives the position after the tag; `selfClosing` whether it ended in "/>".
std::vector<Attribute> readAttributes(std::string_view html, std::size_t at, std::size_t& end,
                                      bool& selfClosing) {
    std::vector<Attribute> attributes;
    selfClosing = false;
    std::size_t i = at;
    while (i < html.size()) {
        while (i < html.size() && (isSpace(html[i]) || html[i] == '/')) {
            selfClosing = html[i] == '/';
            ++i;
        }
        if (i >= html.size()) {
            break;
        }
        if (html[i] == '>') {
            ++i;
            end = i;
            return attributes;
        }
        selfClosing = false;
        std::size_t nameStart = i;
        while (i < html.size() && !isSpace(html[i]) && html[i] != '>' && html[i] != '/' &&
               (html[i] != '=' || i == nameStart)) {
            ++i;
        }
        Attribute attribute;
        attribute.rawName = std::string(html.substr(nameStart, i - nameStart));
        attribute.name = lowered(attribute.rawName);
        std::size_t afterName = i;
        while (i < html.size() && isSpace(html[i])) {
            ++i;
        }
        if (i < html.size() && html[i] == '=') {
            ++i;
            while (i < html.size() && isSpace(html[i])) {
                ++i;
            }
            if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                const char quote = html[i];
                std::size_t close = html.find(quote, i + 1);
                if (close == std::string_view::npos) {
                    close = html.size();
                }
                attribute.value = std::string(html.substr(i + 1, close - i - 1));
                i = close < html.size() ? close + 1 : close;
            } else {
                std::size_t valueStart = i;
                while (i < html.size() && !isSpace(html[i]) && html[i] != '>') {
                    ++i;
                }
                attribute.value = std::string(html.substr(valueStart, i - valueStart));
            }
        } else {
            i = afterName;
        }
        attributes.push_back(std::move(attribute));
    }
    end = html.size();
    return attributes;
}

} // namespace

std::string FrameContent::escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool FrameContent::isAllowedLink(std::string_view url) {
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') {
        ++start;
    }
    return startsWithIgnoringCase(url, start, "http:") ||
           startsWithIgnoringCase(url, start, "https:") ||
           startsWithIgnoringCase(url, start, "mailto:");
}

std::string FrameContent::decodeEntities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        std::size_t semicolon = text.find(';', i);
        if (semicolon == std::string_view::npos || semicolon - i > 12) {
            out += text[i];
            continue;
        }
        std::string_view name = text.substr(i + 1, semicolon - i - 1);
        if (name == "amp") {
            out += '&';
        } else if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            bool valid = !digits.empty();
            for (char c : digits) {
                int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                            : hex && std::isxdigit(static_cast<unsigned char>(c))
                                ? lower(c) - 'a' + 10
                                : -1;
                if (digit < 0) {
                    valid = false;
                    break;
                }
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                if (code > 0x10FFFF) {
                    code = 0x110000;
                }
            }
            if (!valid) {
                out += text[i];
                continue;
            }
            appendUtf8(out, code);
        } else {
            out += text[i];
            continue;
        }
        i = semicolon;
    }
    return out;
}

std::string FrameContent::linkRoute(const std::string& viewId, std::string_view url) {
    static const char* digits = "0123456789ABCDEF";
    auto encode = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += digits[c >> 4];
                out += digits[c & 0xF];
            }
        }
        return out;
    };
    return "../link?id=" + encode(viewId) + "&url=" + encode(url);
}

std::string FrameContent::sanitizeHtml(std::string_view html, const std::string& viewId) {
    std::string out;
    out.reserve(html.size() + html.size() / 8);
    std::size_t i = 0;
    while (i < html.size()) {
        std::size_t open = html.find('<', i);
        if (open == std::string_view::npos) {
            out.append(html.substr(i));
            break;
        }
        out.append(html.substr(i, open - i));
        i = open;
        if (startsWithIgnoringCase(html, i, "<!--")) {
            std::size_t close = html.find("-->", i + 4);
            std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
            out.append(html.substr(i, end - i));
            i = end;
            continue;
        }
        // A start tag begins with a letter; anything else ("< 3", "</a>", "<!DOCTYPE") is kept.
        if (i + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i + 1]))) {
            out += '<';
            ++i;
            continue;
        }
        std::size_t nameEnd = i + 1;
        while (nameEnd < html.size() && !isSpace(html[nameEnd]) && html[nameEnd] != '>' &&
               html[nameEnd] != '/') {
            ++nameEnd;
        }
        const std::string name = lowered(html.substr(i + 1, nameEnd - i - 1));
        std::size_t end = html.size();
        bool selfClosing = false;
        auto attributes = readAttributes(html, nameEnd, end, selfClosing);
        if (name == "script") {
            // Its content runs to the first end tag, whatever it holds.
            std::size_t close = end;
            while (true) {
                close = html.find("</", close);
                if (close == std::string_view::npos ||
                    startsWithIgnoringCase(html, close, "</script")) {
                    break;
                }
                close += 2;
            }
            if (close == std::string_view::npos) {
                break;
            }
            std::size_t after = html.find('>', close);
            i = after == std::string_view::npos ? html.size() : after + 1;
            continue;
        }
        const bool isLink = name == "a" || name == "area";
        out += '<';
        out.append(html.substr(i + 1, nameEnd - i - 1));
        for (const auto& attribute : attributes) {
            if (attribute.name.starts_with("on") || attribute.name == "target") {
                continue;
            }
            if (isLink && attribute.name == "href") {
                const std::string url = decodeEntities(attribute.value.value_or(""));
                if (isAllowedLink(url)) {
                    out += " href=\"" + FrameContent::escapeHtml(linkRoute(viewId, url)) + "\"";
                }
                continue;
            }
            out += ' ';
            out += attribute.rawName;
            if (attribute.value) {
                out += "=\"" + FrameContent::escapeHtml(decodeEntities(*attribute.value)) + "\"";
            }
        }
        out += selfClosing ? " />" : ">";
        i = end;
    }
    return out;
}

} // namespace quilm::kit
