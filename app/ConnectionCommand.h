#pragma once

#include "app/CommandIo.h"
#include "app/ConnectionProgress.h"
#include "core/ConnectionThread.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

// `quilmmail receive [--account N | --all]` and `quilmmail send [--account N]`: one run of the
// connection thread, its events shown as they come. The flows are passed in, so that the run
// can be driven without a network.
class ConnectionCommand {
public:
    using StepsFactory = std::function<std::shared_ptr<ConnectionThread::Steps>()>;

    static int run(const std::string& command, const std::vector<std::string>& args,
                   const GlobalOptions& global, const StepsFactory& steps, CommandIo& io);

    // --json or --quiet into `mode`; false when `option` is neither.
    static bool outputOption(const std::string& option,
                             std::optional<ConnectionProgress::Mode>& mode);
    // Live progress on a terminal, plain lines otherwise.
    static ConnectionProgress::Mode defaultMode(const CommandIo& io);

    // Runs the thread to its end with the home already held: the events are handed from the
    // connection thread to this one through a queue and shown here. SIGINT or SIGTERM cancel
    // the run (kExitInterrupted); what was stored by then stays stored. With a folder, an
    // IMAP account's run brings only that folder up to date.
    static int runConnection(ConnectionThread::Type type, int accountId, bool isAll,
                             ConnectionProgress::Mode mode, const StepsFactory& steps,
                             CommandIo& io, std::optional<std::int32_t> folderId = std::nullopt);
};

} // namespace quilm
