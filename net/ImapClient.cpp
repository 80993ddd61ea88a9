/*
 * Runs one IMAP session over the socket base class: it reads the greeting, logs in, lists and
 * mirrors the folder tree, fetches messages and their parts, sets flags, and moves, deletes and
 * appends messages. Each public method takes `lock`, then goes through transaction or
 * transactionBatch, which write through sendLine or sendText and read through receive. receive
 * parses the stream with reader_ and files each response under the reply of the tag it belongs to.
 * Shared state ties the calls together: selected_, selectedPath_ and selectedUIdValidity_ track
 * the folder the server has selected, so ensureSelected can skip a SELECT, and lastOutcome_ with
 * the cancel and timeout flags feeds failureCode. connectTo comes first, then login;
 * listFolderTree must run before reflectFolderTree, which uses up the tree it built.
 */
#include "net/ImapClient.h"

#include "codec/Base64Encoding.h"
#include "codec/MimeString.h"
#include "mime/CompositeMessage.h"
#include "mime/MessageComponent.h"
#include "mime/MessageWriter.h"
#include "mime/MimeElement.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/Text.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FileUtil.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_set>

namespace quilm {

namespace {

// Set as connectionTimer before each round of the login exchange and again after it.
constexpr double kLoginTimeout = 20.0;

// Shared by every thread. fetch_add hands each tag a distinct number within the process.
std::atomic<unsigned long> transactionCounter{0};

// The whole text must be decimal digits. from_chars rejects empty text, a sign and values past 64
// bits, and the end check rejects trailing text: "42" gives 42, but "42a", "" and "-1" give
// nothing.
std::optional<std::uint64_t> parseUId(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Text that does not parse becomes 0, which expandUIdSet never accepts as a UID, so it matches no
// real message.
std::uint64_t uIdValue(std::string_view text) {
    return parseUId(text).value_or(0);
}

// The IMAP text of a value, which the body-structure parser reads.
void appendValueText(const ImapResponse::Value& value, std::string& out) {
    switch (value.type) {
    case ImapResponse::Value::Type::Nil:
        out += "NIL";
        break;
    case ImapResponse::Value::Type::Atom:
    case ImapResponse::Value::Type::Number:
        out += value.text;
        break;
    case ImapResponse::Value::Type::String:
        out += ImapCommand::quoted(value.text);
        break;
    case ImapResponse::Value::Type::List:
        out.push_back('(');
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            if (i > 0) {
                out.push_back(' ');
            }
            appendValueText(value.items[i], out);
        }
        out.push_back(')');
        break;
    }
}

// The item of the FETCH response for `uId` in a reply; a server may spread one message's items
// over several responses, and unsolicited ones for other messages may come between.
const ImapResponse::Value* fetchItemOf(const ImapClient::Reply& reply, std::string_view uId,
                                       std::string_view item) {
    // A FETCH without a UID item is taken as this message's; only a UID that differs skips a
    // response. The first response that carries the item wins.
    for (const ImapResponse& response : reply.untagged) {
        if (response.name != "FETCH") {
            continue;
        }
        if (const auto* id = response.fetchItem("UID"); id && id->text != uId) {
            continue;
        }
        if (const auto* value = response.fetchItem(item)) {
            return value;
        }
    }
    return nullptr;
}

// Only dotted decimal levels pass, so nothing but a part number reaches BODY[...]: "1.2.3" passes,
// while "", ".1", "1." and "1..2" fail.
bool isBodyNumber(std::string_view number) {
    return !number.empty() && number.front() != '.' && number.back() != '.' &&
           number.find("..") == std::string_view::npos &&
           std::all_of(number.begin(), number.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Cuts the text at its last '>', then keeps everything from the last '@' on, '@' included: "name
// <x@y>" gives "@y". Text with no '@' gives an empty domain.
std::string senderDomain(std::string_view address) {
    const auto close = address.rfind('>');
    if (close != std::string_view::npos) {
        address = address.substr(0, close);
    }
    const auto at = address.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(address.substr(at));
}

// Empty tokens are dropped: "1,,3," gives {"1", "3"} and "" gives none. The loop runs while start
// <= size so that a final token after the last comma is still taken.
std::vector<std::string> commaTokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string_view::npos ? text.size() : comma;
        if (end > start) {
            tokens.emplace_back(text.substr(start, end - start));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return tokens;
}

// The tag an ESEARCH response names with (TAG "..."), if any.
std::optional<std::string_view> searchCorrelator(const ImapResponse& response) {
    if (response.name != "ESEARCH" || response.values.empty() || !response.values[0].isList()) {
        return std::nullopt;
    }
    const auto& items = response.values[0].items;
    if (items.size() == 2 && items[0].isAtom() &&
        Text::equalsIgnoringAsciiCase(items[0].text, "TAG")) {
        return items[1].string();
    }
    return std::nullopt;
}

// Issued tags end in a space ("TN00001 ") so they can be put in front of command text; the
// correlator has none, so one trailing space is dropped before the comparison.
bool sameTag(std::string_view tag, std::string_view name) {
    if (!tag.empty() && tag.back() == ' ') {
        tag.remove_suffix(1);
    }
    return tag == name;
}

// A SEARCH whose result comes untagged: two of them in one round trip could not be told
// apart, since a server may run them side by side.
bool isPlainSearch(const ImapCommand& command) {
    const std::string& text = command.pieces().front();
    return (text.starts_with("UID SEARCH ") || text.starts_with("SEARCH ")) &&
           text.find(" RETURN (") == std::string::npos;
}

// A folder name in the server's form (modified UTF-7).
std::string imapName(std::string_view name) {
    Bytes encoded = Base64Encoding::dataUsingModifiedUTF7Encoding(name);
    while (!encoded.empty() && encoded.back() == 0) {
        encoded.pop_back();
    }
    return std::string(encoded.begin(), encoded.end());
}

} // namespace

// A reply whose tagged response never arrived has kind or status unset and so is not OK.
bool ImapClient::Reply::isOk() const {
    return tagged.kind == ImapResponse::Kind::Tagged && tagged.isValid() &&
           tagged.status == ImapResponse::Status::Ok;
}

// One client for the process; the function-local static is created on first use, once, even across
// threads.
ImapClient& ImapClient::instance() {
    static ImapClient client;
    return client;
}

// "TN" followed by the counter padded to at least five digits and a trailing space: counter 7
// gives "TN00007 ". Larger counts just widen the tag, and 32 bytes hold any unsigned long.
std::string ImapClient::issueTransactionNumber() {
    char tag[32];
    std::snprintf(tag, sizeof tag, "TN%05lu ", transactionCounter.fetch_add(1));
    return tag;
}

ImapClient::ImapClient() = default;

// ---- connection and wire ----

int ImapClient::connectTo(const std::string& host, int port, bool useSSL) {
    reader_ = ImapResponse::Reader();
    capabilities_.clear();
    selected_ = false;
    const int connected = SocketConnection::connectTo(host, port, useSSL);
    if (connected != Success) {
        return connected;
    }
    // Bytes that arrived with the connection are parsed first; reading goes on until one whole
    // response is framed.
    reader_.append(received());
    while (!reader_.hasResponse()) {
        if (read() <= 0) {
            // Read before close(), so a cancelled connect returns Cancelled rather than
            // NoGreeting.
            const bool cancelled = isCanceled;
            close();
            if (cancelled) {
                return Cancelled;
            }
            setServerMessage("The server sent no greeting.");
            return NoGreeting;
        }
        reader_.append(received());
    }
    // The greeting must be a valid untagged OK or PREAUTH. Anything else, BYE included, closes the
    // connection and is reported with the server's own line, cut to kBufferSize.
    const auto greeting = reader_.next();
    if (!greeting->isValid() || greeting->kind != ImapResponse::Kind::Untagged ||
        (greeting->status != ImapResponse::Status::Ok &&
         greeting->status != ImapResponse::Status::Preauth)) {
        const std::string line = greeting->line.substr(0, kBufferSize);
        close();
        setServerMessage(line.empty() ? "The server's greeting is not IMAP." : line);
        return NoGreeting;
    }
    // A greeting may carry [CAPABILITY ...], which spares a CAPABILITY command.
    noteCapabilities(*greeting);
    return Success;
}

// Turns the session state after a failed call into a result code. Cancel wins over timeout, and
// timeout over a closed connection; otherwise the server refused. The cancel and timeout flags are
// consumed here, so a second call no longer reports them. An outcome of No or Bad set by refused
// is kept; any other becomes LocalError.
int ImapClient::failureCode() {
    if (isCanceled) {
        isCanceled = false;
        lastOutcome_ = Outcome::Cancelled;
        return Cancelled;
    }
    if (isTimeoutLastTransaction) {
        isTimeoutLastTransaction = false;
        lastOutcome_ = Outcome::TimedOut;
        return TimedOut;
    }
    // A stream the client could not follow was closed: the server never answered the command.
    if (isConnecting() != Success) {
        lastOutcome_ = Outcome::Disconnected;
        return PeerClosed;
    }
    if (lastOutcome_ != Outcome::No && lastOutcome_ != Outcome::Bad) {
        lastOutcome_ = Outcome::LocalError;
    }
    return Refused;
}

// Capabilities are stored in lower case and the name is lowered too, so the lookup ignores case.
bool ImapClient::hasCapability(std::string_view name) const {
    return capabilities_.count(Text::asciiLower(name)) > 0;
}

// Two sources: an untagged CAPABILITY response, or a [CAPABILITY ...] code on any response, such
// as the greeting or the tagged OK of a login. Either one replaces the whole set rather than
// adding to it; values that do not read as strings are skipped.
void ImapClient::noteCapabilities(const ImapResponse& response) {
    const std::vector<ImapResponse::Value>* list = nullptr;
    if (response.kind == ImapResponse::Kind::Untagged && response.name == "CAPABILITY") {
        list = &response.values;
    } else if (response.code == "CAPABILITY") {
        list = &response.codeValues;
    }
    if (!list) {
        return;
    }
    capabilities_.clear();
    for (const auto& value : *list) {
        if (const auto text = value.string()) {
            capabilities_.insert(Text::asciiLower(*text));
        }
    }
}

// The cancel and timeout flags are saved and put back around close(), so failureCode can still
// name the cause after the stream is torn down. The parser is reset to drop any partial response,
// and selected_ is cleared because a new connection starts with nothing selected.
void ImapClient::failStream(std::string_view why) {
    const bool cancelled = isCanceled;
    const bool timedOut = isTimeoutLastTransaction;
    lastOutcome_ = cancelled  ? Outcome::Cancelled
                   : timedOut ? Outcome::TimedOut
                              : Outcome::Disconnected;
    close();
    reader_ = ImapResponse::Reader();
    selected_ = false;
    isCanceled = cancelled;
    isTimeoutLastTransaction = timedOut;
    setServerMessage(why);
}

// After a failed write the stream is torn down. A cancel leaves the message empty so that no error
// text is shown for it.
bool ImapClient::sendLine(std::string_view line) {
    if (write(line) >= 0) {
        return true;
    }
    failStream(isCanceled ? "" : "The command could not be sent: the connection is closed.");
    return false;
}

bool ImapClient::sendText(std::string_view text) {
    if (writeAll(text) >= 0) {
        return true;
    }
    failStream(isCanceled ? "" : "The command could not be sent: the connection is closed.");
    return false;
}

// A tagged NO becomes Outcome::No; anything else, BAD or a tagged response that is missing or
// invalid, becomes Bad. It always returns false.
bool ImapClient::refused(const Reply& reply) {
    lastOutcome_ = reply.tagged.status == ImapResponse::Status::No ? Outcome::No : Outcome::Bad;
    setServerMessage(reply.tagged.line.empty() ? std::string("The server refused the command.")
                                               : reply.tagged.line);
    return false;
}

// Reads until every tag in `tags` has its tagged response, or until a continuation arrives while
// `continuation` is given; in that case it returns true at once, even with tags still open.
// `first` is the earliest tag still waiting. Failures tear the stream down through failStream and
// return false.
bool ImapClient::receive(const std::vector<std::string>& tags, std::vector<Reply>& replies,
                         ImapResponse* continuation) {
    replies.resize(tags.size());
    // A reply is finished once its tagged response, and with it the tag, has been stored.
    const auto ended = [&](std::size_t i) { return !replies[i].tagged.tag.empty(); };
    std::size_t first = 0;
    std::size_t bytes = 0;
    // Kept so that a close right after BYE is reported with the server's reason.
    std::string bye;
    while (true) {
        while (first < tags.size() && ended(first)) {
            ++first;
        }
        if (first == tags.size()) {
            return true;
        }
        std::optional<ImapResponse> response = reader_.next();
        if (!response) {
            const int n = read();
            if (n <= 0) {
                if (isCanceled) {
                    failStream("");
                } else if (isTimeoutLastTransaction) {
                    failStream("The server did not answer in time.");
                } else {
                    failStream(bye.empty() ? "The server closed the connection." : bye);
                }
                return false;
            }
            // Counts every byte read in this call, across all tags. Past kMaxReply the stream is
            // closed rather than buffered further.
            bytes += static_cast<std::size_t>(n);
            if (bytes > kMaxReply) {
                failStream("The server's reply is larger than 256 MiB.");
                return false;
            }
            reader_.append(received());
            continue;
        }
        // A response past the parser's caps was still framed whole: it stays in the reply,
        // valueless, for its command's caller to judge.
        if (reader_.failed() || (!response->isValid() && !response->pastLimit &&
                                 response->kind != ImapResponse::Kind::Tagged)) {
            failStream("The server's reply could not be read (" + response->error +
                       "): " + response->line.substr(0, 200));
            return false;
        }
        noteCapabilities(*response);
        switch (response->kind) {
        case ImapResponse::Kind::Continuation:
            // The pointer is given only while a command waits between the pieces of a literal, so
            // a "+" at any other time means the stream is out of step.
            if (!continuation) {
                failStream("The server asked for data that was not announced: " +
                           response->line.substr(0, 200));
                return false;
            }
            *continuation = std::move(*response);
            return true;
        case ImapResponse::Kind::Tagged: {
            // The tag is matched among the unfinished tags from `first` on. A tag that was never
            // sent, or one answered a second time, closes the stream.
            std::size_t i = first;
            while (i < tags.size() && (ended(i) || !response->hasTag(tags[i]))) {
                ++i;
            }
            if (i == tags.size()) {
                failStream("The server answered a command that was not sent: " +
                           response->line.substr(0, 200));
                return false;
            }
            replies[i].tagged = std::move(*response);
            break;
        }
        case ImapResponse::Kind::Untagged: {
            if (response->status == ImapResponse::Status::Bye) {
                bye = response->line;
            }
            // An ESEARCH result names its command; a server may run searches side by side.
            std::size_t owner = first;
            // Without a correlator, or when it names no open tag, the response goes to the
            // earliest command still waiting.
            if (const auto correlator = searchCorrelator(*response)) {
                for (std::size_t i = first; i < tags.size(); ++i) {
                    if (!ended(i) && sameTag(tags[i], *correlator)) {
                        owner = i;
                        break;
                    }
                }
            }
            replies[owner].untagged.push_back(std::move(*response));
            break;
        }
        }
    }
}

// Sends one command and waits for its tagged reply, whatever its status. A command that fails its
// own check is refused before anything is written. The tag goes in front of the first piece only.
// Between pieces the server must send "+" before the literal may follow.
std::optional<ImapClient::Reply> ImapClient::send(const ImapCommand& command,
                                                  const std::string& tag) {
    if (!command.isValid()) {
        setServerMessage("A command argument holds a line break or is malformed; the command "
                         "was not sent: " +
                         command.description().substr(0, 200));
        return std::nullopt;
    }
    const std::vector<std::string> tags{tag};
    std::vector<Reply> replies;
    const auto& pieces = command.pieces();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!sendLine(i == 0 ? tag + pieces[i] : pieces[i])) {
            return std::nullopt;
        }
        if (i + 1 < pieces.size()) {
            ImapResponse more;
            if (!receive(tags, replies, &more)) {
                return std::nullopt;
            }
            // A tagged response in place of the "+" ends the command; that reply is not OK, and
            // transaction treats it as a refusal.
            if (!replies[0].tagged.tag.empty()) {
                return replies[0]; // refused before its literal
            }
        }
    }
    if (!receive(tags, replies, nullptr)) {
        return std::nullopt;
    }
    return std::move(replies[0]);
}

// `sign` is the tag, such as "SEL ". A reply that is not OK records the server's line and outcome
// through refused, and the caller gets nothing.
std::optional<ImapClient::Reply> ImapClient::transaction(const ImapCommand& command,
                                                         std::string_view sign) {
    auto reply = send(command, std::string(sign));
    if (!reply) {
        return std::nullopt;
    }
    if (!reply->isOk()) {
        refused(*reply);
        return std::nullopt;
    }
    return reply;
}

// Sends the commands in order and returns their replies in the same order, OK or not. Every
// command is checked before any is sent. Consecutive commands without a literal go out as one
// write of up to kMaxBatch tagged lines joined by CR LF; a command with a literal goes alone.
std::optional<std::vector<ImapClient::Reply>>
ImapClient::transactionBatch(const std::vector<ImapCommand>& commands) {
    std::vector<Reply> all;
    all.reserve(commands.size());
    for (const auto& command : commands) {
        if (!command.isValid()) {
            setServerMessage("A command argument holds a line break or is malformed; nothing "
                             "was sent: " +
                             command.description().substr(0, 200));
            return std::nullopt;
        }
    }
    std::size_t at = 0;
    while (at < commands.size()) {
        // A command with a literal waits for the server between its pieces: it goes alone.
        if (commands[at].hasLiteral()) {
            auto reply = send(commands[at], issueTransactionNumber());
            if (!reply) {
                return std::nullopt;
            }
            all.push_back(std::move(*reply));
            ++at;
            continue;
        }
        std::vector<std::string> tags;
        std::string text;
        bool searching = false;
        // Without ESEARCH, a batch of SELECT, SEARCH ALL and SEARCH DELETED is sent as two writes:
        // SELECT with SEARCH ALL, then SEARCH DELETED. With ESEARCH all three go in one.
        while (at < commands.size() && !commands[at].hasLiteral() && tags.size() < kMaxBatch) {
            if (isPlainSearch(commands[at])) {
                if (searching) {
                    break;
                }
                searching = true;
            }
            if (!tags.empty()) {
                text += "\r\n";
            }
            tags.push_back(issueTransactionNumber());
            text += tags.back() + commands[at].pieces().front();
            ++at;
        }
        if (!sendText(text)) {
            return std::nullopt;
        }
        std::vector<Reply> replies;
        if (!receive(tags, replies, nullptr)) {
            return std::nullopt;
        }
        for (auto& reply : replies) {
            all.push_back(std::move(reply));
        }
    }
    return all;
}

// The first reply that is not OK is recorded and fails the whole call. Commands after it were
// still sent and may have taken effect.
std::optional<std::vector<ImapClient::Reply>>
ImapClient::transactionBatchChecked(const std::vector<ImapCommand>& commands) {
    auto replies = transactionBatch(commands);
    if (!replies) {
        return std::nullopt;
    }
    for (const auto& reply : *replies) {
        if (!reply.isOk()) {
            refused(reply);
            return std::nullopt;
        }
    }
    return replies;
}

// Waits for the tagged reply of a command already written under the tag `sign`.
std::optional<ImapClient::Reply> ImapClient::readToEnd(std::string_view sign) {
    std::vector<Reply> replies;
    if (!receive({std::string(sign)}, replies, nullptr)) {
        return std::nullopt;
    }
    if (!replies[0].isOk()) {
        refused(replies[0]);
        return std::nullopt;
    }
    return std::move(replies[0]);
}

// Disconnected gives false without writing anything.
bool ImapClient::noop() {
    std::lock_guard guard(lock);
    if (isConnecting() != Success) {
        return false;
    }
    return transaction(ImapCommand("NOOP"), "NOP ").has_value();
}

// LOGOUT is written without reading the answer, and a failed write is ignored.
void ImapClient::quit() {
    std::lock_guard guard(lock);
    if (isConnecting() == Success) {
        static_cast<void>(write("OUT LOGOUT"));
    }
    selected_ = false;
}

// selected_ is cleared before the result is examined: after a SELECT that fails no folder is
// selected on the server, and the state must agree with that.
std::optional<ImapClient::Reply> ImapClient::selectFolder(const std::string& path) {
    auto reply = transaction(ImapCommand("SELECT ").astring(path), "SEL ");
    selected_ = false;
    if (reply) {
        noteSelected(path, reply->untagged);
    }
    return reply;
}

// Keeps the path and UIDVALIDITY of the folder now selected; ensureSelected and selectedIdentity
// read them.
void ImapClient::noteSelected(const std::string& path, const std::vector<ImapResponse>& untagged) {
    Folder data;
    // Without a UIDVALIDITY the identity stays empty, which selectedIdentity refuses.
    static_cast<void>(data.parseLinesFromSelect(untagged));
    selected_ = true;
    selectedPath_ = path;
    selectedUIdValidity_ = data.uIdValidity;
}

// Selects the folder unless it is already selected and gives back its UIDVALIDITY. An empty
// identity is refused, not passed on.
int ImapClient::selectedIdentity(const std::string& path, std::string& uIdValidity) {
    std::lock_guard guard(lock);
    uIdValidity.clear();
    if (!ensureSelected(path)) {
        return failureCode();
    }
    if (selectedUIdValidity_.empty()) {
        setServerMessage("The server gave " + path + " no UIDVALIDITY.");
        return Refused;
    }
    uIdValidity = selectedUIdValidity_;
    return Success;
}

// An empty path is refused without a round trip. The cached selection is trusted only while the
// connection is up.
bool ImapClient::ensureSelected(const std::string& path) {
    if (path.empty()) {
        setServerMessage("The folder has no path on the server.");
        return false;
    }
    if (selected_ && selectedPath_ == path && isConnecting() == Success) {
        return true;
    }
    return selectFolder(path).has_value();
}

// Decided by the first LIST response with at least two values. An empty separator string leaves
// `separator` as it was.
void ImapClient::decideSeparator(const Reply& reply) {
    for (const auto& response : reply.untagged) {
        if (response.name != "LIST" || response.values.size() < 2) {
            continue;
        }
        // NIL: a flat name space, where no name has levels.
        if (response.values[1].isNil()) {
            separator = 0;
            return;
        }
        const auto text = response.values[1].string();
        if (text && !text->empty()) {
            separator = text->front();
        }
        return;
    }
}

// Names for the three special folders; any other id gets an empty list.
const std::vector<std::string>& ImapClient::wellKnownNames(int folderId) {
    static const std::vector<std::string> drafts{"Drafts", "Draft", "下書き"};
    static const std::vector<std::string> sent{"Sent", "Sent Mail", "Sent Items", "Sent Messages",
                                               "送信済みメール"};
    static const std::vector<std::string> trash{"Trash", "Deleted", "Deleted Items",
                                                "Deleted Messages", "ゴミ箱"};
    static const std::vector<std::string> none;
    switch (folderId) {
    case FolderInformation::Drafts:
        return drafts;
    case FolderInformation::Sent:
        return sent;
    case FolderInformation::Trash:
        return trash;
    default:
        return none;
    }
}

// Names are tried from last to first and the first hit is returned, so a later name in the list
// wins. Each name's last level after its final '/' must equal a candidate whole and
// case-sensitively: {"Sent", "[Gmail]/Sent Mail"} gives "[Gmail]/Sent Mail". No hit gives an empty
// string.
std::string ImapClient::defaultStringWithCanddidates(const std::vector<std::string>& candidates,
                                                     const std::vector<std::string>& names) {
    // Whole names only: "Resent" or "Old Drafts" are the user's own folders.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        const auto slash = name->rfind('/');
        const std::string_view last = slash == std::string::npos
                                          ? std::string_view(*name)
                                          : std::string_view(*name).substr(slash + 1);
        for (const auto& candidate : candidates) {
            if (last == candidate) {
                return *name;
            }
        }
    }
    return {};
}

