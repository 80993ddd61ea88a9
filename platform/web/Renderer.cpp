#include "platform/web/Renderer.h"

#include "platform/foundation/Bundle.h"
#include "platform/web/SnapshotBoard.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <sys/random.h>
#include <utility>

namespace quilm::web {

namespace {
// Declared ahead so Core::redeem, defined above the helpers, can compare codes in constant time.
bool sameSecret(std::string_view given, std::string_view secret);
} // namespace

struct Renderer::Core {
    RendererSource source;
    SnapshotBoard board;
    // The secret of "/s/<token>/" paths: 32 hex characters from randomToken, set by start.
    std::string token;
    // The cookie that a one-time address is exchanged for; never shown anywhere.
    std::string session;
    // The bound port; admit accepts Host and Origin values only when they name it.
    int port = 0;
    std::chrono::milliseconds pollTimeout{25000};

    std::mutex codesMutex;
    // Each unspent one-time code with its expiry; guarded by codesMutex because oneTimeUrl adds
    // codes from its caller's thread while redeem runs in admit on the server's thread.
    std::map<std::string, std::chrono::steady_clock::time_point> codes;

    // Spends a one-time code; false when it is unknown, spent or expired.
    bool redeem(const std::string& code) {
        std::lock_guard lock(codesMutex);
        const auto now = std::chrono::steady_clock::now();
        // Expired codes are dropped before matching, so a code past its time fails even when it is
        // given exactly.
        std::erase_if(codes, [&](const auto& entry) { return entry.second < now; });
        // A scan with sameSecret instead of codes.find, whose comparisons stop at the first
        // differing byte; erasing the match makes the code work once.
        for (auto it = codes.begin(); it != codes.end(); ++it) {
            if (sameSecret(code, it->first)) {
                codes.erase(it);
                return true;
            }
        }
        return false;
    }
};

namespace {

// The page runs only its own script and talks only to this server.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "media-src 'self'; connect-src 'self'; frame-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";
// Mail content is shown without scripts, plug-ins or network access, in an opaque origin; no
// <base> may redirect the kit's relative link routes.
constexpr const char* kFramePolicy =
    "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; base-uri 'none'; sandbox";
// For responses not meant to render anything: error text, JSON, redirects, images and sounds.
constexpr const char* kErrorPolicy = "default-src 'none'";

constexpr std::string_view kSessionCookie = "quilm_session";
// A one-time address works this long, for a browser that is slow to start.
constexpr std::chrono::minutes kOneTimeLife{2};
// The body limit admit grants a POST to "event"; every other request is admitted with a limit of
// 0.
constexpr std::size_t kMaxEventBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxNameLength = 128;
constexpr std::size_t kMaxLinkLength = 8192;

using nlohmann::json;

// Sixteen random bytes as 32 lowercase hex characters; nothing when no random source works.
std::optional<std::string> randomToken() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // Short reads are continued and EINTR retried; any other error leaves the loop with the
        // bytes unfilled.
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled < bytes.size()) {
        // The fallback refills all 16 bytes, discarding any that getrandom gave.
        try {
            std::random_device device;
            for (auto& byte : bytes) {
                byte = static_cast<unsigned char>(device() & 0xFF);
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // High nibble first: the byte 0xA7 becomes "a7".
        token += kHex[byte >> 4];
        token += kHex[byte & 0x0F];
    }
    return token;
}

// Compares every byte whatever the first difference, so the time taken tells nothing of the
// token.
bool sameSecret(std::string_view given, std::string_view secret) {
    // This length check may return early; each secret compared here is 32 characters long.
    if (given.size() != secret.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        // The OR of all XORs is zero only when every byte matched.
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return difference == 0;
}

// A single file name: letters, digits, '_', '-', '.', never starting with a dot nor holding "..".
bool isPlainName(std::string_view name) {
    // For example "a.b" passes, while ".x", "a..b", "a/b" and any name over 128 characters fail.
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.' ||
        name.find("..") != std::string_view::npos) {
        return false;
    }
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Only a read error fails; an empty file gives an empty string.
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(content).str();
}

HttpResponse refusal(int status) {
    // Any status not listed, 400 included, gets the "Bad request" text.
    auto response = HttpResponse::text(status, status == 403   ? "Forbidden\n"
                                               : status == 404 ? "Not found\n"
                                               : status == 405 ? "Method not allowed\n"
                                               : status == 415 ? "Unsupported media type\n"
                                                               : "Bad request\n");
    response.headers.emplace_back("Content-Security-Policy", kErrorPolicy);
    return response;
}

// Exact matches only: with port 8080, "localhost:8080" passes, but "localhost", "[::1]:8080" or
// any other host name that reaches this server is refused.
bool isOwnAuthority(std::string_view authority, int port) {
    std::string suffix = ":" + std::to_string(port);
    return authority == "127.0.0.1" + suffix || authority == "localhost" + suffix;
}

void publishFrom(Renderer::Core& core) {
    // Without a snapshot callback the published window is JSON null.
    json window = core.source.snapshot ? core.source.snapshot() : json();
    // Text from mail may hold broken UTF-8; it is shown with replacement characters.
    core.board.publish(window.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Looks up a bundled file by name, type and subdirectory; a missing or unreadable file gives 404.
HttpResponse resource(const std::string& name, const std::string& type, const std::string& subdir,
                      const char* contentType, const char* policy = kErrorPolicy) {
    auto path = Bundle::pathForResource(name, type, subdir);
    auto content = path ? readWholeFile(*path) : std::nullopt;
    if (!content) {
        return refusal(404);
    }
    HttpResponse response;
    response.contentType = contentType;
    response.body = std::move(*content);
    response.headers.emplace_back("Content-Security-Policy", policy);
    return response;
}

HttpResponse pageFile(const std::string& name, const std::string& type, const char* contentType) {
    // The page's own files, from the "web" subdirectory, carry the page policy that allows its
    // script.
    return resource(name, type, "web", contentType, kPagePolicy);
}

// "name.ext" into its stem, when the extension is one of `allowed`.
std::optional<std::string> stemWithExtension(std::string_view name,
                                             std::initializer_list<std::string_view> allowed) {
    // The last dot splits: "a.b.png" with {"png"} gives "a.b"; ".png" and "x.jpg" give nothing.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    std::string_view extension = name.substr(dot + 1);
    for (auto candidate : allowed) {
        if (extension == candidate) {
            return std::string(name.substr(0, dot));
        }
    }
    return std::nullopt;
}

HttpResponse snapshotResponse(const SnapshotBoard::Published& published) {
    HttpResponse response;
    response.contentType = "application/json; charset=utf-8";
    response.body.reserve(published.window->size() + 32);
    // Version 3 with window {"a":1} gives {"version":3,"window":{"a":1}}; an empty window gives
    // "window":null.
    response.body = "{\"version\":" + std::to_string(published.version) + ",\"window\":";
    response.body += published.window->empty() ? "null" : *published.window;
    response.body += "}";
    response.headers.emplace_back("Content-Security-Policy", kErrorPolicy);
    return response;
}

void serveSnapshot(const std::shared_ptr<Renderer::Core>& core, const HttpRequest& req,
                   HttpServer::Exchange& exchange) {
    // No "after" parameter means 0; "12x", "-1" or an empty value is refused with 400, since the
    // whole text must parse.
    std::uint64_t after = 0;
    if (auto text = req.param("after")) {
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), after);
        if (error != std::errc() || end != text->data() + text->size()) {
            exchange.respond(refusal(400));
            return;
        }
    }
    // The poll holds the core weakly, so a waiting request does not keep it alive.
    std::weak_ptr<Renderer::Core> weak = core;
    // On timeout the current snapshot is sent, or 404 when the core is gone.
    auto completion = exchange.defer(core->pollTimeout, [weak] {
        auto alive = weak.lock();
        return alive ? snapshotResponse(alive->board.current()) : refusal(404);
    });
    // Whichever of this callback and the timeout comes first gives the response; the completion
    // ignores later calls.
    core->board.whenAfter(after, [completion](const SnapshotBoard::Published& published) {
        completion(snapshotResponse(published));
    });
}

HttpResponse frame(Renderer::Core& core, const std::string& key) {
    std::optional<WebContent> content;
    // The key must be a plain name before the source sees it.
    if (isPlainName(key) && core.source.webContent) {
        content = core.source.webContent(key);
    }
    if (!content) {
        return refusal(404);
    }
    HttpResponse response;
    // Mail is sent with the sandboxing frame policy; a source that names no type gets HTML.
    response.headers.emplace_back("Content-Security-Policy", kFramePolicy);
    response.contentType =
        content->contentType.empty() ? "text/html; charset=utf-8" : content->contentType;
    response.body = std::move(content->body);
    return response;
}

void postEvent(const std::shared_ptr<Renderer::Core>& core, json event) {
    std::weak_ptr<Renderer::Core> weak = core;
    // The source's handler runs on the main run loop, not the server's thread; the snapshot is
    // republished after it so the next poll sees its effect.
    RunLoop::main().post([weak, event = std::move(event)] {
        auto alive = weak.lock();
        if (!alive) {
            return;
        }
        if (alive->source.handleEvent) {
            alive->source.handleEvent(event);
        }
        publishFrom(*alive);
    });
}

// The body is already capped at kMaxEventBytes by admit.
HttpResponse acceptEvent(const std::shared_ptr<Renderer::Core>& core, const HttpRequest& req) {
    // Parsing without exceptions: malformed JSON is discarded and, like any non-object, refused
    // with 400.
    auto event = json::parse(req.body, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        return refusal(400);
    }
    postEvent(core, std::move(event));
    HttpResponse response;
    // 202: the event is queued, not yet handled, when this response is sent.
    response.status = 202;
    response.contentType = "text/plain; charset=utf-8";
    response.headers.emplace_back("Content-Security-Policy", kErrorPolicy);
    return response;
}

// A link route's "id": the web view's id, and the key of the content it was built for when the
// scope names one ("<view id>.<key>").
struct LinkScope {
    std::string viewId;
    std::string key;
};

// A missing "id" reads as "", which isPlainName refuses.
std::optional<LinkScope> linkScopeOf(const HttpRequest& req) {
    std::string id = req.param("id").value_or("");
    if (!isPlainName(id)) {
        return std::nullopt;
    }
    // The last dot splits: "v1.k9" gives view "v1" and key "k9", "a.b.c" gives "a.b" and "c", and
    // "v1" alone gives no key.
    const auto dot = id.rfind('.');
    if (dot == std::string::npos) {
        return LinkScope{id, {}};
    }
    return LinkScope{id.substr(0, dot), id.substr(dot + 1)};
}

// Whether the source would serve this key as frame content; without hasWebContent the content is
// built just to check that it exists.
bool isIssuedContent(const Renderer::Core& core, const std::string& key) {
    if (key.empty() || !isPlainName(key)) {
        return false;
    }
    if (core.source.hasWebContent) {
        return core.source.hasWebContent(key);
    }
    return core.source.webContent && core.source.webContent(key).has_value();
}

// A link tapped in a web view: frames run no script, so the kit points their links here and the
// tap arrives as a navigation. 204 keeps the frame where it is.
HttpResponse acceptLink(const std::shared_ptr<Renderer::Core>& core, const HttpRequest& req) {
    // Refused when the id is not a plain name, when it has no view part, or when the url is empty
    // or over 8192 characters.
    auto scope = linkScopeOf(req);
    std::string url = req.param("url").value_or("");
    if (!scope || scope->viewId.empty() || url.empty() || url.size() > kMaxLinkLength) {
        return refusal(400);
    }
    // For example {"type":"link","id":"v1","url":"...","key":"k9"}; "key" appears only when the id
    // named one.
    json event = {{"type", "link"}, {"id", scope->viewId}, {"url", url}};
    if (!scope->key.empty()) {
        event["key"] = scope->key;
    }
    postEvent(core, std::move(event));
    HttpResponse response;
    response.status = 204;
    response.headers.emplace_back("Content-Security-Policy", kErrorPolicy);
    return response;
}

// What a request asks for once its secret is checked: the route after "/s/<token>/" or
// "/app/", or the one-time code of "/open/<code>".
struct Route {
    // FrameLink: a tap in a frame that reached /app/link without the cookie, which browsers
    // leave out of requests from a sandboxed frame; the frame's key vouches for it instead.
    enum class Kind { Refused, Redirect, Open, App, FrameLink } kind = Kind::Refused;
    // The status that goes with a Redirect; the other kinds have their response chosen in admit.
    int status = 404;
    std::string rest;
};

// Called by admit and again by handle; both get the same route because it depends only on the
// request, the token and the session.
Route routeOf(const Renderer::Core& core, const HttpRequest& req) {
    std::string_view path = req.path;
    constexpr std::string_view kTokenPrefix = "/s/";
    constexpr std::string_view kSessionPrefix = "/app/";
    constexpr std::string_view kOpenPrefix = "/open/";
    if (path.rfind(kTokenPrefix, 0) == 0) {
        path.remove_prefix(kTokenPrefix.size());
        auto slash = path.find('/');
        if (!sameSecret(path.substr(0, slash), core.token)) {
            // A wrong or missing token gives Refused, answered with 404 like an unknown path.
            return {};
        }
        if (slash == std::string_view::npos) {
            // The page's relative links need the trailing slash.
            return {Route::Kind::Redirect, 302, {}};
        }
        // "/s/<token>/app.js" gives App with rest "app.js"; "/s/<token>/" gives an empty rest, the
        // index page.
        return {Route::Kind::App, 200, std::string(path.substr(slash + 1))};
    }
    if (path.rfind(kSessionPrefix, 0) == 0) {
        auto session = req.cookie(kSessionCookie);
        if (!session || !sameSecret(*session, core.session)) {
            // Without a valid cookie, only the exact path "/app/link" is let through, as
            // FrameLink.
            if (path.substr(kSessionPrefix.size()) == "link") {
                return {Route::Kind::FrameLink, 200, "link"};
            }
            return {};
        }
        return {Route::Kind::App, 200, std::string(path.substr(kSessionPrefix.size()))};
    }
    if (path.rfind(kOpenPrefix, 0) == 0) {
        // The code is not checked here; admit spends it.
        return {Route::Kind::Open, 200, std::string(path.substr(kOpenPrefix.size()))};
    }
    return {};
}

// Kinds of request a browser makes for a frame's own document and what it loads or navigates
// to: mail shown in a frame never reaches the application's state or events this way.
bool isFromAFrame(const HttpRequest& req) {
    // A request without Sec-Fetch-Dest counts as not from a frame.
    auto destination = req.header("sec-fetch-dest");
    if (!destination) {
        return false;
    }
    return *destination == "iframe" || *destination == "frame" || *destination == "object" ||
           *destination == "embed" || *destination == "fencedframe";
}

// Checks run in order: method, a single Host naming this server, no Content-Encoding, then the
// route; redirects and the one-time exchange are answered through the refusal field.
HttpServer::Admission admit(Renderer::Core& core, const HttpRequest& req) {
    HttpServer::Admission admission;
    auto refuse = [&](int status) {
        admission.refusal = refusal(status);
        return admission;
    };
    if (req.method != "GET" && req.method != "POST") {
        return refuse(405);
    }
    if (req.headerCount("host") != 1) {
        return refuse(400);
    }
    if (!isOwnAuthority(*req.header("host"), core.port)) {
        return refuse(403);
    }
    if (req.header("content-encoding")) {
        return refuse(415);
    }
    const Route route = routeOf(core, req);
    if (route.kind == Route::Kind::Refused) {
        return refuse(404);
    }
    if (route.kind == Route::Kind::FrameLink) {
        auto scope = linkScopeOf(req);
        // A cookieless link tap is admitted untrusted, GET only, and only when the key in its id
        // names content the source serves.
        if (req.method != "GET" || !scope || !isIssuedContent(core, scope->key)) {
            return refuse(404);
        }
        return admission;
    }
    if (route.kind == Route::Kind::Redirect) {
        HttpResponse response;
        response.status = 302;
        response.headers.emplace_back("Location", "/s/" + core.token + "/");
        response.headers.emplace_back("Content-Security-Policy", kErrorPolicy);
        admission.refusal = std::move(response);
        return admission;
    }
    if (route.kind == Route::Kind::Open) {
        // Method and frame kind are checked before redeem, so a refused request does not spend the
        // code.
        if (req.method != "GET" || isFromAFrame(req) || !core.redeem(route.rest)) {
            return refuse(404);
        }
        HttpResponse response;
        response.status = 303;
        response.headers.emplace_back("Location", "/app/");
        // The cookie holds the session secret; HttpOnly keeps it from the page's script and
        // SameSite=Strict keeps it off requests started from other sites.
        response.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" +
                                                        core.session +
                                                        "; Path=/; HttpOnly; SameSite=Strict");
        response.headers.emplace_back("Content-Security-Policy", kErrorPolicy);
        admission.refusal = std::move(response);
        return admission;
    }
    // Only token routes and routes with a valid session cookie reach here, and their connections
    // are kept ahead of untrusted ones.
    admission.trusted = true;
    const bool frameRoute = route.rest.rfind("frame/", 0) == 0 || route.rest == "link";
    // A frame may load only "frame/..." content and "link" taps; any other route it reaches is
    // refused.
    if (isFromAFrame(req) && !frameRoute) {
        return refuse(403);
    }
    if (req.method == "POST") {
        if (route.rest != "event") {
            return refuse(404);
        }
        if (auto origin = req.header("origin")) {
            constexpr std::string_view kScheme = "http://";
            if (origin->rfind(kScheme, 0) != 0 ||
                !isOwnAuthority(origin->substr(kScheme.size()), core.port)) {
                return refuse(403);
            }
        }
        // A form or a plain fetch from elsewhere cannot send JSON with this header without
        // first asking, and nothing here answers such a question.
        auto type = req.header("content-type");
        if (!type || type->rfind("application/json", 0) != 0 ||
            req.header("x-quilm-page").value_or("") != "1") {
            return refuse(403);
        }
        // Any other admitted request keeps a body limit of 0.
        admission.bodyLimit = kMaxEventBytes;
    }
    return admission;
}

void handle(const std::shared_ptr<Renderer::Core>& core, HttpRequest& req,
            HttpServer::Exchange& exchange) {
    // Admit has already refused every other route kind, so only App and FrameLink arrive here; a
    // FrameLink's rest is "link".
    const Route route = routeOf(*core, req);
    const std::string& rest = route.rest;
    // Admit lets a POST through only for "event".
    if (req.method == "POST") {
        exchange.respond(acceptEvent(core, req));
    } else if (rest.empty() || rest == "index.html") {
        exchange.respond(pageFile("index", "html", "text/html; charset=utf-8"));
    } else if (rest == "app.js") {
        exchange.respond(pageFile("app", "js", "text/javascript; charset=utf-8"));
    } else if (rest == "style.css") {
        exchange.respond(pageFile("style", "css", "text/css; charset=utf-8"));
    } else if (rest == "snapshot") {
        serveSnapshot(core, req, exchange);
    } else if (rest.rfind("img/", 0) == 0) {
        // "img/star.png" or "img/star.svg" both serve the bundled images/star.svg.
        std::string name = rest.substr(4);
        // The kit names images as the platform's PNGs; ours are drawn as SVG.
        auto stem = isPlainName(name) ? stemWithExtension(name, {"png", "svg"}) : std::nullopt;
        exchange.respond(stem ? resource(*stem, "svg", "images", "image/svg+xml") : refusal(404));
    } else if (rest.rfind("sound/", 0) == 0) {
        std::string name = rest.substr(6);
        auto stem = isPlainName(name) ? stemWithExtension(name, {"wav"}) : std::nullopt;
        // "sound/ding.wav" serves ding.wav from the bundle's top level.
        exchange.respond(stem ? resource(*stem, "wav", "", "audio/wav") : refusal(404));
    } else if (rest.rfind("frame/", 0) == 0) {
        // The rest after "frame/" is the content key.
        exchange.respond(frame(*core, rest.substr(6)));
    } else if (rest == "link") {
        exchange.respond(acceptLink(core, req));
    } else {
        exchange.respond(refusal(404));
    }
}

} // namespace

