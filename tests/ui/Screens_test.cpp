/*
 * Covers the account list, folder screen, message list, folder chooser, restoring the saved
 * navigation stack, batched list updates and the add-account wizard. Each test launches through
 * ScreenTest with one shared ScriptedSteps, whose received list records the accounts a receive ran
 * for. Tests seed the store directly through makeAccount, receive, FolderUtil and
 * StateInformation, then act through taps, picks and alert buttons. They check the snapshot and
 * also the store: message places, unread counts, queued server records, folders and rules. Tests
 * that loop over cases terminate and drop the delegate and cache at the end of each pass, so the
 * next pass launches fresh.
 */
#include "ScreenFixture.h"
#include "app/ScriptedSteps.h"
#include "core/SettingThread.h"
#include "net/FakePeer.h"
#include "ops/MessageUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "store/StateInformation.h"
#include "ui/MessageListViewController.h"

namespace quilm::test {
namespace {

class ScreensTest : public ScreenTest {
protected:
    std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();

    void start() {
        auto s = steps;
        launch([s] { return s; });
    }
    // places() is indexed with operator[], so a folder with no messages yields an empty set and a
    // count of 0.
    std::size_t messagesIn(std::int32_t folderId) { return places()[folderId].size(); }
    // Launches, opens the account, then its inbox.
    void openInbox() {
        start();
        tapRow("me@example.org");
        settle();
        tapRow(L("Default_Folder_Post"));
        settle();
    }
};

TEST_F(ScreensTest, WithNoAccountTheListOffersTheWizard) {
    struct Case {
        const char* answer;
        bool wizardShown;
    };
    // "No" stays on the empty account list; "Yes" opens the add-account wizard.
    for (const Case& c : {Case{"No", false}, Case{"Yes", true}}) {
        SCOPED_TRACE(c.answer);
        start();
        auto alert = overlay();
        ASSERT_TRUE(alert.is_object());
        EXPECT_EQ(alert["message"], L("AccountViewController_No_Account"));
        press(c.answer);
        EXPECT_TRUE(overlay().is_null());
        EXPECT_EQ(title(),
                  c.wizardShown ? L("AddAccountView_Title") : L("AccountViewController_Title"));
        if (!c.wizardShown) {
            EXPECT_TRUE(rowTexts().empty());
        }
        // No receive starts for a list without accounts.
        EXPECT_TRUE(steps->received.empty());
        // Ends this pass as TearDown would, so the next pass starts with no delegate and an empty
        // cache.
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();
        cache.reset();
    }
}

TEST_F(ScreensTest, OpeningAnAccountReceivesAndShowsItsFoldersWithUnreadCounts) {
    makeAccount(false);
    // Two inbox messages passed true and one in kUser passed false; both the account row and the
    // inbox show 2 below.
    receive(-1, 10, true, "u10");
    receive(-1, 11, true, "u11");
    receive(kUser, 12, false, "u12");
    start();
    EXPECT_TRUE(overlay().is_null());
    ASSERT_EQ(rowTexts(), std::vector<std::string>{"me@example.org"});
    EXPECT_EQ(row("me@example.org")["right"], "2");

    tapRow("me@example.org");
    settle();
    // Opening the account ran exactly one receive, and it was for this account.
    EXPECT_EQ(steps->received, std::vector<int>{kAccount});
    EXPECT_EQ(cache.selectedAccount(), kAccount);
    EXPECT_EQ(title(), "me@example.org");
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1}));
    auto inbox = row(L("Default_Folder_Post"));
    ASSERT_TRUE(inbox.is_object());
    EXPECT_EQ(inbox["right"], "2");
    EXPECT_EQ(inbox["image"], "mid_icon04.png");
    auto lists = row("Lists");
    EXPECT_EQ(lists["right"], "0");
    // Lists sits at the top level, not under another folder.
    EXPECT_EQ(lists["indent"], 0);

    // Back pops the screen and its saved entry.
    tapBack();
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0}));
}

