#include "store/RuleInformation.h"

#include "store/FileUtil.h"
#include "store/StorePath.h"

namespace quilm {

namespace {
constexpr std::int32_t kEmptyChunk = 24;
constexpr off_t kSmallestCondition = 12;
} // namespace

std::string RuleInformation::getPath(int accountId) {
    return StorePath::ruleList(accountId);
}

std::int32_t RuleInformation::chunkSize() const {
    std::int32_t size = kEmptyChunk;
    for (const auto& c : conditionArray) {
        size += c.sizeOnFile();
    }
    return size;
}

void RuleInformation::saveToFile(File& file) {
    writeInt(kMarker, file);
    writeInt(chunkSize(), file);
    writeInt(ruleId, file);
    writeInt(folderId, file);
    writeInt(priority, file);
    writeInt(flag, file);
    writeInt(static_cast<std::int32_t>(conditionArray.size()), file);
    writeInt(conditionMemberCount, file);
    for (auto& c : conditionArray) {
        c.saveToFile(file);
    }
}

void RuleInformation::loadFromFile(File& file) {
    readIntFromFile(file); // the marker is not checked
    const std::int32_t size = readIntFromFile(file);
    const off_t start = file.tell();
    if (size < kEmptyChunk || size > file.remaining()) {
        file.markDamaged();
        file.seek(file.size());
        return;
    }
    ruleId = readIntFromFile(file);
    loadFromFileAfterRuleId(file, start + size);
    file.seek(start + size);
}

void RuleInformation::loadFromFileAfterRuleId(File& file, off_t end) {
    folderId = readIntFromFile(file);
    priority = readIntFromFile(file);
    flag = readIntFromFile(file);
    const std::int32_t count = readIntFromFile(file);
    conditionMemberCount = readIntFromFile(file);
    conditionArray.clear();
    if (count < 0 || static_cast<off_t>(count) * kSmallestCondition > end - file.tell()) {
        file.markDamaged();
        return;
    }
    for (std::int32_t i = 0; i < count && !file.failed(); ++i) {
        Condition c;
        c.loadFromFile(file);
        conditionArray.push_back(std::move(c));
    }
    if (file.tell() > end) {
        file.markDamaged();
    }
}

std::optional<RuleList> RuleInformation::loadAll(int accountId) {
    auto file = FileUtil::open(getPath(accountId), "r");
    if (!file) {
        return std::nullopt;
    }
    RuleList rules;
    while (file->remaining() > 0) {
        auto rule = std::make_shared<RuleInformation>();
        rule->loadFromFile(*file);
        if (file->failed()) {
            break;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

bool RuleInformation::saveAll(const RuleList& rules, int accountId) {
    auto file = FileUtil::open(getPath(accountId), "w");
    if (!file) {
        return false;
    }
    for (const auto& rule : rules) {
        if (rule) {
            rule->saveToFile(*file);
        }
    }
    return FileUtil::close(std::move(file));
}

std::shared_ptr<RuleInformation> RuleInformation::loadFromFileWithRuleId(File& file,
                                                                         std::int32_t wanted) {
    const off_t start = file.tell();
    readIntFromFile(file);
    const std::int32_t size = readIntFromFile(file);
    if (size < kEmptyChunk || size > file.remaining()) {
        file.markDamaged();
        file.seek(file.size());
        return nullptr;
    }
    const off_t end = file.tell() + size;
    if (readIntFromFile(file) != wanted) {
        file.seek(end);
        return nullptr;
    }
    file.seek(start);
    auto rule = std::make_shared<RuleInformation>();
    rule->loadFromFile(file);
    return file.failed() ? nullptr : rule;
}

std::shared_ptr<RuleInformation> RuleInformation::loadOneChunk(int accountId, std::int32_t ruleId) {
    auto file = FileUtil::open(getPath(accountId), "r");
    if (!file) {
        return nullptr;
    }
    while (file->remaining() > 0 && !file->failed()) {
        if (auto rule = loadFromFileWithRuleId(*file, ruleId)) {
            return rule;
        }
    }
    return nullptr;
}

} // namespace quilm
