/*
 * Keeps the set of UIDL values a POP3 account has already retrieved, on file as three ints (field
 * count, entry count, member count) followed by each entry's UID and date. loadAll reads the whole
 * file and fails only when it is unreadable; loadFromFile keeps the entries read before any
 * damage. saveAll rewrites everything, while saveAppended writes just the last entry and the new
 * count when the file still matches the set without that entry.
 */
#include "store/PopUIdInformation.h"

#include "store/FileUtil.h"
#include "store/RecordFile.h"
#include "store/StorePath.h"

namespace quilm {

namespace {
constexpr const char* kFileName = "uidset.dat";
constexpr off_t kSmallestEntry = 12;
} // namespace

std::string PopUIdInformation::getPath(int accountId) {
    return StorePath::documents() + "/" + std::to_string(accountId) + "/";
}

std::optional<PopUIdInformation> PopUIdInformation::loadAll(int accountId) {
    PopUIdInformation set;
    if (RecordFile::loadWhole(set, getPath(accountId) + kFileName,
                              "kept the entries before the damage") ==
        RecordFile::Load::Unreadable) {
        return std::nullopt;
    }
    return set;
}

bool PopUIdInformation::saveAll(int accountId) {
    return RecordFile::saveWhole(*this, StorePath::accountDirectory(accountId) + kFileName);
}

bool PopUIdInformation::saveAppended(int accountId) {
    // With no entries there is nothing to append, so a whole rewrite writes just the header.
    if (popUIdArray.empty()) {
        return saveAll(accountId);
    }
    constexpr off_t kHeader = 12;
    constexpr off_t kCountOffset = 4;
    // Expected file length without the new entry: for three entries, the header plus the sizes of
    // the first two.
    off_t before = kHeader;
    for (std::size_t i = 0; i + 1 < popUIdArray.size(); ++i) {
        before += popUIdArray[i].sizeOnFile();
    }
    const std::string path = StorePath::accountDirectory(accountId) + kFileName;
    auto file = FileUtil::open(path, "r+");
    if (!file) {
        return false;
    }
    // Appending is sound only when the file has exactly that length and its count is one less than
    // the set's size; a failed read counts as a mismatch.
    bool matches = file->size() == before;
    if (matches) {
        file->seek(kCountOffset);
        matches = readIntFromFile(*file) + 1 == static_cast<std::int32_t>(popUIdArray.size()) &&
                  !file->failed();
    }
    if (!matches) {
        (void)FileUtil::close(std::move(file));
        return saveAll(accountId);
    }
    file->seek(before);
    popUIdArray.back().saveToFile(*file);
    file->seek(kCountOffset);
    writeInt(static_cast<std::int32_t>(popUIdArray.size()), *file);
    return FileUtil::close(std::move(file));
}

void PopUIdInformation::saveToFile(File& file) {
    writeInt(fieldCount, file);
    writeInt(static_cast<std::int32_t>(popUIdArray.size()), file);
    writeInt(uIdMemberCount, file);
    for (auto& entry : popUIdArray) {
        entry.saveToFile(file);
    }
}

void PopUIdInformation::loadFromFile(File& file) {
    fieldCount = readIntFromFile(file);
    const std::int32_t count = readIntFromFile(file);
    uIdMemberCount = readIntFromFile(file);
    popUIdArray.clear();
    // A damaged count must not make us read (or reserve) past the end of the file.
    for (std::int32_t i = 0; i < count && !file.failed(); ++i) {
        // Fewer bytes left than the smallest entry means the count overstates the entries; the
        // file is marked damaged and the entries read so far are kept.
        if (file.remaining() < kSmallestEntry) {
            file.markDamaged();
            break;
        }
        PopUId entry;
        entry.loadFromFile(file);
        // An entry whose read failed is dropped, and the loop then ends on the failed state.
        if (!file.failed()) {
            popUIdArray.push_back(std::move(entry));
        }
    }
}

void PopUIdInformation::resetAllMessageId() {
    for (auto& entry : popUIdArray) {
        entry.resetMessageId();
    }
}

void PopUIdInformation::removeUIdBeforeTheDate(double date) {
    // Scans from the back and keeps the match itself: for dates 1, 5, 2, 9 and a cutoff of 4 it
    // stops at the 2 and erases the two entries before it, leaving 2, 9.
    for (auto i = popUIdArray.size(); i-- > 0;) {
        if (popUIdArray[i].date < date) {
            popUIdArray.erase(popUIdArray.begin(),
                              popUIdArray.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

} // namespace quilm
