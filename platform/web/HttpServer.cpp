/*
 * Runs a single-threaded HTTP/1.1 server over nonblocking sockets, with one background thread
 * polling a listener, an eventfd and every open connection. Each connection moves from reading its
 * head, to reading a Content-Length body, to waiting on a deferred handler, to writing a response,
 * and then back to reading the next head unless it must close. The admit handler can refuse a
 * request, mark the connection trusted and set its body limit, and the handle handler answers at
 * once or defers. Deferred answers come from any thread through a mutex-guarded queue plus an
 * eventfd wake-up, and they are matched to the connection by connection and exchange numbers.
 * Every state has a single deadline, and connection caps are kept by evicting the oldest untrusted
 * connection still reading its head; start must run before any traffic, and stop joins the thread.
 */
#include "platform/web/HttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilm::web {

namespace {

using Clock = std::chrono::steady_clock;

// ASCII-only case folding that ignores the locale, so header names and option values compare the
// same way everywhere.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        c = lowerAscii(c);
    }
    return out;
}

// Accepts the HTTP token character set; readHead uses it to check methods and header names.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Strips only spaces and tabs, never CR or LF; for example " a\t" becomes "a".
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Yields 0–15 for a hex digit and -1 for anything else, so percentDecoded can reject a malformed
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = lowerAscii(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Form-style decoding: '+' becomes a space, '%' followed by two hex digits becomes one byte, and
// any other '%' is kept as it is; for example "a%2Gb+c%41" becomes "a%2Gb cA".
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A status not in this list gets the generic phrase "Status", so the status line is still well
// formed.
const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Our own header values; a line break would start a header of its own.
std::string oneLine(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

} // namespace

// readHead lowercases the stored names, so callers must pass a lowercase name; when a header
// repeats, the first one wins.
std::optional<std::string_view> HttpRequest::header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

// readHead uses this to refuse requests that repeat content-length.
std::size_t HttpRequest::headerCount(std::string_view lowerName) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return h.first == lowerName; }));
}

