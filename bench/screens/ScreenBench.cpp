// The screens on a folder of 10,000 messages, measured on the server side as the renderer
// works: each event is handled on the main loop, then the window is drawn into its snapshot
// and serialised. Prints the time to the first snapshot after launch, the time to open the
// folder, and percentiles over many scroll events, next to a baseline: one plain read of the
// folder's list file in the same run.
#include "core/ConnectionThread.h"
#include "core/QuilmMailAppDelegate.h"
#include "ops/FolderUtil.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/RunLoop.h"
#include "platform/kit/FrameContent.h"
#include "platform/kit/WebView.h"
#include "platform/kit/Window.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/MessageListInformation.h"
#include "store/StateInformation.h"
#include "store/UserDefaultsInitialize.h"
#include "ui/MessageViewController.h"
#include "ui/ScreenFactory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace quilm {
namespace {

using Clock = std::chrono::steady_clock;
using MLI = MessageListInformation;
using Json = kit::Json;
// The only account in the home; all message lists and state refer to it.
constexpr int kAccount = 1;
// Size of the inbox; the checks below expect exactly this many rows.
constexpr int kMessages = 10000;

// Milliseconds since `start`, as a double for sub-millisecond scroll timings.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every failed check ends the benchmark with exit code 1.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "screen bench: %s\n", what);
    std::exit(1);
}

// A receive that finds nothing: the screens start one when an account is opened.
class NoMail : public ConnectionThread::Steps {
public:
    // Both receives report success at once without touching a network, so the receive the screens
    // start ends quickly.
    bool receiveMessagesFromPop(ConnectionThread&, const AccountInformation&) override {
        return true;
    }
    void sendMessages(ConnectionThread&, const AccountInformation&, bool) override {}
    bool receiveMessagesFromImap(ConnectionThread&, const AccountInformation&) override {
        return true;
    }
    // Returns false and does nothing else.
    bool checkImapLog(ConnectionThread&, const AccountInformation&) override { return false; }
    void closeImapSession(ConnectionThread&) override {}
};

// Creates the account, default folders and an inbox of kMessages list entries directly on disk,
// with no receive involved.
void makeHome() {
    UserDefaultsInitialize::initialize();
    AccountInformation account;
    account.accountId = kAccount;
    account.address = "reader@example.org";
    account.protocolType = 0;
    account.maxFolderId = 6;
    account.maxMessageId = kMessages + 1;
    if (!account.save()) {
        fail("the account could not be saved");
    }
    FolderList folders = FolderUtil::createDefaultFolders();
    MessageList list;
    // Messages are a minute apart; every third one is unseen, 3,333 of 10,000; UIDs run from
    // 1100001 upward.
    for (int i = 1; i <= kMessages; ++i) {
        auto e = std::make_shared<MLI>();
        e->messageId = i;
        e->receiveDate = e->sentDate = 1.7e9 + i * 60;
        e->flag = i % 3 == 0 ? MLI::FlagUnseen : 0;
        e->uId = std::to_string(1100000 + i);
        e->from = "Sender " + std::to_string(i) + " <sender" + std::to_string(i) + "@example.org>";
        e->subject = "A subject line of typical length, message " + std::to_string(i);
        e->body = std::string(200, 'p');
        list.push_back(std::move(e));
    }
    // Folder -1 gets the full list and the counts; every other default folder is saved with an
    // empty list.
    for (auto& f : folders) {
        if (f->folderId == -1) {
            f->messageCount = kMessages;
            f->unreadCount = kMessages / 3;
        }
        if (!MLI::saveAll(f->folderId == -1 ? list : MessageList{}, kAccount, f->folderId)) {
            fail("a message list could not be saved");
        }
    }
    if (!FolderInformation::saveAll(folders, kAccount)) {
        fail("the folders could not be saved");
    }
    StateInformation state;
    // The state records account 1 with 3,333, the unread count set on folder -1.
    state.accountArray = {{kAccount, kMessages / 3}};
    if (!state.saveAll()) {
        fail("the state could not be saved");
    }
}

// One plain open and read of folder -1's list file, timed as the reference the other figures are
// compared with.
double baselineReadMs() {
    const std::string path = MLI::getPath(kAccount, -1);
    // The buffer is allocated before the clock starts, so only open and read are timed.
    std::vector<char> buffer(std::filesystem::file_size(path));
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A short read counts as failure, because the whole file must arrive in one read() call.
    if (fd < 0 || ::read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
        fail("the list file could not be read");
    }
    ::close(fd);
    return msSince(start);
}

