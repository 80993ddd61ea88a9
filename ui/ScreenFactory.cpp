/*
 * Turns the view ids of the saved screen stack into newly made controllers and gives the app
 * delegate its window, its navigation stack and its screen maker. Each controller is made with
 * default state and nothing else. The restorable screens shown here read their account or folder
 * back from the saved option in didRestoreView. For example, a RuleListViewController starts at
 * folder 0, and a RuleEditViewController starts with folderId_ set to kNoFolder, so isModal
 * reports true until setRule runs.
 */
#include "ui/ScreenFactory.h"

#include "core/QuilmMailAppDelegate.h"
#include "store/PushedView.h"
#include "ui/AccountSettingViewController.h"
#include "ui/AccountViewController.h"
#include "ui/AttachedFileViewController.h"
#include "ui/FolderViewController.h"
#include "ui/ImapDetailSettingViewController.h"
#include "ui/InfoViewController.h"
#include "ui/MessageListViewController.h"
#include "ui/MessageTemplateViewController.h"
#include "ui/MessageViewController.h"
#include "ui/NewMessageViewController2.h"
#include "ui/PopDetailSettingViewController.h"
#include "ui/RuleCreateFromMessageViewController.h"
#include "ui/RuleEditViewController.h"
#include "ui/RuleListViewController.h"
#include "ui/SettingTopViewController.h"
#include "ui/SignatureViewController.h"
#include "ui/SmtpListViewController.h"
#include "ui/SmtpSettingViewController.h"

namespace quilm {

// Unknown ids fall to the default and give null, so the caller must skip that saved entry rather
// than push it.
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
    case PushedView::RuleEditor:
        return std::make_shared<RuleEditViewController>();
    case PushedView::RuleList:
        return std::make_shared<RuleListViewController>();
    case PushedView::RuleFromMessage:
        return std::make_shared<RuleCreateFromMessageViewController>();
    case PushedView::MessageComposer:
        return std::make_shared<NewMessageViewController2>();
    case PushedView::SettingTop:
        return std::make_shared<SettingTopViewController>();
    case PushedView::AccountSetting:
        return std::make_shared<AccountSettingViewController>();
    case PushedView::Signature:
        return std::make_shared<SignatureViewController>();
    case PushedView::SmtpList:
        return std::make_shared<SmtpListViewController>();
    case PushedView::SmtpSetting:
        return std::make_shared<SmtpSettingViewController>();
    case PushedView::PopDetail:
        return std::make_shared<PopDetailSettingViewController>();
    case PushedView::ImapDetail:
        return std::make_shared<ImapDetailSettingViewController>();
    case PushedView::MessageTemplate:
        return std::make_shared<MessageTemplateViewController>();
    case PushedView::Info:
        return std::make_shared<InfoViewController>();
    default:
        return nullptr;
    }
}

void ScreenFactory::installScreens(QuilmMailAppDelegate& delegate) {
    delegate.window = std::make_shared<kit::Window>();
    // The root account list is made here directly and is a separate instance from any that
    // makeScreen makes for AccountList.
    delegate.navigationController = kit::NavigationController::withRootViewController(
        std::make_shared<AccountViewController>());
    // makeScreen is static, so its address converts to a plain function pointer with no object
    // bound.
    delegate.screenMaker = &ScreenFactory::makeScreen;
}

} // namespace quilm