TEST_F(ScreensTest, ReadAllOnTheAccountListAsksFirstAndRefusesWhenNothingIsUnread) {
    makeAccount(false);
    receive(-1, 10, true, "u10");
    receive(kUser, 11, true, "u11");
    start();
    tapItem("tb_icon02.png");
    EXPECT_EQ(overlay()["message"], L("AccountViewController_Read_All_Confirm_Message"));
    // No leaves both messages unread.
    press("No");
    EXPECT_EQ(accountUnread(), 2);
    tapItem("tb_icon02.png");
    press("Yes");
    EXPECT_EQ(accountUnread(), 0);
    EXPECT_EQ(row("me@example.org")["right"], "0");

    // With nothing left unread the same item shows an error instead of a confirmation.
    tapItem("tb_icon02.png");
    EXPECT_EQ(overlay()["title"], L("Error"));
    EXPECT_EQ(overlay()["message"], L("AccountViewController_Error_Read_All"));
    press("OK");
    EXPECT_EQ(accountUnread(), 0);
}

TEST_F(ScreensTest, SelectionModeEmptiesAnAccountIntoItsTrashAndDeletesIt) {
    makeAccount(false);
    receive(-1, 10, true, "u10");
    receive(kUser, 11, false, "u11");
    // One message already in -5, so emptying the account leaves three there.
    receive(-5, 12, false, "u12");
    start();
    tapItem(L("Button_Edit"));
    // Nothing selected: the items that need a selection are off.
    EXPECT_FALSE((*barItem("em_icon15.png"))["enabled"].get<bool>());
    EXPECT_FALSE((*barItem(L("AccountViewController_Toolbar_Delete")))["enabled"].get<bool>());
    tapRow("me@example.org");
    // A selected row shows this accessory image.
    EXPECT_EQ(row("me@example.org")["accessoryImage"], "small_icon18.png");

    // Moves every message of the selected account into -5 and clears its unread count.
    tapItem("em_icon15.png");
    EXPECT_EQ(overlay()["message"], L("AccountViewController_Delete_Message_Confirm_Message"));
    press("OK");
    EXPECT_EQ(messagesIn(-1), 0u);
    EXPECT_EQ(messagesIn(kUser), 0u);
    EXPECT_EQ(messagesIn(-5), 3u);
    EXPECT_EQ(accountUnread(), 0);

    tapItem(L("Button_Edit"));
    tapRow("me@example.org");
    tapItem(L("AccountViewController_Toolbar_Delete"));
    auto sheet = overlay();
    ASSERT_EQ(sheet["kind"], "sheet");
    // Deleting the account goes through an action sheet rather than an alert.
    press(L("AccountViewController_Delete_Account"));
    EXPECT_TRUE(rowTexts().empty());
    EXPECT_TRUE(cache.availableAccounts().empty());
    // With the last account gone the list offers to add one.
    EXPECT_EQ(overlay()["message"], L("AccountViewController_No_Account"));
}

TEST_F(ScreensTest, FolderScreenCreatesRenamesAndDeletesFoldersByTheSiblingRules) {
    makeAccount(false);
    start();
    tapRow("me@example.org");
    settle();
    tapItem(L("Button_Edit"));

    // A new top-level folder, then one whose name a sibling has.
    tapItem(L("FolderViewController_Toolbar_Add"));
    typeInAlert("Projects");
    press("OK");
    EXPECT_TRUE(row("Projects").is_object());
    // Adding ends selection mode, so Edit is tapped again before the next add.
    tapItem(L("Button_Edit"));
    tapItem(L("FolderViewController_Toolbar_Add"));
    typeInAlert("Lists");
    press("OK");
    // A sibling named Lists already exists, so the second add is refused by name.
    EXPECT_EQ(overlay()["message"],
              LF("FolderViewController_Error_Rename_Folder_Already_Exist", {"Lists"}));
    press("OK");

    // A folder may keep its own name; a case variant of a sibling's is a different name.
    // (A refused name leaves selection mode on.)
    tapItem(L("Button_Done"));
    tapItem(L("Button_Edit"));
    tapRow("Lists");
    tapItem(L("FolderViewController_Toolbar_Rename"));
    EXPECT_EQ(overlay()["field"]["value"], "Lists");
    // Accepting the unchanged name raises no error.
    press("OK");
    EXPECT_TRUE(overlay().is_null());
    tapItem(L("Button_Edit"));
    tapRow("Lists");
    tapItem(L("FolderViewController_Toolbar_Rename"));
    // Differs from the sibling "Projects" only in case and is accepted.
    typeInAlert("projects");
    press("OK");
    EXPECT_TRUE(overlay().is_null());
    EXPECT_TRUE(row("projects").is_object());

    // Deleting the inbox with a user folder deletes the user folder and names the inbox.
    tapItem(L("Button_Edit"));
    tapRow(L("Default_Folder_Post"));
    tapRow("projects");
    // A mixed selection still deletes the user folder; the inbox stays and is named in an error.
    tapItem(L("FolderViewController_Toolbar_Delete"));
    press("OK");
    EXPECT_FALSE(row("projects").is_object());
    EXPECT_TRUE(row(L("Default_Folder_Post")).is_object());
    EXPECT_EQ(overlay()["message"],
              LF("FolderViewController_Error_Delete_Special_Folder", {L("Default_Folder_Post")}));
}

