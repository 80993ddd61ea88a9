/*
 * Provides the shared behaviour of the list screens: a table the subclass feeds as data source and
 * delegate, an Edit button that toggles selection mode, and a toolbar rebuilt on each mode change.
 * In selection mode each toolbar item carries a Requirement, and setToolBarEnabledState enables it
 * from selectionCount. Connection and rule re-filing notifications reach the screen through
 * observers that hold it weakly. Alerts carry tags and report back to this object as their
 * delegate.
 */
#include "ui/ListViewController.h"

#include "core/ConnectionThread.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/UserDefaults.h"
#include "store/UserDefaultsInitialize.h"
#include "ui/RuleRefileRunner.h"

namespace quilm {

void ListViewController::loadView() {
    auto view = std::make_shared<kit::View>();
    myTableView = std::make_shared<kit::TableView>();
    view->addSubview(myTableView);
    setView(view);
}

void ListViewController::viewDidLoad() {
    myTableView->dataSource = weakSelf<kit::TableViewDataSource>();
    myTableView->delegate = weakSelf<kit::TableViewDelegate>();
    std::weak_ptr<ListViewController> weak = weakSelf<ListViewController>();
    editButton_ = kit::BarButtonItem::withTitle(L("Button_Edit"), [weak] {
        if (auto self = weak.lock()) {
            self->setSelecting(!self->isSelecting());
        }
    });
    navigationItem().rightBarButtonItem = editButton_;
    // Each callback locks the weak pointer first and does nothing once the screen is gone.
    observer_ = NotificationCenter::defaultCenter().addObserver(
        std::weak_ptr<const void>(weak), ConnectionThread::kNotificationName,
        ConnectionThread::kNotificationSender, [weak](const NotificationCenter::Notification& n) {
            if (auto self = weak.lock()) {
                self->connectionNotified(n);
            }
        });
    refileObserver_ = NotificationCenter::defaultCenter().addObserver(
        std::weak_ptr<const void>(weak), RuleRefileRunner::kNotificationName, {},
        [weak](const NotificationCenter::Notification& n) {
            if (auto self = weak.lock()) {
                self->refileNotified(n);
            }
        });
    rebuildToolbar();
}

void ListViewController::refileNotified(const NotificationCenter::Notification& event) {
    using R = RuleRefileRunner;
    // Missing counts read as 0. The presence of the finished key, not its value, ends the run. The
    // label then shows the moved count; otherwise it shows progress as done/total, e.g. 3/10.
    const auto done = event.integerForKey(R::kDoneKey).value_or(0);
    const auto total = event.integerForKey(R::kTotalKey).value_or(0);
    if (event.userInfo.count(R::kFinishedKey)) {
        statusLabel.setText(L("RuleRefile_Status_Done"),
                            LF("RuleRefile_Status_Moved",
                               {std::to_string(event.integerForKey(R::kMovedKey).value_or(0))}));
        refileFinished();
        return;
    }
    statusLabel.setText(L("RuleRefile_Status_Filing"),
                        std::to_string(done) + "/" + std::to_string(total));
}

void ListViewController::setSelecting(bool selecting) {
    // An unchanged mode is a no-op. Otherwise the selection is cleared before the toolbar is
    // rebuilt, so enabled states start from zero, and the table reloads so cells redraw their
    // check marks.
    if (selecting_ == selecting) {
        return;
    }
    selecting_ = selecting;
    clearSelection();
    if (editButton_) {
        editButton_->title = L(selecting ? "Button_Done" : "Button_Edit");
        editButton_->style =
            selecting ? kit::BarButtonItem::Style::Done : kit::BarButtonItem::Style::Plain;
    }
    myTableView->setEditing(selecting);
    rebuildToolbar();
    myTableView->reloadData();
}

void ListViewController::rebuildToolbar() {
    if (!selecting_) {
        toolbarItems = normalToolbar();
        return;
    }
    // selectionItems_ is kept so that later selection changes can re-enable items without a
    // rebuild. Flexible spaces go only between items, so six items give eleven toolbar entries.
    selectionItems_ = selectionToolbar();
    toolbarItems.clear();
    for (std::size_t i = 0; i < selectionItems_.size(); ++i) {
        if (i > 0) {
            toolbarItems.push_back(kit::BarButtonItem::flexibleSpace());
        }
        toolbarItems.push_back(selectionItems_[i].first);
    }
    setToolBarEnabledState();
}

std::vector<std::shared_ptr<kit::BarButtonItem>> ListViewController::normalToolbar() {
    using Self = ListViewController;
    // The status label sits between the update and read-all buttons with flexible space on either
    // side; subclasses append to this list.
    return {itemWithImage<Self>("tb_icon01.png", &Self::pushUpdateButton),
            kit::BarButtonItem::flexibleSpace(), statusLabel.item(),
            kit::BarButtonItem::flexibleSpace(),
            itemWithImage<Self>("tb_icon02.png", &Self::pushReadAllButton)};
}

void ListViewController::setToolBarEnabledState() {
    if (!selecting_) {
        return;
    }
    // With no rows selected, only AtMostOne and Always items are on; with two selected, only
    // AtLeastOne and Always items are on.
    const std::size_t n = selectionCount();
    for (auto& [item, requirement] : selectionItems_) {
        switch (requirement) {
        case ExactlyOne:
            item->enabled = n == 1;
            break;
        case AtLeastOne:
            item->enabled = n >= 1;
            break;
        case AtMostOne:
            item->enabled = n <= 1;
            break;
        case Always:
            item->enabled = true;
            break;
        }
    }
}

std::shared_ptr<kit::AlertView> ListViewController::showAlert(int tag, const std::string& title,
                                                              const std::string& message,
                                                              const std::string& cancel,
                                                              std::vector<std::string> others) {
    // The screen is the alert's delegate, and the tag is how alertViewClickedButtonAtIndex tells
    // alerts apart.
    auto alert = kit::AlertView::make(title, message, weakSelf<kit::AlertViewDelegate>(), cancel,
                                      std::move(others));
    alert->tag = tag;
    alert->show();
    return alert;
}

void ListViewController::showError(const std::string& message, int tag) {
    showAlert(tag, L("Error"), message, L("Button_OK"));
}

bool ListViewController::askBeforeDeleting(int tag, const std::string& title,
                                           const std::string& message) {
    if (!UserDefaults::standardUserDefaults()->boolForKey(
            UserDefaultsInitialize::kDeleteConfirmation)) {
        return false;
    }
    showAlert(tag, title, message, L("Button_Cancel"), {L("Button_OK")});
    return true;
}

void ListViewController::askYesNo(int tag, const std::string& title, const std::string& message) {
    // NO is the cancel button (index 0), YES is button 1.
    showAlert(tag, title, message, L("Button_NO"), {L("Button_YES")});
}

} // namespace quilm