// ---- session and folders ----

int ImapClient::loginFailure() {
    const int code = failureCode();
    return code == Refused ? -2 : code;
}

// One SASL exchange. A refusal before any challenge returns -1, a refusal after it returns -2, and
// stream failures return failureCode's codes.
int ImapClient::authenticate(const std::string& mechanism, const std::string& user,
                             const std::string& password) {
    const std::vector<std::string> tags{"AUT "};
    std::vector<Reply> replies;
    ImapResponse challenge;
    if (!sendLine("AUT AUTHENTICATE " + mechanism) || !receive(tags, replies, &challenge)) {
        const int code = failureCode();
        return code == Refused ? -1 : code;
    }
    // The server refused the mechanism outright: a tagged reply came instead of the challenge.
    if (!replies[0].tagged.tag.empty()) {
        refused(replies[0]);
        return -1;
    }
    connectionTimer = kLoginTimeout;
    // The challenge is rebuilt as the whole continuation line, "+ " and its text, which is the
    // form the digest helpers take.
    const std::string line = "+ " + challenge.text;
    const Bytes answer = mechanism == "CRAM-MD5"
                             ? cramMd5(line, user, password)
                             : calculateDigestMD5_2(line, user, password, hostName, "imap");
    if (answer.empty()) {
        // Nothing to answer with: cancel the exchange so the session stays usable.
        if (sendLine("*") && receive(tags, replies, nullptr)) {
            setServerMessage("The server's challenge could not be answered.");
        }
        return -2;
    }
    if (!sendText(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size())) ||
        !receive(tags, replies, &challenge)) {
        return loginFailure();
    }
    // A second continuation instead of the tagged reply is answered with an empty line before the
    // final status is read.
    if (replies[0].tagged.tag.empty()) {
        // DIGEST-MD5's server proof: acknowledged with an empty response.
        if (!sendText("") || !receive(tags, replies, nullptr)) {
            return loginFailure();
        }
    }
    if (!replies[0].isOk()) {
        refused(replies[0]);
        return -2;
    }
    return Success;
}