TEST_F(ScreensTest, MessageListShowsNewestFirstAndActsOnTheSelection) {
    makeAccount(true);
    receive(-1, 10, true, "10");
    receive(-1, 11, true, "11");
    receive(-1, 12, false, "12");
    openInbox();
    // The title carries the folder's unread count: 10 and 11 are unread here.
    EXPECT_EQ(title(), LF("MailListViewController_Title", {L("Default_Folder_Post"), "2"}));
    auto rows = table()["rows"];
    ASSERT_EQ(rows.size(), 3u);
    // Newest first: message 12 on top, message 10 last.
    EXPECT_EQ(rows[0]["lines"][0], "Message 12");
    EXPECT_EQ(rows[2]["lines"][0], "Message 10");
    // Status icons: read (index bit 8) and unread.
    EXPECT_EQ(rows[0]["image"], "small_icon09.png");
    EXPECT_EQ(rows[2]["image"], "small_icon01.png");
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1, 2}));
    const std::size_t queuedBefore = queued().size();

    // Mark the two unread ones read.
    tapItem(L("Button_Edit"));
    // Rows 1 and 2 are messages 11 and 10, the two unread ones.
    tapRowAt(1);
    tapRowAt(2);
    tapItem("em_icon13.png");
    EXPECT_EQ(overlay()["message"],
              L("MessageListViewController_Confirm_Read_All_Selected_Messages"));
    press("OK");
    EXPECT_EQ(accountUnread(), 0);
    EXPECT_EQ(title(), LF("MailListViewController_Title", {L("Default_Folder_Post"), "0"}));

    // Delete two: they go to the trash, with one queued record for the server.
    tapItem(L("Button_Edit"));
    // Rows 0 and 1 are messages 12 and 11; message 10 is left in the inbox.
    tapRowAt(0);
    tapRowAt(1);
    tapItem("em_icon15.png");
    press("OK");
    EXPECT_EQ(rowTexts().size(), 1u);
    EXPECT_EQ(messagesIn(-5), 2u);
    EXPECT_EQ(queued().size(), queuedBefore + 2); // the flag change and the move
    EXPECT_EQ(queued().back()->taskId, ImapLogInformation::MoveMessages);

    // Read all on a folder with nothing unread marks everything unread.
    tapItem("tb_icon02.png");
    EXPECT_EQ(overlay()["message"], L("MessageListViewController_Unread_All_Confirm_Message"));
    press("Yes");
    EXPECT_EQ(accountUnread(), 1);
}

