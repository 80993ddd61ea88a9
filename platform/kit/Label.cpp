/*
 * Adds the label's text to its base snapshot through shownText, so it is stripped of bidirectional
 * controls and capped in length; the separate lines are added only when there are any, each
 * stripped of those controls.
 */
#include "platform/kit/Label.h"

#include "platform/foundation/BidiControls.h"
#include "platform/kit/ShownText.h"

namespace quilm::kit {

Json Label::snapshot() const {
    Json node = baseSnapshot();
    node["text"] = shownText(text);
    if (!lines.empty()) {
        node["lines"] = BidiControls::stripEach(lines);
    }
    return node;
}

} // namespace quilm::kit
