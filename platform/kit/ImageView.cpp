/*
 * Adds the image's resource name to the fields that every view's base snapshot holds.
 */
#include "platform/kit/ImageView.h"

namespace quilm::kit {

Json ImageView::snapshot() const {
    Json node = baseSnapshot();
    node["image"] = image;
    return node;
}

} // namespace quilm::kit