TEST_F(ScreensTest, TheSavedStackIsRebuiltAndCutWhereAScreenIsMissing) {
    struct Case {
        std::vector<std::int32_t> saved;
        std::int32_t selectedMessage;
        std::vector<std::int32_t> restored;
        bool receives;
    };
    // Each case gives the saved ids, the selected message, the ids expected back and whether a
    // receive runs at launch.
    const Case cases[] = {
        {{0, 1, 2}, StateInformation::kNothingSelected, {0, 1, 2}, true},
        {{0, 1, 2, 3}, 10, {0, 1, 2, 3}, true},
        // No screen of this build has id 9: the stack ends before it.
        {{0, 1, 2, 3, 9}, 10, {0, 1, 2, 3}, true},
        {{0, 9}, StateInformation::kNothingSelected, {0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.size());
        makeAccount(false);
        receive(-1, 10, true, "u10");
        auto state = cache.stateInfo();
        state->selectedAccountId = kAccount;
        state->selectedFolderId = -1;
        // Cases that restore the message screen name message 10 as selected.
        state->selectedMessageId = c.selectedMessage;
        state->pushedViewArray.clear();
        for (auto id : c.saved) {
            PushedView v;
            v.viewId = id;
            state->pushedViewArray.push_back(v);
        }
        ASSERT_TRUE(state->saveAll());
        // Dropping the cache makes the launch read the saved state back from disk.
        cache.reset();
        // The steps object outlives each pass, so its record of receives is cleared first.
        steps->received.clear();

        start();
        EXPECT_EQ(savedStack(), c.restored);
        // The live navigation stack matches the saved one in length, not only in the saved state.
        EXPECT_EQ(delegate->navigationController->viewControllers().size(), c.restored.size());
        // A receive runs only when the account's screen is among those restored; the stack cut to
        // {0} runs none.
        EXPECT_EQ(!steps->received.empty(), c.receives);
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();
        cache.reset();
    }
}

} // namespace
} // namespace quilm::test

namespace quilm::test {
namespace {

TEST_F(ScreensTest, MessagesReportedDuringAReceiveAppearTogetherAfterAShortPause) {
    makeAccount(false);
    receive(-1, 10, false, "u10");
    openInbox();
    ASSERT_EQ(rowTexts().size(), 1u);

    for (int i = 0; i < 3; ++i) {
        // Stores each message as a receive would, then posts the thread's notification for it with
        // index i + 1 of a count of 3.
        auto message = std::make_shared<MessageInformation>();
        message->from = "New <new@example.org>";
        message->subject = "New " + std::to_string(i);
        std::int32_t id = 0;
        ASSERT_GE(
            MessageUtil::storeReceivedMessage(kAccount, -1, message, "n" + std::to_string(i), id),
            0);
        NotificationCenter::Notification added{
            ConnectionThread::kNotificationName,
            ConnectionThread::kNotificationSender,
            {{ConnectionThread::kTypeKey, std::int64_t{16}},
             {ConnectionThread::kAccountIdKey, std::int64_t{kAccount}},
             {ConnectionThread::kFolderIdKey, std::int64_t{-1}},
             {ConnectionThread::kMessageIndexKey, std::int64_t{i + 1}},
             {ConnectionThread::kMessageCountKey, std::int64_t{3}}}};
        // postNow delivers at once, so the list gets all three reports before the check below
        // runs.
        NotificationCenter::defaultCenter().postNow(added);
    }
    // The status line follows each message at once; the rows follow after the pause.
    EXPECT_EQ(rowTexts().size(), 1u);
    // Waiting twice the rebuild delay lets the one delayed rebuild run.
    RunLoop::main().runFor(MessageListViewController::kRebuildDelay * 2);
    EXPECT_EQ(rowTexts().size(), 4u);
    // The last message stored, New 2, is newest and comes first.
    EXPECT_EQ(table()["rows"][0]["lines"][0], "New 2");
}

} // namespace
} // namespace quilm::test

namespace quilm::test {
namespace {

TEST_F(ScreensTest, FilingBySenderAddsOneTrashConditionPerSenderAndMovesTheirMail) {
    makeAccount(false);
    receive(-1, 10, true, "u10", 0, "Ann <ann@example.org>");
    receive(-1, 11, true, "u11", 0, "Bob <bob@example.org>");
    receive(-1, 12, true, "u12", 0, "Ann <ann@example.org>");
    openInbox();

    tapItem(L("Button_Edit"));
    // Rows show the sender; of Ann's two messages the newest is listed first, and this tap selects
    // it.
    tapRow("Ann <ann@example.org>"); // the newest of Ann's
    tapItem("em_icon17.png");
    EXPECT_EQ(overlay()["message"],
              LF("MessageListViewController_FilterBySender_Single_Confirm_Message",
                 {"Ann <ann@example.org>"}));
    press("OK");
    // Both of Ann's messages leave the inbox, not only the one selected, so only Bob's remains.
    EXPECT_EQ(rowTexts(), std::vector<std::string>{"Bob <bob@example.org>"});
    EXPECT_EQ(messagesIn(-5), 2u);

    tapItem(L("Button_Edit"));
    tapRow("Bob <bob@example.org>");
    tapItem("em_icon17.png");
    press("OK");
    // Both senders end up in one rule on -5, in the order filed, with consecutive view orders.
    auto rule = RuleUtil::findRule(kAccount, -5);
    ASSERT_TRUE(rule);
    ASSERT_EQ(rule->conditionArray.size(), 2u);
    EXPECT_EQ(rule->conditionArray[0].value, "Ann <ann@example.org>");
    EXPECT_EQ(rule->conditionArray[1].value, "Bob <bob@example.org>");
    EXPECT_EQ(rule->conditionArray[1].viewOrder, rule->conditionArray[0].viewOrder + 1);
    EXPECT_TRUE(rowTexts().empty());
}

} // namespace
} // namespace quilm::test