// Walks the '&'-separated pairs and decodes each name before comparing, so the first matching pair
// wins. A bare name with no '=' gives an empty string, which is not the same as nullopt for an
// absent name; for example, query "a=1&b" with name "b" gives "".
std::optional<std::string> HttpRequest::param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        auto eq = pair.find('=');
        if (percentDecoded(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string()
                                                : percentDecoded(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// Searches every cookie header and splits each on ';', trimming names and values. Pairs without
// '=' are skipped, and the value comes back exactly as sent, with no percent decoding.
std::optional<std::string> HttpRequest::cookie(std::string_view name) const {
    for (const auto& [header, value] : headers) {
        if (header != "cookie") {
            continue;
        }
        std::string_view rest = value;
        while (!rest.empty()) {
            auto semicolon = rest.find(';');
            std::string_view pair = trimmed(rest.substr(0, semicolon));
            rest = semicolon == std::string_view::npos ? std::string_view()
                                                       : rest.substr(semicolon + 1);
            auto eq = pair.find('=');
            if (eq != std::string_view::npos && trimmed(pair.substr(0, eq)) == name) {
                return std::string(trimmed(pair.substr(eq + 1)));
            }
        }
    }
    return std::nullopt;
}

HttpResponse HttpResponse::text(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::move(body);
    return response;
}

// All server state lives here, shared by HttpServer and its thread. While the thread runs, the
// loop thread alone touches connections; other threads use only stopping, the finished queue under
// its mutex, and wake.
struct HttpServer::Loop {
    // Head reads the request head, Body reads bodyLength bytes, Waiting holds a deferred handler,
    // and Writing flushes out.
    enum class State { Head, Body, Waiting, Writing };

    struct Connection {
        int fd = -1;
        std::uint64_t id = 0;
        std::string peer;
        State state = State::Head;
        // Bytes read but not yet consumed; after a request these may already hold the start of a
        // pipelined next one.
        std::string in;
        std::string out;
        // How many bytes of out have been written so far.
        std::size_t sent = 0;
        // Once admit sets this, it stays set for the connection's life. It exempts the connection
        // from eviction and from the per-peer count, and it allows idleTimeout between requests.
        bool trusted = false;
        bool closeAfter = false;
        bool keepAlive = true;
        // Whether the current Head period has received any bytes; it lets an idle trusted
        // connection swap its idle timeout for the head deadline on the first byte.
        bool sawBytes = false;
        // Set when recv returns 0; after that the connection is no longer polled for input.
        bool peerDone = false;
        // When the connection entered its current Head period; evictable uses it to find the
        // oldest connection.
        Clock::time_point since;
        // The one deadline of the current state; expireDeadlines decides by state what passing it
        // means.
        Clock::time_point deadline;
        HttpRequest request;
        std::size_t bodyLength = 0;
        // The number of the request most recently dispatched; deliverFinished drops completions
        // that carry any other number.
        std::uint64_t exchange = 0;
        // The fallback response maker of a deferred request, called when the Waiting deadline
        // passes.
        std::function<HttpResponse()> onTimeout;
    };

    // A response handed over by a completion, possibly from another thread, until the loop thread
    // delivers it.
    struct Finished {
        std::uint64_t connection;
        std::uint64_t exchange;
        HttpResponse response;
    };

    // Completions hold this weak reference, so a pending completion never keeps the loop alive.
    std::weak_ptr<Loop> self;
    Handlers handlers;
    Limits limits;
    std::vector<std::pair<std::string, std::string>> defaultHeaders;
    int listenFd = -1;
    int wakeFd = -1;
    // Atomic because stop writes it from another thread.
    std::atomic<bool> stopping{false};
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t nextId = 1;
    // Numbers every dispatched request across all connections, so a stale completion can never
    // match a later request on the same connection.
    std::uint64_t nextExchange = 1;
    // After descriptors run out, run leaves the listener out of poll until this time.
    Clock::time_point acceptPausedUntil{};

    std::mutex finishedMutex;
    // Guarded by finishedMutex; completions push to it and deliverFinished drains it.
    std::vector<Finished> finished;

    // After stop, connections is empty and listenFd is -1, so only descriptors still open are
    // closed here.
    ~Loop() {
        for (auto& [id, connection] : connections) {
            ::close(connection.fd);
        }
        if (listenFd >= 0) {
            ::close(listenFd);
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    // Adding one to the eventfd counter makes the loop's poll return.
    void wake() const {
        const std::uint64_t one = 1;
        // A full counter already means a wake-up is pending.
        [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    }

    // Each pass rebuilds the poll set: slot 0 is the eventfd, slot 1 the listener, and from slot 2
    // on one entry per connection, in the same order as ids.
    void run() {
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> ids;
        while (!stopping.load()) {
            fds.clear();
            ids.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            const auto now = Clock::now();
            const bool accepting = now >= acceptPausedUntil;
            // poll ignores negative descriptors, so -1 keeps the listener's slot in place while it
            // is not watched.
            fds.push_back({accepting ? listenFd : -1, POLLIN, 0});
            // poll waits at most 60 s, and less if a deadline or the end of an accept pause comes
            // sooner.
            auto soonest = now + std::chrono::seconds(60);
            if (!accepting) {
                soonest = std::min(soonest, acceptPausedUntil);
            }
            for (auto& [id, connection] : connections) {
                // After the client's end of sending there is nothing more to read or wait for.
                short events = connection.peerDone ? 0 : POLLRDHUP;
                if (!connection.peerDone &&
                    (connection.state == State::Head || connection.state == State::Body)) {
                    events |= POLLIN;
                } else if (connection.state == State::Writing) {
                    events |= POLLOUT;
                }
                fds.push_back({connection.fd, events, 0});
                ids.push_back(id);
                soonest = std::min(soonest, connection.deadline);
            }
            // A passed deadline gives a negative wait, which is clamped to 0. The extra 1 ms keeps
            // poll from waking just before a deadline: with 10.4 ms left, the cast gives 10 and
            // poll waits 11.
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count();
            const int ready = ::poll(fds.data(), fds.size(),
                                     static_cast<int>(std::clamp<long long>(wait, 0, 60000)) + 1);
            // The entries were built with revents 0, so an interrupted poll serves no descriptors
            // and still runs deliverFinished and expireDeadlines; any other poll error ends the
            // thread.
            if (ready < 0 && errno != EINTR) {
                break;
            }
            // Reading the eventfd resets its counter, so the next poll can block again.
            if (fds[0].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wakeFd, &count, sizeof count);
            }
            // Runs on every pass, whichever descriptor woke poll, so queued responses never wait
            // for a second wake-up.
            deliverFinished();
            if (fds[1].revents) {
                acceptAll();
            }
            // Earlier steps in this pass (eviction in acceptAll, or a close inside
            // deliverFinished) may have removed connections, so each id is looked up again.
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const short revents = fds[i + 2].revents;
                if (revents == 0) {
                    continue;
                }
                auto found = connections.find(ids[i]);
                if (found == connections.end()) {
                    continue;
                }
                serve(found->second, revents);
            }
            expireDeadlines();
        }
    }

    // After this call any Connection& to the removed entry dangles, which is why callers keep the
    // id and look it up again.
    void closeConnection(std::uint64_t id) {
        auto found = connections.find(id);
        if (found == connections.end()) {
            return;
        }
        ::close(found->second.fd);
        connections.erase(found);
    }

    // The connection that gives up its place for a newcomer: the oldest that has not shown the
    // secret and is still sending its head (of `peer` only, when one is given).
    std::optional<std::uint64_t> evictable(const std::string* peer) const {
        std::optional<std::uint64_t> oldest;
        Clock::time_point oldestSince{};
        for (const auto& [id, connection] : connections) {
            if (connection.trusted || connection.state != State::Head ||
                (peer && connection.peer != *peer)) {
                continue;
            }
            if (!oldest || connection.since < oldestSince) {
                oldest = id;
                oldestSince = connection.since;
            }
        }
        return oldest;
    }

    // Counts connections of this peer in every state, unlike evictable, which only picks ones
    // still in Head.
    std::size_t untrustedOf(const std::string& peer) const {
        std::size_t count = 0;
        for (const auto& [id, connection] : connections) {
            count += !connection.trusted && connection.peer == peer ? 1 : 0;
        }
        return count;
    }

    // The listener is nonblocking, so this accepts until accept4 fails, normally with EAGAIN.
    void acceptAll() {
        while (true) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                // When descriptors run out, one Head-state connection is dropped to free a slot,
                // and accepting pauses for 50 ms so poll does not spin on a listener that stays
                // readable.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: make room, and wait a little before trying again.
                    if (auto victim = evictable(nullptr)) {
                        closeConnection(*victim);
                    }
                    acceptPausedUntil = Clock::now() + std::chrono::milliseconds(50);
                }
                return;
            }
            // The peer is the numeric address without a port. It stays empty for other address
            // families or a failed conversion, so all such peers share one count.
            std::string peer;
            char text[INET6_ADDRSTRLEN] = {};
            if (address.ss_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
                peer = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "";
            } else if (address.ss_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
                peer = ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) ? text : "";
            }
            // The per-peer cap comes first: room is made by evicting this peer's oldest Head-state
            // untrusted connection, or the newcomer is closed. For example, with a cap of 4 and
            // all four of the peer's connections reading bodies, the fifth is closed at once.
            if (untrustedOf(peer) >= limits.maxUntrustedPerPeer) {
                if (auto victim = evictable(&peer)) {
                    closeConnection(*victim);
                } else {
                    ::close(fd);
                    continue;
                }
            }
            // The global cap works the same way, but any peer's oldest Head-state untrusted
            // connection can be evicted.
            if (connections.size() >= limits.maxConnections) {
                if (auto victim = evictable(nullptr)) {
                    closeConnection(*victim);
                } else {
                    ::close(fd);
                    continue;
                }
            }
            Connection connection;
            connection.fd = fd;
            connection.id = nextId++;
            connection.peer = std::move(peer);
            connection.since = Clock::now();
            // A new connection is never trusted yet, so it always starts with the head deadline.
            connection.deadline = connection.since + limits.headDeadline;
            connections.emplace(connection.id, std::move(connection));
        }
    }

    // Reads what has arrived; false when the peer closed or failed.
    bool receive(Connection& connection, std::size_t most) {
        char buffer[16 * 1024];
        while (connection.in.size() < most) {
            const std::size_t room = std::min(sizeof buffer, most - connection.in.size());
            const ssize_t got = ::recv(connection.fd, buffer, room, 0);
            if (got > 0) {
                connection.in.append(buffer, static_cast<std::size_t>(got));
                // sawBytes is checked before being set, so this happens only on the first bytes of
                // an idle period.
                if (!connection.sawBytes && connection.trusted) {
                    // An idle trusted connection has started a request: it gets the head's
                    // deadline from here.
                    connection.deadline = Clock::now() + limits.headDeadline;
                }
                connection.sawBytes = true;
                continue;
            }
            if (got == 0) {
                // The client has finished sending; what it sent is still answered.
                connection.peerDone = true;
                // Without keep-alive, the connection closes once the buffered request has been
                // answered.
                connection.keepAlive = false;
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN means the socket has been drained, which is not a failure; any other error
            // reports the connection as dead.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        return true;
    }

    void serve(Connection& connection, short revents) {
        // Kept because closeConnection and advance can destroy the connection during this call.
        const std::uint64_t id = connection.id;
        if (revents & (POLLERR | POLLNVAL)) {
            closeConnection(id);
            return;
        }
        switch (connection.state) {
        case State::Head:
        case State::Body: {
            const std::size_t most =
                connection.state == State::Head ? limits.maxHeadBytes + 4 : connection.bodyLength;
            if (!receive(connection, most)) {
                closeConnection(id);
                return;
            }
            advance(connection);
            // A request cut short by the end of the client's sending never completes.
            if (auto found = connections.find(id);
                found != connections.end() && found->second.peerDone &&
                (found->second.state == State::Head || found->second.state == State::Body)) {
                closeConnection(id);
            }
            return;
        }
        case State::Waiting:
            // The client went away while its answer was pending.
            if ((revents & POLLHUP) || ((revents & POLLRDHUP) && !connection.peerDone)) {
                closeConnection(id);
            }
            return;
        case State::Writing:
            // POLLHUP means the peer is gone in both directions, so nothing written could arrive.
            if (revents & POLLHUP) {
                closeConnection(id);
                return;
            }
            flush(connection);
            return;
        }
    }

    // Always closes after sending; for example, 431 sends the plain-text body "Request Header
    // Fields Too Large\n".
    void refuse(Connection& connection, int status) {
        connection.closeAfter = true;
        send(connection, HttpResponse::text(status, std::string(reasonPhrase(status)) + "\n"));
    }

    // Moves a connection on as far as the bytes it has sent allow.
    void advance(Connection& connection) {
        if (connection.state == State::Head) {
            auto end = connection.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                // No terminator yet, and more than maxHeadBytes buffered, means the head can no
                // longer fit.
                if (connection.in.size() > limits.maxHeadBytes) {
                    refuse(connection, 431);
                }
                return;
            }
            // Same as end > maxHeadBytes: the head is complete but longer than the limit.
            if (end + 4 > limits.maxHeadBytes + 4) {
                refuse(connection, 431);
                return;
            }
            std::string head = connection.in.substr(0, end);
            // Removes the head and its CRLFCRLF, leaving the body or pipelined bytes in `in`.
            connection.in.erase(0, end + 4);
            if (!readHead(connection, head)) {
                return;
            }
        }
        if (connection.state == State::Body) {
            // With bodyLength 0 this never waits, and dispatch runs at once.
            if (connection.in.size() < connection.bodyLength) {
                return;
            }
            // Bytes past the body stay in `in` for the next request.
            connection.request.body = connection.in.substr(0, connection.bodyLength);
            connection.in.erase(0, connection.bodyLength);
            dispatch(connection);
        }
    }

    // Parses and admits a head; false when the connection was answered or closed.
    bool readHead(Connection& connection, const std::string& head) {
        HttpRequest request;
        request.peer = connection.peer;
        // A NUL byte anywhere in the head is refused before any parsing.
        if (head.find('\0') != std::string::npos) {
            refuse(connection, 400);
            return false;
        }
        std::size_t lineEnd = head.find("\r\n");
        std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
        auto firstSpace = requestLine.find(' ');
        auto secondSpace = firstSpace == std::string_view::npos
                               ? std::string_view::npos
                               : requestLine.find(' ', firstSpace + 1);
        // Requires exactly three parts separated by single spaces. "GET  /a HTTP/1.1" is refused
        // because a third space follows the second one.
        if (secondSpace == std::string_view::npos ||
            requestLine.find(' ', secondSpace + 1) != std::string_view::npos) {
            refuse(connection, 400);
            return false;
        }
        request.method = std::string(requestLine.substr(0, firstSpace));
        request.target =
            std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
        const std::string_view version = requestLine.substr(secondSpace + 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            refuse(connection, 400);
            return false;
        }
        // Only targets starting with '/' pass, so absolute URIs and "*" are refused.
        if (request.target.empty() || request.target.front() != '/' || request.method.empty() ||
            !std::all_of(request.method.begin(), request.method.end(), isTokenChar)) {
            refuse(connection, 400);
            return false;
        }
        auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        request.query =
            question == std::string::npos ? std::string() : request.target.substr(question + 1);

        // When the head has no CRLF, it is just the request line and has no header lines.
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            std::size_t next = head.find("\r\n", at);
            if (next == std::string::npos) {
                next = head.size();
            }
            std::string_view line = std::string_view(head).substr(at, next - at);
            at = next + 2;
            auto colon = line.find(':');
            // Folded lines, bare carriage returns and space before the colon are refused, so
            // no two readers of this head can see it differently.
            if (colon == std::string_view::npos || colon == 0 ||
                line.find('\r') != std::string_view::npos ||
                !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                             isTokenChar)) {
                refuse(connection, 400);
                return false;
            }
            // Names are lowercased and values trimmed, and repeated headers are all kept, in
            // order.
            request.headers.emplace_back(lowered(line.substr(0, colon)),
                                         std::string(trimmed(line.substr(colon + 1))));
        }

        // HTTP/1.1 defaults to keep-alive and 1.0 to close. The Connection value is checked by
        // substring, and "close" wins when both words appear.
        connection.keepAlive = version == "HTTP/1.1";
        if (auto value = request.header("connection")) {
            const std::string option = lowered(*value);
            if (option.find("close") != std::string::npos) {
                connection.keepAlive = false;
            } else if (option.find("keep-alive") != std::string::npos) {
                connection.keepAlive = true;
            }
        }
        std::size_t length = 0;
        // Two content-length headers are refused even when their values agree.
        if (request.headerCount("content-length") > 1) {
            refuse(connection, 400);
            return false;
        }
        if (auto value = request.header("content-length")) {
            // from_chars takes only digits and fails on overflow, and the check on end requires
            // the whole value to be consumed; "12 " and "+5" both get 400.
            auto [end, error] =
                std::from_chars(value->data(), value->data() + value->size(), length);
            if (error != std::errc() || end != value->data() + value->size()) {
                refuse(connection, 400);
                return false;
            }
        }

        // Without an admit handler, the default-constructed Admission decides trust, refusal and
        // body limit.
        Admission admission;
        if (handlers.admit) {
            admission = handlers.admit(request);
        }
        // The handler's refusal is sent as it was given, and the connection closes afterward.
        if (admission.refusal) {
            connection.closeAfter = true;
            send(connection, std::move(*admission.refusal));
            return false;
        }
        // Trust is only ever added, so a later request cannot withdraw it.
        connection.trusted = connection.trusted || admission.trusted;
        // Chunks would make the body's size unknown until it has been read.
        if (request.header("transfer-encoding")) {
            refuse(connection, 501);
            return false;
        }
        if (length > admission.bodyLimit) {
            refuse(connection, 413);
            return false;
        }
        connection.request = std::move(request);
        connection.bodyLength = length;
        connection.state = State::Body;
        // Adds one second per bodyBytesPerSecond bytes, using integer division; with a 10 s
        // bodyDeadline, 100000 B/s and a 250000-byte body, the deadline is 12 s away. The max with
        // 1 prevents division by zero.
        const auto extra = std::chrono::seconds(
            static_cast<long long>(length / std::max<std::size_t>(1, limits.bodyBytesPerSecond)));
        connection.deadline = Clock::now() + limits.bodyDeadline + extra;
        return true;
    }

    // A handler that neither responds nor defers gets a 500, and the connection is closed.
    void dispatch(Connection& connection) {
        Exchange exchange;
        // A fresh number makes completions left over from earlier requests on this connection fail
        // to match.
        connection.exchange = nextExchange++;
        exchange.completion_ = completionFor(connection.id, connection.exchange);
        if (handlers.handle) {
            handlers.handle(connection.request, exchange);
        }
        // The body is freed once the handler returns, so a deferring handler must take what it
        // needs from the body before returning.
        connection.request.body.clear();
        connection.request.body.shrink_to_fit();
        // A response given with respond takes precedence over defer when a handler calls both.
        if (exchange.response_) {
            send(connection, std::move(*exchange.response_));
        } else if (exchange.deferred_) {
            connection.state = State::Waiting;
            // If no completion arrives first, expireDeadlines sends what onTimeout returns.
            connection.deadline = Clock::now() + exchange.deferred_->first;
            connection.onTimeout = std::move(exchange.deferred_->second);
        } else {
            refuse(connection, 500);
        }
    }

    Completion completionFor(std::uint64_t connection, std::uint64_t exchange);

    // Swapping under the lock keeps the mutex held only briefly. Responses are dropped when their
    // connection closed, left Waiting (for example after its timeout response), or moved to a
    // newer exchange.
    void deliverFinished() {
        std::vector<Finished> ready;
        {
            std::lock_guard lock(finishedMutex);
            ready.swap(finished);
        }
        for (auto& item : ready) {
            auto found = connections.find(item.connection);
            if (found == connections.end() || found->second.state != State::Waiting ||
                found->second.exchange != item.exchange) {
                continue;
            }
            // Cleared so the timeout fallback cannot also fire for this request.
            found->second.onTimeout = nullptr;
            send(found->second, std::move(item.response));
        }
    }

    // Ids are collected first because closing a connection erases it from the map.
    void expireDeadlines() {
        const auto now = Clock::now();
        std::vector<std::uint64_t> expired;
        for (auto& [id, connection] : connections) {
            if (connection.deadline <= now) {
                expired.push_back(id);
            }
        }
        for (auto id : expired) {
            auto found = connections.find(id);
            if (found == connections.end()) {
                continue;
            }
            Connection& connection = found->second;
            // onTimeout is moved out before it runs, so it fires at most once.
            if (connection.state == State::Waiting && connection.onTimeout) {
                auto onTimeout = std::move(connection.onTimeout);
                connection.onTimeout = nullptr;
                send(connection, onTimeout());
            } else if (connection.state == State::Body && !connection.in.empty()) {
                refuse(connection, 408);
            } else {
                closeConnection(id);
            }
        }
    }

    // Content-Length always comes from the body size. Default headers, then the response's own
    // headers, follow the computed ones, and oneLine strips CR and LF from each.
    void send(Connection& connection, HttpResponse response) {
        const bool close = connection.closeAfter || !connection.keepAlive;
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                          reasonPhrase(response.status) + "\r\n";
        if (!response.contentType.empty()) {
            out += "Content-Type: " + oneLine(response.contentType) + "\r\n";
        }
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        for (const auto& [name, value] : defaultHeaders) {
            out += oneLine(name) + ": " + oneLine(value) + "\r\n";
        }
        for (const auto& [name, value] : response.headers) {
            out += oneLine(name) + ": " + oneLine(value) + "\r\n";
        }
        out += "\r\n";
        if (response.body.size() > (1u << 20)) {
            // A large body goes out after the head, without first being copied behind it.
            connection.out = std::move(out);
            connection.out.append(response.body);
        } else {
            out += response.body;
            connection.out = std::move(out);
        }
        // Records the decision so flush closes the connection after the last byte.
        connection.closeAfter = close;
        connection.sent = 0;
        connection.state = State::Writing;
        // writeDeadline covers the whole response, not each write.
        connection.deadline = Clock::now() + limits.writeDeadline;
        // Writes at once, so on return the connection may already be back in Head or closed;
        // callers must not use their reference afterward.
        flush(connection);
    }

    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A zero return or
    // any error other than EINTR or EAGAIN closes the connection.
    void flush(Connection& connection) {
        const std::uint64_t id = connection.id;
        while (connection.sent < connection.out.size()) {
            const ssize_t wrote = ::send(connection.fd, connection.out.data() + connection.sent,
                                         connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (wrote > 0) {
                connection.sent += static_cast<std::size_t>(wrote);
                continue;
            }
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            closeConnection(id);
            return;
        }
        if (connection.closeAfter) {
            closeConnection(id);
            return;
        }
        connection.out.clear();
        connection.out.shrink_to_fit();
        connection.sent = 0;
        connection.state = State::Head;
        // Reset so that nothing from the previous request carries into the next one.
        connection.request = HttpRequest{};
        // Pipelined bytes already buffered count as a request that has started.
        connection.sawBytes = !connection.in.empty();
        connection.since = Clock::now();
        // Only a trusted connection with nothing buffered gets idleTimeout; every other connection
        // must send a head within headDeadline.
        connection.deadline =
            connection.since + (connection.trusted && connection.in.empty() ? limits.idleTimeout
                                                                            : limits.headDeadline);
        // poll will not report bytes that were already read, so a buffered pipelined request has
        // to be advanced here.
        if (!connection.in.empty()) {
            advance(connection);
        }
    }
};

