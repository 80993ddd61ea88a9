/*
 * Keeps one id column per list-file path in a process-wide map guarded by a mutex, each tagged
 * with the file stamp it was read or written under. A lookup answers only when the file's current
 * stamp equals that tag, so a change not reported here makes the next ids() call read the column
 * afresh, one 4-byte id per whole record. Writers report either through changed() with the new
 * column or through idsUnchanged() with the column they saw before; both take the stamp after the
 * change. Columns are shared as pointers to const, so a caller keeps its column even when the map
 * is cleared.
 */
#include "store/MessageListIndex.h"

#include "store/MessageListInformation.h"
#include "store/Serializable.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace quilm {

namespace {

struct Entry {
    File::Stamp stamp;
    std::shared_ptr<const MessageListIndex::Ids> ids;
};

// Bounded so that a long session over many folders does not grow without limit.
constexpr std::size_t kMaxEntries = 256;

std::mutex& indexMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, Entry>& entries() {
    static std::map<std::string, Entry> map;
    return map;
}

void store(const std::string& path, const File::Stamp& stamp,
           std::shared_ptr<const MessageListIndex::Ids> ids) {
    std::lock_guard guard(indexMutex());
    auto& map = entries();
    // When the map is full and the path is new, the whole map is dropped rather than a single
    // entry; replacing an existing path never clears it.
    if (map.size() >= kMaxEntries && !map.contains(path)) {
        map.clear();
    }
    map[path] = Entry{stamp, std::move(ids)};
}

void forget(const std::string& path) {
    std::lock_guard guard(indexMutex());
    entries().erase(path);
}

std::shared_ptr<const MessageListIndex::Ids> lookup(const std::string& path,
                                                    const File::Stamp& stamp) {
    std::lock_guard guard(indexMutex());
    auto it = entries().find(path);
    // A different stamp means the file changed without being reported, so the old column no longer
    // describes it.
    if (it == entries().end() || !(it->second.stamp == stamp)) {
        return nullptr;
    }
    return it->second.ids;
}

} // namespace

std::shared_ptr<const MessageListIndex::Ids> MessageListIndex::ids(File& file) {
    const auto stamp = file.stamp();
    if (stamp) {
        if (auto known = lookup(file.path(), *stamp)) {
            return known;
        }
    }
    constexpr off_t kSize = MessageListInformation::getMessageSize();
    // Only whole records get an id. A file 2.5 records long gives 2 ids, and its torn tail is left
    // out.
    auto column = std::make_shared<Ids>(static_cast<std::size_t>(file.size() / kSize));
    // The caller's position is saved and restored, so a scan in progress continues where it was.
    const off_t position = file.tell();
    for (std::size_t i = 0; i < column->size(); ++i) {
        file.seek(static_cast<off_t>(i) * kSize);
        (*column)[i] = Serializable::readIntFromFile(file);
    }
    file.seek(position);
    // Without a stamp the column is returned but not remembered.
    if (stamp) {
        store(file.path(), *stamp, column);
    }
    return column;
}

std::shared_ptr<const MessageListIndex::Ids> MessageListIndex::cached(File& file) {
    const auto stamp = file.stamp();
    return stamp ? lookup(file.path(), *stamp) : nullptr;
}

void MessageListIndex::changed(File& file, Ids ids) {
    // No stamp (a write failed): the content is not known, and the column is read again.
    if (const auto stamp = file.stampAfterChange()) {
        store(file.path(), *stamp, std::make_shared<const Ids>(std::move(ids)));
    } else {
        forget(file.path());
    }
}

void MessageListIndex::idsUnchanged(File& file, const std::shared_ptr<const Ids>& before) {
    // Nothing was remembered: nothing to carry over, and no stamp to take on this hot path.
    if (!before) {
        return;
    }
    if (const auto stamp = file.stampAfterChange()) {
        store(file.path(), *stamp, before);
    } else {
        forget(file.path());
    }
}

int MessageListIndex::validIndexOf(const Ids& ids, std::size_t indexInFile) {
    if (indexInFile >= ids.size()) {
        return -1;
    }
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(indexInFile) + 1;
    // Counts the nonzero ids up to and including the position, minus one. With [5,0,7], position 2
    // gives 1; position 1, an invalid record, gives 0, the index of the valid record before it.
    return static_cast<int>(
               std::count_if(ids.begin(), end, [](std::int32_t id) { return id != 0; })) -
           1;
}

} // namespace quilm
