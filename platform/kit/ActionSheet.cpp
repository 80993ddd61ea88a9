/*
 * Builds action sheets and turns their titles into overlay buttons, handing a click on to the
 * delegate while it still exists. make fixes the button order once: the destructive title at index
 * 0, then the others, then the cancel title. It records the two special indexes, and buttons()
 * styles each index by comparing it with them, so those indexes and titles_ must stay in step.
 */
#include "platform/kit/ActionSheet.h"

namespace quilm::kit {

std::shared_ptr<ActionSheet> ActionSheet::make(std::string title,
                                               std::weak_ptr<ActionSheetDelegate> delegate,
                                               std::string cancelButtonTitle,
                                               std::string destructiveButtonTitle,
                                               std::vector<std::string> otherButtonTitles) {
    auto sheet = std::make_shared<ActionSheet>();
    sheet->title = std::move(title);
    sheet->delegate = std::move(delegate);
    if (!destructiveButtonTitle.empty()) {
        sheet->destructiveIndex_ = 0;
        sheet->titles_.push_back(std::move(destructiveButtonTitle));
    }
    for (auto& other : otherButtonTitles) {
        sheet->titles_.push_back(std::move(other));
    }
    if (!cancelButtonTitle.empty()) {
        // The cancel index is the count before its push. For example, with a destructive title and
        // two others, the cancel button gets index 3.
        sheet->cancelIndex_ = static_cast<int>(sheet->titles_.size());
        sheet->titles_.push_back(std::move(cancelButtonTitle));
    }
    return sheet;
}

void ActionSheet::show() {
    present();
}

std::vector<Overlay::Button> ActionSheet::buttons() const {
    std::vector<Button> list;
    for (std::size_t i = 0; i < titles_.size(); ++i) {
        int index = static_cast<int>(i);
        ButtonStyle style = index == cancelIndex_        ? ButtonStyle::Cancel
                            : index == destructiveIndex_ ? ButtonStyle::Destructive
                                                         : ButtonStyle::Default;
        list.push_back({index, titles_[i], style});
    }
    return list;
}

void ActionSheet::clicked(int index) {
    // When the delegate is already gone, a click does nothing; the weak pointer means the sheet
    // never keeps its delegate alive.
    if (auto d = delegate.lock()) {
        d->actionSheetClickedButtonAtIndex(*this, index);
    }
}

} // namespace quilm::kit
