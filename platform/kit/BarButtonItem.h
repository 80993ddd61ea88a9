#pragma once

#include "platform/kit/Json.h"
#include "platform/kit/View.h"

#include <functional>
#include <memory>
#include <string>

namespace quilm::kit {

// An item of a navigation bar or a toolbar: a titled or image button, a space, or a view.
class BarButtonItem {
public:
    enum class Style { Plain, Done, FlexibleSpace, FixedSpace, CustomView };

    BarButtonItem();

    static std::shared_ptr<BarButtonItem> withTitle(std::string title, std::function<void()> action,
                                                    Style style = Style::Plain);
    static std::shared_ptr<BarButtonItem> withImage(std::string image,
                                                    std::function<void()> action);
    static std::shared_ptr<BarButtonItem> flexibleSpace();
    static std::shared_ptr<BarButtonItem> withView(std::shared_ptr<View> view);

    const std::string& id() const { return id_; }

    std::string title;
    std::string image;
    Style style = Style::Plain;
    bool enabled = true;
    std::shared_ptr<View> customView;
    std::function<void()> action;

    Json snapshot() const;
    // A tap; false when the item takes none (a space, a disabled item).
    bool tap();

private:
    std::string id_;
};

} // namespace quilm::kit
