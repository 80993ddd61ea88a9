// Receiving and sending against the loopback test servers, next to a raw client in the same
// run: 1,000 messages (about 21 MB, text and attachments) received over POP3 with TLS into an
// empty home, the same fetched over IMAP with TLS by the IMAP client, and 100 queued messages
// sent over one TLS submission session. The raw clients
// speak the protocol with OpenSSL directly and keep nothing. Run as root (the servers need it):
//   quilm_mail_bench [--rounds N] [--messages N] [--sends N]
#include "codec/Base64Encoding.h"
#include "core/MailSteps.h"
#include "net/ImapClient.h"
#include "net/SocketConnection.h"
#include "ops/FolderUtil.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/UserDefaults.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/FolderInformation.h"
#include "store/MessageInformation.h"
#include "store/SMTPInformation.h"
#include "store/StateInformation.h"
#include "store/UserDefaultsInitialize.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace quilm;

namespace {

// The source tree's path as built in through QUILM_SOURCE_DIR; the server scripts are found under
// it.
std::string sourceDir() {
    return QUILM_SOURCE_DIR;
}

// Returns the command's exit code, or -1 when it did not exit normally, for example when a signal
// killed it.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Parses KEY=value lines into a map. Empty lines, lines starting with '#' and lines without '='
// are skipped, and a value wrapped in single quotes loses them, so CA_FILE='/tmp/ca.pem' yields
// "/tmp/ca.pem". A key that appears twice keeps its last value, and a missing file gives an empty
// map.
std::map<std::string, std::string> readEnv(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) {
            continue;
        }
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            value = value.substr(1, value.size() - 2);
        }
        values[line.substr(0, eq)] = value;
    }
    return values;
}

// Steady-clock seconds since an arbitrary epoch; only the difference between two calls means
// anything.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- the mailbox ----

std::string base64Lines(std::mt19937& random, std::size_t bytes) {
    // Random bytes from the caller's generator, so a fixed seed gives the same attachment on every
    // run.
    Bytes data(bytes);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(random());
    }
    const Bytes encoded = Base64Encoding::dataEncodedWithBase64_2(data.data(), data.size(), false);
    return std::string(encoded.begin(), encoded.end());
}

// Mostly short text mail, every fourth with a 60 KB attachment: about 21 MB for 1,000.
std::string benchMessage(std::mt19937& random, int n) {
    std::string m = "From: Sender " + std::to_string(n % 17) + " <s" + std::to_string(n % 17) +
                    "@example.org>\r\nTo: alice@localhost\r\nSubject: Report number " +
                    std::to_string(n) +
                    "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
                    "Message-ID: <bench" +
                    std::to_string(n) +
                    "@example.org>\r\n"
                    "MIME-Version: 1.0\r\n";
    // Forty CRLF lines of text make up the plain body of every message.
    std::string text;
    for (int line = 0; line < 40; ++line) {
        text += "Line " + std::to_string(line) +
                " of the report, with enough words to look like real mail text here.\r\n";
    }
    // Three of every four messages are plain text; only multiples of four, such as 4, 8 and 12,
    // take the multipart branch.
    if (n % 4 != 0) {
        return m + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + text;
    }
    // Text part, then a base64 "scan.pdf" part built from 60 KiB of random bytes, closed by the
    // final "--part--" boundary.
    return m +
           "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n--part\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
           text +
           "--part\r\nContent-Type: application/pdf; name=\"scan.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64Lines(random, 60 * 1024) + "\r\n--part--\r\n";
}