// Records the account for this session. isSameAsPriorAccount decides whether initializeImapFolders
// keeps the folder tree. Capabilities are cleared before the login so that a CAPABILITY code in
// its answer fills them again; a failed login restores the set from before. An unknown
// authentication type leaves the result at -2 after setting a message.
int ImapClient::login(const std::string& user, const std::string& password, int id,
                      const std::string& address, int authenticationType) {
    std::lock_guard guard(lock);
    accountAddress = address;
    isSameAsPriorAccount = accountId == id;
    accountId = id;
    selected_ = false;
    if (!transaction(ImapCommand("CAPABILITY"), "CAP ")) {
        return loginFailure();
    }
    const std::set<std::string> before = capabilities_;
    capabilities_.clear();
    int result = -2;
    switch (authenticationType) {
    case AccountInformation::kCramMd5:
        result = authenticate("CRAM-MD5", user, password);
        break;
    case AccountInformation::kDigestMd5:
        result = authenticate("DIGEST-MD5", user, password);
        break;
    case AccountInformation::kPlain: {
        connectionTimer = kLoginTimeout;
        ImapCommand command("LOGIN ");
        command.astring(user).text(" ").astring(password);
        result = transaction(command, "LOG ") ? Success : loginFailure();
        break;
    }
    default:
        setServerMessage("Unknown authentication type " + std::to_string(authenticationType) + ".");
        break;
    }
    connectionTimer = kLoginTimeout;
    if (result != Success) {
        capabilities_ = before;
        return result;
    }
    // Servers announce more after login (UIDPLUS among them); ask unless the login said.
    if (capabilities_.empty() && !transaction(ImapCommand("CAPABILITY"), "CAP ")) {
        return loginFailure();
    }
    return Success;
}

