/*
 * Keeps registrations in a mutex-guarded list of shared entries and delivers notifications to
 * those whose name and sender match, an empty name or sender on a registration matching any. post
 * queues the notification on the run loop, which later calls postNow on the loop's thread. postNow
 * copies the matching entries under the lock, then calls each observer with the lock released,
 * first checking the entry's removed flag and taking a strong reference to its owner. Removal sets
 * the removed flag and takes entries out of the list, so a delivery already under way skips them.
 * Entries whose owner has expired are dropped when a delivery reaches them.
 */
#include "platform/foundation/NotificationCenter.h"

#include "platform/foundation/RunLoop.h"

#include <algorithm>

namespace quilm {

std::optional<std::int64_t>
NotificationCenter::Notification::integerForKey(const std::string& key) const {
    auto found = userInfo.find(key);
    if (found == userInfo.end()) {
        return std::nullopt;
    }
    return found->second.integerValue();
}

std::vector<std::int64_t>
NotificationCenter::Notification::integerListForKey(const std::string& key) const {
    std::vector<std::int64_t> values;
    auto found = userInfo.find(key);
    if (found == userInfo.end()) {
        return values;
    }
    // A value that is not an array gives an empty list, as a missing key does; for [1, "x", 2.7]
    // the result is {1, 2}, the string skipped and 2.7 truncated by integerValue.
    if (const auto* list = found->second.get<PropertyList::Array>()) {
        for (const auto& entry : *list) {
            if (auto value = entry.integerValue()) {
                values.push_back(*value);
            }
        }
    }
    return values;
}

std::string NotificationCenter::Notification::stringForKey(const std::string& key) const {
    auto found = userInfo.find(key);
    if (found == userInfo.end()) {
        return {};
    }
    // A value of any other type gives an empty string, the same result as a missing key.
    const std::string* text = found->second.get<std::string>();
    return text ? *text : std::string();
}

NotificationCenter::NotificationCenter(RunLoop& loop) : loop_(loop) {}

NotificationCenter& NotificationCenter::defaultCenter() {
    // Built on first use; the centre lives until the process ends.
    static NotificationCenter center(RunLoop::main());
    return center;
}

NotificationCenter::Registration NotificationCenter::addObserver(std::weak_ptr<const void> owner,
                                                                 std::string name,
                                                                 std::string sender,
                                                                 Observer observer) {
    auto entry = std::make_shared<Entry>();
    // The raw address is kept so that removeObserver by owner can still match after the owner has
    // expired; an owner already expired here is recorded as null.
    entry->ownerAddress = owner.lock().get();
    entry->owner = std::move(owner);
    entry->name = std::move(name);
    entry->sender = std::move(sender);
    entry->observer = std::move(observer);
    std::lock_guard guard(mutex_);
    // Ids start at 1 and only increase, so a Registration of 0 never names an entry.
    entry->id = nextId_++;
    entries_.push_back(std::move(entry));
    return entries_.back()->id;
}

void NotificationCenter::removeObserver(Registration registration) {
    std::vector<std::shared_ptr<Entry>> removed;
    {
        std::lock_guard guard(mutex_);
        // A stable partition keeps the remaining entries in registration order, which is the order
        // in which matching delivers them.
        auto split = std::stable_partition(entries_.begin(), entries_.end(),
                                           [&](const auto& e) { return e->id != registration; });
        for (auto it = split; it != entries_.end(); ++it) {
            (*it)->removed = true;
            removed.push_back(std::move(*it));
        }
        entries_.erase(split, entries_.end());
    }
    // The observers' captures are released here, outside the lock.
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name,
                                        const std::string& sender) {
    std::vector<std::shared_ptr<Entry>> removed;
    {
        std::lock_guard guard(mutex_);
        auto split = std::stable_partition(entries_.begin(), entries_.end(), [&](const auto& e) {
            // The owner must match exactly; an empty name or sender removes every registration of
            // that owner regardless of that field.
            return !(e->ownerAddress == owner && (name.empty() || e->name == name) &&
                     (sender.empty() || e->sender == sender));
        });
        for (auto it = split; it != entries_.end(); ++it) {
            (*it)->removed = true;
            removed.push_back(std::move(*it));
        }
        entries_.erase(split, entries_.end());
    }
}

void NotificationCenter::post(Notification notification) {
    // The task captures `this`, so the centre must outlive every notification it has queued.
    loop_.post([this, notification = std::move(notification)] { postNow(notification); });
}

std::vector<std::shared_ptr<NotificationCenter::Entry>>
NotificationCenter::matching(const Notification& notification) {
    std::vector<std::shared_ptr<Entry>> found;
    std::lock_guard guard(mutex_);
    for (const auto& entry : entries_) {
        if ((entry->name.empty() || entry->name == notification.name) &&
            (entry->sender.empty() || entry->sender == notification.sender)) {
            found.push_back(entry);
        }
    }
    return found;
}

void NotificationCenter::drop(const std::shared_ptr<Entry>& entry) {
    // Declared before the guard, so the entry and its observer's captures are destroyed after the
    // lock is released.
    std::shared_ptr<Entry> keep;
    std::lock_guard guard(mutex_);
    auto found = std::find(entries_.begin(), entries_.end(), entry);
    if (found != entries_.end()) {
        (*found)->removed = true;
        keep = std::move(*found);
        entries_.erase(found);
    }
}

void NotificationCenter::postNow(const Notification& notification) {
    for (const auto& entry : matching(notification)) {
        {
            std::lock_guard guard(mutex_);
            // Re-checked at each step, because an earlier observer in this delivery, or another
            // thread, may have removed this entry.
            if (entry->removed) {
                continue;
            }
        }
        // Held for the call, so the owner cannot be destroyed while its observer runs.
        const std::shared_ptr<const void> owner = entry->owner.lock();
        if (!owner) {
            drop(entry);
            continue;
        }
        // Entries added while this loop runs are not in the copy, so they first see the next
        // notification.
        entry->observer(notification);
    }
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

} // namespace quilm
