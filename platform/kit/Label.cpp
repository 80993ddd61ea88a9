#include "platform/kit/Label.h"

namespace quilm::kit {

Json Label::snapshot() const {
    Json node = baseSnapshot();
    node["text"] = text;
    if (!lines.empty()) {
        node["lines"] = lines;
    }
    return node;
}

} // namespace quilm::kit
