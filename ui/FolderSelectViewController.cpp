/*
 * Runs a modal folder chooser. One of the three prepare methods sets the type, copies the selected
 * account's sorted folder tree into rows and fills the header, title, prompt and right button. The
 * table then shows each row indented by depth and dims those `canChoose` refuses. Tapping a
 * choosable row opens an OK/Cancel alert. On OK the table's selected row is read again, its folder
 * id goes to the delegate, and the screen dismisses unless `willDismissWhenSelected` was cleared.
 * Moving folders forbids the selected folders and their subtrees; the other types forbid
 * `sourceFolder` and the Sent, Outbox and Drafts folders.
 */
#include "ui/FolderSelectViewController.h"

#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/Condition.h"
#include "store/FolderInformation.h"
#include "store/FolderTree.h"

#include <algorithm>

namespace quilm {

namespace {

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// Maps a condition field from 0 to 7 to its label key; any other value gives an empty key.
const char* fieldLabelKey(std::int32_t field) {
    static const char* keys[] = {"RuleListView_Type_Receiver", "RuleListView_Type_From",
                                 "RuleListView_Type_To",       "RuleListView_Type_Subject",
                                 "RuleListView_Type_ReplyTo",  "RuleListView_Type_Cc",
                                 "RuleListView_Type_Bcc",      "RuleListView_Type_Date"};
    return field >= 0 && field <= 7 ? keys[field] : "";
}

} // namespace

// The image list is indexed in `cellForRowAtIndexPath` by the negated id for ids 0 to -5, and by
// index 6 for all other ids.
FolderSelectViewController::FolderSelectViewController() {
    folderImages = {"mid_icon01.png", "mid_icon04.png", "mid_icon05.png", "mid_icon06.png",
                    "mid_icon03.png", "mid_icon02.png", "mid_icon01.png"};
}

// The header outlets are created here so that `prepare` can write them once the view is loaded.
void FolderSelectViewController::loadView() {
    auto view = std::make_shared<kit::View>();
    auto header = std::make_shared<kit::View>();
    myHeaderImage = std::make_shared<kit::ImageView>();
    myHeaderLabel = std::make_shared<kit::Label>();
    myDescriptionLabel = std::make_shared<kit::Label>();
    header->addSubview(myHeaderImage);
    header->addSubview(myHeaderLabel);
    header->addSubview(myDescriptionLabel);
    myTableView = std::make_shared<kit::TableView>();
    view->addSubview(header);
    view->addSubview(myTableView);
    setView(view);
}

void FolderSelectViewController::viewDidLoad() {
    // `shared_from_this` requires the controller to be already owned by a shared_ptr when the view
    // loads.
    myTableView->dataSource =
        std::dynamic_pointer_cast<kit::TableViewDataSource>(shared_from_this());
    myTableView->delegate = std::dynamic_pointer_cast<kit::TableViewDelegate>(shared_from_this());
}

void FolderSelectViewController::present(const std::shared_ptr<FolderSelectViewController>& chooser,
                                         kit::ViewController& presenter) {
    // A fresh navigation controller gives the title, prompt and right bar button set in `prepare`
    // a bar to appear in.
    presenter.presentModalViewController(kit::NavigationController::withRootViewController(chooser),
                                         true);
}

void FolderSelectViewController::loadFolders() {
    // The lock covers building the sorted tree and copying it, so rows match one state of the
    // store.
    CachedInformation::Lock lock(CachedInformation::storeMutex());
    folders.clear();
    for (auto& node : FolderTree::createSortedFolderArray(cache().selectedAccount())) {
        // Null nodes and folderless nodes are skipped, so later code dereferences `node.folder`
        // without checks.
        if (node && node->folder) {
            folders.push_back(*node);
        }
    }
}

void FolderSelectViewController::prepare(const std::string& titleKey, const std::string& promptKey,
                                         const std::string& buttonKey, const std::string& header,
                                         const std::optional<std::string>& description,
                                         const std::string& imageFile) {
    // Calling `view()` forces `loadView`, so the header outlets exist before they are written
    // below.
    view();
    selectedFolders.clear();
    // The button's action holds only a weak reference; a tap after the chooser is gone does
    // nothing.
    std::weak_ptr<FolderSelectViewController> weak =
        std::static_pointer_cast<FolderSelectViewController>(shared_from_this());
    navigationItem().rightBarButtonItem = kit::BarButtonItem::withTitle(L(buttonKey), [weak] {
        if (auto self = weak.lock()) {
            self->pushCancelButton();
        }
    });
    title = L(titleKey);
    navigationItem().prompt = L(promptKey);
    myHeaderImage->image = imageFile;
    myHeaderLabel->text = header;
    myDescriptionLabel->text = description.value_or(std::string());
    // With no description the label is hidden rather than shown empty.
    myDescriptionLabel->hidden = !description;
}

void FolderSelectViewController::prepareForMoveFolder(const std::vector<std::int32_t>& folderIds) {
    type = kMoveFolders;
    loadFolders();
    std::string header;
    // With none or one folder, the header is that folder's name if it is found among the rows. An
    // empty list leaves the header empty.
    if (folderIds.size() < 2) {
        for (const auto& node : folders) {
            if (!folderIds.empty() && node.folder->folderId == folderIds.front()) {
                header = node.folder->folderNameOnLocal;
                break;
            }
        }
    } else {
        // With several folders only their count is shown, e.g. 3 folders pass "3" to the format.
        header = LF("FolderSelectView_Folder_Header_Multiple", {std::to_string(folderIds.size())});
    }
    prepare("FolderSelectView_Folder_Title", "FolderSelectView_Folder_Prompt",
            "FolderSelectView_Folder_Button", header, std::nullopt,
            folderIds.size() < 2 ? "big_icon09.png" : "big_icon10.png");
    // The account row stands for the top level.
    auto top = std::make_shared<FolderInformation>();
    // The Root row is put in front at depth 0 after `loadFolders`. It is named after the account,
    // or left unnamed if the account is not found.
    top->folderId = FolderInformation::Root;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        if (auto account = cache().getAccount(cache().selectedAccount())) {
            top->folderNameOnLocal = account->displayedAccountName();
        }
    }
    folders.insert(folders.begin(), FolderInformationEx{top, 0});
    // Set after `prepare`, because `prepare` clears `selectedFolders`.
    selectedFolders = folderIds;
    myTableView->reloadData();
}

