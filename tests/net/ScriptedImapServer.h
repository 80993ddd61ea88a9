#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quilm::test {

// An IMAP4rev1 server on 127.0.0.1 that keeps its mailboxes in memory, for the faults a real
// server cannot be made to produce: refusals, renames and UIDVALIDITY changes by another
// client, dropped connections, missing extensions. Tests change its state directly, run the
// client, then read the state back to see where every message ended up.
//
// One mutex guards everything; each connection is served on its own thread. Changes made
// through the model reach a session with that mailbox selected as EXISTS / EXPUNGE on its next
// command; a selected mailbox that is removed or gets a new UIDVALIDITY ends the session with
// BYE, as Dovecot does.
class ScriptedImapServer {
public:
    struct Message {
        std::uint32_t uid = 0;
        std::string rfc822;
        std::set<std::string> flags; // "\\Seen", "\\Answered", "\\Deleted", "\\Draft", ...
    };
    struct Mailbox {
        std::string name;
        std::uint32_t uidValidity = 0;
        std::uint32_t uidNext = 1;
        std::vector<Message> messages; // ascending UIDs, so index + 1 is the sequence number
        std::string specialUse;        // "\\Sent", "\\Drafts", "\\Trash", "\\Junk" or empty
        bool selectable = true;
    };

    static constexpr const char* kUser = "user";
    static constexpr const char* kPassword = "secret";

    ScriptedImapServer(); // listens at once; throws if it cannot
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    int port() const { return port_; }

    // The model. Names are full paths with '/' as separator; "inbox" in any case is INBOX,
    // which always exists. Unknown mailboxes or UIDs throw std::invalid_argument.
    // uidValidity 0 picks one no mailbox has had before.
    void addMailbox(const std::string& name, std::uint32_t uidValidity = 0,
                    const std::string& specialUse = "");
    void setSelectable(const std::string& name, bool selectable);
    std::uint32_t deliver(const std::string& mailbox, const std::string& rfc822,
                          const std::set<std::string>& flags = {});
    void removeMailbox(const std::string& name);
    // Like another client's RENAME: UIDVALIDITY and UIDs stay, children move along.
    void renameMailbox(const std::string& from, const std::string& to);
    // Same name, new UIDVALIDITY, messages numbered from 1 again.
    void recreateMailbox(const std::string& name, std::uint32_t newUidValidity,
                         const std::vector<std::string>& rfc822s);
    void setUidValidity(const std::string& name, std::uint32_t uidValidity);
    void setFlags(const std::string& mailbox, std::uint32_t uid,
                  const std::set<std::string>& flags);
    // Removes the messages the predicate picks, as another client's EXPUNGE; returns how many.
    std::size_t expungeAll(const std::string& mailbox,
                           const std::function<bool(const Message&)>& predicate);

    // Read-back.
    std::vector<std::string> mailboxNames() const; // sorted
    std::optional<Mailbox> mailbox(const std::string& name) const;
    // Every mailbox (empty ones too) -> the Subject values of its messages, a message flagged
    // \Deleted as "subject [deleted]". A multiset, so a duplicated message shows.
    std::map<std::string, std::multiset<std::string>> subjects() const;
    // Every command line received across connections, in order: tag stripped, literal bytes
    // left out (the "{n}" markers stay).
    std::vector<std::string> commandLog() const;
    void clearCommandLog();
    int connections() const; // accepted so far

    // Extensions announced and honoured. Default: IMAP4rev1 UIDPLUS MOVE SPECIAL-USE. Also
    // understood: ESEARCH (SEARCH RETURN) and UNSELECT.
    void setCapabilities(std::set<std::string> capabilities);

    // Faults. Patterns are ECMAScript regexes, case-insensitive, searched in the command text
    // as commandLog() shows it. Drops are checked before refusals.
    // Every matching command gets "<tag> NO <response>" and has no effect.
    void refuse(const std::string& commandRegex, const std::string& response);
    // Only the first matching command is refused.
    void refuseOnce(const std::string& commandRegex, const std::string& response);
    // The next `times` matching commands close the connection without a reply or effect.
    void dropOn(const std::string& commandRegex, int times = 1);
    // A connection silent for longer than this gets "* BYE Autologout" and is closed. Zero or
    // less turns it off (a silent connection is still closed after 60 s).
    void dropAfterIdleSeconds(double seconds);
    void clearFaults();
    // The hierarchy delimiter LIST shows (paths in the model keep '/'); a NUL or a line break
    // goes as a literal, as a server that allows it would send it.
    void setListedSeparator(const std::string& separator);
    // How deep BODYSTRUCTURE and BODY[n.m] follow nested multiparts (default 8; deeper ones are
    // one opaque part).
    void setMaxPartDepth(int depth);

private:
    struct Box {
        Mailbox mailbox;
        std::uint64_t identity = 0; // survives renames, not removal or recreation
    };
    struct Fault {
        std::regex pattern;
        std::string response;
        bool drop = false;
        int remaining = -1; // -1: every match
    };
    class Session;

    Box* find(const std::string& name);
    const Box* find(const std::string& name) const;
    Box& existing(const std::string& name);
    Box* findIdentity(std::uint64_t identity);
    Box& create(const std::string& name, std::uint32_t uidValidity);
    std::uint32_t freshUidValidity();
    void renameLocked(const std::string& from, const std::string& to);
    bool hasCapability(const std::string& name) const;
    std::string capabilityLine() const;
    void acceptLoop();
    void serve(int fd);

    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
    std::uint64_t nextIdentity_ = 1;
    std::set<std::uint32_t> usedUidValidities_;
    std::uint32_t nextUidValidity_ = 1000;
    std::set<std::string> capabilities_;
    std::vector<Fault> faults_;
    double idleSeconds_ = 0;
    std::string listedSeparator_ = "/";
    int maxPartDepth_ = 8;
    std::vector<std::string> log_;
    int connections_ = 0;
    std::set<int> liveSockets_;

    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1}; // written once on shutdown, so every waiting poll returns at once
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::vector<std::thread> sessionThreads_; // only the accept thread adds, before it is joined
};

} // namespace quilm::test
