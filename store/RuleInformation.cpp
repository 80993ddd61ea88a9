/*
 * Reads and writes filing rules as variable-length records: marker, body size, then id, folder,
 * priority, flag, condition count, member count and the conditions. saveToFile computes the size
 * from chunkSize before the body. loadFromFile checks that size with readChunkHead, reads the
 * fields and then seeks to the recorded end, so the next record starts in the right place even
 * when the conditions read less. Single rules are found by scanning records and comparing only the
 * id.
 */
#include "store/RuleInformation.h"

#include "store/RecordFile.h"
#include "store/StorePath.h"

namespace quilm {

namespace {
// The body of a rule with no conditions: the six 4-byte ints behind marker and size, 6 × 4 = 24.
constexpr std::int32_t kEmptyChunk = 24;
// Taken as the fewest bytes a condition can use when the stored count is checked against the bytes
// left in the record.
constexpr off_t kSmallestCondition = 12;
} // namespace

std::string RuleInformation::getPath(int accountId) {
    return StorePath::ruleList(accountId);
}

std::int32_t RuleInformation::chunkSize() const {
    std::int32_t size = kEmptyChunk;
    for (const auto& c : conditionArray) {
        // Each condition adds its own encoded size, so a reader's seek to the end lands right only
        // while sizeOnFile equals what Condition::saveToFile writes.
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
    const auto chunk = RecordFile::readChunkHead(file, kEmptyChunk);
    if (!chunk) {
        file.markDamaged(); // also at the end of the file: there was no record to load
        return;
    }
    ruleId = readIntFromFile(file);
    loadFromFileAfterRuleId(file, chunk->end);
    file.seek(chunk->end);
}

void RuleInformation::loadFromFileAfterRuleId(File& file, off_t end) {
    folderId = readIntFromFile(file);
    priority = readIntFromFile(file);
    flag = readIntFromFile(file);
    const std::int32_t count = readCountFromFile(file, kSmallestCondition, end);
    conditionMemberCount = readIntFromFile(file);
    conditionArray.clear();
    // A count whose conditions could not fit before `end` comes back as 0, so then no condition is
    // read.
    for (std::int32_t i = 0; i < count && !file.failed(); ++i) {
        Condition c;
        c.loadFromFile(file);
        conditionArray.push_back(std::move(c));
    }
    // Conditions that ran past the stated size mean the size or a condition is wrong, so the
    // record counts as damaged.
    if (file.tell() > end) {
        file.markDamaged();
    }
}

std::optional<RuleList> RuleInformation::loadAll(int accountId) {
    return RecordFile::loadRecords<RuleInformation>(getPath(accountId));
}

bool RuleInformation::saveAll(const RuleList& rules, int accountId) {
    return RecordFile::writeRecords(rules, getPath(accountId));
}

std::shared_ptr<RuleInformation> RuleInformation::loadFromFileWithRuleId(File& file,
                                                                         std::int32_t wanted) {
    return RecordFile::loadWithId<RuleInformation>(file, kEmptyChunk, wanted);
}

std::shared_ptr<RuleInformation> RuleInformation::loadOneChunk(int accountId, std::int32_t ruleId) {
    return RecordFile::findFirstIn(
        getPath(accountId), [&](File& file) { return loadFromFileWithRuleId(file, ruleId); });
}

} // namespace quilm
