#pragma once

#include <string>

namespace quilm {

class AccountInformation;
class MessageInformation;
class MessageListInformation;

// The first text of a new message, a reply or a forward: a template from the preferences with
// its two-character macros filled from the source message (when there is one) and from the
// sending account.
//
// Each macro is replaced everywhere in one pass, in a fixed order ("%%" first, then %f %t %d %s
// %n %a %m %M %A %N %S), and each pass works on the result of the one before, so a value that
// holds a macro is expanded by a later pass: "%%s" becomes "%s" and then the subject.
class MailBodyMacroExpander {
public:
    // Reply and forward types; any other type takes the new-message template.
    static constexpr int kTypeReply = 2;
    static constexpr int kTypeForward = 3;

    // The template of `type` from the preferences, expanded for the cached account. `list`
    // gives the source message's sent date (%d), `message` everything else about the source;
    // either may be null. An account that is not cached expands as one with empty fields.
    static std::string decorate(const MessageListInformation* list,
                                const MessageInformation* message, int accountId, int type);
    static std::string decorateString(const MessageListInformation* list,
                                      const MessageInformation* message,
                                      const AccountInformation& accoountInfo,
                                      const std::string& original);

    // The To addresses joined by "," without spaces.
    static std::string getToString(const MessageInformation& message);
    // The sent date in the user's locale, short date and short time styles.
    static std::string getDateField(const MessageListInformation& list);
    // CR LF and lone CR become LF.
    static std::string getBody(const std::string& text);
    // "> " before the text and after every line end (line ends as in getBody); empty stays
    // empty.
    static std::string getQuotedBody(const std::string& text);
};

} // namespace quilm
