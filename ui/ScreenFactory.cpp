#include "ui/ScreenFactory.h"

#include "core/QuilmMailAppDelegate.h"
#include "store/PushedView.h"
#include "ui/AccountViewController.h"
#include "ui/AttachedFileViewController.h"
#include "ui/FolderViewController.h"
#include "ui/MessageListViewController.h"
#include "ui/MessageViewController.h"
#include "ui/NewMessageViewController2.h"

namespace quilm {

std::shared_ptr<kit::ViewController> ScreenFactory::makeScreen(std::int32_t viewId) {
    switch (viewId) {
    case PushedView::AccountList:
        return std::make_shared<AccountViewController>();
    case PushedView::FolderList:
        return std::make_shared<FolderViewController>();
    case PushedView::MessageList:
        return std::make_shared<MessageListViewController>();
    case PushedView::MessageView:
        return std::make_shared<MessageViewController>();
    case PushedView::AttachmentView:
        return std::make_shared<AttachedFileViewController>();
    case PushedView::MessageComposer:
        return std::make_shared<NewMessageViewController2>();
    default:
        return nullptr;
    }
}

void ScreenFactory::installScreens(QuilmMailAppDelegate& delegate) {
    delegate.window = std::make_shared<kit::Window>();
    delegate.navigationController = kit::NavigationController::withRootViewController(
        std::make_shared<AccountViewController>());
    delegate.screenMaker = &ScreenFactory::makeScreen;
}

} // namespace quilm
