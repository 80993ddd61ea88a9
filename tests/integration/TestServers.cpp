/*
 * Starts the loopback mail servers once for the whole gtest run by running shell scripts from the
 * source tree, reads the settings the start script leaves in servers.env into a TestServers
 * object, and lets tests seed, count, purge and inspect mail through further scripts, doveadm or
 * direct file access. A global gtest environment owns that object and publishes it through a
 * file-local pointer that TestServers::get reads, so get works only between the environment's
 * SetUp and TearDown. Every external tool goes through run, which captures its output and kills it
 * after a timeout. ServerTest::SetUp purges every user and empties the relay spool before each
 * test.
 */
#include "TestServers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QUILM_SOURCE_DIR
#error "QUILM_SOURCE_DIR must name the source tree"
#endif

// The process's own environment, copied so the child sees it plus the extra entries.
extern char** environ;

namespace quilm::test {
namespace {

namespace fs = std::filesystem;

// Builds a path under the source tree compiled in as QUILM_SOURCE_DIR, so the scripts are found
// wherever the binary runs from; e.g. "start" gives <source>/scripts/test-servers/start.
std::string script(const std::string& name) {
    return std::string(QUILM_SOURCE_DIR) + "/scripts/test-servers/" + name;
}

// Result of run: status stays -1 when pipe or fork fails, on a timeout, or when a signal ended the
// child; a failed exec shows as 127.
struct CommandResult {
    int status = -1; // exit code, or -1 if it did not exit normally in time
    std::string output;
};

// Runs argv with stdout and stderr captured; the child is killed after timeoutSeconds so a hung
// server tool cannot hang the test binary. extraEnv entries are "KEY=value".
CommandResult run(const std::vector<std::string>& argv, int timeoutSeconds,
                  const std::vector<std::string>& extraEnv = {}) {
    CommandResult result;
    // The strings own the environment text and envp only points into them, so envStrings must
    // outlive the execve call below.
    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
        envStrings.emplace_back(*e);
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    // execve wants non-const char*, so argv is copied into strings whose data() can be handed
    // over.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; the dup2 copies on 1 and 2 lose the
    // flag and stay open, so the child's output still reaches the pipe while the read end does not
    // leak into it.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        result.output = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (pid == 0) {
        // Standard input comes from /dev/null so a tool that reads it gets end of file instead of
        // waiting on the test's terminal.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
        }
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execve(cargs[0], cargs.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);

    // One deadline bounds the whole read loop, however many polls it takes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Polls in slices of at most 100 ms so the deadline is rechecked even while the child
        // stays silent; e.g. with 2500 ms left the wait is 100 ms, with 40 ms left it is 40 ms.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (r < 0 && errno != EINTR) {
            break;
        }
        // Covers both a poll timeout and an interrupted poll (r < 0 with EINTR): go back and
        // recheck the deadline.
        if (r <= 0) {
            continue;
        }
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // n == 0 is end of file, reached once every write end is closed; any other read error also
        // ends the loop.
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Only a timed-out child is killed; the note appended to the output tells the failure message
    // why the status is -1.
    if (timedOut) {
        ::kill(pid, SIGKILL);
        result.output += "\n[killed after " + std::to_string(timeoutSeconds) + " s]";
    }
    int status = 0;
    // Reaps the child, retrying when a signal interrupts the wait, so no zombie is left in either
    // case.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A timed-out run stays -1 even if the kill races with a normal exit.
    if (!timedOut && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

// Set while the environment's servers are up and null otherwise; TestServers::get reads it.
TestServers* running = nullptr;

class TestServersEnvironment : public ::testing::Environment {
public:
    // Each GTEST_FAIL returns from SetUp, so later steps are skipped and running stays null; get
    // then throws rather than hand out half-started servers.
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the six X's in place, so pattern becomes the new directory's path.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilm-servers-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            GTEST_FAIL() << "mkdtemp: " << std::strerror(errno);
        }
        // dir_ is set only once the directory exists, so the stop script in TearDown covers any
        // start attempt that got this far, even a failed one.
        dir_ = pattern;
        // The owner pid lets the servers stop themselves if this binary dies before TearDown.
        auto started = run({"/bin/bash", script("start"), dir_}, 120,
                           {"QUILM_TEST_SERVERS_OWNER=" + std::to_string(::getpid())});
        if (started.status != 0) {
            GTEST_FAIL() << "scripts/test-servers/start failed (state kept in " << dir_ << "):\n"
                         << started.output;
        }
        // The loaded object is published only after load succeeds.
        auto servers = std::make_unique<TestServers>();
        std::string error;
        if (!servers->load(dir_, error)) {
            GTEST_FAIL() << "cannot read " << dir_ << "/servers.env: " << error;
        }
        servers_ = std::move(servers);
        running = servers_.get();
    }

