/*
 * Runs a POP3 session for fetching new mail, with instance() giving one shared client. After login
 * (APOP when the greeting carries a challenge, else SASL CRAM-MD5 or DIGEST-MD5, or USER and
 * PASS), getUnreadMessageIdList counts messages with STAT, names each of the newest by UIDL or by
 * its header, and keeps those not among the stored identifiers in unreadMessageList, with their
 * LIST sizes in sizes_. retrieve, uIdOf, sizeOf and recordRetrieved read those maps, so they
 * follow a listing in the same session. knownIndex_ maps each stored identifier to its place in
 * popUIdInfo_ and is kept in step with it.
 */
#include "net/PopClient.h"

#include "mime/CompositeMessage.h"
#include "mime/MessageComponent.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Text.h"
#include "store/CachedInformation.h"
#include "store/MessageListInformation.h"

#include <charconv>
#include <limits>

namespace quilm {

namespace {

// Start of the running minimum of stored dates, so any real date lowers it.
constexpr double kDistantFuture = 64092211200.0; // 4001-01-01, the platform's far future
// The value connectionTimer gets after each login attempt.
constexpr double kLoginTimeout = 20.0;

// Everything after the first LF; a reply without one gives an empty view.
std::string_view withoutStatusLine(std::string_view reply) {
    const std::size_t lf = reply.find('\n');
    return lf == std::string_view::npos ? std::string_view{} : reply.substr(lf + 1);
}

// The reply's data between the status line and the end line, dot-stuffing left in.
std::string_view dataOf(std::string_view reply) {
    // Example: "+OK\r\nSubject: x\r\n.\r\n" gives "Subject: x\r\n"; a reply not ending in ".\r\n"
    // is returned whole after its status line.
    std::string_view data = withoutStatusLine(reply);
    if (data.ends_with(".\r\n")) {
        data.remove_suffix(3);
    }
    return data;
}

// from_chars must consume the whole token: "12" passes, while "12a", "", "+3" and values past int
// fail; a leading "-" is read, and callers refuse negatives themselves.
std::optional<int> parseNumber(std::string_view token) {
    int value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) {
        return std::nullopt;
    }
    return value;
}

bool isLineBreak(char c) {
    return c == '\r' || c == '\n';
}

// Trims spaces and tabs at both ends; all-blank text gives an empty view.
std::string_view withoutBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A user name or password that would end the command line early or start another.
bool breaksCommandLine(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

PopClient& PopClient::instance() {
    // Function-local static, built on the first call and shared after.
    static PopClient client;
    return client;
}

PopClient::PopClient(PopUIdInformation info) {
    setPopUIdInfo(std::move(info));
    // Set after setPopUIdInfo, which does not touch it.
    dateOfOldestMessageInServer = kDistantFuture;
}

void PopClient::setPopUIdInfo(PopUIdInformation info) {
    popUIdInfo_ = std::move(info);
    popUIdInfo_.resetAllMessageId();
    knownIndex_.clear();
    // With a duplicate identifier, emplace keeps the first index.
    for (std::size_t i = 0; i < popUIdInfo_.popUIdArray.size(); ++i) {
        knownIndex_.emplace(popUIdInfo_.popUIdArray[i].uId, i);
    }
    // The per-session maps are cleared, as their message numbers belong to an earlier listing.
    unreadMessageList.clear();
    sizes_.clear();
}

// ---- exchanges ----

bool PopClient::readStatusLine(std::string& line) {
    line.clear();
    // Reads until the line holds an LF; the length cap is tested before each read, so a line may
    // pass kMaxStatusLine by up to one read.
    while (line.find('\n') == std::string::npos) {
        if (line.size() > kMaxStatusLine) {
            setServerMessage("The server's reply line is too long.");
            close(); // the rest of the line would be read as the next reply
            return false;
        }
        // A failed or closed read ends the exchange with false; the cause stays in the
        // connection's state.
        if (read() <= 0) {
            return false;
        }
        line.append(received());
    }
    return true;
}

bool PopClient::transaction(std::string_view command) {
    return write(command) >= 0 && readPositiveStatus();
}

bool PopClient::transactionAll(std::string_view text) {
    return writeAll(text) >= 0 && readPositiveStatus();
}

bool PopClient::readPositiveStatus() {
    if (!readStatusLine(lastLine_)) {
        return false;
    }
    // readStatusLine returned with at least the LF, so lastLine_ is never empty here. A "+" covers
    // both "+OK" and the "+ " of a SASL challenge, which the login code continues from.
    if (lastLine_.front() == '+') {
        return true;
    }
    setServerMessage(lastLine_);
    return false;
}

std::optional<std::string> PopClient::multiLine(const std::string& command) {
    if (write(command) < 0) {
        return std::nullopt;
    }
    return readToEnd();
}

// ---- login ----

std::optional<std::string> PopClient::getApopChallenge() const {
    // Takes the first "<...>" in received(), brackets included, as the APOP challenge. Example:
    // "+OK ready <12.34@host>" gives "<12.34@host>".
    const std::string_view greeting = received();
    const std::size_t open = greeting.find('<');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t close = greeting.find('>', open);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(greeting.substr(open, close - open + 1));
}

std::optional<std::string> PopClient::getMd5DigestForAPOP(std::string_view challenge,
                                                          std::string_view password) {
    // APOP sends the MD5 of the challenge followed by the password; nothing when MD5 cannot be
    // computed.
    std::string text(challenge);
    text += password;
    return calculateMd5(text);
}

// Timeout is checked before cancellation, and each flag is cleared on the way out, so the next
// attempt starts clean; anything else counts as refused credentials.
int PopClient::loginFailure() {
    connectionTimer = kLoginTimeout;
    if (isTimeoutLastTransaction) {
        isTimeoutLastTransaction = false;
        return TimedOut;
    }
    if (isCanceled) {
        isCanceled = false;
        return Cancelled;
    }
    return CredentialsRefused;
}

int PopClient::login(const std::string& user, const std::string& password, int account,
                     int authenticationType) {
    accountId = account;
    // Checked before any command is sent, for every authentication type.
    if (breaksCommandLine(user) || breaksCommandLine(password)) {
        setServerMessage("The user name or password holds a line break.");
        return CredentialsRefused;
    }
    // A greeting with a challenge means APOP, whatever authenticationType asks for.
    if (const auto challenge = getApopChallenge()) {
        const auto digest = getMd5DigestForAPOP(*challenge, password);
        if (!digest) {
            setServerMessage("MD5 is not available for APOP.");
            return CredentialsRefused;
        }
        const bool ok = transaction("APOP " + user + " " + *digest);
        connectionTimer = kLoginTimeout;
        return ok ? LoggedIn : loginFailure();
    }
    bool ok = false;
    // 0 is CRAM-MD5, 1 DIGEST-MD5, 2 USER and PASS.
    switch (authenticationType) {
    case 0:
    case 1: {
        const bool cram = authenticationType == 0;
        if (!transaction(cram ? "AUTH CRAM-MD5" : "AUTH DIGEST-MD5")) {
            // A refused AUTH on an intact session gives MechanismRefused, so another type can be
            // tried; a timeout or cancel goes through loginFailure instead.
            if (isTimeoutLastTransaction || isCanceled) {
                return loginFailure();
            }
            connectionTimer = kLoginTimeout;
            return MechanismRefused;
        }
        // lastLine_ is the server's "+ " challenge line as read, LF included.
        const std::string challenge = lastLine_;
        const Bytes response =
            cram ? cramMd5(challenge, user, password)
                 : calculateDigestMD5_2(challenge, user, password, hostName, "pop");
        if (response.empty()) {
            // Nothing to answer with: end the exchange so the session stays usable.
            static_cast<void>(transaction("*"));
            setServerMessage("The server's challenge could not be answered.");
            connectionTimer = kLoginTimeout;
            return CredentialsRefused;
        }
        ok = transactionAll(
            std::string_view(reinterpret_cast<const char*>(response.data()), response.size()));
        // DIGEST-MD5 ends with the server proving itself in one more challenge; the exchange
        // is over only once that is answered (with an empty line) and accepted. Taking the
        // challenge for the end would hand the next command to the SASL exchange.
        if (ok && !lastLine_.starts_with("+OK")) {
            ok = transaction("");
        }
        break;
    }
    case 2:
        // PASS is sent only after USER is accepted.
        ok = transaction("USER " + user) && transaction("PASS " + password);
        break;
    default:
        setServerMessage("Unknown authentication type.");
        return CredentialsRefused;
    }
    connectionTimer = kLoginTimeout;
    return ok ? LoggedIn : loginFailure();
}

// ---- which messages are new ----

std::optional<int> PopClient::parseStatCount(std::string_view reply) {
    // Example: "+OK 3 1200\r\n" gives 3; "-ERR ..." or a count that is no whole non-negative int
    // gives nothing.
    if (!reply.starts_with('+')) {
        return std::nullopt;
    }
    const std::size_t space = reply.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = reply.substr(space + 1);
    rest = rest.substr(0, rest.find_first_of(" \r\n"));
    const auto count = parseNumber(rest);
    if (!count || *count < 0) {
        return std::nullopt;
    }
    return count;
}

// Reads the "number rest" lines of a UIDL or LIST reply after its status line, up to the "." line,
// keeping numbers in [first, last] with a non-empty rest. Example: with first 2 and last 5, lines
// "1 aaa", "3 bbb" and "7 ccc" give {3: "bbb"}. A repeated number keeps its first line.
std::map<int, std::string> PopClient::parseNumberedListing(std::string_view reply, int first,
                                                           int last) {
    std::map<int, std::string> lines;
    std::string_view data = withoutStatusLine(reply);
    while (!data.empty()) {
        const std::size_t lf = data.find('\n');
        std::string_view line = data.substr(0, lf);
        data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
        // CR and LF are both stripped, so CRLF and bare LF lines read alike.
        while (!line.empty() && isLineBreak(line.back())) {
            line.remove_suffix(1);
        }
        if (line == ".") {
            break;
        }
        // "number rest": the number says which message; a line without both is not one.
        const std::size_t space = line.find_first_of(" \t");
        if (space == std::string_view::npos) {
            continue;
        }
        const auto number = parseNumber(line.substr(0, space));
        const std::string_view rest = withoutBlanks(line.substr(space + 1));
        if (!number || *number < first || *number > last || rest.empty()) {
            continue;
        }
        lines.emplace(*number, std::string(rest));
    }
    return lines;
}

// Looks for "Message-ID:" in any case anywhere in the header, not only at a line start.
std::optional<std::string> PopClient::identifierFromHeader(std::string_view header) {
    constexpr std::string_view kField = "Message-ID:";
    for (std::size_t at = 0; at + kField.size() <= header.size(); ++at) {
        if (!Text::equalsIgnoringAsciiCase(header.substr(at, kField.size()), kField)) {
            continue;
        }
        // The second piece between spaces from the field name on, whatever it runs into: the
        // identifiers stored earlier were made this way.
        std::string_view rest = header.substr(at);
        // Example: "Message-ID: <a@b>\r\nSubject: hi" gives "<a@b>\r\nSubject:", since only spaces
        // end the piece.
        rest.remove_prefix(std::min(rest.find(' '), rest.size()));
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::string_view piece = rest.substr(0, rest.find(' '));
        if (!piece.empty()) {
            return std::string(piece);
        }
        // An empty piece ends the search at this first match.
        break;
    }
    // Without a usable field the MD5 of the whole header names the message; the result is empty
    // only when MD5 fails.
    return calculateMd5(header);
}

// Returns 0 for a stored identifier and -1 for a new one; a known message takes its current number
// and may lower the oldest date on the server.
int PopClient::compareWithPopUIdInfo(const std::string& uId, int number) {
    const auto found = knownIndex_.find(uId);
    if (found == knownIndex_.end()) {
        return -1;
    }
    auto& known = popUIdInfo_.popUIdArray[found->second];
    known.messageId = number;
    dateOfOldestMessageInServer = std::min(dateOfOldestMessageInServer, known.date);
    return 0;
}

bool PopClient::createUnreadMessageWithUIDL(int first, int last) {
    // Runs after the single-line "UIDL 1" probe, whose reply was already read.
    const auto reply = multiLine("UIDL");
    if (!reply) {
        return false;
    }
    for (auto& [number, uId] : parseNumberedListing(*reply, first, last)) {
        // Unknown identifiers become new messages; each number is mapped once.
        if (compareWithPopUIdInfo(uId, number) != 0) {
            unreadMessageList.emplace(number, std::move(uId));
        }
    }
    return true;
}

bool PopClient::createUnreadMessageWithTOP(int first, int last) {
    // One TOP per message in the range; any failed header abandons the whole listing.
    for (int number = first; number <= last; ++number) {
        const auto header = getHeader(number);
        if (!header) {
            return false;
        }
        auto uId = identifierFromHeader(*header);
        if (!uId) {
            setServerMessage("MD5 is not available to identify messages.");
            return false;
        }
        if (compareWithPopUIdInfo(*uId, number) != 0) {
            unreadMessageList.emplace(number, std::move(*uId));
        }
    }
    return true;
}

bool PopClient::listSizes() {
    sizes_.clear();
    // With nothing new, no LIST is sent and sizes_ stays empty.
    if (unreadMessageList.empty()) {
        return true;
    }
    const auto reply = multiLine("LIST");
    // A refusal on a healthy connection still returns true with no sizes, so sizeOf gives nothing
    // for any message.
    if (!reply) {
        // A refusal leaves the session usable; anything else leaves it mid-reply.
        return !isTimeoutLastTransaction && !isCanceled && isConnecting() == Success;
    }
    const int first = unreadMessageList.begin()->first;
    const int last = unreadMessageList.rbegin()->first;
    for (const auto& [number, rest] : parseNumberedListing(*reply, first, last)) {
        std::uint64_t size = 0;
        const char* end = rest.data() + rest.size();
        // from_chars reads the leading digits and ignores what follows; a rest not starting with a
        // digit is skipped.
        const auto [stop, error] = std::from_chars(rest.data(), end, size);
        // Only new messages get a size, not known ones inside the range.
        if (error == std::errc() && unreadMessageList.contains(number)) {
            sizes_[number] = size;
        }
    }
    return true;
}

std::optional<std::vector<int>> PopClient::getUnreadMessageIdList(int limit) {
    unreadMessageList.clear();
    sizes_.clear();
    if (!transaction("STAT")) {
        return std::nullopt;
    }
    const auto count = parseStatCount(lastLine_);
    if (!count) {
        setServerMessage(lastLine_);
        return std::nullopt;
    }
    std::vector<int> numbers;
    if (*count == 0) {
        return numbers;
    }
    // Only the newest by number are looked at, so a listing never grows with old mail left on
    // the server.
    const int first = std::max(*count - std::max(limit, 0), 0) + 1;
    // "UIDL 1" is a single-line probe: accepted means the server lists identifiers, refused means
    // headers are fetched with TOP instead.
    const bool filled = transaction("UIDL 1") ? createUnreadMessageWithUIDL(first, *count)
                                              : createUnreadMessageWithTOP(first, *count);
    if (!filled) {
        // On any failure the partial listing is dropped, so retrieve and recordRetrieved find
        // nothing.
        unreadMessageList.clear();
        return std::nullopt;
    }
    if (!listSizes()) {
        unreadMessageList.clear();
        return std::nullopt;
    }
    // The map keeps numbers ascending, so the returned list is ascending too.
    numbers.reserve(unreadMessageList.size());
    for (const auto& entry : unreadMessageList) {
        numbers.push_back(entry.first);
    }
    return numbers;
}

std::optional<std::string> PopClient::uIdOf(int number) const {
    // Only messages of the latest listing not yet recorded are found.
    const auto found = unreadMessageList.find(number);
    if (found == unreadMessageList.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::uint64_t> PopClient::sizeOf(int number) const {
    const auto found = sizes_.find(number);
    if (found == sizes_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// ---- fetching ----

std::optional<std::string> PopClient::getHeader(int number) {
    // "TOP n 0" asks for the header and no body lines; dataOf strips the status and end lines.
    auto reply = multiLine("TOP " + std::to_string(number) + " 0");
    if (!reply) {
        return std::nullopt;
    }
    return std::string(dataOf(*reply));
}

std::optional<std::string> PopClient::getBodyWithTOP(int number) {
    // kTopLines caps the body lines, so a longer message comes back cut.
    return multiLine("TOP " + std::to_string(number) + " " + std::to_string(kTopLines));
}

std::optional<std::string> PopClient::getBodyWithRETR(int number) {
    if (write("RETR " + std::to_string(number)) < 0) {
        return std::nullopt;
    }
    // The LIST size, capped at kMaxMessageSize, or 0 when LIST gave none, goes to readToEnd.
    return readToEnd(static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeOf(number).value_or(0), kMaxMessageSize)));
}

std::shared_ptr<MessageInformation> PopClient::retrieve(int number) {
    // Cleared on each call and set only when no reply came.
    tooLarge_ = false;
    if (!unreadMessageList.contains(number)) {
        setServerMessage("No such new message on the server.");
        return nullptr;
    }
    // RETR first: TOP's line limit would cut a large attachment short without a word. TOP
    // stays for a server that refuses RETR.
    auto reply = getBodyWithRETR(number);
    // The TOP fallback is skipped after a cancel or timeout.
    if (!reply && !isCanceled && !isTimeoutLastTransaction) {
        reply = getBodyWithTOP(number);
    }
    if (!reply) {
        tooLarge_ = lastReplyWasTooLarge();
        return nullptr;
    }
    // The parser reads the data in place, dot-stuffing and end line included.
    std::shared_ptr<MessageInformation> message;
    {
        CompositeMessage top;
        {
            // The state views the reply's text; its scope ends before reply.reset(), so no view
            // outlives the bytes.
            MessageParseState state(withoutStatusLine(*reply), MessageFraming::Pop3);
            top.parse(state);
            if (state.failed()) {
                Diagnostics::warning(Diagnostics::Area::Parser,
                                     "message " + std::to_string(number) + ": " + state.error());
            }
        }
        // The parts hold their own copies now: the reply goes before the text is decoded, and
        // the parsed parts before anything else is made, so no more than two copies meet.
        reply.reset();
        message = top.interpretMessage();
    }
    message->moveUpToBodyFromChildren();
    return message;
}

bool PopClient::recordRetrieved(int number, double date) {
    // Only a message of the current listing can be recorded.
    const auto slot = unreadMessageList.find(number);
    if (slot == unreadMessageList.end()) {
        return false;
    }
    popUIdInfo_.popUIdArray.emplace_back(slot->second, date, number);
    // On a failed save the appended entry is removed, so memory and storage agree and the message
    // stays new for another try.
    if (!popUIdInfo_.saveAppended(accountId)) {
        popUIdInfo_.popUIdArray.pop_back();
        return false;
    }
    // The new entry is the last, so its index is size - 1.
    knownIndex_.emplace(slot->second, popUIdInfo_.popUIdArray.size() - 1);
    dateOfOldestMessageInServer = std::min(dateOfOldestMessageInServer, date);
    // Erased so a second call for the same number returns false.
    unreadMessageList.erase(slot);
    return true;
}

int PopClient::deleteMessage(int number) {
    // DELE only marks the message; a POP3 server removes marked messages when the session ends
    // with QUIT. Returns 1 on success, Cancelled on a cancel with the flag cleared, 0 otherwise.
    if (transaction("DELE " + std::to_string(number))) {
        return 1;
    }
    if (isCanceled) {
        isCanceled = false;
        return Cancelled;
    }
    return 0;
}

} // namespace quilm
