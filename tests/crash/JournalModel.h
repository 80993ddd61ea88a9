#pragma once

#include "Journal.h"
#include "StoreCheck.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quilm::crash {

// Where every message should be, replayed from the workers' journals. Each check starts from
// what the files held at the previous one, so a fault is reported once, after the kill that
// caused it, and not again after every later kill.
class JournalModel {
public:
    // Follows one worker's journal; a journal that does not hang together is a finding too.
    void follow(const std::vector<std::string>& lines, Findings& findings);
    // Compares the files with the journal. The one call in flight at the kill may have left
    // its message as it was before the call or as it is after it, nothing in between.
    void compare(const Observation& seen, Findings& findings) const;
    // Continues from what the files hold.
    void adopt(const Observation& seen);

    int doneCount() const { return done_; }
    int failedCount() const { return failed_; }

private:
    void apply(const Operation& op, Findings& findings);

    Placement expected_;
    std::set<std::int32_t> issued_;
    std::optional<Operation> inFlight_;
    int done_ = 0;
    int failed_ = 0;
};

} // namespace quilm::crash
