#pragma once

#include "platform/foundation/File.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quilm {

// The id column of message list files, remembered per file while its content is unchanged,
// so that mapping between file positions and valid-message positions needs no scan.
// Callers hold the file's lock; every change made through the list operations updates the
// column, and a change made any other way shows in the file's stamp and forces a re-read.
class MessageListIndex {
public:
    using Ids = std::vector<std::int32_t>;

    // The ids of every whole record of the open file, invalid ones as 0.
    static std::shared_ptr<const Ids> ids(File& file);
    // The remembered column when it is still current; nothing otherwise (no re-read).
    static std::shared_ptr<const Ids> cached(File& file);
    // Records the column after a change the caller made to the open file.
    static void changed(File& file, Ids ids);
    // After a change that left the ids alone: keeps the column if it was current before.
    static void idsUnchanged(File& file, const std::shared_ptr<const Ids>& before);

    static int validIndexOf(const Ids& ids, std::size_t indexInFile);
};

} // namespace quilm
