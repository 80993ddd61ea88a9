/*
 * Makes bar items through factories, each of which fills only the fields its kind uses, and turns
 * an item into a snapshot node or a tap. Every item gets its id from View::makeId when it is
 * constructed.
 */
#include "platform/kit/BarButtonItem.h"

#include "platform/foundation/BidiControls.h"

namespace quilm::kit {

BarButtonItem::BarButtonItem() : id_(View::makeId('b')) {}

std::shared_ptr<BarButtonItem> BarButtonItem::withTitle(std::string title,
                                                        std::function<void()> action, Style style) {
    auto item = std::make_shared<BarButtonItem>();
    item->title = std::move(title);
    item->action = std::move(action);
    item->style = style;
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withImage(std::string image,
                                                        std::function<void()> action) {
    auto item = std::make_shared<BarButtonItem>();
    item->image = std::move(image);
    item->action = std::move(action);
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::flexibleSpace() {
    auto item = std::make_shared<BarButtonItem>();
    item->style = Style::FlexibleSpace;
    return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::withView(std::shared_ptr<View> view) {
    auto item = std::make_shared<BarButtonItem>();
    item->style = Style::CustomView;
    item->customView = std::move(view);
    return item;
}

Json BarButtonItem::snapshot() const {
    // Indexed by the Style value, so the order must match the enum: Plain, Done, FlexibleSpace,
    // FixedSpace, CustomView.
    static const char* names[] = {"plain", "done", "flexible", "fixed", "view"};
    Json node = {{"id", id_},
                 {"kind", "barButton"},
                 {"enabled", enabled},
                 {"style", names[static_cast<int>(style)]}};
    if (!title.empty()) {
        // The title goes out through BidiControls::strip, while image names are written as given.
        node["title"] = BidiControls::strip(title);
    }
    if (!image.empty()) {
        node["image"] = image;
    }
    if (customView) {
        node["view"] = customView->snapshot();
    }
    return node;
}

bool BarButtonItem::tap() {
    if (!enabled || style == Style::FlexibleSpace || style == Style::FixedSpace) {
        return false;
    }
    // The action runs from a copy, so it stays alive even if it replaces or clears the item's own
    // closure.
    auto run = action;
    if (!run) {
        return false;
    }
    run();
    return true;
}

} // namespace quilm::kit
