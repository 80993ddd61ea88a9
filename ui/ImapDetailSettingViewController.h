#pragma once

#include "ui/IncomingDetailViewController.h"

namespace quilm {

// An IMAP account's details: the mailboxes used for drafts, sent and deleted messages (a
// folder on the device, or one of the server's top-level mailboxes), the path prefix and the
// incoming server's settings.
class ImapDetailSettingViewController : public IncomingDetailViewController {
public:
    ImapDetailSettingViewController() : IncomingDetailViewController(PushedView::ImapDetail) {}

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    // The server's top-level names the mailbox lists offer after the device's folder.
    std::vector<std::string> folderNameArrayForBehavior;

    // What a mailbox row shows for a setting: the device folder's name for "Local…".
    static std::string displayedMailbox(const std::string& setting, const char* defaultKey);

protected:
    void didRestoreView(const PushedView& view) override;
    int incomingSectionIndex() const override { return 1; }
    void applyTo(AccountInformation& record) const override;
    void rowSelected(kit::IndexPath path) override;

private:
    void refreshMailboxes();

    // imapDrafts, imapSentMessage, imapDeletedMessage as chosen.
    std::string mailboxes_[3];
    std::shared_ptr<kit::TableViewCell> mailboxRows_[3];
};

} // namespace quilm
