#include "store/ImapLogInformation.h"

#include <mutex>
#include <thread>

#include "platform/foundation/Text.h"
#include "store/FileUtil.h"
#include "store/RecordFile.h"
#include "store/StorePath.h"

#include <chrono>
#include <cstdio>

namespace quilm {

namespace {
constexpr std::int32_t kEmptyChunk = 16;
}

std::string ImapLogInformation::getPath(int accountId) {
    return StorePath::imapLog(accountId);
}

std::int32_t ImapLogInformation::chunkSize() const {
    return static_cast<std::int32_t>(kEmptyChunk + 2 * (Text::utf16Length(parameter1) +
                                                        Text::utf16Length(parameter2) +
                                                        Text::utf16Length(parameter3)));
}

void ImapLogInformation::saveToFile(File& file) {
    writeInt(kMarker, file);
    writeInt(chunkSize(), file);
    writeInt(taskId, file);
    writeString(parameter1, file);
    writeString(parameter2, file);
    writeString(parameter3, file);
}

void ImapLogInformation::loadFromFile(File& file) {
    const auto chunk = RecordFile::readChunkHead(file, kEmptyChunk);
    if (!chunk) {
        file.markDamaged(); // also at the end of the file: there was no record to load
        return;
    }
    taskId = readIntFromFile(file);
    parameter1 = readStringFromFile(file);
    parameter2 = readStringFromFile(file);
    parameter3 = readStringFromFile(file);
    if (file.tell() > chunk->end) {
        file.markDamaged();
    }
    file.seek(chunk->end);
}

std::optional<ImapLogList> ImapLogInformation::loadAll(int accountId) {
    return RecordFile::loadRecords<ImapLogInformation>(getPath(accountId));
}

bool ImapLogInformation::saveAll(const ImapLogList& tasks, int accountId) {
    return RecordFile::writeRecords(tasks, getPath(accountId));
}

std::shared_ptr<ImapLogInformation> ImapLogInformation::popFirstTask(int accountId) {
    const std::string path = getPath(accountId);
    if (!FileUtil::fileExists(path)) {
        return nullptr;
    }
    auto queue = FileUtil::open(path, "r+");
    if (!queue) {
        return nullptr;
    }
    off_t intactEnd = 0;
    const ImapLogList tasks =
        RecordFile::readRecords<ImapLogInformation>(*queue, nullptr, &intactEnd);
    if (tasks.empty()) {
        if (queue->damaged()) {
            RecordFile::reportDamagedRest(*queue, 0, intactEnd, "skipped");
        }
        return nullptr;
    }
    // The rest replaces the queue in one step, while the queue's lock is still held.
    auto rest = queue->openReplacement(path + ".rest");
    if (!rest) {
        return nullptr;
    }
    for (std::size_t i = 1; i < tasks.size(); ++i) {
        tasks[i]->saveToFile(*rest);
    }
    if (!FileUtil::close(std::move(rest))) {
        return nullptr;
    }
    // Tasks behind a damaged one could never be read: the rewrite has dropped them.
    if (queue->damaged()) {
        RecordFile::reportDamagedRest(*queue, tasks.size(), intactEnd,
                                      "dropped when the first task was taken");
    }
    return tasks.front();
}

bool ImapLogInformation::addTask(int accountId) {
    auto file = FileUtil::open(getPath(accountId), "a");
    if (!file) {
        return false;
    }
    // After a crash mid-append the last record may be torn; a task written behind it could
    // never be read, so it replaces the torn bytes instead.
    off_t end = 0;
    (void)RecordFile::readRecords<ImapLogInformation>(*file, "cut off for a new task", &end);
    if (end < file->size() && !file->truncate(end)) {
        return false;
    }
    file->seek(end);
    saveToFile(*file);
    return FileUtil::close(std::move(file));
}

std::string ImapLogInformation::temporaryUIdOfMessage(std::int32_t messageId) {
    return "lm" + std::to_string(messageId);
}

std::string ImapLogInformation::issueTempUID() {
    using namespace std::chrono;
    // Queued records name messages and folders by these, so two issued within one microsecond
    // (the text's resolution) must still differ.
    static std::mutex mutex;
    static std::string last;
    std::lock_guard guard(mutex);
    char text[64];
    for (int i = 0; i < 1000; ++i) {
        const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
        std::snprintf(text, sizeof text, "l%f", seconds);
        if (last != text) {
            break;
        }
        std::this_thread::sleep_for(microseconds(1));
    }
    last = text;
    return text;
}

} // namespace quilm