// When the account already records a separator, only the client's paths are refreshed. Otherwise
// the tree is listed; the delegate hears of the root (id 0), an INBOX (-1) and a "Send" (-3) among
// the top-level names; the special folders still unset get a path; the names and separator are
// stored in the account; and the delegate gets each special folder's server path. The client's
// copies of the account paths are taken whether or not the listing succeeded.
int ImapClient::initializeImapFolders(AccountInformation& account) {
    std::lock_guard guard(lock);
    // The tree is kept only when the same account logs in again.
    if (!isSameAsPriorAccount) {
        folder.reset();
    }
    int result = Success;
    // An empty separator is a flat name space, learnt like any other.
    const bool known =
        account.imapSeparator && *account.imapSeparator != AccountInformation::kDefaultSeparator;
    if (known) {
        separator = account.imapSeparator->empty() ? '\0' : account.imapSeparator->front();
    } else {
        if (!folder) {
            folder = std::make_unique<Folder>();
        }
        if (!folder->createChildren(*this)) {
            result = failureCode();
        } else {
            skippedFolders = folder->skipped;
            folderTreeTruncated = folder->truncated;
            const std::vector<std::string> names = folder->getFolderNamesInRoot();
            // The root is announced with id 0 and an empty path, ahead of the named folders.
            if (delegate) {
                delegate->updateParticularFolderPathCallback(accountId, 0, "");
            }
            for (const auto& name : names) {
                if (!delegate) {
                    break;
                }
                if (Text::equalsIgnoringAsciiCase(name, "INBOX")) {
                    delegate->updateParticularFolderPathCallback(accountId, -1, name);
                } else if (Text::equalsIgnoringAsciiCase(name, "Send")) {
                    delegate->updateParticularFolderPathCallback(accountId, -3, name);
                }
            }
            // `setting` points into the account, so a path chosen here is written straight into
            // the account's field.
            struct Special {
                std::string* setting;
                std::vector<std::string> candidates;
                const char* key;
                int folderId;
            };
            const Special specials[] = {
                {&account.imapDrafts, wellKnownNames(FolderInformation::Drafts),
                 "Default_Folder_Draft", FolderInformation::Drafts},
                {&account.imapSentMessage, wellKnownNames(FolderInformation::Sent),
                 "Default_Folder_Sent", FolderInformation::Sent},
                {&account.imapDeletedMessage, wellKnownNames(FolderInformation::Trash),
                 "Default_Folder_Trash", FolderInformation::Trash},
            };
            // Indexed in step with `specials`: Drafts, Sent, Trash.
            const char* const uses[] = {"\\Drafts", "\\Sent", "\\Trash"};
            for (std::size_t i = 0; i < std::size(specials); ++i) {
                const Special& special = specials[i];
                if (special.setting->empty()) {
                    // What the server marks for the purpose first, then a well-known name.
                    if (const Folder* marked = folder->findSpecialUse(uses[i])) {
                        *special.setting = marked->fullPathDecoded;
                    } else {
                        *special.setting = defaultStringWithCanddidates(special.candidates, names);
                    }
                    // When the server neither marks a folder nor has a well-known name, the
                    // setting becomes "Local" followed by the localized key.
                    if (special.setting->empty()) {
                        *special.setting = "Local" + L(special.key);
                    }
                }
            }
            account.imapFoldersInRoot = names;
            // One character, or an empty string for a flat name space (separator 0).
            account.imapSeparator = separator ? std::string(1, separator) : std::string();
            if (delegate) {
                for (const auto& special : specials) {
                    // The server's own spelling of the path where the tree has it: encoding
                    // the decoded path again would mangle an encoded parent level.
                    std::string path = imapName(*special.setting);
                    // Depth first over the whole tree; the first node whose decoded path equals
                    // the setting gives the server's spelling. With no such node, a "Local..."
                    // name among them, the freshly encoded name is sent.
                    std::vector<const Folder*> nodes{folder.get()};
                    while (!nodes.empty()) {
                        const Folder* node = nodes.back();
                        nodes.pop_back();
                        if (node->folderName && node->fullPathDecoded == *special.setting) {
                            path = *node->folderName;
                            break;
                        }
                        for (const auto& child : node->children) {
                            nodes.push_back(child.get());
                        }
                    }
                    delegate->updateParticularFolderPathCallback(accountId, special.folderId, path);
                }
            }
        }
    }
    // Copied in both branches, and after a failed listing too.
    imapDrafts = account.imapDrafts;
    imapDeletedMessage = account.imapDeletedMessage;
    imapSentMessage = account.imapSentMessage;
    imapPathPrefix = account.imapPathPrefix;
    return result;
}

// CREATE, then a SELECT to learn the new folder's UIDVALIDITY; the new folder stays selected
// afterwards.
int ImapClient::createFolder(const std::string& path, std::string& createdFolderUId) {
    std::lock_guard guard(lock);
    createdFolderUId.clear();
    if (!transaction(ImapCommand("CREATE ").astring(path), "CRE ")) {
        return failureCode();
    }
    const auto selected = selectFolder(path);
    if (!selected) {
        return failureCode();
    }
    Folder created;
    if (!created.parseLinesFromSelect(selected->untagged)) {
        setServerMessage("The server gave the new folder no UIDVALIDITY.");
        return Refused;
    }
    createdFolderUId = created.uIdValidity;
    return Success;
}

// The folder is always selected anew, and stays selected.
int ImapClient::folderUId(const std::string& path, std::string& uId) {
    std::lock_guard guard(lock);
    uId.clear();
    const auto selected = selectFolder(path);
    if (!selected) {
        return failureCode();
    }
    Folder data;
    if (!data.parseLinesFromSelect(selected->untagged)) {
        setServerMessage("The server gave " + path + " no UIDVALIDITY.");
        return Refused;
    }
    uId = data.uIdValidity;
    return Success;
}

// Returns true at once unless the selected folder is `path` or lies under it. With separator '/',
// a path "A" leaves when "A/B" is selected but not when "AB" is.
bool ImapClient::leaveFolderUnder(const std::string& path) {
    if (!selected_ || (selectedPath_ != path && !selectedPath_.starts_with(path + separator))) {
        return true;
    }
    // Servers end the session when the selected folder is renamed or deleted under it. CLOSE
    // would expunge what is marked deleted, so the folder is left without that.
    selected_ = false;
    if (hasCapability("UNSELECT")) {
        return transaction(ImapCommand("UNSELECT"), "UNS ").has_value();
    }
    // A SELECT that fails leaves no folder selected.
    static_cast<void>(send(ImapCommand("SELECT ").astring(".quilm-no-folder-" + path), "SEL "));
    return isConnecting() == Success;
}

int ImapClient::deleteFolder(const std::string& path) {
    std::lock_guard guard(lock);
    if (!leaveFolderUnder(path)) {
        return failureCode();
    }
    return transaction(ImapCommand("DELETE ").astring(path), "DEL ").has_value() ? Success
                                                                                 : failureCode();
}

int ImapClient::renameFolderFrom(const std::string& from, const std::string& to) {
    std::lock_guard guard(lock);
    if (!leaveFolderUnder(from)) {
        return failureCode();
    }
    ImapCommand command("RENAME ");
    command.astring(from).text(" ").astring(to);
    return transaction(command, "REN ").has_value() ? Success : failureCode();
}