// One event as the renderer handles it: the event, the work it queued, the new snapshot.
double timedEvent(kit::Window& window, const Json& event, std::string& drawn) {
    // The time covers the event, the work it queued on the main loop, and the serialised snapshot.
    const auto start = Clock::now();
    window.handleEvent(event);
    RunLoop::main().runPending();
    // `drawn` is left holding the new snapshot, which callers parse for the next event's target.
    drawn = window.snapshot().dump();
    return msSince(start);
}

// Returns the first child of the screen's content whose kind is "table"; fail() never returns, so
// no value is needed after the loop.
Json tableOf(const Json& snapshot) {
    for (const auto& child : snapshot["screen"]["content"]["children"]) {
        if (child["kind"] == "table") {
            return child;
        }
    }
    fail("no table on screen");
}

// Builds the selectRow event the renderer would send for the row at index `row` in the snapshot's
// rows; at() throws if that index is not there.
Json rowTap(const Json& snapshot, std::size_t row) {
    const Json table = tableOf(snapshot);
    const Json r = table["rows"].at(row);
    return {
        {"type", "selectRow"}, {"id", table["id"]}, {"section", r["section"]}, {"row", r["row"]}};
}

// Nearest-rank index floor(p × (n − 1)): with 500 values, p = 0.99 gives index 494 and p = 1.0 the
// last, the worst.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// A mail body of `bytes`: lines of prose with a web address and a mail address now and then.
std::string typicalBody(std::size_t bytes) {
    // Four CRLF lines, one with a web address, one with a mail address and one quoted, repeated in
    // order.
    const std::string lines[] = {
        "Thanks for the notes from yesterday; the figures look right to me.\r\n",
        "The draft is at https://example.org/docs/draft-7?rev=3 if you want to look.\r\n",
        "Ask bob.smith@example.org about the venue, he booked it last year.\r\n",
        "> Could we move the call to Thursday afternoon instead of Wednesday?\r\n",
    };
    std::string body;
    // The body reaches at least `bytes`, overshooting by less than one line.
    for (std::size_t i = 0; body.size() < bytes; ++i) {
        body += lines[i % 4];
    }
    return body;
}

// The body as the message screen builds it for its frame, and, for comparison, the time the
// mail cleaner takes over the same document (the screen does not clean what it wrote itself).
void measureBodies(int rounds) {
    // Measures a 10 KiB body and a 1 MiB body.
    for (const std::size_t size : {std::size_t{10} * 1024, std::size_t{1024} * 1024}) {
        const std::string body = typicalBody(size);
        std::vector<double> build, rewrite;
        for (int round = 0; round < rounds; ++round) {
            auto start = Clock::now();
            const std::string html = MessageViewController::convertBodyToHtml(body, 12, "v1");
            build.push_back(msSince(start));
            start = Clock::now();
            // Runs the cleaner on the generated HTML only to time it beside the build.
            const std::string framed = kit::FrameContent::sanitizeHtml(html, "v1");
            rewrite.push_back(msSince(start));
            // Treats output shorter than the plain body as lost text.
            if (framed.size() < body.size()) {
                fail("the body lost text on its way to the frame");
            }
        }
        std::printf("  message body of %7zu bytes: HTML built / cleaned      %8.2f / %.2f\n", size,
                    percentile(build, 0.5), percentile(rewrite, 0.5));
    }
}

// As at a first launch: no screens to restore, nothing cached.
void forgetScreens() {
    // The first reset makes stateInfo reload the saved state; the second drops the edited copy so
    // later readers load it from disk.
    CachedInformation& cache = CachedInformation::cachedInformation();
    cache.reset();
    if (auto state = cache.stateInfo()) {
        state->pushedViewArray.clear();
        // Clears the pushed screens and both selections, so launch shows the first screen and
        // restores nothing.
        state->selectedAccountId = state->selectedFolderId = StateInformation::kNothingSelected;
        if (!state->saveAll()) {
            fail("the state could not be saved");
        }
    }
    cache.reset();
}