// Writes `count` messages straight into the user's Maildir/new under the servers' directory and
// returns their total size in bytes. It returns 0 when the mail directory is missing or any chown
// fails. Every directory and file is given the owner of that mail directory, so the servers can
// read what root wrote here.
std::size_t fillMaildir(const std::string& serversDir, int count, const std::string& user = "alice",
                        bool small = false) {
    const fs::path root = fs::path(serversDir) / "mail" / user / "Maildir";
    struct stat owner {};
    // The mail directory's owner and group are read once and reused for each chown below.
    if (::stat((fs::path(serversDir) / "mail").c_str(), &owner) != 0) {
        return 0;
    }
    // A fixed seed makes the mailbox the same in every run.
    std::mt19937 random(11);
    std::size_t total = 0;
    // The empty suffix creates the Maildir root itself, and new, cur and tmp are created beneath
    // it.
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
        fs::create_directories(root.string() + sub);
        if (::chown((root.string() + sub).c_str(), owner.st_uid, owner.st_gid) != 0) {
            return 0;
        }
    }
    for (int n = 1; n <= count; ++n) {
        // With `small`, each message is a short note of a few headers and one body line, with no
        // attachment.
        const std::string text =
            small ? "From: s@example.org\r\nTo: " + user + "@localhost\r\nSubject: Note " +
                        std::to_string(n) +
                        "\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n\r\nA short note.\r\n"
                  : benchMessage(random, n);
        total += text.size();
        // Names like "1700000003.M3P1.bench" for n = 3 are unique per message.
        const fs::path file =
            root / "new" / (std::to_string(1700000000 + n) + ".M" + std::to_string(n) + "P1.bench");
        std::ofstream(file, std::ios::binary) << text;
        if (::chown(file.c_str(), owner.st_uid, owner.st_gid) != 0) {
            return 0;
        }
    }
    return total;
}

// ---- a raw TLS client ----

class RawTls {
public:
    RawTls(const std::string& host, int port, const std::string& caFile) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set1_host(ssl_, host.c_str());
        ok_ = SSL_connect(ssl_) == 1;
    }
    // Frees the SSL object only if the connect got far enough to make it; the context and socket
    // are always released.
    ~RawTls() {
        if (ssl_) {
            SSL_free(ssl_);
        }
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // True only after a completed TLS handshake; callers check it before the first send or read.
    bool ok() const { return ok_; }
    // Succeeds only when one SSL_write takes the whole text.
    bool send(const std::string& text) {
        return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
               static_cast<int>(text.size());
    }
    // Reads until the bytes received end with `end`; the byte count, or -1.
    long readUntil(std::string_view end) {
        // The count covers every byte read, terminator included.
        long total = 0;
        std::string tail;
        char buffer[65536];
        for (;;) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) {
                return -1;
            }
            total += n;
            tail.append(buffer, static_cast<std::size_t>(n));
            // Only the last 64 bytes are kept, enough to hold any terminator used here, so a 60 KB
            // message does not grow the buffer.
            if (tail.size() > 64) {
                tail.erase(0, tail.size() - 64);
            }
            if (tail.ends_with(end)) {
                return total;
            }
        }
    }

    // Reads until a whole line begins with `tag` and a space; the byte count, or -1.
    long readTagged(const std::string& tag) {
        // The tag is matched with its following space, so tag "f" does not match a line starting
        // "fo".
        const std::string start = tag + " ";
        long total = 0;
        // Holds the current line's first few bytes. It carries over between reads, so a line split
        // across two SSL_read calls still matches.
        std::string line;
        char buffer[65536];
        for (;;) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) {
                return -1;
            }
            // The whole chunk counts, even bytes after the tagged line.
            total += n;
            for (int i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    if (line.starts_with(start)) {
                        return total;
                    }
                    line.clear();
                } else if (line.size() < start.size()) {
                    line.push_back(buffer[i]);
                }
            }
        }
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
};

// Logs in, RETRs every message and discards it; the bytes received, or -1.
long rawReceive(const std::map<std::string, std::string>& env, int count) {
    // Each step below needs the previous one to succeed; the first failure ends the login with -1.
    RawTls c(env.at("TLS_NAME"), std::stoi(env.at("POP3S_PORT")), env.at("CA_FILE"));
    if (!c.ok() || c.readUntil("\r\n") < 0 || !c.send("USER alice\r\n") ||
        c.readUntil("\r\n") < 0 || !c.send("PASS " + env.at("PASSWORD_alice") + "\r\n") ||
        c.readUntil("\r\n") < 0) {
        return -1;
    }
    long total = 0;
    // POP3 numbers the messages from 1, matching the order fillMaildir wrote them.
    for (int n = 1; n <= count; ++n) {
        if (!c.send("RETR " + std::to_string(n) + "\r\n")) {
            return -1;
        }
        // A RETR reply ends with a line holding a single dot, and the count includes that reply's
        // status line.
        const long got = c.readUntil("\r\n.\r\n");
        if (got < 0) {
            return -1;
        }
        total += got;
    }
    // The QUIT reply is not awaited, and its result does not change the total.
    c.send("QUIT\r\n");
    return total;
}

