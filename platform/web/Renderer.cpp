#include "platform/web/Renderer.h"

#include "platform/foundation/Bundle.h"
#include "platform/web/SnapshotBoard.h"

#include <httplib.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <sys/random.h>
#include <utility>

namespace quilm::web {

struct Renderer::Core {
    RendererSource source;
    SnapshotBoard board;
    std::string token;
    int port = 0;
    std::chrono::milliseconds pollTimeout{25000};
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
constexpr const char* kErrorPolicy = "default-src 'none'";

// Long polls hold a thread each, and a browser keeps several connections open besides.
constexpr std::size_t kServerThreads = 24;
constexpr std::size_t kMaxEventBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxNameLength = 128;
constexpr std::size_t kMaxLinkLength = 8192;

using nlohmann::json;

std::optional<std::string> randomToken() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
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
        token += kHex[byte >> 4];
        token += kHex[byte & 0x0F];
    }
    return token;
}

// Compares every byte whatever the first difference, so the time taken tells nothing of the
// token.
bool sameSecret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    }
    return difference == 0;
}

// A single file name: letters, digits, '_', '-', '.', never starting with a dot nor holding "..".
bool isPlainName(std::string_view name) {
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
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(content).str();
}

void refuse(httplib::Response& res, int status) {
    res.status = status;
    res.set_header("Content-Security-Policy", kErrorPolicy);
    res.set_content(status == 403   ? "Forbidden\n"
                    : status == 404 ? "Not found\n"
                                    : "Bad request\n",
                    "text/plain; charset=utf-8");
}

bool isOwnAuthority(std::string_view authority, int port) {
    std::string suffix = ":" + std::to_string(port);
    return authority == "127.0.0.1" + suffix || authority == "localhost" + suffix;
}

void publishFrom(Renderer::Core& core) {
    json window = core.source.snapshot ? core.source.snapshot() : json();
    // Text from mail may hold broken UTF-8; it is shown with replacement characters.
    core.board.publish(window.dump(-1, ' ', false, json::error_handler_t::replace));
}

void serveResource(httplib::Response& res, const std::string& name, const std::string& type,
                   const std::string& subdir, const char* contentType,
                   const char* policy = kErrorPolicy) {
    auto path = Bundle::pathForResource(name, type, subdir);
    auto content = path ? readWholeFile(*path) : std::nullopt;
    if (!content) {
        refuse(res, 404);
        return;
    }
    res.set_header("Content-Security-Policy", policy);
    res.set_content(std::move(*content), contentType);
}

void servePageFile(httplib::Response& res, const std::string& name, const std::string& type,
                   const char* contentType) {
    serveResource(res, name, type, "web", contentType, kPagePolicy);
}

// "name.ext" into its stem, when the extension is one of `allowed`.
std::optional<std::string> stemWithExtension(std::string_view name,
                                             std::initializer_list<std::string_view> allowed) {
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

void serveSnapshot(Renderer::Core& core, const httplib::Request& req, httplib::Response& res) {
    std::uint64_t after = 0;
    if (req.has_param("after")) {
        std::string text = req.get_param_value("after");
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), after);
        if (error != std::errc() || end != text.data() + text.size()) {
            refuse(res, 400);
            return;
        }
    }
    auto published = core.board.waitAfter(after, core.pollTimeout);
    std::string body = "{\"version\":" + std::to_string(published.version) + ",\"window\":";
    body += published.window.empty() ? "null" : published.window;
    body += "}";
    res.set_header("Content-Security-Policy", kErrorPolicy);
    res.set_content(std::move(body), "application/json; charset=utf-8");
}

void serveFrame(Renderer::Core& core, const std::string& key, httplib::Response& res) {
    std::optional<WebContent> content;
    if (isPlainName(key) && core.source.webContent) {
        content = core.source.webContent(key);
    }
    if (!content) {
        refuse(res, 404);
        return;
    }
    res.set_header("Content-Security-Policy", kFramePolicy);
    std::string type =
        content->contentType.empty() ? "text/html; charset=utf-8" : content->contentType;
    res.set_content(std::move(content->body), type.c_str());
}