void FolderSelectViewController::prepareForMoveMessage(const MessageList& entries,
                                                       std::int32_t folderId) {
    type = kMoveMessages;
    sourceFolder = folderId;
    loadFolders();
    // With one message the header is its sender and the description its subject. Otherwise the
    // header shows the count and there is no description; `front()` is read only when there is
    // exactly one entry.
    const bool one = entries.size() == 1;
    prepare("FolderSelectView_Message_Title", "FolderSelectView_Message_Prompt",
            "FolderSelectView_Message_Button",
            one ? entries.front()->from
                : LF("FolderSelectView_Message_Header_Multiple", {std::to_string(entries.size())}),
            one ? std::optional<std::string>(entries.front()->subject) : std::nullopt,
            one ? "big_icon12.png" : "big_icon11.png");
    myTableView->reloadData();
}

void FolderSelectViewController::prepareForRule(const RuleInformation& rule) {
    type = kRuleTarget;
    // This overwrites any `sourceFolder` left from an earlier move-messages preparation. With
    // `willDismissWhenSelected` false, the screen stays presented after a confirmed choice.
    sourceFolder = -200;
    willDismissWhenSelected = false;
    loadFolders();
    // With one condition the header is that field's label and the description its value; with
    // several, only their count.
    const bool one = rule.conditionArray.size() == 1;
    prepare("FolderSelectView_Rule_Title", "FolderSelectView_Rule_Prompt",
            "FolderSelectView_Rule_Button",
            one ? L(fieldLabelKey(rule.conditionArray.front().field))
                : LF("FolderSelectView_Rule_Header_Multiple",
                     {std::to_string(rule.conditionArray.size())}),
            one ? std::optional<std::string>(rule.conditionArray.front().value) : std::nullopt,
            "big_icon13.png");
    myTableView->reloadData();
}

bool FolderSelectViewController::isSelectedFolder(std::int32_t folderId) const {
    return std::find(selectedFolders.begin(), selectedFolders.end(), folderId) !=
           selectedFolders.end();
}

// Works on a copy of the rows. Each selected folder's row is removed together with the run of
// following rows deeper than it. Example: rows A(0), B(1), C(2), D(1); selecting B removes B and C
// and stops at D.
std::vector<FolderInformationEx>
FolderSelectViewController::foldersWithoutChildrenOfSelectedFolders() const {
    auto rows = folders;
    for (auto selected : selectedFolders) {
        auto found = std::find_if(rows.begin(), rows.end(), [&](const FolderInformationEx& r) {
            return r.folder->folderId == selected;
        });
        // A selected id not present, for instance one already removed inside an earlier selected
        // subtree, is skipped.
        if (found == rows.end()) {
            continue;
        }
        auto end = found + 1;
        while (end != rows.end() && end->depth > found->depth) {
            ++end;
        }
        rows.erase(found, end);
    }
    return rows;
}

