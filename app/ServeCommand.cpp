/*
 * Runs the application's screens behind a local web renderer until a stop signal arrives. The
 * delegate is built, given its screens and launched first. The renderer gets its page, events and
 * web contents through callbacks that reach the delegate's window and the web view's stored
 * contents. The SIGINT and SIGTERM handlers only set a flag, which a repeating timer on the main
 * run loop polls every 0.1 s to stop the loop; the same timer reaps the browser opener. Once set,
 * the previous handlers are restored on every way out, and the delegate is told to terminate
 * before returning.
 */
#include "app/ServeCommand.h"

#include "app/ArgumentReader.h"
#include "app/WritableHome.h"
#include "core/MailSteps.h"
#include "core/QuilmMailAppDelegate.h"
#include "platform/foundation/RunLoop.h"
#include "platform/kit/WebView.h"
#include "platform/web/Renderer.h"
#include "ui/ScreenFactory.h"

#include <atomic>
#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace quilm {

namespace {

// Written only by the signal handler and read by the run loop timer; a volatile sig_atomic_t is
// the type a handler may write.
volatile sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) {
    stopRequested = 1;
}

// Hands the page's address to the desktop's browser. The address is our own, and no shell
// sees it; it works once, as other users can read a command line. The opener is reaped by the
// caller; 0 when none could be started.
pid_t openInBrowser(const std::string& url, CommandIo& io) {
    // posix_spawnp looks the program up on PATH and passes the arguments directly, with no shell
    // in between.
    pid_t pid = 0;
    std::string program = "xdg-open";
    // The argument list ends with nullptr, as exec-style argument vectors must.
    std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        io.err << "quilmmail: no browser could be started (xdg-open); open the address above\n";
        return 0;
    }
    return pid;
}

// True once the opener has ended and is reaped (or there was none).
bool reaped(pid_t pid) {
    // A pid of 0 means no opener was started, so there is nothing to wait for.
    if (pid <= 0) {
        return true;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // WNOHANG makes waitpid return 0 while the child still runs, which gives false. EINTR is tried
    // again on the next tick; any other error counts as reaped, so the timer stops asking.
    return done == pid || (done < 0 && errno != EINTR);
}

} // namespace

int ServeCommand::run(const std::vector<std::string>& args, const GlobalOptions& global,
                      CommandIo& io) {
    web::Renderer::Options options;
    bool open = false;
    // Only --port and --open are accepted. --port consumes the next argument, and 0 leaves the
    // choice of port to the renderer.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--port") {
            const auto port =
                i + 1 < args.size() ? ArgumentReader::parseInteger(args[i + 1]) : std::nullopt;
            if (!port || *port < 0 || *port > 65535) {
                return usageError(io,
                                  "--port needs a port number (0 to 65535; 0 picks a free one)");
            }
            options.port = static_cast<int>(*port);
            ++i;
        } else if (a == "--open") {
            open = true;
        } else {
            return usageError(io, "serve: unknown option " + a);
        }
    }

    WritableHome home;
    if (const int status = home.open(global.home, global.lockWait, io); status != kExitOk) {
        return status;
    }
    auto delegate =
        std::make_shared<QuilmMailAppDelegate>([] { return std::make_shared<MailSteps>(); });
    ScreenFactory::installScreens(*delegate);
    delegate->applicationDidFinishLaunching();

    web::RendererSource source;
    source.snapshot = [delegate] { return delegate->window->snapshot(); };
    source.handleEvent = [delegate](const nlohmann::json& event) {
        return delegate->window->handleEvent(event);
    };
    source.webContent = [](const std::string& key) -> std::optional<web::WebContent> {
        auto content = kit::WebView::contentForKey(key);
        if (!content) {
            return std::nullopt;
        }
        return web::WebContent{content->body, content->contentType};
    };
    source.hasWebContent = [](const std::string& key) {
        return kit::WebView::hasContentForKey(key);
    };
    // Caught from before the address is printed: whoever reads it may stop the program at once.
    stopRequested = 0;
    // An empty mask and zero flags: the handler blocks no other signals while it runs.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
    ::sigaction(SIGINT, &action, &oldInt);
    ::sigaction(SIGTERM, &action, &oldTerm);
    web::Renderer renderer(std::move(source), options);
    std::string error;
    // On failure the earlier handlers are restored and the delegate is terminated, just as after a
    // normal stop.
    if (!renderer.start(error)) {
        io.err << "quilmmail: the screens cannot be served: " << error << "\n";
        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        delegate->applicationWillTerminate();
        return kExitFailure;
    }
    io.out << "URL: " << renderer.url() << "\n";
    // Flushed so the address appears at once even when standard output is a pipe.
    io.out.flush();
    pid_t opener = 0;
    if (open) {
        opener = openInBrowser(renderer.oneTimeUrl(), io);
    }

    RunLoop& loop = RunLoop::main();
    // The lambda captures loop and opener by reference; both outlive the timer, which is
    // invalidated right after loop.run returns.
    auto watcher = loop.addTimer(0.1, true, [&loop, &opener] {
        if (opener && reaped(opener)) {
            opener = 0;
        }
        if (stopRequested) {
            loop.stop();
        }
    });
    loop.run();
    watcher->invalidate();
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);

    // The renderer is stopped before the delegate is told to terminate.
    renderer.stop();
    delegate->applicationWillTerminate();
    io.out << "quilmmail: stopped; the state is saved\n";
    return kExitOk;
}

} // namespace quilm