namespace quilm::test {
namespace {

// The rows of the chooser on top, by name: whether each can be chosen.
std::map<std::string, bool> choosable(const kit::Json& table) {
    std::map<std::string, bool> rows;
    for (const auto& r : table["rows"]) {
        // A dimmed row cannot be chosen. Rows that share a name keep the last one's value.
        rows[r["text"]] = !r["dimmed"].get<bool>();
    }
    return rows;
}

TEST_F(ScreensTest, MovingMessagesGoesThroughTheChooserWhichRefusesTheirOwnAndUnsentFolders) {
    makeAccount(true);
    receive(-1, 10, true, "10");
    receive(-1, 11, false, "11");
    receive(-1, 12, false, "12");
    openInbox();
    const std::size_t queuedBefore = queued().size();
    tapItem(L("Button_Edit"));
    tapRowAt(0);
    tapRowAt(1);
    // Opens the chooser for the two selected messages.
    tapItem("em_icon16.png");
    EXPECT_EQ(title(), L("FolderSelectView_Message_Title"));
    const auto rows = choosable(table());
    // The messages' own folder is dimmed, along with the sent, outbox and drafts folders.
    EXPECT_FALSE(rows.at(L("Default_Folder_Post")));
    EXPECT_FALSE(rows.at(L("Default_Folder_Sent")));
    EXPECT_FALSE(rows.at(L("Default_Folder_Send")));
    EXPECT_FALSE(rows.at(L("Default_Folder_Draft")));
    EXPECT_TRUE(rows.at(L("Default_Folder_Trash")));
    EXPECT_TRUE(rows.at("Lists"));
    // The header under the first content child carries the count of messages being moved.
    EXPECT_EQ(snap()["screen"]["content"]["children"][0]["children"][1]["text"],
              LF("FolderSelectView_Message_Header_Multiple", {"2"}));

    // A greyed row asks nothing; Cancel keeps the chooser.
    tapRow(L("Default_Folder_Sent"));
    EXPECT_TRUE(overlay().is_null());
    tapRow("Lists");
    EXPECT_EQ(overlay()["message"], LF("FolderSelectView_Confirm_Message", {"Lists"}));
    // Cancel on the confirmation keeps the chooser open for another pick.
    press("Cancel");
    EXPECT_EQ(title(), L("FolderSelectView_Message_Title"));
    tapRow("Lists");
    press("OK");
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(title(), LF("MailListViewController_Title", {L("Default_Folder_Post"), "1"}));
    EXPECT_EQ(rowTexts().size(), 1u);
    EXPECT_EQ(messagesIn(kUser), 2u);
    // The move adds one queued record for the server.
    ASSERT_EQ(queued().size(), queuedBefore + 1);
    EXPECT_EQ(queued().back()->taskId, ImapLogInformation::MoveMessages);
}

TEST_F(ScreensTest, MovingFoldersKeepsThemAtOneLevelAndOutOfTheirOwnSubtree) {
    makeAccount(false);
    // Child sits under the top-level Lists (kUser); a second Lists is added under the inbox.
    auto child = FolderUtil::addFolder(kAccount, "Child", kUser);
    ASSERT_TRUE(child);
    ASSERT_TRUE(FolderUtil::addFolder(kAccount, "Lists", -1));
    start();
    tapRow("me@example.org");
    settle();

    struct Refusal {
        std::vector<std::string> rows;
        std::string message;
    };
    // Each case selects rows, tries to move them and expects the named error: the inbox cannot
    // move, and folders at different depths cannot move together.
    for (const Refusal& r :
         {Refusal{{L("Default_Folder_Post")}, L("FolderViewController_Error_Move_Special_Folder")},
          Refusal{{"Lists", "Child"}, L("FolderViewController_Error_Move_Different_Depth")}}) {
        tapItem(L("Button_Edit"));
        for (const auto& name : r.rows) {
            // The top-level "Lists" and its child, not the inbox's "Lists".
            tapRowIndented(name, name == "Child" ? 24 : 0);
        }
        tapItem("em_icon16.png");
        EXPECT_EQ(overlay()["message"], r.message);
        press("OK");
        tapItem(L("Button_Done"));
    }

    // The folder and its child are refused as targets; the account row and the special
    // folders can be chosen. The inbox already has a "Lists": that move is skipped and named.
    tapItem(L("Button_Edit"));
    tapRowIndented("Lists", 0);
    tapItem("em_icon16.png");
    const auto rows = table()["rows"];
    // The account row is first and can be chosen, as a move to the top level.
    EXPECT_EQ(rows[0]["text"], "me@example.org");
    EXPECT_FALSE(rows[0]["dimmed"].get<bool>());
    for (const auto& r : rows) {
        if (r["text"] == "Child" || (r["text"] == "Lists" && r["indent"] == 0)) {
            EXPECT_TRUE(r["dimmed"].get<bool>()) << r.dump();
        }
    }
    // The inbox already holds a Lists, so this move is skipped with an error and the folder's
    // parent stays 0.
    tapRow(L("Default_Folder_Post"));
    press("OK");
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(overlay()["message"],
              LF("FolderViewController_Error_Move_Folder_Already_Exist", {"Lists"}));
    press("OK");
    EXPECT_EQ(cache.getFolder(kAccount, kUser)->parentFolderId, 0);

    // Under the trash there is no such name: the folder moves with its child.
    tapItem(L("Button_Edit"));
    tapRowIndented("Lists", 0);
    tapItem("em_icon16.png");
    // The trash has no Lists, so the folder moves there, and Child stays under it with its parent
    // unchanged.
    tapRow(L("Default_Folder_Trash"));
    press("OK");
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(overlay().is_null());
    EXPECT_EQ(cache.getFolder(kAccount, kUser)->parentFolderId, -5);
    EXPECT_EQ(cache.getFolder(kAccount, child->folderId)->parentFolderId, kUser);
}

} // namespace
} // namespace quilm::test