// The callable may be called from any thread. The first call wins, and later calls do nothing. If
// the loop has been destroyed, the response is dropped.
HttpServer::Completion HttpServer::Loop::completionFor(std::uint64_t connection,
                                                       std::uint64_t exchange) {
    // Completions must not keep the loop alive.
    std::weak_ptr<Loop> weak = self;
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [weak, connection, exchange, done](HttpResponse response) {
        // done is shared by every copy of the callable, so copies also deliver at most once.
        if (done->exchange(true)) {
            return;
        }
        auto loop = weak.lock();
        if (!loop) {
            return;
        }
        {
            std::lock_guard lock(loop->finishedMutex);
            // Queued with both ids, and the loop thread checks that they still match before
            // sending.
            loop->finished.push_back({connection, exchange, std::move(response)});
        }
        loop->wake();
    };
}

void HttpServer::Exchange::respond(HttpResponse response) {
    // Stored only; dispatch sends it after the handler returns.
    response_ = std::move(response);
}

HttpServer::Completion HttpServer::Exchange::defer(std::chrono::milliseconds timeout,
                                                   std::function<HttpResponse()> onTimeout) {
    // The returned completion is how the response arrives later; until then dispatch leaves the
    // connection in Waiting.
    deferred_ = std::make_pair(timeout, std::move(onTimeout));
    return completion_;
}