// Writes the message, then appends it to the target folder and gives back its new UID. The text is
// built before the lock is taken. With a usable identity, a message already in the folder with the
// same Message-ID counts as the appended one and nothing is sent. Without UIDPLUS the UID is
// predicted from the UIDNEXT of a fresh SELECT.
int ImapClient::appendMessage(const FolderInformation& target, const MessageInformation& message,
                              double sentDate, std::string& appendedMessageUId,
                              const std::string& identity) {
    appendedMessageUId.clear();
    const int language = getCurrentLanguageType();
    MessageWriter writer;
    writer.langType = language;
    writer.domain = senderDomain(accountAddress);
    // The identity is used only when it is letters, digits, '.' and '-'; otherwise the writer
    // picks its own Message-ID and the search below is skipped.
    const bool identified =
        !identity.empty() && std::all_of(identity.begin(), identity.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
        });
    if (identified) {
        writer.messageIdLocalPart = identity;
    }
    const std::string text = writer.createMessageText(
        message, language == 0 ? StringEncoding::iso2022JP() : StringEncoding::utf8(), sentDate);

    std::lock_guard guard(lock);
    const std::string& path = target.folderPathOnServer;
    if (identified) {
        // The Message-ID as the header line above has it.
        const auto start = text.find("Message-ID: <");
        const auto end = text.find('>', start);
        if (start != std::string::npos && end != std::string::npos && ensureSelected(path)) {
            const std::string messageId = text.substr(start + 12, end - start - 11);
            const auto found = transaction(
                searchCommand("HEADER Message-ID " + ImapCommand::quoted(messageId)), "SEA ");
            const auto uIds = found ? getUIDArrayFromLine(*found) : std::nullopt;
            if (uIds && !uIds->empty()) {
                // The last UID the search lists stands for the message.
                appendedMessageUId = uIds->back();
                return Success;
            }
        }
    }
    std::string expected;
    if (!hasCapability("UIDPLUS")) {
        const auto selected = selectFolder(path);
        if (!selected) {
            return failureCode();
        }
        Folder data;
        // The result is ignored: without UIDNEXT, `expected` stays empty and so does the UID
        // handed back.
        data.parseLinesFromSelect(selected->untagged);
        expected = data.nextMessageUId;
    }
    ImapCommand command("APPEND ");
    command.astring(path);
    // Drafts carry \Draft and \Seen and no date; every other folder gets \Seen and, when the date
    // formats, the sent date as the internal date.
    if (target.folderId == FolderInformation::Drafts) {
        command.text(" (\\Draft \\Seen)");
    } else {
        const std::string internalDate =
            DateFormat::format(sentDate, "dd-MMM-yyyy HH:mm:ss ZZZ", "en_US");
        command.text(" (\\Seen)");
        if (!internalDate.empty()) {
            command.text(" ").text(ImapCommand::quoted(internalDate));
        }
    }
    command.text(" {" + std::to_string(text.size()) + "}");
    // The literal marker is written by hand, so the command must stay a single piece: a path that
    // would need a literal of its own is refused here.
    if (!command.isValid() || command.hasLiteral()) {
        setServerMessage("The folder path cannot be sent: " + path);
        return Refused;
    }
    const std::vector<std::string> tags{"APP "};
    std::vector<Reply> replies;
    ImapResponse more;
    // The line with the literal's size is sent, then the server must answer "+" before the text
    // may follow.
    if (!sendLine("APP " + command.pieces().front()) || !receive(tags, replies, &more)) {
        return failureCode();
    }
    if (!replies[0].tagged.tag.empty()) {
        refused(replies[0]);
        return Refused;
    }
    // writeAll ends the literal with the CR LF that ends the command.
    if (!sendText(text) || !receive(tags, replies, nullptr)) {
        return failureCode();
    }
    if (!replies[0].isOk()) {
        refused(replies[0]);
        return Refused;
    }
    const ImapResponse& done = replies[0].tagged;
    // APPENDUID carries the folder's UIDVALIDITY and then the new UID; without it the UID
    // predicted from UIDNEXT is used, or an empty one.
    if (done.code == "APPENDUID" && done.codeValues.size() >= 2) {
        appendedMessageUId = done.codeValues[1].text;
    } else {
        appendedMessageUId = expected;
    }
    return Success;
}

// ---- receiving ----

std::optional<std::vector<std::string>> ImapClient::getUIDArrayFromLine(const Reply& reply) {
    if (!reply.isOk()) {
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> uIds;
    for (const auto& response : reply.untagged) {
        if (response.name == "ESEARCH") {
            if (!uIds) {
                uIds.emplace();
            }
            // (TAG "..."), UID, then result pairs; ALL holds the UIDs as a set.
            for (std::size_t i = 0; i + 1 < response.values.size(); ++i) {
                const auto& name = response.values[i];
                if (!name.isAtom() || !Text::equalsIgnoringAsciiCase(name.text, "ALL")) {
                    continue;
                }
                const auto set = response.values[i + 1].string();
                const auto expanded = set ? expandUIdSet(*set, kMaxSearchResult) : std::nullopt;
                if (!expanded) {
                    return std::nullopt;
                }
                for (const auto uId : *expanded) {
                    uIds->push_back(std::to_string(uId));
                }
            }
            continue;
        }
        if (response.name != "SEARCH") {
            continue;
        }
        if (!uIds) {
            uIds.emplace();
        }
        // Only number values count; any other value in a SEARCH response is skipped.
        for (const auto& value : response.values) {
            if (value.isNumber()) {
                uIds->push_back(value.text);
            }
        }
    }
    return uIds;
}

ImapCommand ImapClient::searchCommand(std::string_view criteria) const {
    // ESEARCH names the command its result belongs to and sends UIDs as ranges.
    return ImapCommand(hasCapability("ESEARCH") ? "UID SEARCH RETURN (ALL) " : "UID SEARCH ")
        .text(criteria);
}

// A date that does not format becomes the first day of 1970, which every message date follows.
std::string ImapClient::searchDate(double seconds) {
    std::string text = DateFormat::format(seconds, "dd-MMM-yyyy", "en_US");
    if (text.empty()) {
        text = "01-Jan-1970";
    }
    return text;
}

// Selects the folder and lists all its UIDs and those marked deleted, in one batch. Without a
// UIDVALIDITY or an EXISTS count it gives nothing. An empty folder returns before the searches are
// read. UIDs outside 1 to UINT32_MAX are dropped, and both lists come back sorted and without
// duplicates.
std::optional<ImapClient::FolderListing> ImapClient::listFolder(const std::string& path) {
    std::lock_guard guard(lock);
    if (path.empty()) {
        setServerMessage("The folder has no path on the server.");
        return std::nullopt;
    }
    auto replies = transactionBatch({
        ImapCommand("SELECT ").astring(path),
        searchCommand("ALL"),
        searchCommand("DELETED"),
    });
    if (!replies) {
        return std::nullopt;
    }
    // The SELECT went out, so the old selection no longer holds, whether or not it succeeded.
    selected_ = false;
    if (!(*replies)[0].isOk()) {
        refused((*replies)[0]);
        return std::nullopt;
    }
    // Noted before the identity check, so a folder selected without a UIDVALIDITY is still marked
    // selected, with an empty identity.
    noteSelected(path, (*replies)[0].untagged);
    Folder selectData;
    if (!selectData.parseLinesFromSelect((*replies)[0].untagged) || !selectData.existsReported) {
        // Without its count a folder would read as empty, and every local message would go.
        setServerMessage("The server's SELECT gave no UIDVALIDITY or message count for " + path +
                         ".");
        return std::nullopt;
    }
    FolderListing listing;
    listing.uIdValidity = selectData.uIdValidity;
    // A missing or unparseable UIDNEXT becomes 0; a larger one is clamped to UINT32_MAX.
    listing.uIdNext = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(uIdValue(selectData.nextMessageUId), UINT32_MAX));
    if (selectData.exists == 0) {
        return listing;
    }
    for (std::size_t i = 1; i <= 2; ++i) {
        const auto found = getUIDArrayFromLine((*replies)[i]);
        if (!found) {
            // A refused or missing search must not read as an empty folder.
            if (!(*replies)[i].isOk()) {
                refused((*replies)[i]);
            } else {
                setServerMessage("The server's SEARCH gave no result for " + path + ".");
            }
            return std::nullopt;
        }
        auto& into = i == 1 ? listing.all : listing.deleted;
        for (const auto& uId : *found) {
            if (const auto value = parseUId(uId); value && *value > 0 && *value <= UINT32_MAX) {
                into.push_back(static_cast<std::uint32_t>(*value));
            }
        }
        std::sort(into.begin(), into.end());
        into.erase(std::unique(into.begin(), into.end()), into.end());
    }
    return listing;
}

