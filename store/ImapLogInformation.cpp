#include "store/ImapLogInformation.h"

#include "platform/foundation/Text.h"
#include "store/FileUtil.h"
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
    readIntFromFile(file); // the marker is not checked
    const std::int32_t size = readIntFromFile(file);
    const off_t start = file.tell();
    if (size < kEmptyChunk || size > file.remaining()) {
        file.markDamaged();
        return;
    }
    taskId = readIntFromFile(file);
    parameter1 = readStringFromFile(file);
    parameter2 = readStringFromFile(file);
    parameter3 = readStringFromFile(file);
    if (file.tell() > start + size) {
        file.markDamaged();
    }
    file.seek(start + size);
}

void ImapLogInformation::readAll(File& file, ImapLogList& tasks) {
    while (file.remaining() > 0) {
        auto task = std::make_shared<ImapLogInformation>();
        task->loadFromFile(file);
        if (file.failed()) {
            break;
        }
        tasks.push_back(std::move(task));
    }
}

std::optional<ImapLogList> ImapLogInformation::loadAll(int accountId) {
    auto file = FileUtil::open(getPath(accountId), "r");
    if (!file) {
        return std::nullopt;
    }
    ImapLogList tasks;
    readAll(*file, tasks);
    return tasks;
}

bool ImapLogInformation::saveAll(const ImapLogList& tasks, int accountId) {
    auto file = FileUtil::open(getPath(accountId), "w");
    if (!file) {
        return false;
    }
    for (const auto& task : tasks) {
        if (task) {
            task->saveToFile(*file);
        }
    }
    return FileUtil::close(std::move(file));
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
    ImapLogList tasks;
    readAll(*queue, tasks);
    if (tasks.empty()) {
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
    while (file->remaining() > 0) {
        ImapLogInformation task;
        task.loadFromFile(*file);
        if (file->failed()) {
            break;
        }
        end = file->tell();
    }
    if (end < file->size() && !file->truncate(end)) {
        return false;
    }
    file->seek(end);
    saveToFile(*file);
    return FileUtil::close(std::move(file));
}

std::string ImapLogInformation::issueTempUID() {
    using namespace std::chrono;
    const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    char text[64];
    std::snprintf(text, sizeof text, "l%f", seconds);
    return text;
}

} // namespace quilm
