#pragma once

namespace quilm {

// Puts the current home's Documents tree back into a consistent state after a writer was
// killed: scratch files of unfinished rewrites go, a torn last list record is cut off, a
// message that an interrupted move left in two folders stays in one, and the counters that
// summarise the lists (folder message and unread counts, the accounts' unread counts in the
// state, the id counters) are set from what the files hold. Run by the writer lock's holder
// before anything is loaded.
class StoreRecovery {
public:
    struct Report {
        int scratchFilesRemoved = 0;
        int listsTrimmed = 0;
        int duplicatesRemoved = 0;
        int countersRepaired = 0;
        bool complete = true; // false when a repair could not be written
    };
    static Report recover();
};

} // namespace quilm
