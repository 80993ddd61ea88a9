/*
 * Checks the binary rule file kept for each account. saveAll writes every rule, loadAll reads them
 * back, and loadOneChunk finds one rule by its id. The size checks pin the byte layout. The damage
 * cases require loading to keep the rules read before a fault rather than fail.
 */
#include "TestHome.h"
#include "store/FileUtil.h"
#include "store/RuleInformation.h"

#include <gtest/gtest.h>

namespace quilm {
namespace {

class RuleStoreTest : public test::HomeTest {
protected:
    // The file that saveAll and loadAll use for account 2.
    std::string path() const { return home.documents() + "/2/rule.dat"; }
};

std::shared_ptr<RuleInformation> rule(std::int32_t id, std::int32_t folder,
                                      std::vector<Condition> conditions) {
    auto r = std::make_shared<RuleInformation>();
    r->ruleId = id;
    r->folderId = folder;
    r->conditionArray = std::move(conditions);
    return r;
}

TEST_F(RuleStoreTest, EmptyRuleIs32BytesAndRulesRoundTrip) {
    ASSERT_TRUE(RuleInformation::saveAll({rule(1, 5, {})}, 2));
    const std::string bytes = test::readFile(path());
    ASSERT_EQ(bytes.size(), 32u);
    // The 12 bytes are four tag bytes, then the little-endian ints 24 and 1. The 1 is the rule id,
    // and 24 matches the 24 bytes that follow the 8-byte header in a rule with no conditions.
    EXPECT_EQ(bytes.substr(0, 12), std::string("ELUR\x18\0\0\0\x01\0\0\0", 12));

    const RuleList rules{rule(1, 5,
                              {Condition(Condition::From, "boss@example.org", 0),
                               Condition(Condition::Subject, "\xE4\xBC\x9A\xE8\xAD\xB0", 1)}),
                         rule(7, -5, {Condition(Condition::AnyAddress, "spam", 0)})};
    ASSERT_TRUE(RuleInformation::saveAll(rules, 2));
    // Each rule takes 8 + 24 bytes. Each condition adds 12 bytes plus two per UTF-16 unit: the
    // 16-character address adds 32, the 6 UTF-8 bytes that make two units add 4, and "spam" adds
    // 8.
    EXPECT_EQ(FileUtil::getFileSize(path()), (8 + 24 + (12 + 32) + (12 + 4)) + (8 + 24 + (12 + 8)));
    const auto loaded = RuleInformation::loadAll(2);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0]->conditionArray[1].value, "\xE4\xBC\x9A\xE8\xAD\xB0");
    EXPECT_EQ((*loaded)[0]->conditionArray[1].viewOrder, 1);
    EXPECT_EQ((*loaded)[1]->folderId, -5);
    EXPECT_EQ(RuleInformation::loadOneChunk(2, 7)->conditionArray[0].value, "spam");
    // No rule has id 3, so nothing is found.
    EXPECT_FALSE(RuleInformation::loadOneChunk(2, 3));
    EXPECT_FALSE(RuleInformation::loadAll(9)) << "no file";
}

TEST_F(RuleStoreTest, DamagedFilesLoadTheRulesBeforeTheDamage) {
    const RuleList rules{rule(1, 5, {Condition(Condition::From, "a", 0)}),
                         rule(2, 6, {Condition(Condition::To, "b", 0)})};
    ASSERT_TRUE(RuleInformation::saveAll(rules, 2));
    const std::string good = test::readFile(path());
    // Offset of the second rule: the first rule's 32 bytes, plus its one condition of 12 bytes and
    // 2 for "a".
    const std::size_t second = 8 + 24 + 14;
    std::string hugeCount = good;
    hugeCount[second + 8 + 16] = '\x7F';
    std::string hugeString = good;
    hugeString[8 + 24 + 4 + 2] = '\x7F';
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t rules;
    };
    const Case cases[] = {
        {"second cut", good.substr(0, good.size() - 4), 1},
        {"second condition count past the end", hugeCount, 1},
        {"first condition text past the end", hugeString, 0},
        {"torn header", good.substr(0, second + 5), 1},
        {"garbage", std::string(64, '\x9C'), 0},
    };
    for (const auto& c : cases) {
        test::writeFile(path(), c.bytes);
        const auto loaded = RuleInformation::loadAll(2);
        // A damaged file still yields a list, while a missing file yields none.
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->size(), c.rules) << c.name;
        RuleInformation::loadOneChunk(2, 2);
    }
}

} // namespace
} // namespace quilm