    void TearDown() override {
        // Cleared first so nothing reaches the servers through get while they stop.
        running = nullptr;
        servers_.reset();
        // Empty when mkdtemp failed: nothing was started and there is nothing to remove.
        if (dir_.empty()) {
            return;
        }
        auto stopped = run({"/bin/bash", script("stop"), dir_}, 60);
        if (stopped.status != 0) {
            ADD_FAILURE() << "scripts/test-servers/stop failed:\n" << stopped.output;
        }
        // Keep the logs when something went wrong.
        if (::testing::UnitTest::GetInstance()->Passed() && stopped.status == 0) {
            // Removal errors are ignored; the directory is only scratch space.
            std::error_code ec;
            fs::remove_all(dir_, ec);
        } else {
            std::cerr << "test servers' state and logs kept in " << dir_ << "\n";
        }
    }

private:
    std::string dir_;
    std::unique_ptr<TestServers> servers_;
};

// Registers the environment during static initialisation, before main runs the tests; gtest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new TestServersEnvironment);

// Reads key as a TCP port: the whole value must be a decimal number from 1 to 65535. E.g. "2143"
// gives 2143, while "0", "70000", "21x" or a missing key append a message to error and give 0;
// stoi's exceptions for empty or overflowing text end in the same path.
int toPort(const std::map<std::string, std::string>& values, const std::string& key,
           std::string& error) {
    auto it = values.find(key);
    if (it == values.end()) {
        error += key + " missing; ";
        return 0;
    }
    try {
        size_t used = 0;
        int port = std::stoi(it->second, &used);
        if (used == it->second.size() && port > 0 && port < 65536) {
            return port;
        }
    } catch (const std::exception&) {
    }
    error += key + " is not a port; ";
    return 0;
}

} // namespace

// Throws std::logic_error rather than returning a half-filled object when SetUp failed or the run
// is over.
const TestServers& TestServers::get() {
    if (!running) {
        throw std::logic_error("the test servers are not running");
    }
    return *running;
}

// Linear search; the first user with the name wins.
const TestUser& TestServers::user(const std::string& name) const {
    for (const auto& u : users) {
        if (u.name == name) {
            return u;
        }
    }
    throw std::out_of_range("no test user " + name);
}

// Skips empty lines and lines starting with #; a line without '=' or with an empty key fails, and
// error names its 1-based number. Pairs read before a failing line stay in out, and a later
// duplicate key overwrites an earlier one.
bool TestServers::parseEnv(const std::string& text, std::map<std::string, std::string>& out,
                           std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "line " + std::to_string(number) + " is not KEY=value";
            return false;
        }
        std::string value;
        // The shell quoting the script writes: 'text', with \' between quoted pieces.
        for (size_t i = eq + 1; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\'') {
                auto close = line.find('\'', i + 1);
                if (close == std::string::npos) {
                    error = "line " + std::to_string(number) + " has an unclosed quote";
                    return false;
                }
                value.append(line, i + 1, close - i - 1);
                i = close;
            } else if (c == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else {
                value += c;
            }
        }
        out[line.substr(0, eq)] = value;
    }
    return true;
}

