#pragma once

#include <cstdint>

namespace quilm {

// Re-files an account's mail after its rules changed, a slice per turn of the main run loop,
// so the page stays live on a large account. Progress and the end are posted to the default
// notification centre; the list screens show them in their status line.
class RuleRefileRunner {
public:
    static constexpr const char* kNotificationName = "RuleRefileNotification";
    static constexpr const char* kAccountIdKey = "AccountId";
    static constexpr const char* kDoneKey = "Done";
    static constexpr const char* kTotalKey = "Total";
    static constexpr const char* kMovedKey = "Moved";
    // Present (true) on the last notification of a run.
    static constexpr const char* kFinishedKey = "Finished";

    // Starts re-filing the account; when a run is going for it, it starts again afterwards so
    // the latest rules have the last word.
    static void start(std::int32_t accountId);
    static bool isRunning(std::int32_t accountId);
};

} // namespace quilm
