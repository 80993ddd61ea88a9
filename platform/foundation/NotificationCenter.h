#pragma once

#include "platform/foundation/PropertyList.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilm {

class RunLoop;

// Named events with a sender and a payload map, delivered to observers on the main thread.
//
// Observers are held weakly: each registration names an owner, and a destroyed owner is never
// called (its registrations are dropped when they come up). Safe to use from any thread; the
// work of an observer always runs on the thread of the centre's run loop.
class NotificationCenter {
public:
    using Payload = PropertyList::Dictionary;

    struct Notification {
        std::string name;
        std::string sender;
        Payload userInfo;

        // The integer under `key`, or nothing when it is missing or no number.
        std::optional<std::int64_t> integerForKey(const std::string& key) const;
        // The integers of the list under `key` (entries that are no number skipped); empty when
        // there is no list.
        std::vector<std::int64_t> integerListForKey(const std::string& key) const;
        // The string under `key`, or empty.
        std::string stringForKey(const std::string& key) const;
    };

    using Observer = std::function<void(const Notification&)>;
    using Registration = std::uint64_t;

    // Delivers through `loop`.
    explicit NotificationCenter(RunLoop& loop);
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre, delivering on the main run loop.
    static NotificationCenter& defaultCenter();

    // Calls `observer` for notifications of `name` (empty: any name) from `sender` (empty: any
    // sender) while `owner` lives.
    Registration addObserver(std::weak_ptr<const void> owner, std::string name, std::string sender,
                             Observer observer);
    void removeObserver(Registration registration);
    // Every registration of `owner`; one of `name` and `sender` when they are given.
    void removeObserver(const void* owner, const std::string& name = {},
                        const std::string& sender = {});

    // From any thread: queues the notification on the run loop and returns without waiting.
    void post(Notification notification);
    // On the loop's thread: delivers at once, before returning. Registrations removed by an
    // observer during the delivery are not called after it.
    void postNow(const Notification& notification);

    // Live registrations (dropped owners count until a delivery passes them).
    std::size_t observerCount() const;

private:
    struct Entry {
        Registration id;
        std::weak_ptr<const void> owner;
        const void* ownerAddress;
        std::string name;
        std::string sender;
        Observer observer;
        bool removed = false;
    };

    // The entries that match, in registration order.
    std::vector<std::shared_ptr<Entry>> matching(const Notification& notification);
    void drop(const std::shared_ptr<Entry>& entry);

    RunLoop& loop_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Registration nextId_ = 1;
};

} // namespace quilm
