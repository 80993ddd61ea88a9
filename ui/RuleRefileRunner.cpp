/*
 * Runs a RuleRefiler for an account in kSlice steps on the main run loop, posting each step as its
 * own task. After every unfinished step it sends a progress notification, and at the end one with
 * Finished. runs() maps each account to a weak pointer. Only the pending closure holds the Run, so
 * a run lives exactly while a step is queued or running. Calling start during a run sets again,
 * and a fresh refiler then runs with the latest rules.
 */
#include "ui/RuleRefileRunner.h"

#include "ops/RuleUtil.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

#include <chrono>
#include <map>
#include <memory>

namespace quilm {

namespace {

// Well under a frame, so a tap waits for at most one slice.
constexpr auto kSlice = std::chrono::milliseconds(8);

struct Run {
    std::int32_t accountId = 0;
    std::unique_ptr<RuleRefiler> refiler;
    bool again = false;
};

// Main thread only. The pending step owns its run: a loop that drops its work (a stopped
// application) ends the run with it.
std::map<std::int32_t, std::weak_ptr<Run>>& runs() {
    static std::map<std::int32_t, std::weak_ptr<Run>> all;
    return all;
}

void notify(std::int32_t accountId, const RuleRefiler& refiler, bool finished) {
    using R = RuleRefileRunner;
    NotificationCenter::Payload payload = {
        {R::kAccountIdKey, static_cast<std::int64_t>(accountId)},
        {R::kDoneKey, static_cast<std::int64_t>(refiler.done())},
        {R::kTotalKey, static_cast<std::int64_t>(refiler.total())},
        {R::kMovedKey, static_cast<std::int64_t>(refiler.moved())},
    };
    if (finished) {
        payload[R::kFinishedKey] = true;
    }
    NotificationCenter::defaultCenter().postNow({R::kNotificationName, {}, std::move(payload)});
}

// Each closure keeps the Run alive and queues the next step until the refiler finishes.
void stepLater(std::shared_ptr<Run> run) {
    RunLoop::main().post([run] {
        run->refiler->step(kSlice);
        if (!run->refiler->isFinished()) {
            notify(run->accountId, *run->refiler, false);
            stepLater(run);
            return;
        }
        if (!run->refiler->succeeded()) {
            Diagnostics::warning(Diagnostics::Area::App, "re-filing account " +
                                                             std::to_string(run->accountId) +
                                                             " did not complete");
        }
        // Restarting reuses the same Run, so the entry in runs() stays live, and a start call made
        // meanwhile sets again on it.
        if (run->again) {
            run->again = false;
            run->refiler = std::make_unique<RuleRefiler>(run->accountId);
            stepLater(run);
            return;
        }
        // The entry is erased before the last notification, so observers of Finished see isRunning
        // return false.
        runs().erase(run->accountId);
        notify(run->accountId, *run->refiler, true);
    });
}

} // namespace

void RuleRefileRunner::start(std::int32_t accountId) {
    // operator[] inserts an empty weak pointer for a new account, and lock() on it gives null.
    if (auto running = runs()[accountId].lock()) {
        running->again = true;
        return;
    }
    auto run = std::make_shared<Run>();
    run->accountId = accountId;
    run->refiler = std::make_unique<RuleRefiler>(accountId);
    runs()[accountId] = run;
    stepLater(std::move(run));
}

bool RuleRefileRunner::isRunning(std::int32_t accountId) {
    const auto found = runs().find(accountId);
    // An expired entry is a run whose pending step was dropped, so it counts as not running.
    return found != runs().end() && !found->second.expired();
}

} // namespace quilm
