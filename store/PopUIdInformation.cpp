#include "store/PopUIdInformation.h"

#include "store/FileUtil.h"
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
    const std::string path = getPath(accountId) + kFileName;
    PopUIdInformation set;
    if (!FileUtil::fileExists(path)) {
        return set;
    }
    auto file = FileUtil::open(path, "r");
    if (!file) {
        return std::nullopt;
    }
    set.loadFromFile(*file);
    return set;
}

bool PopUIdInformation::saveAll(int accountId) {
    auto file = FileUtil::open(StorePath::accountDirectory(accountId) + kFileName, "w");
    if (!file) {
        return false;
    }
    saveToFile(*file);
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
    for (std::int32_t i = 0; i < count && file.remaining() >= kSmallestEntry; ++i) {
        PopUId entry;
        entry.loadFromFile(file);
        if (file.failed()) {
            break;
        }
        popUIdArray.push_back(std::move(entry));
    }
}

void PopUIdInformation::resetAllMessageId() {
    for (auto& entry : popUIdArray) {
        entry.resetMessageId();
    }
}

void PopUIdInformation::removeUIdBeforeTheDate(double date) {
    for (auto i = popUIdArray.size(); i-- > 0;) {
        if (popUIdArray[i].date < date) {
            popUIdArray.erase(popUIdArray.begin(),
                              popUIdArray.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

} // namespace quilm
