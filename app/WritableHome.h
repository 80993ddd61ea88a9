#pragma once

#include "app/CommandIo.h"

#include <chrono>
#include <string>

namespace quilm {

// A command's hold on the home it changes, started the way the application starts: the home
// is made current, its writer lock is taken (which first repairs what a killed writer left),
// the preferences get their first values and the cache loads the state afresh. Lets go of the
// lock when it goes.
class WritableHome {
public:
    // The default wait for another writer, as long as any store file lock waits.
    static constexpr std::chrono::milliseconds kDefaultWait{10000};

    WritableHome() = default;
    ~WritableHome();
    WritableHome(const WritableHome&) = delete;
    WritableHome& operator=(const WritableHome&) = delete;

    // kExitOk once the home is held; otherwise the exit status, with the reason on io.err
    // (kExitHomeInUse when another process writes the home).
    int open(const std::string& home, std::chrono::milliseconds wait, CommandIo& io);

private:
    bool held_ = false;
};

} // namespace quilm