namespace quilm::test {
namespace {

TEST_F(ScreensTest, LeavingTheWizardWhileAProbeWaitsIgnoresWhatTheProbeFindsLater) {
    // A server that accepts and never answers: the probe waits on it.
    FakePeer silent([](FakePeer& peer) { peer.pause(1500); });
    // Sends the probe's port 993 to the fake peer; the map is cleared at the end so later tests
    // connect normally.
    SettingThread::setPortMap({{993, silent.port()}});
    start();
    press("Yes");
    type(L("AddAccountView_AddressLabel"), "me@example.org");
    type(L("AddAccountView_PasswordLabel"), "secret");
    tapItem(L("Button_Next"));
    // The host field sits in section 2 of the form.
    type(L("AddAccountView_HostLabel"), "127.0.0.1", 2);
    tapItem(L("Button_Save"));
    // While the probe waits, the activity indicator is on and the prompt shows the connect step.
    EXPECT_TRUE(snap()["activity"].get<bool>());
    EXPECT_EQ(snap()["screen"]["nav"]["prompt"],
              L("AddAccountView_Navigation_IncomingServer_Connect"));
    EXPECT_TRUE(overlay().is_null());

    tapBack();
    // Two seconds outlasts the peer's pause, so the probe has finished by the checks below; its
    // result shows no alert and adds no account.
    RunLoop::main().runFor(2.0);
    EXPECT_TRUE(overlay().is_null());
    EXPECT_FALSE(snap()["activity"].get<bool>());
    EXPECT_EQ(title(), L("AddAccountView_Title"));
    EXPECT_TRUE(cache.availableAccounts().empty());
    SettingThread::setPortMap({});
}

} // namespace
} // namespace quilm::test
