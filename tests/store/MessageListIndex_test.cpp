#include "TestHome.h"
#include "platform/foundation/File.h"
#include "store/FileUtil.h"
#include "store/MessageListIndex.h"
#include "store/MessageListInformation.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quilm {
namespace {

using Ids = MessageListIndex::Ids;

bool failEveryWrite(File::Operation operation, const std::string&) {
    return operation == File::Operation::Write;
}

// A list file whose records carry these ids in their first field.
std::string listWithIds(const Ids& ids) {
    const auto size = static_cast<std::size_t>(MessageListInformation::getMessageSize());
    std::string content(ids.size() * size, '\0');
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::memcpy(content.data() + i * size, &ids[i], sizeof(std::int32_t));
    }
    return content;
}

// The remembered id column stands for the file only while it is what the file holds: after a
// write that failed, the column the caller meant to write must not be taken for the content,
// or a later compaction drops the message whose record is still there.
TEST(MessageListIndexTest, AFailedWriteNeverStandsAsTheFilesContent) {
    test::ScopedHome home;
    const std::string path = home.documents() + "/list.dat";
    test::writeFile(path, listWithIds({7, 8, 9}));
    {
        auto file = FileUtil::open(path, "r+");
        ASSERT_TRUE(file);
        ASSERT_EQ(*MessageListIndex::ids(*file), (Ids{7, 8, 9}));
        File::setFaultHook(&failEveryWrite);
        file->seek(MessageListInformation::getMessageSize());
        const std::int32_t invalid = 0;
        file->write(&invalid, sizeof invalid);
        MessageListIndex::changed(*file, {7, 0, 9});
        File::setFaultHook(nullptr);
        EXPECT_TRUE(file->failed());
        EXPECT_FALSE(FileUtil::close(std::move(file)));
    }
    auto again = FileUtil::open(path, "r");
    ASSERT_TRUE(again);
    EXPECT_EQ(*MessageListIndex::ids(*again), (Ids{7, 8, 9}));
}

} // namespace
} // namespace quilm
