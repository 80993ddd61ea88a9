#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilm {

// One IMAP command line, its arguments in IMAP form. Mailbox names and credentials go in
// through astring(), so a space, quote or backslash in them stays inside the argument. Text
// with 8-bit bytes goes as a literal, which cuts the line into pieces: every piece but the last
// ends with the literal's announcement "{n}" and is sent alone, the rest after the server's
// "+". CR, LF and NUL cannot be sent in any form and make the command invalid.
class ImapCommand {
public:
    explicit ImapCommand(std::string_view text = {});

    ImapCommand& text(std::string_view text);
    ImapCommand& astring(std::string_view value);
    // A UID set ("4", "4,8", "3:7"); anything else makes the command invalid.
    ImapCommand& uIdSet(std::string_view set);

    bool isValid() const { return valid_; }
    bool hasLiteral() const { return pieces_.size() > 1; }
    const std::vector<std::string>& pieces() const { return pieces_; }
    // The line as logged: literals are shown by their size only.
    std::string description() const;

    // "\"...\"" with \ and " escaped.
    static std::string quoted(std::string_view value);
    static bool isUIdSet(std::string_view set);

private:
    std::vector<std::string> pieces_;
    std::vector<std::size_t> literalSizes_;
    bool valid_ = true;
};

} // namespace quilm