// A 20 MB plain-text message, filed as a receive files it, at the top of the open folder: the
// window keeps being published (snapshot and serialisation, as the renderer's timer does) and
// then the message is opened.
void measureLargeMessage(int rounds) {
    // Runs after the rounds in run(), in the same home, so the inbox still holds its 10,000
    // messages.
    forgetScreens();
    auto message = std::make_shared<MessageInformation>();
    message->from = "Big Sender <big@example.org>";
    // A 1 MiB subject and a 20 MiB body.
    message->subject = "Quarterly export " + std::string(1024 * 1024, 'x');
    message->body = typicalBody(20 * 1024 * 1024);
    // Dated a minute after the newest list entry, so it sorts to the top of the folder.
    message->date = 1.7e9 + (kMessages + 1) * 60;
    std::int32_t messageId = 0;
    // A result below 0 means the message was not filed.
    if (MessageUtil::storeReceivedMessage(kAccount, -1, message, "big-1", messageId) < 0) {
        fail("the large message could not be filed");
    }
    // Drops this function's reference to the message before the screens start.
    message.reset();

    auto delegate =
        std::make_shared<QuilmMailAppDelegate>([] { return std::make_shared<NoMail>(); });
    ScreenFactory::installScreens(*delegate);
    delegate->applicationDidFinishLaunching();
    kit::Window& window = *delegate->window;
    std::string drawn = window.snapshot().dump();
    // The first tap opens the account, which starts a receive through NoMail.
    timedEvent(window, rowTap(Json::parse(drawn), 0), drawn);
    // Waits for that receive to finish, up to 500 × 10 ms, stopping early if there is no
    // connection.
    for (int i = 0; i < 500 && delegate->connection() && !delegate->connection()->isFinished();
         ++i) {
        RunLoop::main().runFor(0.01);
    }
    RunLoop::main().runPending();
    drawn = window.snapshot().dump();
    // The second tap opens the inbox, with the large message as its first row.
    timedEvent(window, rowTap(Json::parse(drawn), 0), drawn);
    std::vector<double> publish;
    std::size_t listBytes = 0;
    // Publishing is timed alone, 20 times per round, with no event and no queued work.
    for (int i = 0; i < 20 * rounds; ++i) {
        const auto start = Clock::now();
        drawn = window.snapshot().dump();
        publish.push_back(msSince(start));
        listBytes = drawn.size();
    }
    std::vector<double> open;
    std::size_t messageBytes = 0;
    std::size_t frameBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        drawn = window.snapshot().dump();
        open.push_back(timedEvent(window, rowTap(Json::parse(drawn), 0), drawn));
        messageBytes = drawn.size();
        // The frame's key is the text between "src":"frame/ and the next quote in the serialised
        // snapshot.
        constexpr std::string_view kSource = "\"src\":\"frame/";
        const auto src = drawn.find(kSource);
        if (src == std::string::npos) {
            fail("the opened message shows no frame");
        }
        const std::size_t keyStart = src + kSource.size();
        const std::string key = drawn.substr(keyStart, drawn.find('"', keyStart) - keyStart);
        auto content = kit::WebView::contentForKey(key);
        // Checks that the frame content still holds at least the body's 20 MiB.
        if (!content || content->body.size() < 20 * 1024 * 1024) {
            fail("the frame lost text of the large body");
        }
        frameBytes = content->body.size();
        // Taps the back button the message screen's nav reports, returning to the list for the
        // next round.
        timedEvent(window,
                   {{"type", "tap"}, {"id", Json::parse(drawn)["screen"]["nav"]["back"]["id"]}},
                   drawn);
    }
    std::printf("a 20 MB text message (1 MB subject) at the top of the folder\n");
    std::printf("  list snapshot                                        %8zu bytes\n", listBytes);
    std::printf("  publish (snapshot + serialise), median / worst      %8.3f / %.3f ms\n",
                percentile(publish, 0.5), percentile(publish, 1.0));
    std::printf("  open it: event + snapshot, median                   %8.2f ms\n",
                percentile(open, 0.5));
    std::printf("  message screen snapshot / frame content             %8zu / %zu bytes\n",
                messageBytes, frameBytes);
    // Shuts the app down and lets the main loop drain before returning.
    delegate->applicationWillTerminate();
    delegate.reset();
    RunLoop::main().runUntilIdle();
}

