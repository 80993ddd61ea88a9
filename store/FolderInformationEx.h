#pragma once

#include "store/FolderInformation.h"

#include <memory>

namespace quilm {

// A folder with its depth in the displayed tree: -1 for the root, 0 for its children.
class FolderInformationEx {
public:
    std::shared_ptr<FolderInformation> folder;
    std::int32_t depth = 0;
};

} // namespace quilm