// Logs in over IMAPS and selects the inbox; false on any refusal.
bool rawImapOpen(RawTls& c, const std::map<std::string, std::string>& env,
                 const std::string& user) {
    // The password goes through ImapCommand::quoted so special characters do not break the LOGIN
    // line; the tags "l" and "s" mark the end of each reply.
    return c.ok() && c.readUntil("\r\n") >= 0 &&
           c.send("l LOGIN " + user + " " + ImapCommand::quoted(env.at("PASSWORD_" + user)) +
                  "\r\n") &&
           c.readTagged("l") >= 0 && c.send("s SELECT INBOX\r\n") && c.readTagged("s") >= 0;
}

// Fetches each message's structure, header and first part as the client does, one round trip
// per message, keeping nothing; the bytes received, or -1.
long rawImapFetch(RawTls& c, int firstUId, int lastUId) {
    // The range is inclusive; with firstUId above lastUId nothing is fetched and only LOGOUT is
    // sent.
    long total = 0;
    for (int uId = firstUId; uId <= lastUId; ++uId) {
        if (!c.send("f UID FETCH " + std::to_string(uId) +
                    " (UID BODYSTRUCTURE RFC822.HEADER BODY.PEEK[1])\r\n")) {
            return -1;
        }
        // Each FETCH waits for its tagged completion before the next is sent, giving one round
        // trip per message.
        const long got = c.readTagged("f");
        if (got < 0) {
            return -1;
        }
        total += got;
    }
    // LOGOUT's reply is not read.
    c.send("o LOGOUT\r\n");
    return total;
}

// Alice's messages 1 to `count`, fetched as above; the bytes received, or -1.
long rawImapReceive(const std::map<std::string, std::string>& env, int count) {
    // UIDs 1 to `count` match the order in which the messages were written.
    RawTls c(env.at("TLS_NAME"), std::stoi(env.at("IMAPS_PORT")), env.at("CA_FILE"));
    return rawImapOpen(c, env, "alice") ? rawImapFetch(c, 1, count) : -1;
}

// Counts what the IMAP client hands over and keeps none of it.
struct CountingDelegate : ImapClientDelegate {
    // Number of addMessageCallback calls; every other callback does nothing, and the folder-id
    // callback returns 0.
    int messages = 0;
    int issueFolderIdCallback(int) override { return 0; }
    void addFolderCallback(int, const FolderInformation&) override {}
    void deleteFolderCallback(int, int) override {}
    void moveFolderCallback(int, int, int) override {}
    void renameFolderCallback(int, int, const std::string&) override {}
    void updateFolderUIdCallback(int, int, const std::string&) override {}
    void addMessageCallback(int, int, std::shared_ptr<MessageInformation>,
                            std::shared_ptr<MessageListInformation>) override {
        ++messages;
    }
    void updateParticularFolderPathCallback(int, int, const std::string&) override {}
};

// The IMAP client fetching and parsing every message into records; false on any failure.
bool imapClientReceive(const std::map<std::string, std::string>& env, int count) {
    // The delegate is a local object, so the client must not use it after this function returns.
    ImapClient client;
    CountingDelegate counted;
    client.delegate = &counted;
    // Both calls signal success by returning 1; on any other value the server's last message is
    // printed.
    if (client.connectTo(env.at("TLS_NAME"), std::stoi(env.at("IMAPS_PORT")), true) != 1 ||
        client.login("alice", env.at("PASSWORD_alice"), 1, "alice@localhost", 2) != 1) {
        std::cerr << client.getServerMessage() << "\n";
        return false;
    }
    // A hand-built INBOX record, with none loaded from a store, is enough for retrieveMessage to
    // address the folder.
    FolderInformation inbox;
    inbox.folderId = FolderInformation::Inbox;
    inbox.uId = "inbox";
    inbox.folderPathOnServer = "INBOX";
    for (int uId = 1; uId <= count; ++uId) {
        // UIDs are passed as strings, 1 to `count`, one retrieve per message.
        if (client.retrieveMessage(inbox, std::to_string(uId)) != 1) {
            std::cerr << client.getServerMessage() << "\n";
            return false;
        }
    }
    client.quit();
    client.close();
    // Success also requires one callback per message, so a retrieve that returned 1 but delivered
    // nothing fails here.
    return counted.messages == count;
}

