#include "mime/MessageWriter.h"

#include "codec/Base64Encoding.h"
#include "codec/MimeString.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/PropertyList.h"
#include "store/MessageInformation.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

namespace quilm {

namespace {

// RFC 5322: a header line should stay within 78 characters, an encoded word within 75
// (RFC 2047), and no line of a 7bit body may exceed 998 octets.
constexpr std::size_t kHeaderLineLimit = 78;
constexpr std::size_t kEncodedWordLimit = 75;
constexpr std::size_t kSevenBitLineLimit = 998;

std::string_view asText(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Text that is valid UTF-8; bad bytes become U+FFFD rather than failing the whole message.
std::string validUtf8(std::string_view text) {
    if (auto decoded = StringEncoding::utf8().decode(text)) {
        return std::move(*decoded);
    }
    return StringEncoding::utf8().decodeLenient(text);
}

// A value for one header line: a line break or NUL would end the line (or start a new
// header), so each becomes a space, as unfolding would read it.
std::string headerValue(std::string_view text) {
    std::string out = validUtf8(text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return out;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A display name as the user reads it: a quoted-string loses its quotes and escapes.
std::string unquotedName(std::string_view name) {
    name = trimmed(name);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
            if (name[i] == '\\' && i + 2 < name.size()) {
                ++i;
            }
            out.push_back(name[i]);
        }
        return out;
    }
    return std::string(name);
}

// Body text in canonical form: valid UTF-8, no NUL (no transfer encoding of text may carry
// one), every line end CR LF.
std::string canonicalText(std::string_view body) {
    const std::string text = validUtf8(body);
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    static constexpr std::string_view kSpecial("\r\n\0", 3);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto next = text.find_first_of(kSpecial, at);
        if (next == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, next - at);
        if (text[next] == '\0') {
            at = next + 1;
            continue;
        }
        out += "\r\n";
        at =
            next + (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n' ? 2 : 1);
    }
    return out;
}

// Bytes of the text in the encoding, only when they read back as the same text: a converter
// that substitutes a look-alike would change what the user wrote.
std::optional<Bytes> exactBytes(std::string_view text, const StringEncoding& encoding) {
    auto bytes = encoding.encode(text);
    if (!bytes) {
        return std::nullopt;
    }
    if (encoding == StringEncoding::utf8()) {
        return bytes;
    }
    const auto back = encoding.decode(asText(*bytes));
    if (!back || *back != text) {
        return std::nullopt;
    }
    return bytes;
}

bool hasLongLine(std::string_view bytes, std::size_t limit) {
    std::size_t start = 0;
    while (start <= bytes.size()) {
        auto end = bytes.find("\r\n", start);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        if (end - start > limit) {
            return true;
        }
        start = end + 2;
    }
    return false;
}

// Quoted-printable of text whose lines end CR LF (RFC 2045 6.7): line breaks stay hard
// breaks, whitespace before one is escaped, lines are cut by soft breaks at 76 columns, and a
// text that does not end with a line break ends with a soft one so none is added.
std::string quotedPrintable(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::size_t kColumns = 76;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8 + 8);
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto end = bytes.find("\r\n", start);
        const bool hardBreak = end != std::string_view::npos;
        if (!hardBreak) {
            end = bytes.size();
        }
        std::size_t column = 0;
        for (std::size_t i = start; i < end; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            const bool lastOfLine = i + 1 == end;
            // A leading "F" of "From " is escaped so mbox stores never add ">" to it.
            const bool fromLine = i == start && b == 'F' && bytes.substr(i, 5) == "From ";
            const bool plain = !fromLine && ((b >= 0x21 && b <= 0x7E && b != '=') ||
                                             ((b == ' ' || b == '\t') && !lastOfLine));
            const std::size_t width = plain ? 1 : 3;
            // Room for the character and, unless it ends the line, a soft break after it.
            const std::size_t needed = lastOfLine && hardBreak ? width : width + 1;
            if (column + needed > kColumns) {
                out += "=\r\n";
                column = 0;
            }
            if (plain) {
                out.push_back(static_cast<char>(b));
            } else {
                out.push_back('=');
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 15]);
            }
            column += width;
        }
        if (hardBreak) {
            out += "\r\n";
            start = end + 2;
        } else {
            out += "=\r\n";
            start = end;
        }
    }
    return out;
}