// Nothing listens and no thread runs until start.
HttpServer::HttpServer(Handlers handlers, Limits limits) : loop_(std::make_shared<Loop>()) {
    loop_->handlers = std::move(handlers);
    loop_->limits = limits;
}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start(const std::string& host, int port, std::string& error) {
    // Does nothing while the thread is already running.
    if (thread_.joinable()) {
        return true;
    }
    loop_->self = loop_;
    // Copied once here, so changing defaultHeaders later does not affect the running loop.
    loop_->defaultHeaders = defaultHeaders;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only IPv4 literals are accepted; host names are not resolved.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + host;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 512) != 0) {
        error =
            "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t length = sizeof address;
    // Reads back the bound port, so a request for port 0 reports the port the system chose.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("cannot read the bound port: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        error = std::string("no eventfd: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    loop_->listenFd = fd;
    loop_->wakeFd = wakeFd;
    port_ = ntohs(address.sin_port);
    // The thread holds its own shared_ptr, so the loop outlives the thread even if HttpServer
    // drops loop_ first.
    thread_ = std::thread([loop = loop_] { loop->run(); });
    return true;
}

void HttpServer::stop() {
    if (!thread_.joinable()) {
        return;
    }
    // The wake makes poll return at once, so the loop sees stopping without waiting out its
    // timeout.
    loop_->stopping = true;
    loop_->wake();
    thread_.join();
    // After join, no other thread touches connections, so they are closed here. wakeFd stays open
    // until the Loop destructor.
    for (auto& [id, connection] : loop_->connections) {
        ::close(connection.fd);
    }
    loop_->connections.clear();
    ::close(loop_->listenFd);
    loop_->listenFd = -1;
}

} // namespace quilm::web