// Logs in and sends `count` small messages in one session; false on any refusal.
bool rawSend(const std::map<std::string, std::string>& env, int count) {
    // Submission with implicit TLS; the session stays open for all `count` messages.
    RawTls c(env.at("TLS_NAME"), std::stoi(env.at("SUBMISSIONS_PORT")), env.at("CA_FILE"));
    // Every reply here is one line: HELO, AUTH PLAIN and the mail commands.
    const auto reply = [&]() { return c.readUntil("\r\n") > 0; };
    // The explicit length of 7 keeps both NUL bytes, giving the PLAIN form NUL user NUL password;
    // without it the string would stop at the first NUL.
    std::string plain = std::string("\0alice\0", 7) + env.at("PASSWORD_alice");
    const Bytes b64 = Base64Encoding::dataEncodedWithBase64(
        reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    // Drops the last byte the encoder returns before putting the result on the AUTH line.
    const std::string auth(b64.begin(), b64.end() - 1);
    if (!c.ok() || !reply() || !c.send("HELO bench\r\n") || !reply() ||
        !c.send("AUTH PLAIN " + auth + "\r\n") || !reply()) {
        return false;
    }
    // Each message needs four replies: MAIL FROM, RCPT TO, DATA's go-ahead, and the acceptance
    // after the final dot.
    for (int n = 0; n < count; ++n) {
        // The body ends with the lone-dot line, so sending it finishes DATA.
        const std::string data = "From: alice@localhost\r\nTo: bob@localhost\r\nSubject: raw " +
                                 std::to_string(n) + "\r\n\r\nA short note.\r\n.\r\n";
        if (!c.send("MAIL FROM:<alice@localhost>\r\n") || !reply() ||
            !c.send("RCPT TO:<bob@localhost>\r\n") || !reply() || !c.send("DATA\r\n") || !reply() ||
            !c.send(data) || !reply()) {
            return false;
        }
    }
    // QUIT is not awaited; success means every message was accepted.
    c.send("QUIT\r\n");
    return true;
}

// ---- ours ----

void makeHome(const std::string& home, const std::map<std::string, std::string>& env) {
    // Starts from nothing: any home left by a previous round is removed, then the cached state and
    // user defaults are reset, so no earlier run leaks in.
    fs::remove_all(home);
    ApplicationHome::setUp(home);
    CachedInformation::cachedInformation().reset();
    UserDefaults::resetStandardUserDefaults();
    UserDefaultsInitialize::initialize();
    // Raises the kMaxMessage default to 100000 for this home.
    UserDefaults::standardUserDefaults()->setInteger(100000, UserDefaultsInitialize::kMaxMessage);
    // A POP3 account with TLS on the test server's POP3S port, linked to SMTP record 1 for
    // sending.
    AccountInformation a;
    a.accountId = 1;
    a.hostName = env.at("TLS_NAME");
    a.port = std::stoi(env.at("POP3S_PORT"));
    a.useSSL = true;
    a.userName = "alice";
    a.password = env.at("PASSWORD_alice");
    a.address = "alice@localhost";
    a.name = "Alice";
    a.primarySmtpId = 1;
    a.maxFolderId = 5;
    // Exit code 3 on any save failure; in a child, inChild reports it as the status.
    if (!a.save()) {
        std::exit(3);
    }
    SMTPInformation s;
    s.smtpId = 1;
    s.hostName = env.at("TLS_NAME");
    s.port = std::stoi(env.at("SUBMISSIONS_PORT"));
    s.useSSL = true;
    s.userName = "alice";
    s.password = env.at("PASSWORD_alice");
    s.authenticationType = 0;
    StateInformation state;
    // The state lists account 1 with a second value of 0.
    state.accountArray = {{1, 0}};
    if (!s.save() || !state.saveAll() ||
        !FolderInformation::saveAll(FolderUtil::createDefaultFolders(), 1)) {
        std::exit(3);
    }
    // Drops what the saves cached, so the timed run loads the account from disk as a fresh start
    // does.
    CachedInformation::cachedInformation().reset();
}

// Runs one flow of the connection thread to its end; the number of error events. A single
// IMAP account's run would stay connected and idle afterwards, as the application does; it is
// stopped there.
int runThread(std::int32_t type) {
    // Counts the events whose type key is kErrorOccured; the thread delivers them through the
    // callback below.
    std::atomic<int> errors{0};
    ConnectionThread thread(
        [&](ConnectionThread::Payload p) {
            const auto it = p.find(ConnectionThread::kTypeKey);
            if (it != p.end() && it->second.integerValue() == ConnectionThread::kErrorOccured) {
                ++errors;
            }
        },
        std::make_shared<MailSteps>());
    // Current and next account are both 1 and isAll is false, so the run covers this account only.
    thread.setCurrentAccountId(1);
    thread.setNextAccountId(1);
    thread.setIsAll(false);
    thread.setType(type);
    thread.start();
    // Polls every 2 ms. An IMAP run that reaches kIdling is cancelled, so the loop ends after the
    // receive and not in the idle state.
    while (!thread.isFinished()) {
        if (thread.type() == ConnectionThread::kIdling) {
            thread.cancel();
        }
        ::usleep(2000);
    }
    thread.join();
    // The count of error events; the callers treat any non-zero value as failure.
    return errors;
}

// An IMAP account of `user` over TLS in place of the POP3 one.
void makeImapHome(const std::string& home, const std::map<std::string, std::string>& env,
                  const std::string& user) {
    // Builds the POP3 home first, then reloads its saved account and changes it in place.
    makeHome(home, env);
    AccountInformation a;
    a.accountId = 1;
    if (!a.load()) {
        std::exit(3);
    }
    // Protocol type 1 with the IMAPS port makes this an IMAP account for `user`, using that user's
    // password from the environment.
    a.protocolType = 1;
    a.port = std::stoi(env.at("IMAPS_PORT"));
    a.userName = user;
    a.password = env.at("PASSWORD_" + user);
    a.address = user + "@localhost";
    if (!a.save()) {
        std::exit(3);
    }
    // The cache is reset again so the run reads the changed account.
    CachedInformation::cachedInformation().reset();
}

// What a first synchronisation of an empty folder moves, by a raw client that keeps nothing:
// log-in, SELECT, the UID searches, and the newest `fetched` messages one round trip each.
bool rawImapFirstSync(const std::map<std::string, std::string>& env, const std::string& user,
                      int count, int fetched) {
    // Mirrors the client's first sync: two UID searches, then rawImapFetch of the newest `fetched`
    // UIDs. With count 1000 and fetched 20 that is UIDs 981 to 1000.
    RawTls c(env.at("TLS_NAME"), std::stoi(env.at("IMAPS_PORT")), env.at("CA_FILE"));
    return rawImapOpen(c, env, user) && c.send("a UID SEARCH ALL SINCE 01-Jan-2000\r\n") &&
           c.readTagged("a") >= 0 && c.send("d UID SEARCH DELETED SINCE 01-Jan-2000\r\n") &&
           c.readTagged("d") >= 0 && rawImapFetch(c, count - fetched + 1, count) >= 0;
}

// Results from one child: wall time, user plus system CPU, peak RSS in the kilobytes Linux reports
// for ru_maxrss, and the exit status, or -1 if the child did not exit normally.
struct Measured {
    double seconds = 0;
    double cpuSeconds = 0;
    long maxRssKb = 0;
    int status = 0;
};

// Runs `work` in a child process, so that its peak memory is its own.
Measured inChild(const std::function<int()>& work) {
    // Wall time here includes the fork and the child's setup, which is why the timed runs also
    // write their own timing.
    const double start = seconds();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _Exit ends the child at once, with no destructors or atexit handlers, and passes on
        // work()'s return value; the OS keeps only its low 8 bits.
        std::_Exit(work());
    }
    // wait4 returns the rusage of this child alone, so its CPU and peak memory are not mixed with
    // the parent's.
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto cpu = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    };
    return {seconds() - start, cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The child's own timing of its run, handed to the parent through the home.
void writeSeconds(const std::string& home, double value) {
    // Written in the child, read by the parent through readSeconds after the child has exited.
    std::ofstream(home + "/run-seconds") << value;
}

// Returns 0 when the file is missing or unreadable.
double readSeconds(const std::string& home) {
    double value = 0;
    std::ifstream(home + "/run-seconds") >> value;
    return value;
}

// Takes a copy to sort; for an even count it returns the upper middle element, so {3, 1, 2, 4}
// gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

// Options come in flag/value pairs; unknown flags are skipped and a value atoi cannot read becomes
// 0.
int main(int argc, char** argv) {
    int rounds = 3;
    int messages = 1000;
    int sends = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (a == "--rounds") {
            rounds = value;
        } else if (a == "--messages") {
            messages = value;
        } else if (a == "--sends") {
            sends = value;
        }
    }
    // One directory per process id, so runs running at the same time do not share files.
    const std::string dir =
        fs::temp_directory_path() / ("quilm-mail-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Group and others get search permission only, so server processes running as other users can
    // reach their mail directories below it.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string scripts = sourceDir() + "/scripts/test-servers/";
    ::setenv("QUILM_TEST_SERVERS_OWNER", std::to_string(::getpid()).c_str(), 1);
    if (run("bash " + scripts + "start " + dir + "/servers >/dev/null") != 0) {
        std::cerr << "the test servers did not start\n";
        return 1;
    }
    // Ports, TLS name, CA file and the PASSWORD_<user> entries used below all come from this file,
    // which the start script wrote.
    const auto env = readEnv(dir + "/servers/servers.env");
    // Lets the application's own connections accept the test servers' certificates.
    SocketConnection::setExtraCAFile(env.at("CA_FILE"));
    // Writes Alice's mailbox; every POP3 and IMAP measurement below reads these messages.
    const std::size_t bytes = fillMaildir(dir + "/servers", messages);
    std::printf("mailbox: %d messages, %.1f MB\n", messages, static_cast<double>(bytes) / 1e6);

    std::vector<double> raw;
    std::vector<double> ours;
    std::vector<double> cpu;
    long rss = 0;
    // Each round times the raw POP3 client in this process, then the application's receive in a
    // fresh child.
    for (int round = 0; round < rounds; ++round) {
        const double start = seconds();
        if (rawReceive(env, messages) < 0) {
            std::cerr << "the raw POP3 client failed\n";
            return 1;
        }
        // The raw time includes connect, handshake and login.
        raw.push_back(seconds() - start);
        const std::string home = dir + "/home";
        // The run itself is timed, not making the empty home before it.
        const Measured m = inChild([&] {
            makeHome(home, env);
            const double start = seconds();
            const int errors = runThread(ConnectionThread::kReceiveOnly);
            writeSeconds(home, seconds() - start);
            return errors;
        });
        if (m.status != 0) {
            std::cerr << "our receive reported " << m.status << " errors\n";
            return 1;
        }
        // Records the child's own timing of the run, which excludes makeHome; CPU and RSS still
        // cover the whole child.
        ours.push_back(readSeconds(home));
        cpu.push_back(m.cpuSeconds);
        rss = std::max(rss, m.maxRssKb);
    }
    std::printf("receive %d messages over TLS: raw client %.2f s, quilmmail %.2f s (%.2fx; "
                "%.2f s of it on the CPU), peak RSS %.1f MB\n",
                messages, median(raw), median(ours), median(ours) / median(raw), median(cpu),
                static_cast<double>(rss) / 1024);

    // The IMAP account's receive: a first synchronisation into an empty home (an empty folder
    // fetches its 20 newest messages first), then a receive with nothing new, for this mailbox
    // and for one of 10,000 short messages.
    const int bigFolder = 10000;
    // Carol's: Bob receives the sends below, and a large mailbox would slow his deliveries.
    fillMaildir(dir + "/servers", bigFolder, "carol", true);
    // Alice's mailbox of `messages` attachment-laden mails and Carol's 10,000 short notes are each
    // measured the same way.
    for (const auto& [user, count] :
         std::vector<std::pair<std::string, int>>{{"alice", messages}, {"carol", bigFolder}}) {
        std::vector<double> rawFirst;
        std::vector<double> first;
        std::vector<double> again;
        std::vector<double> warm;
        long imapRss = 0;
        for (int round = 0; round < rounds; ++round) {
            const double start = seconds();
            // The raw client does what the first sync moves: 20 newest messages after the
            // searches.
            if (!rawImapFirstSync(env, user, count, 20)) {
                std::cerr << "the raw IMAP client failed\n";
                return 1;
            }
            rawFirst.push_back(seconds() - start);
            const std::string home = dir + "/home";
            // Three receives in one child into the same home: the first sync, then two runs that
            // find nothing new.
            const Measured m = inChild([&] {
                makeImapHome(home, env, user);
                double start = seconds();
                int errors = runThread(ConnectionThread::kReceiveOnly);
                const double firstRun = seconds() - start;
                start = seconds();
                errors += runThread(ConnectionThread::kReceiveOnly);
                const double secondRun = seconds() - start;
                start = seconds();
                errors += runThread(ConnectionThread::kReceiveOnly);
                // Three space-separated timings, read back in the same order below.
                std::ofstream(home + "/run-seconds")
                    << firstRun << " " << secondRun << " " << seconds() - start;
                return errors;
            });
            if (m.status != 0) {
                std::cerr << "our IMAP receive reported " << m.status << " errors\n";
                return 1;
            }
            double firstRun = 0;
            double secondRun = 0;
            double thirdRun = 0;
            // If the file is missing, all three values stay 0.
            std::ifstream(home + "/run-seconds") >> firstRun >> secondRun >> thirdRun;
            first.push_back(firstRun);
            again.push_back(secondRun);
            warm.push_back(thirdRun);
            imapRss = std::max(imapRss, m.maxRssKb);
        }
        std::printf("IMAP folder of %d messages over TLS: first receive %.2f s against a raw "
                    "client's %.2f s (%.2fx), then with nothing new %.3f s and %.3f s; peak RSS "
                    "%.1f MB\n",
                    count, median(first), median(rawFirst), median(first) / median(rawFirst),
                    median(again), median(warm), static_cast<double>(imapRss) / 1024);
    }

    // The vectors are reused for the IMAP fetch comparison.
    raw.clear();
    ours.clear();
    // Both clients run in this process, fetching the same UIDs one round trip each.
    for (int round = 0; round < rounds; ++round) {
        double start = seconds();
        if (rawImapReceive(env, messages) < 0) {
            std::cerr << "the raw IMAP client failed\n";
            return 1;
        }
        raw.push_back(seconds() - start);
        start = seconds();
        if (!imapClientReceive(env, messages)) {
            std::cerr << "the IMAP client failed\n";
            return 1;
        }
        ours.push_back(seconds() - start);
    }
    std::printf("fetch %d messages over IMAP with TLS (structure, header, first part; parsed, "
                "not stored): raw client %.2f s, quilmmail %.2f s (%.2fx)\n",
                messages, median(raw), median(ours), median(ours) / median(raw));

    // Cleared again for the send comparison.
    raw.clear();
    ours.clear();
    // Each round first sends `sends` messages raw, then times the application's send of as many
    // queued messages.
    for (int round = 0; round < rounds; ++round) {
        const double start = seconds();
        if (!rawSend(env, sends)) {
            std::cerr << "the raw SMTP client failed\n";
            return 1;
        }
        raw.push_back(seconds() - start);
        const std::string home = dir + "/home";
        // Queued beforehand, as the composer leaves them; only the send is timed.
        const Measured m = inChild([&] {
            // A fresh POP3 home whose SMTP record points at the submission port.
            makeHome(home, env);
            for (int n = 0; n < sends; ++n) {
                // Each message goes to Bob; Carol's large mailbox is kept away from these
                // deliveries.
                auto message = std::make_shared<MessageInformation>();
                message->from = "Alice <alice@localhost>";
                message->toArray = {"bob@localhost"};
                message->subject = "queued " + std::to_string(n);
                message->body = "A short note.";
                // createMessageToSend returning 0 is treated as failure, which the child reports
                // as exit status 100.
                if (MessageUtil::createMessageToSend(1, -3, message) == 0) {
                    return 100;
                }
            }
            // The timing starts after queueing, so only the send thread is measured.
            const double start = seconds();
            const int errors = runThread(ConnectionThread::kSendOnly);
            writeSeconds(home, seconds() - start);
            return errors;
        });
        if (m.status != 0) {
            std::cerr << "our send failed (" << m.status << ")\n";
            return 1;
        }
        ours.push_back(readSeconds(home));
    }
    std::printf("send %d messages over one TLS session: raw client %.2f s, quilmmail %.2f s "
                "(%.2fx)\n",
                sends, median(raw), median(ours), median(ours) / median(raw));
    // Stops the servers and removes the whole run directory, servers' mailboxes included.
    run("bash " + scripts + "stop " + dir + "/servers >/dev/null");
    fs::remove_all(dir);
    return 0;
}
