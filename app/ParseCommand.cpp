/*
 * Prints a raw message file as parsed data: the file is read under ParseCommand::kMaxMessageSize,
 * parsed into a CompositeMessage, turned into a MessageInformation and then into one JSON
 * document. That same document is printed either as indented JSON or as text lines by printText,
 * so both forms carry the same fields. Parser repairs come from the Diagnostics log, read from a
 * mark taken before parsing so only this parse's entries appear. run drops the raw text, the parse
 * tree and the interpreted message as soon as the next form exists, so at most two copies of a
 * large message are alive at once.
 */
#include "app/ParseCommand.h"

#include "app/TextQuoting.h"
#include "mime/CompositeMessage.h"
#include "platform/foundation/Diagnostics.h"
#include "store/AttachmentInformation.h"
#include "store/MessageInformation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace quilm {

namespace {

using nlohmann::json;

// Owns the descriptor and closes it on every return path of readMessageFile. A negative descriptor
// from a failed open is not closed, and copying is forbidden so the descriptor is closed once.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file, or nothing (with the reason in `err`) when it is not a regular file or is
// over the cap. The size is checked before anything is read, and the reading stops at the cap
// even when the file grows meanwhile, so memory never goes past it.
std::optional<std::string> readMessageFile(const std::string& path, std::ostream& err) {
    const std::string shown = quoted(path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // fstat uses the opened descriptor, so the type and size checks apply to the file actually
    // being read, not to whatever the path names later.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        err << "cannot read " << shown << ": " << std::strerror(errno) << "\n";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        err << shown << " is not a regular file\n";
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > ParseCommand::kMaxMessageSize) {
        err << shown << " is larger than " << ParseCommand::kMaxMessageSize << " bytes\n";
        return std::nullopt;
    }
    // The buffer starts at the size fstat reported. For a 10-byte file: 10 bytes are read, the
    // buffer is full and under the cap, so it grows to min(cap, 10 + 65536) = 65546. The next read
    // returns 0 and the final resize trims it back to 10.
    std::string raw(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == raw.size()) {
            // A buffer already at the cap cannot grow, so one extra byte decides: a byte means the
            // file is too large, end of file means exactly the cap is accepted.
            if (raw.size() >= ParseCommand::kMaxMessageSize) {
                // Grown past the cap since fstat: one byte more tells.
                char probe = 0;
                const ssize_t n = ::read(fd.get(), &probe, 1);
                if (n > 0) {
                    err << shown << " is larger than " << ParseCommand::kMaxMessageSize
                        << " bytes\n";
                    return std::nullopt;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    err << "cannot read " << shown << ": " << std::strerror(errno) << "\n";
                    return std::nullopt;
                }
                break;
            }
            // The file may have grown since fstat; read on, in steps, up to the cap.
            raw.resize(static_cast<std::size_t>(
                std::min<std::uintmax_t>(ParseCommand::kMaxMessageSize, raw.size() + 64 * 1024)));
        }
        // Reads into the unfilled tail. A short read just loops, and EINTR retries without losing
        // data.
        const ssize_t n = ::read(fd.get(), raw.data() + filled, raw.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err << "cannot read " << shown << ": " << std::strerror(errno) << "\n";
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    // Drops the slack added while waiting for growth.
    raw.resize(filled);
    return raw;
}

// Recurses through the part tree and skips null children. "size" is the length of the part's body
// string.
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

// A message without a date gets JSON null instead of a formatted date.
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

// One line per part, with two more spaces of indent for each level. Empty name, encoding and
// charset fields are left out.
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

// What the parser repaired in this message, oldest first.
json warningsJson(std::uint64_t since) {
    // Only Parser-area entries after `since` are kept. A negative offset becomes null, which
    // printText shows without a byte position.
    json warnings = json::array();
    for (const auto& entry : Diagnostics::entriesSince(since)) {
        if (entry.area == Diagnostics::Area::Parser) {
            warnings.push_back(
                {{"text", entry.text},
                 {"offset", entry.offset >= 0 ? json(entry.offset) : json(nullptr)}});
        }
    }
    return warnings;
}

// Prints from the JSON document, so text and JSON output cannot disagree. One line is printed per
// to or cc address.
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
    // get_ref borrows the body string instead of copying it.
    out << "body " << quoted(message["body"].get_ref<const std::string&>()) << "\n";
    if (message["parts"].empty()) {
        out << "no parts\n";
    }
    for (const auto& part : message["parts"]) {
        printPart(part, "", out);
    }
    // run always sets "warnings" before calling this, so the key is present.
    for (const auto& warning : message["warnings"]) {
        out << "Warning: " << quoted(warning["text"].get<std::string>());
        if (!warning["offset"].is_null()) {
            out << " at byte " << warning["offset"].get<std::int64_t>();
        }
        out << "\n";
    }
}

} // namespace

int ParseCommand::run(const std::string& path, bool json, std::ostream& out, std::ostream& err,
                      MessageFraming framing) {
    auto raw = readMessageFile(path, err);
    if (!raw) {
        return 1;
    }

    // Each copy of a large message goes as soon as the next is made, so no more than two meet.
    const std::uint64_t mark = Diagnostics::mark();
    // The mark is taken just before, so only diagnostics from this parse and interpretation count.
    std::shared_ptr<MessageInformation> message;
    bool dated = false;
    {
        // top lives in its own block so the parse tree is freed once the interpreted message is
        // made.
        CompositeMessage top;
        {
            MessageParseState state(*raw, framing);
            top.parse(state);
            // A parse that hits a cap or fails reports the state's error and exits with 1; nothing
            // was stored.
            if (state.failed()) {
                err << quoted(path) << ": " << state.error() << "\n";
                return 1;
            }
        }
        // The raw text is freed after the parse state is gone and before interpretation builds its
        // copy.
        raw.reset();
        message = top.interpretMessage();
        dated = top.date.has_value();
    }
    message->moveUpToBodyFromChildren();
    auto dump = messageJson(*message, dated);
    message.reset();
    // Collected after interpretMessage, so repairs made while interpreting are listed too.
    dump["warnings"] = warningsJson(mark);
    if (json) {
        // Indent of two spaces and no ASCII escaping. Invalid UTF-8 is replaced instead of making
        // dump throw.
        const std::string dumped =
            dump.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        dump = nullptr; // the document goes before its text is made safe for a terminal
        out << terminalSafeJson(dumped) << "\n";
    } else {
        printText(dump, out);
    }
    return 0;
}

} // namespace quilm