void postEvent(const std::shared_ptr<Renderer::Core>& core, json event) {
    std::weak_ptr<Renderer::Core> weak = core;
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

void acceptEvent(const std::shared_ptr<Renderer::Core>& core, const httplib::Request& req,
                 httplib::Response& res) {
    auto event = json::parse(req.body, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        refuse(res, 400);
        return;
    }
    postEvent(core, std::move(event));
    res.status = 202;
    res.set_header("Content-Security-Policy", kErrorPolicy);
    res.set_content("", "text/plain; charset=utf-8");
}

// A link tapped in a web view: frames run no script, so the kit points their links here and the
// tap arrives as a navigation. 204 keeps the frame where it is.
void acceptLink(const std::shared_ptr<Renderer::Core>& core, const httplib::Request& req,
                httplib::Response& res) {
    std::string id = req.get_param_value("id");
    std::string url = req.get_param_value("url");
    if (!isPlainName(id) || url.empty() || url.size() > kMaxLinkLength) {
        refuse(res, 400);
        return;
    }
    json event = {{"type", "link"}, {"id", id}, {"url", url}};
    postEvent(core, std::move(event));
    res.status = 204;
    res.set_header("Content-Security-Policy", kErrorPolicy);
}

// Everything after "/s/<token>/" once the request has passed the checks; nothing when it is
// refused (the response then says why).
std::optional<std::string> admit(const Renderer::Core& core, const httplib::Request& req,
                                 httplib::Response& res) {
    if (!isOwnAuthority(req.get_header_value("Host"), core.port)) {
        refuse(res, 403);
        return std::nullopt;
    }
    if (req.method == "POST" && req.has_header("Origin")) {
        std::string origin = req.get_header_value("Origin");
        constexpr std::string_view kScheme = "http://";
        if (origin.rfind(kScheme, 0) != 0 ||
            !isOwnAuthority(std::string_view(origin).substr(kScheme.size()), core.port)) {
            refuse(res, 403);
            return std::nullopt;
        }
    }
    constexpr std::string_view kPrefix = "/s/";
    std::string_view path = req.path;
    if (path.rfind(kPrefix, 0) != 0) {
        refuse(res, 404);
        return std::nullopt;
    }
    path.remove_prefix(kPrefix.size());
    auto slash = path.find('/');
    if (!sameSecret(path.substr(0, slash), core.token)) {
        refuse(res, 404);
        return std::nullopt;
    }
    if (slash == std::string_view::npos) {
        // The page's relative links need the trailing slash.
        res.set_redirect("/s/" + core.token + "/");
        return std::nullopt;
    }
    return std::string(path.substr(slash + 1));
}

void handleGet(const std::shared_ptr<Renderer::Core>& core, const httplib::Request& req,
               httplib::Response& res) {
    auto rest = admit(*core, req, res);
    if (!rest) {
        return;
    }
    if (rest->empty() || *rest == "index.html") {
        servePageFile(res, "index", "html", "text/html; charset=utf-8");
    } else if (*rest == "app.js") {
        servePageFile(res, "app", "js", "text/javascript; charset=utf-8");
    } else if (*rest == "style.css") {
        servePageFile(res, "style", "css", "text/css; charset=utf-8");
    } else if (*rest == "snapshot") {
        serveSnapshot(*core, req, res);
    } else if (rest->rfind("img/", 0) == 0) {
        std::string name = rest->substr(4);
        // The kit names images as the platform's PNGs; ours are drawn as SVG.
        auto stem = isPlainName(name) ? stemWithExtension(name, {"png", "svg"}) : std::nullopt;
        if (!stem) {
            refuse(res, 404);
            return;
        }
        serveResource(res, *stem, "svg", "images", "image/svg+xml");
    } else if (rest->rfind("sound/", 0) == 0) {
        std::string name = rest->substr(6);
        auto stem = isPlainName(name) ? stemWithExtension(name, {"wav"}) : std::nullopt;
        if (!stem) {
            refuse(res, 404);
            return;
        }
        serveResource(res, *stem, "wav", "", "audio/wav");
    } else if (rest->rfind("frame/", 0) == 0) {
        serveFrame(*core, rest->substr(6), res);
    } else if (*rest == "link") {
        acceptLink(core, req, res);
    } else {
        refuse(res, 404);
    }
}

} // namespace

Renderer::Renderer(RendererSource source, Options options)
    : options_(options), core_(std::make_shared<Core>()) {
    core_->source = std::move(source);
    core_->pollTimeout = options.pollTimeout;
}

Renderer::~Renderer() {
    stop();
}

bool Renderer::start(std::string& error) {
    if (started_) {
        return true;
    }
    auto token = randomToken();
    if (!token) {
        error = "no random source for the access token";
        return false;
    }
    core_->token = std::move(*token);

    server_ = std::make_unique<httplib::Server>();
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_->set_default_headers({{"Cache-Control", "no-store"},
                                  {"Referrer-Policy", "no-referrer"},
                                  {"X-Content-Type-Options", "nosniff"}});
    server_->set_payload_max_length(kMaxEventBytes);
    auto core = core_;
    server_->Get(".*", [core](const httplib::Request& req, httplib::Response& res) {
        handleGet(core, req, res);
    });
    server_->Post(".*", [core](const httplib::Request& req, httplib::Response& res) {
        auto rest = admit(*core, req, res);
        if (!rest) {
            return;
        }
        if (*rest == "event") {
            acceptEvent(core, req, res);
        } else {
            refuse(res, 404);
        }
    });

    int port = options_.port;
    if (port == 0) {
        port = server_->bind_to_any_port("127.0.0.1");
    } else if (!server_->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        error = "cannot listen on 127.0.0.1" +
                (options_.port ? ":" + std::to_string(options_.port) : std::string());
        server_.reset();
        return false;
    }
    core_->port = port;
    port_ = port;

    publish();
    serverThread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    // stop() only reaches a server that has begun listening.
    for (int waited = 0; !server_->is_running() && waited < 5000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running()) {
        error = "the server did not start";
        serverThread_.join();
        server_.reset();
        return false;
    }
    std::weak_ptr<Core> weak = core_;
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
    started_ = false;
    core_->board.close();
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    server_->stop();
    if (serverThread_.joinable()) {
        serverThread_.join();
    }
}

std::string Renderer::url() const {
    if (port_ == 0) {
        return {};
    }
    return "http://127.0.0.1:" + std::to_string(port_) + "/s/" + core_->token + "/";
}

void Renderer::publish() {
    publishFrom(*core_);
}

std::uint64_t Renderer::version() const {
    return core_->board.current().version;
}

} // namespace quilm::web
