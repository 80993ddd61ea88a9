#pragma once

#include "platform/foundation/NotificationCenter.h"
#include "platform/kit/ActionSheet.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/TableView.h"
#include "ui/RestorableViewController.h"
#include "ui/UIBarButtonStatusLabel.h"

#include <optional>
#include <utility>
#include <vector>

namespace quilm {

// What the account, folder and message lists share: a table, a toolbar with the two-line status
// label, a selection mode with its own toolbar whose items ask for a number of selected rows,
// alerts by tag, and the connection events.
class ListViewController : public RestorableViewController,
                           public kit::TableViewDataSource,
                           public kit::TableViewDelegate,
                           public kit::AlertViewDelegate,
                           public kit::ActionSheetDelegate {
public:
    // What the selection must hold for an item of the selection toolbar to be enabled.
    enum Requirement { Always = 0, ExactlyOne = 1, AtLeastOne = 2, AtMostOne = 3 };

    explicit ListViewController(std::int32_t viewId) : RestorableViewController(viewId) {}

    void loadView() override;
    void viewDidLoad() override;

    bool isSelecting() const { return selecting_; }
    void setSelecting(bool selecting);

    std::shared_ptr<kit::TableView> myTableView;
    UIBarButtonStatusLabel statusLabel;

    void alertViewClickedButtonAtIndex(kit::AlertView&, int) override {}
    void actionSheetClickedButtonAtIndex(kit::ActionSheet&, int) override {}

protected:
    // The normal toolbar: update, the status label, read all.
    virtual std::vector<std::shared_ptr<kit::BarButtonItem>> normalToolbar();
    virtual void pushUpdateButton() = 0;
    virtual void pushReadAllButton() = 0;
    virtual std::vector<std::pair<std::shared_ptr<kit::BarButtonItem>, Requirement>>
    selectionToolbar() = 0;
    virtual std::size_t selectionCount() const = 0;
    virtual void clearSelection() = 0;
    virtual void connectionNotified(const NotificationCenter::Notification&) {}
    // Mail was re-filed by the rules: the lists show what moved.
    virtual void refileFinished() {}

    // Enables the selection toolbar's items for the current selection.
    void setToolBarEnabledState();
    // An alert with a tag, shown at once; buttons as the kit orders them.
    std::shared_ptr<kit::AlertView> showAlert(int tag, const std::string& title,
                                              const std::string& message, const std::string& cancel,
                                              std::vector<std::string> others = {});
    // "Error" with one OK button.
    void showError(const std::string& message, int tag = 0);
    // With the preference "Delete Confirmation" on, asks (Cancel / OK) and answers true: the
    // deletion then waits for OK. Off, answers false and the caller deletes at once.
    bool askBeforeDeleting(int tag, const std::string& title, const std::string& message);
    // The YES/NO question the lists ask before changing many messages.
    void askYesNo(int tag, const std::string& title, const std::string& message);

    template <class T> std::weak_ptr<T> weakSelf() {
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }
    // A toolbar button that calls `method` on this screen while it lives.
    template <class T>
    std::shared_ptr<kit::BarButtonItem> itemWithImage(const std::string& image,
                                                      void (T::*method)()) {
        std::weak_ptr<T> weak = weakSelf<T>();
        return kit::BarButtonItem::withImage(image, [weak, method] {
            if (auto self = weak.lock()) {
                ((*self).*method)();
            }
        });
    }
    template <class T>
    std::shared_ptr<kit::BarButtonItem> itemWithTitle(const std::string& title,
                                                      void (T::*method)()) {
        std::weak_ptr<T> weak = weakSelf<T>();
        return kit::BarButtonItem::withTitle(title, [weak, method] {
            if (auto self = weak.lock()) {
                ((*self).*method)();
            }
        });
    }

private:
    void rebuildToolbar();

    bool selecting_ = false;
    std::shared_ptr<kit::BarButtonItem> editButton_;
    std::vector<std::pair<std::shared_ptr<kit::BarButtonItem>, Requirement>> selectionItems_;
    void refileNotified(const NotificationCenter::Notification& event);

    std::optional<NotificationCenter::Registration> observer_;
    std::optional<NotificationCenter::Registration> refileObserver_;
};

} // namespace quilm
