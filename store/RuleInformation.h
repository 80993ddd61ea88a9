#pragma once

#include "store/Condition.h"
#include "store/Serializable.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

class RuleInformation;
using RuleList = std::vector<std::shared_ptr<RuleInformation>>;

// A filing rule: messages matching any of its conditions go to its folder.
// An account's rules are variable-length records in Documents/<a>/rule.dat.
class RuleInformation : public Serializable {
public:
    static constexpr std::int32_t kMarker = 0x52554C45; // "ELUR" on file

    std::int32_t ruleId = 1;
    std::int32_t folderId = 0;
    std::int32_t priority = 0;
    std::int32_t flag = 0;
    std::int32_t conditionMemberCount = 3;
    std::vector<Condition> conditionArray;

    static std::string getPath(int accountId);
    // Every rule in file order; nothing when the file cannot be read. A damaged record ends
    // the list.
    static std::optional<RuleList> loadAll(int accountId);
    [[nodiscard]] static bool saveAll(const RuleList& rules, int accountId);
    static std::shared_ptr<RuleInformation> loadOneChunk(int accountId, std::int32_t ruleId);
    // Reads the record at the position when its id matches; otherwise moves to the next one.
    static std::shared_ptr<RuleInformation> loadFromFileWithRuleId(File& file, std::int32_t ruleId);

    void saveToFile(File& file) override;
    void loadFromFile(File& file) override;
    // The fields after the id, up to the end of the record at `end`.
    void loadFromFileAfterRuleId(File& file, off_t end);
    std::int32_t chunkSize() const;
};

} // namespace quilm
