#pragma once

#include "store/FolderInformationEx.h"

#include <memory>
#include <vector>

namespace quilm {

class FolderTreeNode {
public:
    std::unique_ptr<FolderInformationEx> node;
    std::vector<std::unique_ptr<FolderTreeNode>> children;
};

} // namespace quilm
