#pragma once

#include <chrono>
#include <string>

namespace quilm {

// The writer lock of an application home. One process at a time changes a home: id counters,
// cached records and read-change-write sequences are only safe that way. Readers (the store
// dump) take no part. The lock is an flock on "<home>/writer.lock", so a killed holder
// releases it at once; the file names the holder's pid for the message a second writer shows.
//
// The first acquisition for a home also repairs what a crashed writer may have left (see
// StoreRecovery), before anything is loaded into the cache.
class StoreLock {
public:
    enum class Result { Acquired, InUse, Failed };

    // Takes the lock for the current home, waiting up to `wait` for another process to let go.
    // Acquired also when this process holds it already. `detail` says who holds it (InUse) or
    // what went wrong (Failed).
    static Result acquire(std::chrono::milliseconds wait, std::string* detail = nullptr);
    // Whether this process holds the lock of the current home.
    static bool isHeld();
    // Lets go (a no-op when not held). Unless a repair was asked for, the lock file then says
    // that the home was left consistent, and the next start skips the full repair. The cache
    // is emptied: what it read may change under the next holder.
    static void release();
    // A derived record (a counter) could not be written: the next start recounts everything.
    static void markNeedsRepair();
    // Taken by every store write, and by the cache before it reads a record, when the lock is
    // not yet held, waiting as long as a file lock would; false when another process keeps the
    // home. So nothing a writer changes is read before the lock is held.
    static bool ensureHeld();

    // While one lives, this process only reads the home (the store dump): the cache reads
    // without the lock, so a reader never waits for a writer nor holds one up.
    class ReadOnly {
    public:
        ReadOnly();
        ~ReadOnly();
        ReadOnly(const ReadOnly&) = delete;
        ReadOnly& operator=(const ReadOnly&) = delete;
    };
    static bool isReadOnly();
};

} // namespace quilm
