#pragma once

#include <string>
#include <string_view>

namespace quilm::kit {

// Text as a label or a button draws it: without bidirectional controls (BidiControls), and no
// longer than a screen could show, so a hostile header of megabytes never reaches a snapshot.
// Longer text is cut at a character boundary and ends in "…".
std::string shownText(std::string_view text);

constexpr std::size_t kMostShownBytes = 4096;

} // namespace quilm::kit
