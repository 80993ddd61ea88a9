/*
 * Adds the animating flag to the view's base snapshot for the renderer.
 */
#include "platform/kit/ActivityIndicatorView.h"

namespace quilm::kit {

Json ActivityIndicatorView::snapshot() const {
    Json node = baseSnapshot();
    node["animating"] = animating;
    return node;
}

} // namespace quilm::kit