Renderer::Renderer(RendererSource source, Options options)
    : options_(options), core_(std::make_shared<Core>()) {
    core_->source = std::move(source);
    // The token, session and port are filled in by start.
    core_->pollTimeout = options.pollTimeout;
}

Renderer::~Renderer() {
    stop();
}

bool Renderer::start(std::string& error) {
    // A second start while running keeps the current server, token and session.
    if (started_) {
        return true;
    }
    // Two independent secrets: the path token and the cookie session.
    auto token = randomToken();
    auto session = randomToken();
    if (!token || !session) {
        error = "no random source for the access token";
        return false;
    }
    core_->token = std::move(*token);
    core_->session = std::move(*session);

    auto core = core_;
    HttpServer::Handlers handlers;
    // The handlers hold the core strongly, so it lives as long as the server keeps them.
    handlers.admit = [core](const HttpRequest& head) { return admit(*core, head); };
    handlers.handle = [core](HttpRequest& req, HttpServer::Exchange& exchange) {
        handle(core, req, exchange);
    };
    server_ = std::make_unique<HttpServer>(std::move(handlers), options_.limits);
    // Sent with every response: nothing is cached, no Referer leaves the page, and content types
    // are not sniffed.
    server_->defaultHeaders = {{"Cache-Control", "no-store"},
                               {"Referrer-Policy", "no-referrer"},
                               {"X-Content-Type-Options", "nosniff"}};
    // Bound to loopback only; port 0 in the options takes any free port.
    if (!server_->start("127.0.0.1", options_.port, error)) {
        server_.reset();
        return false;
    }
    core_->port = server_->port();
    port_ = core_->port;

    // Published once now, so the first poll finds a snapshot without waiting for the timer.
    publish();
    std::weak_ptr<Core> weak = core_;
    // A repeating timer republishes; it holds the core weakly and is tied to its lifetime.
    timer_ = RunLoop::main().addTimer(options_.publishInterval, true,
                                      std::weak_ptr<const void>(core_), [weak] {
                                          if (auto alive = weak.lock()) {
                                              publishFrom(*alive);
                                          }
                                      });
    started_ = true;
    return true;
}