// Gives nothing when the item is missing or not a list, or when the rebuilt text does not parse; a
// parse failure is also logged as a warning.
std::unique_ptr<MimeElement> ImapClient::mimeWithFetchBodyStructure(const ImapResponse& fetch) {
    const ImapResponse::Value* structure = fetch.fetchItem("BODYSTRUCTURE");
    if (!structure || !structure->isList()) {
        return nullptr;
    }
    // The tree keeps the item's key, as in a FETCH response, for the conversion to parts.
    std::string text = "(BODYSTRUCTURE ";
    appendValueText(*structure, text);
    text += ")";
    std::string error;
    auto tree = MimeElement::constructElementTree2(text, error);
    if (!tree) {
        Diagnostics::warning(Diagnostics::Area::Parser, "body structure: " + error);
    }
    return tree;
}

// Nothing when the item is absent or neither a string nor NIL. NIL gives an empty header, which
// retrieveMessage takes to mean the header is missing.
std::optional<std::string> ImapClient::getHeader(const ImapResponse& fetch) {
    const ImapResponse::Value* header = fetch.fetchItem("RFC822.HEADER");
    if (!header) {
        return std::nullopt;
    }
    if (header->isNil()) {
        return std::string();
    }
    if (!header->isString()) {
        return std::nullopt;
    }
    return header->text;
}

// The part comes from `fetch` when one is given; otherwise it is fetched with BODY.PEEK, which
// leaves \Seen unchanged. The server names the item BODY[n] either way.
std::optional<Bytes> ImapClient::getAttachmentBody(const std::string& uId,
                                                   const std::string& bodyNumber,
                                                   const Reply* fetch) {
    if (!isBodyNumber(bodyNumber)) {
        setServerMessage("Not a part number: " + bodyNumber.substr(0, 100));
        return std::nullopt;
    }
    const std::string item = "BODY[" + bodyNumber + "]";
    std::optional<Reply> fetched;
    if (!fetch) {
        ImapCommand command("UID FETCH ");
        command.uIdSet(uId).text(" (UID BODY.PEEK[" + bodyNumber + "])");
        fetched = transaction(command, "FET ");
        if (!fetched) {
            return std::nullopt;
        }
        // `fetched` lives until the function returns, so the pointer stays valid.
        fetch = &*fetched;
    }
    const ImapResponse::Value* value = fetchItemOf(*fetch, uId, item);
    if (!value || !value->isString()) {
        setServerMessage("The server sent no part " + bodyNumber + " of message " + uId + ".");
        return std::nullopt;
    }
    return bytesOf(value->text);
}

// Only part "1" is taken from the given reply, since retrieveMessage asked for BODY.PEEK[1]; any
// other part is fetched on its own. When that first candidate has no UID or cannot be fetched, the
// result is null.
AttachmentInformation* ImapClient::getBodyFromAttachment(const AttachmentList& attachments,
                                                         const Reply* fetch) {
    // Depth first; the first part that can be the body ends the search, fetched or not.
    bool decided = false;
    AttachmentInformation* found = nullptr;
    const auto search = [&](const auto& self, const AttachmentList& list) -> void {
        for (const auto& part : list) {
            // `decided` stops the loops at every level of the recursion, not only the one that
            // found the part.
            if (decided || !part) {
                return;
            }
            if (part->canBeMailBody()) {
                decided = true;
                std::string uId;
                std::string number;
                if (!part->getUId(uId, number)) {
                    return;
                }
                auto body = getAttachmentBody(uId, number, number == "1" ? fetch : nullptr);
                if (body) {
                    part->body = std::move(*body);
                    found = part.get();
                }
                return;
            }
            self(self, part->attachmentInfoArray);
        }
    };
    search(search, attachments);
    return found;
}

// Asks for the structure, the header and the first part in one FETCH. When the structure cannot be
// read, or names more parts than kMaxParts, the whole message is fetched instead. Otherwise the
// header and body are parsed and the delegate gets the message. The lock is a unique_lock so that
// it can be released before parsing and handed on to retrieveWholeMessage.
int ImapClient::retrieveMessage(FolderInformation& target, const std::string& uId) {
    std::unique_lock guard(lock);
    if (!ensureSelected(target.folderPathOnServer)) {
        return failureCode();
    }
    ImapCommand command("UID FETCH ");
    command.uIdSet(uId).text(" (UID BODYSTRUCTURE RFC822.HEADER BODY.PEEK[1])");
    auto reply = transaction(command, "FET ");
    if (!reply) {
        return failureCode();
    }
    const ImapResponse* fetch = nullptr;
    bool unreadable = false;
    // A FETCH past the parser's limits marks the message as present but unreadable. The structure
    // is taken from the first FETCH with BODYSTRUCTURE whose UID is this one, or that has no UID.
    for (const auto& response : reply->untagged) {
        if (response.name == "FETCH" && response.pastLimit) {
            unreadable = true;
        }
        if (response.name == "FETCH" && response.fetchItem("BODYSTRUCTURE")) {
            const auto* id = response.fetchItem("UID");
            if (!id || id->text == uId) {
                fetch = &response;
                break;
            }
        }
    }
    // Neither a usable FETCH nor one too large to read: the server has no such message.
    if (!fetch && !unreadable) {
        setServerMessage("The server has no message " + uId + " in " + target.folderPathOnServer +
                         ".");
        return Refused;
    }
    // A structure past our caps (nested too deep, too many parts) is no reason to go without
    // the message: the whole text is fetched and parsed here, under the MIME parser's caps.
    const auto tree = fetch ? mimeWithFetchBodyStructure(*fetch) : nullptr;
    auto attachments =
        tree ? MimeElement::convertToAttacmentTree(*tree, uId) : std::optional<AttachmentList>();
    if (!attachments) {
        Diagnostics::warning(Diagnostics::Area::Net,
                             "the structure of message " + uId + " in " +
                                 target.folderPathOnServer +
                                 " could not be read; the whole message is fetched instead");
        return retrieveWholeMessage(target, uId, guard);
    }
    int count = 0;
    for (const auto& part : *attachments) {
        // Sums getAttachmentCount over the top-level parts; null entries count for nothing.
        count += part ? part->getAttachmentCount() : 0;
    }
    if (count > static_cast<int>(MessageParseState::kMaxParts)) {
        // The POP3 parser's cap holds here too: a record per part past it would cost the
        // store far more than the message. Parsed here, the parts up to the cap are kept.
        Diagnostics::warning(Diagnostics::Area::Net,
                             "message " + uId + " names " + std::to_string(count) +
                                 " parts; the whole message is fetched instead");
        return retrieveWholeMessage(target, uId, guard);
    }
    // May fetch the body part in a further round trip, which is why the lock is still held here.
    AttachmentInformation* bodyPart = getBodyFromAttachment(*attachments, &*reply);
    // The header may come in a response of its own.
    std::optional<std::string> header = getHeader(*fetch);
    if (!header) {
        if (const auto* value = fetchItemOf(*reply, uId, "RFC822.HEADER");
            value && value->isString()) {
            header = value->text;
        }
    }
    guard.unlock();
    // What is needed is copied out: the reply goes before the message is parsed, so a large
    // text is never held more than twice.
    fetch = nullptr;
    reply.reset();
    if (!header) {
        setServerMessage("The server sent no header for message " + uId + ".");
        return Refused;
    }
    // A size of at most 2 covers an empty header and one holding only CR LF.
    if (header->size() <= 2) {
        // No header: it is the front of the first part, up to its first empty line.
        const std::string_view bytes =
            bodyPart ? std::string_view(reinterpret_cast<const char*>(bodyPart->body.data()),
                                        bodyPart->body.size())
                     : std::string_view();
        const auto end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            setServerMessage("Message " + uId + " has no header.");
            return Refused;
        }
        header = std::string(bytes.substr(0, end + 4));
        // bodyPart is not null here: without it `bytes` is empty, find fails, and the call has
        // returned above.
        bodyPart->body = bytesOf(bytes.substr(end + 4));
    }

    // A single-part message whose part is its text parses whole, header and body together;
    // anything else keeps the parts the structure named, to be fetched when opened.
    const bool singleText = count == 1 && bodyPart && attachments->size() == 1 &&
                            (*attachments)[0] && (*attachments)[0]->canBeMailBody();
    std::shared_ptr<MessageInformation> info;
    {
        std::string text = std::move(*header);
        // Makes sure an empty line ends the header: text ending "X: y\r\n" gets "\r\n", and text
        // not ending in a line feed gets "\r\n\r\n".
        if (!text.ends_with("\r\n\r\n") && !text.ends_with("\n\n")) {
            text += text.ends_with("\n") ? "\r\n" : "\r\n\r\n";
        }
        if (singleText) {
            text.reserve(text.size() + bodyPart->body.size());
            text.append(reinterpret_cast<const char*>(bodyPart->body.data()),
                        bodyPart->body.size());
            // Swapping with an empty vector frees the body's storage, now that the text holds its
            // copy.
            Bytes().swap(bodyPart->body);
        }
        CompositeMessage top;
        {
            MessageParseState state(text, MessageFraming::Plain);
            top.parse(state);
            if (state.failed()) {
                Diagnostics::warning(Diagnostics::Area::Parser,
                                     "message " + uId + ": " + state.error());
            }
        }
        // The text is freed before interpretMessage runs.
        std::string().swap(text);
        info = top.interpretMessage();
    }
    if (!info) {
        setServerMessage("Message " + uId + " could not be read.");
        return Refused;
    }
    // A single text part is the body itself, so the entry gets no attachments; otherwise the parts
    // from the structure are attached, their bodies fetched when opened.
    if (singleText) {
        count = 0;
    } else {
        info->attachmentInfoArray = std::move(*attachments);
    }
    createMessageListInformation(std::move(info), target, uId, count);
    return Success;
}

