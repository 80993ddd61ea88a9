#pragma once

#include "platform/kit/View.h"

namespace quilm::kit {

// An image from the resources, by name ("small_icon18.png").
class ImageView : public View {
public:
    std::string image;

    Json snapshot() const override;

protected:
    const char* kind() const override { return "image"; }
};

} // namespace quilm::kit
