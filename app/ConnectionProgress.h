#pragma once

#include "app/CommandIo.h"
#include "core/ConnectionThread.h"

#include <cstdint>
#include <set>
#include <string>

namespace quilm {

// Shows the events of one run of the connection thread and works out its exit status. Runs on
// the main thread only.
//
// Live: one line on the terminal, rewritten in place (account, step, message i of n).
// Lines: one plain line per step. Json: one JSON object per event, on one line. Quiet: errors
// only. Errors always go to io.err as the localised title and the server's reply.
class ConnectionProgress {
public:
    enum class Mode { Live, Lines, Json, Quiet };

    ConnectionProgress(Mode mode, CommandIo& io) : mode_(mode), io_(io) {}

    void show(const ConnectionThread::Payload& payload);
    // Ends a live line so that what follows starts on a line of its own.
    void finish();

    // 0 when no error came; kExitPartialFailure when some mail went through (or a receive
    // completed) besides the errors; with nothing done, kExitConnectFailed or kExitLoginFailed
    // when every error was of that kind, else kExitFailure.
    int exitStatus() const;

    int received() const { return received_; }
    int sent() const { return sent_; }

    // The exit status an error event stands for, from its localised title and detail and
    // whether any message was sent before it.
    static int classifyError(const std::string& title, const std::string& detail, bool anySent);

private:
    std::string accountLabel(std::int32_t accountId) const;
    std::string describe(const ConnectionThread::Payload& payload) const;
    void showLive(const ConnectionThread::Payload& payload, const std::string& step);
    void showError(const std::string& title, const std::string& detail);

    Mode mode_;
    CommandIo& io_;
    bool liveLineOpen_ = false;
    int received_ = 0;
    int sent_ = 0;
    bool anyEnded_ = false; // a receive completed
    std::set<int> errors_;
};

} // namespace quilm