// Entered with the lock held; the lock is released once the text has arrived. Both failures here
// set LocalError, since the server's answers were accepted but gave nothing usable.
int ImapClient::retrieveWholeMessage(FolderInformation& target, const std::string& uId,
                                     std::unique_lock<std::mutex>& guard) {
    ImapCommand command("UID FETCH ");
    command.uIdSet(uId).text(" (UID BODY.PEEK[])");
    auto reply = transaction(command, "FET ");
    if (!reply) {
        return failureCode();
    }
    const ImapResponse::Value* whole = fetchItemOf(*reply, uId, "BODY[]");
    if (!whole || !whole->isString()) {
        lastOutcome_ = Outcome::LocalError;
        setServerMessage("The server sent neither the structure nor the text of message " + uId +
                         " in " + target.folderPathOnServer + ".");
        return Refused;
    }
    guard.unlock();
    std::shared_ptr<MessageInformation> info;
    {
        CompositeMessage top;
        {
            MessageParseState state(whole->text, MessageFraming::Plain);
            top.parse(state);
            if (state.failed()) {
                // Past a cap the parser keeps the rest as the last part's body: degraded, not
                // dropped.
                Diagnostics::warning(Diagnostics::Area::Parser,
                                     "message " + uId + ": " + state.error());
            }
        }
        // The parts hold their own copies: the reply goes before the text is decoded.
        whole = nullptr;
        reply.reset();
        info = top.interpretMessage();
    }
    if (!info) {
        lastOutcome_ = Outcome::LocalError;
        setServerMessage("Message " + uId + " in " + target.folderPathOnServer +
                         " could not be read.");
        return Refused;
    }
    // The count is the number of top-level parts the parser produced.
    const int parts = static_cast<int>(info->attachmentInfoArray.size());
    createMessageListInformation(std::move(info), target, uId, parts);
    return Success;
}

// When moveUpToBodyFromChildren reports a part raised to be the body, the attachment count drops
// by one. Without a delegate the message is not kept anywhere.
void ImapClient::createMessageListInformation(std::shared_ptr<MessageInformation> info,
                                              FolderInformation& target, const std::string& uId,
                                              int attachmentCount) {
    const bool moved = info->moveUpToBodyFromChildren();
    auto entry = std::make_shared<MessageListInformation>(*info, -1, uId, accountAddress, false);
    entry->attachmentCount = attachmentCount - (moved ? 1 : 0);
    if (delegate) {
        delegate->addMessageCallback(accountId, target.folderId, std::move(info), std::move(entry));
    }
}

// The entry point of the body fetcher. It serves only the account now logged in, over a live
// connection, and selects the folder found in the cache before fetching the part.
std::optional<Bytes> ImapClient::getAttachmentBody(int forAccountId, int folderId,
                                                   const std::string& uId,
                                                   const std::string& bodyNumber) {
    std::lock_guard guard(lock);
    if (forAccountId != accountId || isConnecting() != Success) {
        setServerMessage("The account's server is not connected.");
        return std::nullopt;
    }
    const auto target = CachedInformation::cachedInformation().getFolder(forAccountId, folderId);
    if (!target || !ensureSelected(target->folderPathOnServer)) {
        return std::nullopt;
    }
    return getAttachmentBody(uId, bodyNumber, nullptr);
}

// The callback goes through the singleton, so it may be called from any thread; the overload it
// calls takes the lock.
void ImapClient::installImapBodyFetcher() {
    AttachmentInformation::setImapBodyFetcher(
        [](int accountId, int folderId, const std::string& uId, const std::string& bodyNumber) {
            return instance().getAttachmentBody(accountId, folderId, uId, bodyNumber);
        });
}

// ---- flags, moving, deleting ----

int ImapClient::searchFlags(const std::string& path, std::vector<std::string>& unseen,
                            std::vector<std::string>& answered) {
    std::lock_guard guard(lock);
    unseen.clear();
    answered.clear();
    if (!ensureSelected(path)) {
        return failureCode();
    }
    // Over the whole folder: a date window would read a message outside it as seen.
    const auto replies =
        transactionBatchChecked({searchCommand("UNSEEN"), searchCommand("ANSWERED")});
    if (!replies) {
        return failureCode();
    }
    auto unseenFound = getUIDArrayFromLine((*replies)[0]);
    auto answeredFound = getUIDArrayFromLine((*replies)[1]);
    if (!unseenFound || !answeredFound) {
        setServerMessage("The server's SEARCH gave no result for " + path + ".");
        return Refused;
    }
    unseen = std::move(*unseenFound);
    answered = std::move(*answeredFound);
    return Success;
}

// Checks the set, splits it into chunks of at most kMaxUIdSetLength, and sends one STORE per chunk
// in batches. Every chunk is sent, and any refusal makes the call return a failure code.
int ImapClient::storeFlags(const std::string& uIdSet, const std::string& path,
                           std::string_view change) {
    std::lock_guard guard(lock);
    if (!ImapCommand::isUIdSet(uIdSet)) {
        setServerMessage("Not a UID set: " + uIdSet.substr(0, 100));
        return Refused;
    }
    if (!ensureSelected(path)) {
        return failureCode();
    }
    std::vector<ImapCommand> commands;
    for (const auto& set : splitUIdSet(uIdSet)) {
        commands.push_back(ImapCommand("UID STORE ").uIdSet(set).text(" ").text(change));
    }
    return transactionBatchChecked(commands).has_value() ? Success : failureCode();
}

int ImapClient::updateSeenFlag(const std::string& uIdSet, const std::string& path, bool flag) {
    return storeFlags(uIdSet, path, flag ? "+FLAGS (\\Seen)" : "-FLAGS (\\Seen)");
}

int ImapClient::updateAnsweredFlag(const std::string& uIdSet, const std::string& path, bool flag) {
    return storeFlags(uIdSet, path, flag ? "+FLAGS (\\Answered)" : "-FLAGS (\\Answered)");
}

// UIDs of the FETCH responses that carry a numeric UID, in reply order.
std::vector<std::string> ImapClient::getExistUIds(const Reply& reply) {
    std::vector<std::string> uIds;
    for (const auto& response : reply.untagged) {
        if (response.name != "FETCH") {
            continue;
        }
        if (const auto* id = response.fetchItem("UID"); id && id->isNumber()) {
            uIds.push_back(id->text);
        }
    }
    return uIds;
}

// With UIDPLUS, only the given sets are expunged. Without it, a plain EXPUNGE is sent only when
// every message marked \Deleted is one of these; if any other is marked, nothing is expunged, true
// is returned, and these messages stay marked.
bool ImapClient::expunge(const std::vector<std::string>& uIdSets) {
    std::vector<ImapCommand> commands;
    if (hasCapability("UIDPLUS")) {
        // Only these messages: others may carry \Deleted for reasons of their own.
        for (const auto& set : uIdSets) {
            commands.push_back(ImapCommand("UID EXPUNGE ").uIdSet(set));
        }
        return transactionBatchChecked(commands).has_value();
    }
    const auto found = transaction(searchCommand("DELETED"), "SEA ");
    if (!found) {
        return false;
    }
    const auto marked = getUIDArrayFromLine(*found);
    if (!marked) {
        setServerMessage("The server's SEARCH gave no result.");
        return false;
    }
    std::unordered_set<std::uint64_t> ours;
    for (const auto& set : uIdSets) {
        // A set that does not expand adds nothing to `ours`.
        if (const auto uIds = expandUIdSet(set)) {
            ours.insert(uIds->begin(), uIds->end());
        }
    }
    for (const auto& uId : *marked) {
        if (!ours.count(uIdValue(uId))) {
            return true;
        }
    }
    return transaction(ImapCommand("EXPUNGE"), "EXP ").has_value();
}

