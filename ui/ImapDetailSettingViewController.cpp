/*
 * Edits the IMAP-specific part of an account: a path prefix field and three mailbox choices,
 * drafts, sent and deleted. The choices are kept in mailboxes_ and shown in the rows of section 0,
 * with the inherited incoming-server section after them. A setting that starts with "Local" means
 * the device folder; any other value is a server top-level name from folderNameArrayForBehavior,
 * which didRestoreView loads from the cached account. Tapping a mailbox row opens a value list
 * whose callback stores the pick and refreshes the rows, and applyTo copies the edited values into
 * an account record.
 */
#include "ui/ImapDetailSettingViewController.h"

#include "platform/foundation/Localization.h"
#include "platform/foundation/Text.h"
#include "store/CachedInformation.h"

namespace quilm {

namespace {

struct Mailbox {
    const char* labelKey;
    const char* defaultKey;
};
// Index i here lines up with mailboxes_[i] and mailboxRows_[i]: 0 drafts, 1 sent, 2 deleted.
constexpr Mailbox kMailboxes[3] = {
    {"ImapDetailSettingView_DraftsMailBox", "Default_Folder_Draft"},
    {"ImapDetailSettingView_SentMailBox", "Default_Folder_Sent"},
    {"ImapDetailSettingView_DeletedMailBox", "Default_Folder_Trash"},
};
constexpr const char* kLocal = "Local";

} // namespace

std::string ImapDetailSettingViewController::displayedMailbox(const std::string& setting,
                                                              const char* defaultKey) {
    // Any setting beginning with "Local" shows the localized default folder name instead of its
    // stored text; a server name such as "INBOX/Sent" is shown as stored.
    return Text::hasPrefix(setting, kLocal) ? L(defaultKey) : setting;
}

void ImapDetailSettingViewController::didRestoreView(const PushedView& view) {
    IncomingDetailViewController::didRestoreView(view);
    // The cache is read while holding the store mutex; if the account is not cached, the name list
    // keeps its previous contents.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    if (auto cached = CachedInformation::cachedInformation().getAccount(accountId)) {
        folderNameArrayForBehavior = cached->imapFoldersInRoot;
    }
}

void ImapDetailSettingViewController::viewDidLoad() {
    IncomingDetailViewController::viewDidLoad();
    pathPrefixField = makeField("/", kit::TextField::Keyboard::Url);
    pathPrefixField->text = account.imapPathPrefix;
    // The field's callbacks hold only a weak pointer, so the field does not keep the controller
    // alive, and they do nothing once it is gone.
    std::weak_ptr<ImapDetailSettingViewController> weak =
        weakSelf<ImapDetailSettingViewController>();
    pathPrefixField->onChange = [weak](kit::TextField&) {
        if (auto self = weak.lock()) {
            self->setBackButtonState();
        }
    };
    pathPrefixField->shouldReturn = [weak](kit::TextField&) {
        if (auto self = weak.lock()) {
            self->portField->becomeFirstResponder();
        }
        return false;
    };
    // The rows must exist before refreshMailboxes runs, because it writes into each mailboxRows_
    // entry.
    mailboxes_[0] = account.imapDrafts;
    mailboxes_[1] = account.imapSentMessage;
    mailboxes_[2] = account.imapDeletedMessage;
    Section behaviors{L("ImapDetailSettingView_MailBoxBehaviors"), {}};
    for (int i = 0; i < 3; ++i) {
        mailboxRows_[i] = valueRow(L(kMailboxes[i].labelKey));
        behaviors.rows.push_back(mailboxRows_[i]);
    }
    refreshMailboxes();
    // The behaviours section has to be section 0, since rowSelected only reacts to section 0 and
    // the incoming section is index 1.
    sections = {std::move(behaviors), incomingSection()};
    setBackButtonState();
}

void ImapDetailSettingViewController::viewWillAppear(bool animated) {
    IncomingDetailViewController::viewWillAppear(animated);
    refreshMailboxes();
}

void ImapDetailSettingViewController::refreshMailboxes() {
    for (int i = 0; i < 3; ++i) {
        mailboxRows_[i]->rightText = displayedMailbox(mailboxes_[i], kMailboxes[i].defaultKey);
    }
}

void ImapDetailSettingViewController::rowSelected(kit::IndexPath path) {
    // Only the three mailbox rows open a list; any other index path is ignored here.
    if (path.section != 0 || path.row < 0 || path.row > 2) {
        return;
    }
    const int which = path.row;
    auto list = std::make_shared<SimpleTableViewDelegate2>();
    list->sectionTitles = {L("ImapDetailSettingView_BehaviorSectionTitle0"),
                           L("ImapDetailSettingView_BehaviorSectionTitle1")};
    // List entry 0 is the device folder and server names follow, shifted by one. For example, with
    // names {"Drafts", "Sent"} and a current value of "Sent", selectedIndex becomes 2. Only the
    // first match counts, because the loop sets it only while selectedIndex is still negative.
    list->items.push_back(L(kMailboxes[which].defaultKey));
    const std::string& current = mailboxes_[which];
    if (Text::hasPrefix(current, kLocal)) {
        list->selectedIndex = 0;
    }
    for (std::size_t i = 0; i < folderNameArrayForBehavior.size(); ++i) {
        list->items.push_back(folderNameArrayForBehavior[i]);
        if (list->selectedIndex < 0 && folderNameArrayForBehavior[i] == current) {
            list->selectedIndex = static_cast<int>(i) + 1;
        }
    }
    std::weak_ptr<ImapDetailSettingViewController> weak =
        weakSelf<ImapDetailSettingViewController>();
    // The names are copied so the callback maps the chosen index against the list that was
    // actually shown, even if folderNameArrayForBehavior changes in the meantime.
    const std::vector<std::string> names = folderNameArrayForBehavior;
    openValueList(list, L(kMailboxes[which].labelKey), [weak, which, names](int index) {
        auto self = weak.lock();
        if (!self || index < 0) {
            return;
        }
        if (index == 0) {
            // Picking entry 0 stores "Local" followed by the localized default name, which
            // displayedMailbox later recognises by that prefix.
            self->mailboxes_[which] = std::string(kLocal) + L(kMailboxes[which].defaultKey);
        } else if (static_cast<std::size_t>(index - 1) < names.size()) {
            self->mailboxes_[which] = names[static_cast<std::size_t>(index - 1)];
        }
        self->refreshMailboxes();
    });
}

void ImapDetailSettingViewController::applyTo(AccountInformation& record) const {
    record.imapPathPrefix = pathPrefixField->text;
    record.imapDrafts = mailboxes_[0];
    record.imapSentMessage = mailboxes_[1];
    record.imapDeletedMessage = mailboxes_[2];
}

} // namespace quilm
