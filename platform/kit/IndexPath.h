/*
 * Orders positions by section first, then by row, through the defaulted comparison.
 */
#pragma once

#include <compare>

namespace quilm::kit {

struct IndexPath {
    int section = 0;
    int row = 0;
    auto operator<=>(const IndexPath&) const = default;
};

} // namespace quilm::kit