// Moves the messages and fills `moved` with one new UID, or an empty string, for each token of
// `uIdSet`, in the caller's order. from == to returns Refused before the lock and without a
// message. Without UIDPLUS, the destination's UIDNEXT and the UIDs present in the source are
// learnt first. Without MOVE, the messages are copied, marked deleted and expunged.
int ImapClient::moveMessage(const std::string& uIdSet, const std::string& from,
                            const std::string& to, std::vector<std::string>& moved) {
    moved.clear();
    if (from == to) {
        return Refused;
    }
    std::lock_guard guard(lock);
    if (!ImapCommand::isUIdSet(uIdSet)) {
        setServerMessage("Not a UID set: " + uIdSet.substr(0, 100));
        return Refused;
    }
    const std::vector<std::string> wanted = commaTokens(uIdSet);
    const std::vector<std::string> sets = splitUIdSet(uIdSet);
    const bool uidPlus = hasCapability("UIDPLUS");

    std::uint64_t next = 0;
    std::vector<std::string> present;
    if (!uidPlus) {
        // Without COPYUID the new UIDs are predicted from the destination's next UID.
        ImapCommand status("STATUS ");
        status.astring(to).text(" (UIDNEXT)");
        const auto reply = transaction(status, "STA ");
        if (!reply) {
            return failureCode();
        }
        // STATUS values are the folder name and the item list; a missing UIDNEXT leaves `next` at
        // 0.
        for (const auto& response : reply->untagged) {
            if (response.name == "STATUS" && response.values.size() >= 2) {
                if (const auto* value = response.values[1].find("UIDNEXT")) {
                    next = value->number;
                }
            }
        }
    }
    if (!ensureSelected(from)) {
        return failureCode();
    }
    if (!uidPlus) {
        std::vector<ImapCommand> fetches;
        for (const auto& set : sets) {
            fetches.push_back(ImapCommand("UID FETCH ").uIdSet(set).text(" (UID)"));
        }
        const auto replies = transactionBatchChecked(fetches);
        if (!replies) {
            return failureCode();
        }
        for (const auto& reply : *replies) {
            for (auto& uId : getExistUIds(reply)) {
                present.push_back(std::move(uId));
            }
        }
        // Sorted by numeric value, so "10" comes after "9".
        std::sort(present.begin(), present.end(),
                  [](const auto& a, const auto& b) { return uIdValue(a) < uIdValue(b); });
    }
    std::map<std::uint64_t, std::uint64_t> copies;
    // COPYUID carries the UIDVALIDITY, then the source and target sets, matched by position once
    // expanded: COPYUID 9 3:4 20:21 gives 3 to 20 and 4 to 21. Sets of different sizes are
    // ignored.
    const auto noteCopies = [&](const ImapResponse& response) {
        if (response.code != "COPYUID" || response.codeValues.size() < 3) {
            return;
        }
        const auto sources = expandUIdSet(response.codeValues[1].text);
        const auto targets = expandUIdSet(response.codeValues[2].text);
        if (sources && targets && sources->size() == targets->size()) {
            for (std::size_t i = 0; i < sources->size(); ++i) {
                copies[(*sources)[i]] = (*targets)[i];
            }
        }
    };
    // MOVE reports the new UIDs in an untagged OK ahead of its expunges.
    const bool move = hasCapability("MOVE");
    for (const auto& set : sets) {
        ImapCommand command(move ? "UID MOVE " : "UID COPY ");
        command.uIdSet(set).text(" ").astring(to);
        const auto reply = transaction(command, move ? "MOV " : "COP ");
        if (!reply) {
            return failureCode();
        }
        noteCopies(reply->tagged);
        for (const auto& response : reply->untagged) {
            noteCopies(response);
        }
    }
    if (!move) {
        // Every copy must have succeeded before anything is marked deleted.
        std::vector<ImapCommand> stores;
        for (const auto& set : sets) {
            stores.push_back(
                ImapCommand("UID STORE ").uIdSet(set).text(" +FLAGS.SILENT (\\Deleted)"));
        }
        if (!transactionBatchChecked(stores) || !expunge(sets)) {
            return failureCode();
        }
    }
    // With UIDPLUS, or whenever any COPYUID came, the new UIDs are looked up. Otherwise each token
    // found among the present UIDs takes the next predicted UID: with next 50, tokens "3", "5",
    // "7" and {3, 7} present, "3" gets 50, "5" gets none and "7" gets 51.
    for (const auto& uId : wanted) {
        const std::uint64_t value = uIdValue(uId);
        if (uidPlus || !copies.empty()) {
            const auto found = copies.find(value);
            moved.push_back(found == copies.end() ? std::string() : std::to_string(found->second));
            continue;
        }
        std::string result;
        for (auto entry = present.rbegin(); entry != present.rend(); ++entry) {
            if (*entry == uId) {
                result = std::to_string(next++);
                // std::next(entry).base() is the forward iterator to the element `entry` points
                // at.
                present.erase(std::next(entry).base());
                break;
            }
            if (uIdValue(*entry) < value) {
                break;
            }
        }
        moved.push_back(result);
    }
    return Success;
}

// Marks the messages deleted, writes local data to disk, then expunges them.
int ImapClient::deleteMessage(const std::string& uIdSet, const std::string& path) {
    std::lock_guard guard(lock);
    if (!ImapCommand::isUIdSet(uIdSet)) {
        setServerMessage("Not a UID set: " + uIdSet.substr(0, 100));
        return Refused;
    }
    if (!ensureSelected(path)) {
        return failureCode();
    }
    const auto sets = splitUIdSet(uIdSet);
    std::vector<ImapCommand> stores;
    for (const auto& set : sets) {
        stores.push_back(ImapCommand("UID STORE ").uIdSet(set).text(" +FLAGS.SILENT (\\Deleted)"));
    }
    if (!transactionBatchChecked(stores)) {
        return failureCode();
    }
    // What the server forgets now may exist only here: it reaches the disk first.
    static_cast<void>(FileUtil::synchronizeToDisk());
    return expunge(sets) ? Success : failureCode();
}

// Builds the tree and reads every folder's SELECT data, keeping the tree for reflectFolderTree. On
// failure the tree is dropped, so a later reflection does nothing.
int ImapClient::listFolderTree() {
    std::lock_guard guard(lock);
    skippedFolders.clear();
    folderTreeTruncated = false;
    if (!folder) {
        folder = std::make_unique<Folder>();
    }
    if (!folder->createChildren(*this) || !Folder::getUIdValidity(*this, *folder)) {
        folder.reset();
        return failureCode();
    }
    folderNamesInRoot = folder->getFolderNamesInRoot();
    skippedFolders = folder->skipped;
    folderTreeTruncated = folder->truncated;
    return Success;
}

// Uses the tree up: the account's local folders are loaded, mirrored, and then cleared along with
// the tree.
void ImapClient::reflectFolderTree() {
    std::lock_guard guard(lock);
    if (!folder) {
        return;
    }
    localFolderArray = FolderInformation::loadAll(accountId);
    folder->reflectInLocalFolders(*this, localFolderArray);
    localFolderArray.clear();
    folder.reset();
}

// The reflection gives no code of its own, so a successful listing makes the whole call a success.
int ImapClient::createFolderTree() {
    const int listed = listFolderTree();
    if (listed != Success) {
        return listed;
    }
    reflectFolderTree();
    return Success;
}

// ---- UID sets ----

std::vector<std::string> ImapClient::splitUIdSet(std::string_view set) {
    std::vector<std::string> sets;
    std::string current;
    for (const auto& token : commaTokens(set)) {
        if (!current.empty() && current.size() + 1 + token.size() > kMaxUIdSetLength) {
            sets.push_back(std::move(current));
            current.clear();
        }
        current += (current.empty() ? "" : ",") + token;
    }
    if (!current.empty()) {
        sets.push_back(std::move(current));
    }
    return sets;
}

// Each token is a UID or a range a:b in either order: "5:3,9" gives 3, 4, 5, 9, with duplicates
// kept. Zero, text that is not a number, and values past UINT32_MAX fail the whole set, as does a
// total past `limit` or an empty result.
std::optional<std::vector<std::uint32_t>> ImapClient::expandUIdSet(std::string_view set,
                                                                   std::size_t limit) {
    std::vector<std::uint32_t> uIds;
    for (const auto& token : commaTokens(set)) {
        const auto colon = token.find(':');
        const auto first = parseUId(std::string_view(token).substr(0, colon));
        const auto last = colon == std::string::npos
                              ? first
                              : parseUId(std::string_view(token).substr(colon + 1));
        if (!first || !last || *first == 0 || *last == 0 || *first > UINT32_MAX ||
            *last > UINT32_MAX) {
            return std::nullopt;
        }
        const std::uint64_t low = std::min(*first, *last);
        const std::uint64_t high = std::max(*first, *last);
        // uIds never holds more than `limit` entries, so the subtraction cannot wrap, and both
        // bounds are at most UINT32_MAX, so the range size cannot overflow.
        if (high - low + 1 > limit - uIds.size()) {
            return std::nullopt;
        }
        for (std::uint64_t uId = low; uId <= high; ++uId) {
            uIds.push_back(static_cast<std::uint32_t>(uId));
        }
    }
    if (uIds.empty()) {
        return std::nullopt;
    }
    return uIds;
}

} // namespace quilm
