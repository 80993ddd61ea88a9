/*
 * A spinner view whose only state is the animating flag, toggled by start and stop and reported in
 * snapshots.
 */
#pragma once

#include "platform/kit/View.h"

namespace quilm::kit {

class ActivityIndicatorView : public View {
public:
    bool animating = false;
    void startAnimating() { animating = true; }
    void stopAnimating() { animating = false; }

    Json snapshot() const override;

protected:
    const char* kind() const override { return "activity"; }
};

} // namespace quilm::kit