void Renderer::stop() {
    if (!started_) {
        return;
    }
    // Cleared first, so a second stop returns at once.
    started_ = false;
    // The board is closed and the timer invalidated before the server's connections are closed and
    // its thread joined.
    core_->board.close();
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    server_->stop();
}

std::string Renderer::oneTimeUrl() {
    // Empty before start, or when no random source works.
    if (port_ == 0) {
        return {};
    }
    auto code = randomToken();
    if (!code) {
        return {};
    }
    {
        std::lock_guard lock(core_->codesMutex);
        // Each call adds a new code that works for two minutes; expired codes are removed only
        // when one is redeemed.
        core_->codes[*code] = std::chrono::steady_clock::now() + kOneTimeLife;
    }
    return "http://127.0.0.1:" + std::to_string(port_) + "/open/" + *code;
}

std::string Renderer::url() const {
    if (port_ == 0) {
        return {};
    }
    // The trailing slash is included so the page's relative links resolve under the token.
    return "http://127.0.0.1:" + std::to_string(port_) + "/s/" + core_->token + "/";
}

void Renderer::publish() {
    publishFrom(*core_);
}

std::uint64_t Renderer::version() const {
    // The version of the most recent publication on the board.
    return core_->board.current().version;
}

} // namespace quilm::web
