/*
 * Takes a home for writing in a fixed order: the home is set up, then the store lock is taken, and
 * only once the lock is held are the defaults and the cached information thrown away, the defaults
 * initialized and the state checked under the store mutex. The destructor releases the lock only
 * when open got as far as taking it.
 */
#include "app/WritableHome.h"

#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/StoreLock.h"
#include "store/UserDefaultsInitialize.h"

namespace quilm {

WritableHome::~WritableHome() {
    if (held_) {
        StoreLock::release();
    }
}

int WritableHome::open(const std::string& home, std::chrono::milliseconds wait, CommandIo& io) {
    std::string error;
    if (!ApplicationHome::setUp(home, &error)) {
        io.err << "quilmmail: cannot set up the home " << home << ": " << error << "\n";
        return kExitFailure;
    }
    std::string detail;
    switch (StoreLock::acquire(wait, &detail)) {
    case StoreLock::Result::Acquired:
        break;
    case StoreLock::Result::InUse:
        io.err << "quilmmail: " << detail << "; try again when it has finished\n";
        return kExitHomeInUse;
    case StoreLock::Result::Failed:
        io.err << "quilmmail: cannot lock the home " << home << ": " << detail << "\n";
        return kExitFailure;
    }
    // Set before the state is checked, so that a failing state read still releases the lock in the
    // destructor.
    held_ = true;
    // What an earlier command of this process loaded may be stale now that the lock is ours.
    UserDefaults::resetStandardUserDefaults();
    CachedInformation::cachedInformation().reset();
    UserDefaultsInitialize::initialize();
    // The cache's state is read while the store mutex is held.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    if (!CachedInformation::cachedInformation().stateInfo()) {
        io.err << "quilmmail: the state file of " << home << " cannot be read\n";
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace quilm