// Missing keys and bad ports do not stop loading: each appends "KEY missing; " or "KEY is not a
// port; " to error, so one failure lists every problem, and the result is true only if error stays
// empty, which needs an empty error on entry.
bool TestServers::load(const std::string& directory, std::string& error) {
    std::ifstream in(directory + "/servers.env", std::ios::binary);
    if (!in) {
        error = "cannot open";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // values keeps every pair, including keys read elsewhere such as DOVECOT_CONF for
    // messageCount.
    values.clear();
    if (!parseEnv(text.str(), values, error)) {
        return false;
    }
    auto get = [&](const std::string& key) {
        auto it = values.find(key);
        if (it == values.end()) {
            error += key + " missing; ";
            return std::string();
        }
        return it->second;
    };
    dir = directory;
    host = get("HOST");
    tlsName = get("TLS_NAME");
    wrongTlsName = get("WRONG_TLS_NAME");
    caFile = get("CA_FILE");
    selfSignedCertFile = get("SELF_SIGNED_CERT_FILE");
    relaySpool = get("RELAY_SPOOL");
    imapPort = toPort(values, "IMAP_PORT", error);
    imapsPort = toPort(values, "IMAPS_PORT", error);
    pop3Port = toPort(values, "POP3_PORT", error);
    pop3sPort = toPort(values, "POP3S_PORT", error);
    submissionPort = toPort(values, "SUBMISSION_PORT", error);
    submissionsPort = toPort(values, "SUBMISSIONS_PORT", error);
    lmtpPort = toPort(values, "LMTP_PORT", error);
    relayPort = toPort(values, "RELAY_PORT", error);
    imapsWrongNamePort = toPort(values, "IMAPS_WRONG_NAME_PORT", error);
    pop3sWrongNamePort = toPort(values, "POP3S_WRONG_NAME_PORT", error);
    submissionsWrongNamePort = toPort(values, "SUBMISSIONS_WRONG_NAME_PORT", error);
    imapsSelfSignedPort = toPort(values, "IMAPS_SELF_SIGNED_PORT", error);
    pop3sSelfSignedPort = toPort(values, "POP3S_SELF_SIGNED_PORT", error);
    submissionsSelfSignedPort = toPort(values, "SUBMISSIONS_SELF_SIGNED_PORT", error);
    pop3NoApopPort = toPort(values, "POP3_NO_APOP_PORT", error);
    pop3sNoApopPort = toPort(values, "POP3S_NO_APOP_PORT", error);
    imapPlainOnlyPort = toPort(values, "IMAP_PLAIN_ONLY_PORT", error);
    pop3PlainOnlyPort = toPort(values, "POP3_PLAIN_ONLY_PORT", error);
    submissionPlainOnlyPort = toPort(values, "SUBMISSION_PLAIN_ONLY_PORT", error);

    users.clear();
    std::string domain = get("MAIL_DOMAIN");
    // USERS is a comma-separated list with empty pieces skipped, so "alice,,bob," gives alice and
    // bob. Each name needs its own PASSWORD_<name> entry, and its address is name@MAIL_DOMAIN.
    std::istringstream names(get("USERS"));
    std::string name;
    while (std::getline(names, name, ',')) {
        if (!name.empty()) {
            users.push_back({name, get("PASSWORD_" + name), name + "@" + domain});
        }
    }
    if (users.empty()) {
        error += "no users; ";
    }
    return error.empty();
}

bool TestServers::deliver(const std::string& userName, const std::string& raw,
                          const std::string& mailbox) const {
    // One counter per process, shared by every call, so repeated or concurrent deliveries never
    // write the same temporary file.
    static std::atomic<int> serial{0};
    std::string file = dir + "/deliver-" + std::to_string(++serial) + ".eml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << raw;
        if (!out.flush()) {
            ADD_FAILURE() << "cannot write " << file;
            return false;
        }
    }
    // The temporary file is removed whatever the script's outcome; ADD_FAILURE records the reason
    // without aborting, so callers decide with the bool.
    auto r = run({"/bin/bash", script("deliver"), dir, userName, file, mailbox}, 60);
    std::error_code ec;
    fs::remove(file, ec);
    if (r.status != 0) {
        ADD_FAILURE() << "deliver to " << userName << "/" << mailbox << " failed:\n" << r.output;
        return false;
    }
    return true;
}

bool TestServers::deliverMany(const std::string& user, const std::vector<std::string>& raws) const {
    static std::atomic<int> serial{0};
    const fs::path maildir = fs::path(dir) / "mail" / user / "Maildir";
    // The mail directory's owner is copied to every directory and file created here, so they
    // belong to the same account as the rest of the mail store.
    struct stat owner {};
    if (::stat((fs::path(dir) / "mail").c_str(), &owner) != 0) {
        ADD_FAILURE() << "no mail directory in " << dir;
        return false;
    }
    // Creates the maildir itself and its new, cur and tmp subfolders; create_directories also
    // succeeds when they already exist.
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
        const fs::path d = maildir.string() + sub;
        std::error_code ec;
        fs::create_directories(d, ec);
        if (ec || ::chown(d.c_str(), owner.st_uid, owner.st_gid) != 0) {
            ADD_FAILURE() << "cannot prepare " << d;
            return false;
        }
    }
    for (const auto& raw : raws) {
        // A counter separate from deliver's, so names stay unique and increasing across calls in
        // one process; e.g. n = 3 in process 4242 gives 1700000003.M3P4242.quilmtest.
        const int n = ++serial;
        // Maildir names sort by time first; the serial keeps the order they were given in.
        const fs::path file = maildir / "new" /
                              (std::to_string(1700000000 + n) + ".M" + std::to_string(n) + "P" +
                               std::to_string(::getpid()) + ".quilmtest");
        std::ofstream out(file, std::ios::binary);
        out << raw;
        if (!out.flush() || ::chown(file.c_str(), owner.st_uid, owner.st_gid) != 0) {
            ADD_FAILURE() << "cannot write " << file;
            return false;
        }
    }
    return true;
}