// Builds one home with the 10,000-message inbox, times launch, opening the folder and scrolling
// over `rounds` rounds, then times the large message and the body conversion.
int run(int rounds) {
    const std::string home = std::filesystem::temp_directory_path() /
                             ("quilm-screen-bench-" + std::to_string(::getpid()));
    if (!ApplicationHome::setUp(home)) {
        fail("no home could be made");
    }
    makeHome();

    std::vector<double> firstSnapshot, restoredSnapshot, open, scroll, baseline;
    std::size_t snapshotBytes = 0;
    // Each round launches twice: once fresh, once restoring the screens the first launch left
    // behind.
    for (int round = 0; round < rounds; ++round) {
        // Each round starts as a first launch: no screens to restore, nothing cached.
        forgetScreens();
        CachedInformation& cache = CachedInformation::cachedInformation();
        baseline.push_back(baselineReadMs());

        // The launch timing covers the delegate's creation, screen installation, launch and the
        // first serialised snapshot.
        auto start = Clock::now();
        auto delegate =
            std::make_shared<QuilmMailAppDelegate>([] { return std::make_shared<NoMail>(); });
        ScreenFactory::installScreens(*delegate);
        delegate->applicationDidFinishLaunching();
        std::string drawn = delegate->window->snapshot().dump();
        firstSnapshot.push_back(msSince(start));

        kit::Window& window = *delegate->window;
        timedEvent(window, rowTap(Json::parse(drawn), 0), drawn); // the account: its folders
        // Let the receive the account started end, as it would while the user looks.
        for (int i = 0; i < 500 && delegate->connection() && !delegate->connection()->isFinished();
             ++i) {
            RunLoop::main().runFor(0.01);
        }
        RunLoop::main().runPending();
        drawn = window.snapshot().dump();
        // The second tap opens the inbox, the first row of the account's folder list.
        open.push_back(timedEvent(window, rowTap(Json::parse(drawn), 0), drawn)); // the inbox
        if (std::getenv("QUILM_BENCH_VERBOSE")) {
            std::fprintf(stderr, "round %d: open %.2f ms\n", round, open.back());
        }
        const Json list = tableOf(Json::parse(drawn));
        // The table must report all 10,000 rows even though only a window of them is drawn.
        if (list["rowCount"] != kMessages) {
            fail("the inbox did not open with every message");
        }
        snapshotBytes = drawn.size();

        // Seeded per round, so round 0 always jumps to the same positions.
        std::mt19937 random(static_cast<unsigned>(round + 1));
        std::uniform_int_distribution<int> position(0, kMessages - 1);
        for (int i = 0; i < 500; ++i) {
            // Mostly short flicks from where the list is, sometimes a jump across it.
            const int first = i % 10 == 9 ? position(random) : (i * 7) % kMessages;
            // Each scroll asks for 20 rows from `first`.
            scroll.push_back(timedEvent(
                window, {{"type", "scroll"}, {"id", list["id"]}, {"first", first}, {"count", 20}},
                drawn));
        }
        // Terminating here is what leaves the open folder for the relaunch below to restore.
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();

        // The next start restores the folder's list from disk before its first snapshot.
        cache.reset();
        // Unlike the first launch, the state is not forgotten, so this launch opens straight into
        // the folder.
        start = Clock::now();
        delegate =
            std::make_shared<QuilmMailAppDelegate>([] { return std::make_shared<NoMail>(); });
        ScreenFactory::installScreens(*delegate);
        delegate->applicationDidFinishLaunching();
        drawn = delegate->window->snapshot().dump();
        restoredSnapshot.push_back(msSince(start));
        if (tableOf(Json::parse(drawn))["rowCount"] != kMessages) {
            fail("the restored screen is not the folder");
        }
        // Waits for the receive this launch started before shutting down again.
        for (int i = 0; i < 500 && delegate->connection() && !delegate->connection()->isFinished();
             ++i) {
            RunLoop::main().runFor(0.01);
        }
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();
    }
    // Uses the home once more before it is removed.
    measureLargeMessage(rounds);
    std::filesystem::remove_all(home);

    // The median read time; the folder-open figure is reported as a multiple of it.
    const double base = percentile(baseline, 0.5);
    std::printf("screens on a folder of %d messages, %d rounds (times in ms)\n", kMessages, rounds);
    std::printf("  baseline: one read() of the folder's list.dat      %8.2f\n", base);
    std::printf("  first snapshot after launch (median)                %8.2f\n",
                percentile(firstSnapshot, 0.5));
    std::printf("  first snapshot, restored into the folder (median)   %8.2f\n",
                percentile(restoredSnapshot, 0.5));
    std::printf(
        "  open the folder: event + snapshot (median / worst)  %8.2f / %.2f  (%.1fx baseline)\n",
        percentile(open, 0.5), percentile(open, 1.0), percentile(open, 0.5) / base);
    std::printf("  scroll events: p50 / p99 / worst                     %8.3f / %.3f / %.3f\n",
                percentile(scroll, 0.5), percentile(scroll, 0.99), percentile(scroll, 1.0));
    std::printf("  snapshot size with 20 rows in view                  %8zu bytes\n",
                snapshotBytes);
    // Does not use the home, so it runs after the home is removed.
    measureBodies(rounds);
    return 0;
}

} // namespace
} // namespace quilm

// Only --rounds is read, and its value is raised to at least 1.
int main(int argc, char** argv) {
    int rounds = 5;
    // The index steps by one, so a flag's value is also compared as a flag; only "--rounds"
    // matches.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    return quilm::run(rounds);
}