// RFC 5321 4.5.2: a line that starts with "." gets another, so no line of the message can
// end the data early. Bare CR and LF become CR LF, the only line end SMTP allows.
// The lines with CR LF ends whatever ends they had; dot-stuffed for SMTP DATA when asked.
std::string crlfLines(std::string_view bytes, bool stuffDots) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 64 + 4);
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (stuffDots && bytes[at] == '.') {
            out.push_back('.');
        }
        const auto end = bytes.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            out.append(bytes.substr(at));
            break;
        }
        out.append(bytes.substr(at, end - at));
        out += "\r\n";
        at = end + (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1);
    }
    return out;
}

std::size_t base64Length(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

std::string base64OneLine(std::string_view bytes) {
    Bytes encoded = Base64Encoding::dataEncodedWithBase64(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    while (!encoded.empty() && encoded.back() == 0) {
        encoded.pop_back();
    }
    return std::string(asText(encoded));
}

// The length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

std::string bundleVersion() {
    static const std::string version = [] {
        if (const auto path = Bundle::pathForResource("Info", "plist")) {
            if (const auto plist = PropertyList::readFromFile(*path)) {
                if (const auto* value = plist->find("CFBundleVersion")) {
                    if (const auto* text = value->get<std::string>()) {
                        return headerValue(*text);
                    }
                }
            }
        }
        return std::string("1.0");
    }();
    return version;
}

double secondsNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// "Sun, 13 Dec 2026 08:11:25 +0000" in English whatever the user's locale; the C library
// stands in when ICU gives nothing.
std::string dateText(double seconds) {
    std::string text = DateFormat::format(seconds, "EEE, dd MMM yyyy HH:mm:ss ZZZ", "en_US");
    if (!text.empty()) {
        return text;
    }
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return buf;
}

// The domain part of a Message-ID: only characters of a dot-atom, so nothing the sender
// typed can end the identifier or the line.
std::string messageIdDomain(std::string_view domain) {
    std::string out;
    for (const char c : domain) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_') {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.front() == '.') {
        out.erase(out.begin());
    }
    while (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
    return out.empty() ? std::string("quilmmail.invalid") : out;
}

} // namespace

std::string MessageWriter::encodedWords(std::string_view text, const StringEncoding& encoding,
                                        std::size_t column) {
    const std::string value = headerValue(text);
    if (value.empty()) {
        return {};
    }
    StringEncoding charset = encoding.isValid() ? encoding : StringEncoding::utf8();
    if (!exactBytes(value, charset)) {
        charset = StringEncoding::utf8();
    }
    const std::string prefix = "=?" + MimeString::IANACharSetNameOfStringEncoding(charset) + "?B?";
    const std::size_t overhead = prefix.size() + 2;
    const auto wordLength = [&](std::string_view piece, Bytes& bytes) -> std::size_t {
        auto encoded = exactBytes(piece, charset);
        bytes = encoded ? std::move(*encoded) : Bytes(piece.begin(), piece.end());
        return overhead + base64Length(bytes.size());
    };
    std::string out;
    std::size_t at = 0;
    bool first = true;
    while (at < value.size()) {
        std::size_t room = kHeaderLineLimit > column + (first ? 0 : 1)
                               ? kHeaderLineLimit - column - (first ? 0 : 1)
                               : 0;
        // A word of a few characters still fits after a short field name; otherwise the
        // value goes on a continuation line.
        if (room < overhead + 12) {
            if (!first || column > 1) {
                out += "\r\n";
                column = 0;
            }
            out += ' ';
            ++column;
            room = kHeaderLineLimit - column;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        room = std::min(room, kEncodedWordLimit);
        // The longest run of whole characters whose word fits; at least one character.
        Bytes bytes;
        std::size_t end = at + sequenceLength(static_cast<unsigned char>(value[at]));
        end = std::min(end, value.size());
        wordLength(std::string_view(value).substr(at, end - at), bytes);
        Bytes best = bytes;
        while (end < value.size()) {
            const std::size_t next = std::min(
                value.size(), end + sequenceLength(static_cast<unsigned char>(value[end])));
            if (wordLength(std::string_view(value).substr(at, next - at), bytes) > room) {
                break;
            }
            best = bytes;
            end = next;
        }
        const std::string word = prefix + base64OneLine(asText(best)) + "?=";
        out += word;
        column += word.size();
        at = end;
        first = false;
    }
    return out;
}

namespace {

// One address in header form, starting at `column` of its line: the display name as encoded
// words (a space from the address, as RFC 2047 5 asks), the address in angle brackets.
std::string headerAddress(std::string_view address, const StringEncoding& encoding,
                          std::size_t column) {
    const std::string value(trimmed(headerValue(address)));
    const std::size_t lt = value.rfind('<');
    std::string name;
    std::string mailbox;
    if (lt != std::string::npos && value.ends_with(">")) {
        name = unquotedName(std::string_view(value).substr(0, lt));
        mailbox = value.substr(lt);
    } else {
        mailbox = "<" + value + ">";
    }
    if (trimmed(name).empty()) {
        return mailbox;
    }
    std::string out = MessageWriter::encodedWords(name, encoding, column);
    const auto lastBreak = out.rfind('\n');
    const std::size_t lineLength =
        lastBreak == std::string::npos ? column + out.size() : out.size() - lastBreak - 1;
    out += lineLength + 1 + mailbox.size() > kHeaderLineLimit ? "\r\n " : " ";
    out += mailbox;
    return out;
}

} // namespace

void MessageWriter::appendAddressArray(const std::vector<std::string>& addresses,
                                       std::string& mailData, std::string_view fieldName,
                                       const StringEncoding& encoding) {
    bool first = true;
    for (const auto& address : addresses) {
        if (trimmed(address).empty()) {
            continue;
        }
        if (first) {
            const std::string lead = std::string(fieldName) + ": ";
            mailData += lead;
            mailData += headerAddress(address, encoding, lead.size());
            first = false;
        } else {
            mailData += "\t,";
            mailData += headerAddress(address, encoding, 2);
        }
        mailData += "\r\n";
    }
}

MessageWriter::Body MessageWriter::bodyOf(const MessageInformation& message,
                                          const StringEncoding& encoding) const {
    const StringEncoding charset = encoding.isValid() ? encoding : StringEncoding::utf8();
    std::string text = canonicalText(message.body);
    const auto utf8 = [&](std::string transferEncoding) {
        return Body{{StringEncoding::utf8(), std::move(transferEncoding)}, std::move(text)};
    };
    // Only 7-bit text can go as 7bit; the table gives quoted-printable or Base64 otherwise.
    std::string transferEncoding = langType == 1                           ? "quoted-printable"
                                   : langType == 2 || !charset.isIso2022() ? "base64"
                                                                           : "7bit";
    if (charset == StringEncoding::utf8()) {
        return utf8(std::move(transferEncoding));
    }
    auto bytes = exactBytes(text, charset);
    if (!bytes) {
        // Text the charset cannot carry goes out as UTF-8, which carries everything.
        return utf8(transferEncoding == "7bit" ? "base64" : std::move(transferEncoding));
    }
    std::string converted(asText(*bytes));
    bytes.reset();
    if (transferEncoding == "7bit" && hasLongLine(converted, kSevenBitLineLimit)) {
        transferEncoding = "base64";
    }
    return Body{{charset, std::move(transferEncoding)}, std::move(converted)};
}

MessageWriter::BodyForm MessageWriter::bodyFormFor(const MessageInformation& message,
                                                   const StringEncoding& encoding) const {
    return bodyOf(message, encoding).form;
}

std::string MessageWriter::createMailHeader(const MessageInformation& message,
                                            const StringEncoding& encoding) const {
    std::string header = "Date:" + dateText(secondsNow()) + "\r\n";
    appendMailHeaderExceptData(header, message, encoding);
    return header;
}

void MessageWriter::appendMailHeaderExceptData(std::string& mailData,
                                               const MessageInformation& message,
                                               const StringEncoding& encoding) const {
    appendHeaderLines(mailData, message, encoding, bodyFormFor(message, encoding));
}

void MessageWriter::appendHeaderLines(std::string& mailData, const MessageInformation& message,
                                      const StringEncoding& encoding, const BodyForm& form) const {
    mailData += "MIME-Version: 1.0\r\n";
    mailData += "X-Mailer:quilmMail for iPhone ver." + bundleVersion() + "\r\n";
    char id[64];
    std::snprintf(id, sizeof id, "%f", secondsNow());
    const std::string idDomain =
        messageIdDomain(domain.empty() ? std::string_view() : std::string_view(domain).substr(1));
    mailData += "Message-ID: <" +
                (messageIdLocalPart.empty() ? std::string(id) : messageIdLocalPart) + "@" +
                idDomain + ">\r\n";
    mailData += "Subject: " + encodedWords(message.subject, encoding, 9) + "\r\n";
    if (!trimmed(message.from).empty()) {
        mailData += "From: " + headerAddress(message.from, encoding, 6) + "\r\n";
    }
    appendAddressArray(message.toArray, mailData, "To", encoding);
    appendAddressArray(message.ccArray, mailData, "Cc", encoding);
    mailData += "Content-Type: text/plain; charset=\"" +
                MimeString::IANACharSetNameOfStringEncoding(form.encoding) + "\"\r\n";
    mailData += "Content-Transfer-Encoding: " + form.transferEncoding + "\r\n";
    mailData += "\r\n";
}

std::string MessageWriter::createMailData(const MessageInformation& message,
                                          const StringEncoding& encoding) const {
    return encodedData(bodyOf(message, encoding));
}

std::string MessageWriter::createMail(const MessageInformation& message,
                                      const StringEncoding& encoding) const {
    Body body = bodyOf(message, encoding);
    std::string data = "Date:" + dateText(secondsNow()) + "\r\n";
    appendHeaderLines(data, message, encoding, body.form);
    data += encodedData(std::move(body));
    return data;
}

std::string MessageWriter::createMessageText(const MessageInformation& message,
                                             const StringEncoding& encoding, double date) const {
    Body body = bodyOf(message, encoding);
    std::string text = "Date: " + dateText(date) + "\r\n";
    appendHeaderLines(text, message, encoding, body.form);
    text += encodedBody(std::move(body), false);
    if (!text.ends_with("\r\n")) {
        text += "\r\n";
    }
    return text;
}

std::string MessageWriter::encodedData(Body body) {
    std::string data = encodedBody(std::move(body), true);
    // The last line needs its CR LF before the end-of-data line; an empty body has no line.
    if (!data.empty() && !data.ends_with("\r\n")) {
        data += "\r\n";
    }
    data += ".\r\n";
    return data;
}

std::string MessageWriter::encodedBody(Body body, bool stuffDots) {
    std::string encoded;
    if (body.form.transferEncoding == "quoted-printable") {
        encoded = quotedPrintable(body.bytes);
    } else if (body.form.transferEncoding == "base64") {
        const Bytes b64 = Base64Encoding::dataEncodedWithBase64_2(
            reinterpret_cast<const std::uint8_t*>(body.bytes.data()), body.bytes.size(), false);
        encoded.assign(asText(b64));
        while (!encoded.empty() && encoded.back() == '\0') {
            encoded.pop_back();
        }
    } else {
        encoded = std::move(body.bytes);
    }
    body.bytes = std::string();
    return crlfLines(encoded, stuffDots);
}
} // namespace quilm