// A folder counts as a child when it is missing from the pruned rows. This is also true for the
// selected folders themselves and for ids not in the tree at all.
bool FolderSelectViewController::isChildFolderOfSelectedFolders(std::int32_t folderId) const {
    const auto rows = foldersWithoutChildrenOfSelectedFolders();
    return std::none_of(rows.begin(), rows.end(), [&](const FolderInformationEx& r) {
        return r.folder->folderId == folderId;
    });
}

bool FolderSelectViewController::isValidTargetFolder(std::int32_t folderId) const {
    // The source folder and the three fixed folders can never be a target.
    return folderId != sourceFolder && folderId != FolderInformation::Sent &&
           folderId != FolderInformation::Outbox && folderId != FolderInformation::Drafts;
}

bool FolderSelectViewController::canChoose(std::int32_t folderId) const {
    // When moving folders, the selected folders and everything under them are refused, so no
    // folder can be moved into itself or its own descendant.
    if (type == kMoveFolders) {
        return !isSelectedFolder(folderId) && !isChildFolderOfSelectedFolders(folderId);
    }
    return isValidTargetFolder(folderId);
}

int FolderSelectViewController::numberOfRowsInSection(kit::TableView&, int) {
    return static_cast<int>(folders.size());
}

std::shared_ptr<kit::TableViewCell>
FolderSelectViewController::cellForRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    auto cell = table.dequeueReusableCellWithIdentifier("FolderSelect");
    if (!cell) {
        cell = std::make_shared<kit::TableViewCell>("FolderSelect");
    }
    // An out-of-range row gets the dequeued cell unfilled.
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= folders.size()) {
        return cell;
    }
    const auto& node = folders[static_cast<std::size_t>(path.row)];
    const std::int32_t id = node.folder->folderId;
    cell->text = node.folder->folderNameOnLocal;
    // A negative depth is clamped to no indentation.
    cell->indentationLevel = std::max(0, node.depth);
    cell->indentationWidth = 24;
    // Example: id -2 gives folderImages[2], "mid_icon05.png"; id 7 is outside 0 to -5 and gives
    // index 6.
    cell->image = folderImages[id <= 0 && id >= -5 ? static_cast<std::size_t>(-id) : 6];
    // Dimming only shows the rule; `didSelectRowAtIndexPath` enforces it again.
    cell->dimmed = !canChoose(id);
    return cell;
}

void FolderSelectViewController::didSelectRowAtIndexPath(kit::TableView& table,
                                                         kit::IndexPath path) {
    if (path.row < 0 || static_cast<std::size_t>(path.row) >= folders.size()) {
        return;
    }
    const auto& node = folders[static_cast<std::size_t>(path.row)];
    // A refused row is deselected at once, so no selection is left for the alert handler to act
    // on.
    if (!canChoose(node.folder->folderId)) {
        table.deselectRowAtIndexPath(path);
        return;
    }
    // The row is left selected; the alert handler finds the chosen folder through it.
    auto alert = kit::AlertView::make(
        L("FolderSelectView_Confirm_Title"),
        LF("FolderSelectView_Confirm_Message", {node.folder->folderNameOnLocal}),
        std::dynamic_pointer_cast<kit::AlertViewDelegate>(shared_from_this()), L("Button_Cancel"),
        {L("Button_OK")});
    alert->show();
}

void FolderSelectViewController::alertViewClickedButtonAtIndex(kit::AlertView&, int buttonIndex) {
    // Index 1 is the OK button; Cancel or any other index does nothing.
    if (buttonIndex != 1) {
        return;
    }
    // The folder is read from the table's current selection rather than saved at tap time. If the
    // selection is gone or out of range, nothing is done.
    const auto path = myTableView->indexPathForSelectedRow();
    if (!path || path->row < 0 || static_cast<std::size_t>(path->row) >= folders.size()) {
        return;
    }
    const std::int32_t chosen = folders[static_cast<std::size_t>(path->row)].folder->folderId;
    // Keeps this screen alive through the delegate's work and the dismissal.
    auto self = shared_from_this();
    if (auto d = delegate.lock()) {
        d->folderSelectViewSelected(*this, chosen);
    }
    // Dismissal follows the delegate call, so the delegate sees the chooser still presented.
    if (willDismissWhenSelected) {
        dismissModalViewControllerAnimated(true);
    }
}

// Cancel dismisses without telling the delegate anything.
void FolderSelectViewController::pushCancelButton() {
    dismissModalViewControllerAnimated(true);
}

} // namespace quilm
