/*
 * Fills a mail template by running one string-replacement pass per macro. decorate picks the
 * template by type from the preferences and copies the cached account, then hands both to
 * decorateString. decorateString applies the passes in a fixed order, each on the previous result.
 * The helpers supply the To list, the sent date and a line-end-normalised or quoted body.
 */
#include "ops/MailBodyMacroExpander.h"

#include "codec/AddressUtil.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/UserDefaultsInitialize.h"

#include <memory>
#include <string_view>

namespace quilm {

namespace {

// Every occurrence, left to right; the inserted value is not searched again in this pass.
std::string replaceAll(const std::string& text, std::string_view macro, const std::string& value) {
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    // Each search resumes after the macro just replaced, so a value is never rescanned in this
    // pass: replacing "%%" with "%" turns "a%%%b" into "a%%b" (the first two bytes match, the
    // third is copied).
    for (std::size_t at = text.find(macro); at != std::string::npos; at = text.find(macro, from)) {
        result.append(text, from, at - from);
        result += value;
        from = at + macro.size();
    }
    // Copies the tail after the last match, or the whole text when the macro never occurs.
    result.append(text, from, std::string::npos);
    return result;
}

} // namespace

std::string MailBodyMacroExpander::decorate(const MessageListInformation* list,
                                            const MessageInformation* message, int accountId,
                                            int type) {
    const char* key = type == kTypeReply     ? UserDefaultsInitialize::kReplyTemplate
                      : type == kTypeForward ? UserDefaultsInitialize::kForwardTemplate
                                             : UserDefaultsInitialize::kNewMessageTemplate;
    const std::string original = UserDefaults::standardUserDefaults()->stringForKey(key);
    AccountInformation account;
    {
        // The account is copied under the store lock so that the lock is released before any
        // expansion runs; a missing account leaves the default-constructed one.
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (const auto cached = CachedInformation::cachedInformation().getAccount(accountId)) {
            account = *cached;
        }
    }
    return decorateString(list, message, account, original);
}

std::string MailBodyMacroExpander::decorateString(const MessageListInformation* list,
                                                  const MessageInformation* message,
                                                  const AccountInformation& accoountInfo,
                                                  const std::string& original) {
    const AccountInformation& account = accoountInfo;
    std::string text = replaceAll(original, "%%", "%");
    // Without a source message, %f and %a fall back to the account's address and %n to its name,
    // while %t, %s, %m and %M become empty.
    text = replaceAll(text, "%f", message ? message->from : account.address);
    text = replaceAll(text, "%t", message ? getToString(*message) : std::string());
    text = replaceAll(text, "%d", list ? getDateField(*list) : std::string());
    text = replaceAll(text, "%s", message ? message->subject : std::string());
    text = replaceAll(text, "%n",
                      message ? AddressUtil::nameFromAddress(message->from) : account.name);
    text = replaceAll(text, "%a",
                      message ? AddressUtil::addressFromAddress(message->from) : account.address);
    text = replaceAll(text, "%m", message ? getBody(message->body) : std::string());
    text = replaceAll(text, "%M", message ? getQuotedBody(message->body) : std::string());
    text = replaceAll(text, "%A", account.address);
    text = replaceAll(text, "%N", account.name);
    text = replaceAll(text, "%S", account.signature);
    return text;
}

std::string MailBodyMacroExpander::getToString(const MessageInformation& message) {
    std::string joined;
    for (std::size_t i = 0; i < message.toArray.size(); ++i) {
        if (i > 0) {
            joined += ',';
        }
        joined += message.toArray[i];
    }
    return joined;
}

std::string MailBodyMacroExpander::getDateField(const MessageListInformation& list) {
    return DateFormat::dateAndShortTime(list.getSentDate(), DateFormat::DateStyle::Short,
                                        DateFormat::userLocaleId());
}

std::string MailBodyMacroExpander::getBody(const std::string& text) {
    // CR LF is replaced before lone CR; in the other order "a\r\nb" would become "a\n\nb", two
    // line ends.
    return replaceAll(replaceAll(text, "\r\n", "\n"), "\r", "\n");
}

std::string MailBodyMacroExpander::getQuotedBody(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // "a\r\nb" becomes "> a\nb" and then "> a\n> b"; a trailing line end leaves a final "> ".
    return replaceAll(getBody("> " + text), "\n", "\n> ");
}

} // namespace quilm
