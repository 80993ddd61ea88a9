#pragma once

#include "platform/kit/BarButtonItem.h"
#include "platform/kit/Label.h"

#include <memory>
#include <string>

namespace quilm {

// The two-line status in the middle of a list screen's toolbar.
class UIBarButtonStatusLabel {
public:
    UIBarButtonStatusLabel();

    void setText(std::string upper, std::string lower);
    const std::string& textUpper() const { return upper_; }
    const std::string& textLower() const { return lower_; }

    const std::shared_ptr<kit::BarButtonItem>& item() const { return item_; }

private:
    std::string upper_;
    std::string lower_;
    std::shared_ptr<kit::Label> label_;
    std::shared_ptr<kit::BarButtonItem> item_;
};

} // namespace quilm