bool TestServers::purge(const std::vector<std::string>& userNames) const {
    // All users are purged by one script run, with their names as arguments after the state
    // directory.
    std::vector<std::string> argv{"/bin/bash", script("purge"), dir};
    argv.insert(argv.end(), userNames.begin(), userNames.end());
    auto r = run(argv, 60);
    if (r.status != 0) {
        ADD_FAILURE() << "purge failed:\n" << r.output;
        return false;
    }
    return true;
}

int TestServers::messageCount(const std::string& userName, const std::string& mailbox) const {
    // values.at throws std::out_of_range when servers.env lacked DOVECOT_CONF.
    auto r = run({"/usr/bin/doveadm", "-c", values.at("DOVECOT_CONF"), "-f", "tab", "mailbox",
                  "status", "-u", userName, "messages", mailbox},
                 60);
    // A non-zero exit, as for a mailbox that does not exist, gives -1.
    if (r.status != 0) {
        return -1;
    }
    // Rows are "mailbox<TAB>count" after a header row; warnings may be mixed in.
    std::istringstream lines(r.output);
    std::string row;
    while (std::getline(lines, row)) {
        // Only a row starting with the mailbox name and a tab counts; e.g. "INBOX\t3" gives 3,
        // while "INBOX\t3x" gives -1 because not all of the rest is a number.
        if (row.rfind(mailbox + "\t", 0) != 0) {
            continue;
        }
        std::string count = row.substr(mailbox.size() + 1);
        try {
            size_t used = 0;
            int n = std::stoi(count, &used);
            return used == count.size() ? n : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }
    return -1;
}

std::vector<RelayedMessage> TestServers::relayedMessages() const {
    std::vector<std::string> envelopes;
    std::error_code ec;
    // Each message is a pair of files, NAME.json with the envelope and NAME.eml with the data; an
    // unreadable spool directory sets ec and yields no entries.
    for (const auto& entry : fs::directory_iterator(relaySpool, ec)) {
        if (entry.path().extension() == ".json") {
            envelopes.push_back(entry.path().string());
        }
    }
    // Sorting the paths fixes the order of the result by file name.
    std::sort(envelopes.begin(), envelopes.end());
    std::vector<RelayedMessage> messages;
    for (const auto& path : envelopes) {
        std::ifstream envelopeFile(path, std::ios::binary);
        // With exceptions off, bad JSON gives a discarded value, checked below, instead of
        // throwing.
        auto json = nlohmann::json::parse(envelopeFile, nullptr, false);
        // Drops the 5 characters of ".json" to find the matching data file.
        std::string dataPath = path.substr(0, path.size() - 5) + ".eml";
        std::ifstream dataFile(dataPath, std::ios::binary);
        std::ostringstream data;
        data << dataFile.rdbuf();
        if (json.is_discarded() || !dataFile) {
            ADD_FAILURE() << "unreadable relay spool entry " << path;
            continue;
        }
        RelayedMessage m;
        // Missing envelope fields become an empty sender or an empty recipient list.
        m.mailFrom = json.value("mail_from", "");
        m.rcptTos = json.value("rcpt_tos", std::vector<std::string>{});
        m.data = data.str();
        messages.push_back(std::move(m));
    }
    return messages;
}

void TestServers::clearRelayed() const {
    std::error_code ec;
    // Removes every entry of the spool, not only .json and .eml pairs; errors are ignored.
    for (const auto& entry : fs::directory_iterator(relaySpool, ec)) {
        fs::remove(entry.path(), ec);
    }
}

// Runs before each ServerTest; servers() throws if the environment failed, and ASSERT_TRUE stops
// the test when the purge fails.
void ServerTest::SetUp() {
    const auto& s = servers();
    std::vector<std::string> names;
    for (const auto& u : s.users) {
        names.push_back(u.name);
    }
    ASSERT_TRUE(s.purge(names));
    s.clearRelayed();
}

} // namespace quilm::test
