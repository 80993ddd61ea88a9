/*
 * Drives the rule screens end to end: making a rule from a received message, adding conditions
 * from a folder's rule list, deleting marked conditions, undoing a sender filed by the spam item,
 * refusing folders that take no mail, and restoring the rule list at launch. The fixture seeds
 * messages with deliver, which stores the received record and also the sender, recipients and
 * subject the rule-from-message screen lists. It launches with one shared ScriptedSteps so the
 * connection thread always has steps to run. Each test then checks the screen and the store
 * (RuleUtil::findRule, RuleInformation::loadAll, places), so every UI step is confirmed by what it
 * saved.
 */
#include "ScreenFixture.h"

#include "app/ScriptedSteps.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/Localization.h"
#include "store/StateInformation.h"
#include "ui/RuleListViewController.h"
#include <filesystem>

namespace quilm::test {
namespace {

class RuleScreensTest : public ScreenTest {
protected:
    // One instance per test; start hands this same pointer out every time the factory is called.
    std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();

    void start() {
        // Copied into a local so the lambda owns its own shared_ptr and does not capture `this`.
        auto s = steps;
        launch([s] { return s; });
    }
    // A received message with these addresses.
    void deliver(std::int32_t id, const std::string& from, std::vector<std::string> to = {},
                 std::vector<std::string> cc = {}) {
        // Stores the received record first; saveAll then writes the From, To, CC and subject
        // fields against the same account, folder -1 and id.
        receive(-1, id, true, "u" + std::to_string(id), 0, from);
        MessageInformation m;
        m.from = from;
        m.subject = "Message " + std::to_string(id);
        m.toArray = std::move(to);
        m.ccArray = std::move(cc);
        // An ASSERT in a helper only returns from the helper, so a failed save here does not stop
        // the calling test.
        ASSERT_TRUE(m.saveAll(kAccount, -1, id));
    }
    void openAccount() {
        // Opening the account starts a receive, so settle waits for the connection thread before
        // the folder screen is read.
        start();
        tapRow("me@example.org");
        settle();
    }
    void openInbox() {
        openAccount();
        tapRow(L("Default_Folder_Post"));
        settle();
    }
    // Selects `folder` on the folder screen and opens its rules.
    void openRulesOf(const std::string& folder) {
        // Edit puts the folder screen in selection mode, so the tap on the row selects the folder
        // instead of opening it.
        tapItem(L("Button_Edit"));
        tapRow(folder);
        tapItem("em_icon10.png");
    }
    // Returns (field, value) pairs in the rule's condition order. It is empty both when the folder
    // has no rule and when its rule has no conditions.
    std::vector<std::pair<std::int32_t, std::string>> conditionsOf(std::int32_t folderId) {
        std::vector<std::pair<std::int32_t, std::string>> out;
        if (auto rule = RuleUtil::findRule(kAccount, folderId)) {
            for (const auto& c : rule->conditionArray) {
                out.emplace_back(c.field, c.value);
            }
        }
        return out;
    }
    std::size_t rulesOnFile() {
        auto rules = RuleInformation::loadAll(kAccount);
        // loadAll can return null, for example after the rule file is removed; that counts as zero
        // rules.
        return rules ? rules->size() : 0;
    }
    // Opens the field picker with the field's button and picks `row`.
    void pick(int row) {
        // The field row's first control is the button that reveals the picker.
        auto button = field(L("RuleEditView_Field"));
        ASSERT_TRUE(button.is_object());
        ASSERT_TRUE(send({{"type", "tap"}, {"id", button["id"]}}));
        Json picker;
        const Json t = table();
        // Scans the controls of every row and keeps the last picker found, so exactly where it
        // sits in the table does not matter.
        for (const auto& r : t["rows"]) {
            for (const auto& control : r["controls"]) {
                if (control.value("kind", "") == "picker") {
                    picker = control;
                }
            }
        }
        ASSERT_TRUE(picker.is_object());
        // The picker must be visible after the tap; a hidden one means the button did not open it.
        ASSERT_FALSE(picker["hidden"].get<bool>());
        ASSERT_TRUE(send({{"type", "pick"}, {"id", picker["id"]}, {"component", 0}, {"row", row}}));
        // The button's title must now equal fieldLabel(row), which shows the pick reached the edit
        // screen.
        EXPECT_EQ(field(L("RuleEditView_Field"))["title"], RuleListViewController::fieldLabel(row));
    }
};

TEST_F(RuleScreensTest, AMessageOffersItsSenderEachRecipientAndItsSubject) {
    makeAccount(false);
    // One sender, two To addresses (one with a display name, one without) and one CC.
    deliver(10, "Ann <ann@example.org>", {"Bob <bob@example.org>", "cy@example.org"},
            {"Dee <dee@example.org>"});
    openInbox();
    tapRowAt(0);
    tapItem("em_icon10.png");
    EXPECT_EQ(title(), L("RuleCreateFromMessageView_Title"));
    // Rows list bare addresses with display names dropped, in the order From, each To, each CC,
    // then Subject.
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{
                              L("MessageView_Label_From") + " ann@example.org",
                              L("MessageView_Label_To") + " bob@example.org",
                              L("MessageView_Label_To") + " cy@example.org",
                              L("MessageView_Label_CC") + " dee@example.org",
                              L("MessageView_Label_Subject") + " Message 10",
                          }));
    // Opening this screen adds one entry to the saved stack, and Cancel removes it again.
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1, 2, 3, 7}));
    tapItem(L("Button_Cancel"));
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST_F(RuleScreensTest, ARuleMadeFromAMessageFilesTheMailAlreadyReceived) {
    makeAccount(false);
    deliver(10, "Ann <ann@example.org>");
    deliver(11, "Bob <bob@example.org>");
    deliver(12, "Ann <ann@example.org>");
    openInbox();
    // The list shows newest first, so row 0 is message 12.
    tapRowAt(0); // message 12
    tapItem("em_icon10.png");
    // Tapping the From row opens the edit screen with the address already filled in as the value.
    tapRow(L("MessageView_Label_From") + " ann@example.org");
    EXPECT_EQ(title(), L("RuleEditViewController_Title"));
    EXPECT_EQ(field(L("RuleEditView_Value"))["value"], "ann@example.org");
    tapItem(L("Button_Save"));
    // The rule has no folder yet: the chooser asks, with sent, outbox and drafts greyed.
    EXPECT_EQ(title(), L("FolderSelectView_Rule_Title"));
    EXPECT_TRUE(row(L("Default_Folder_Sent"))["dimmed"].get<bool>());
    tapRow("Lists");
    // Lists is the kUser folder, so the rule and the filed messages are checked under kUser below.
    press(L("Button_OK"));
    // Filing the mail already received finishes on the run loop, so it is drained before the store
    // is checked.
    RunLoop::main().runUntilIdle();
    // The whole modal stack is gone, and none of its screens would come back.
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(conditionsOf(kUser),
              (std::vector<std::pair<std::int32_t, std::string>>{{1, "ann@example.org"}}));
    // Both of Ann's messages (10 and 12) move, not just the one the rule was made from; Bob's 11
    // stays in -1.
    EXPECT_EQ(places()[kUser], (std::set<std::int32_t>{10, 12}));
    EXPECT_EQ(places()[-1], (std::set<std::int32_t>{11}));
    expectConsistent("after re-filing");
}

TEST_F(RuleScreensTest, ASecondConditionForAFolderJoinsItsRuleAndFilesAtOnce) {
    makeAccount(false);
    deliver(10, "Ann <ann@example.org>");
    deliver(11, "Bob <bob@example.org>");
    openAccount();
    openRulesOf("Lists");
    EXPECT_EQ(title(), L("RuleListViewController_Title"));
    // A folder with no rule yet shows only the add row.
    EXPECT_EQ(rowTexts(), std::vector<std::string>{L("RuleListView_AddRule")});

    struct Step {
        int field;
        const char* value;
        std::set<std::int32_t> filed;
    };
    // ann@ alone files message 10. Adding bob@ joins the same rule and also files 11, so the filed
    // set grows from {10} to {10, 11}.
    const Step steps[] = {{1, "ann@", {10}}, {1, "bob@", {10, 11}}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        tapRow(L("RuleListView_AddRule"));
        // A fresh edit screen has no field or value yet, so Save starts disabled.
        EXPECT_FALSE((*barItem(L("Button_Save")))["enabled"].get<bool>());
        pick(s.field);
        type(L("RuleEditView_Value"), s.value);
        tapItem(L("Button_Save"));
        RunLoop::main().runUntilIdle();
        // Back below the rule list: the folder screen.
        EXPECT_EQ(title(), "me@example.org");
        EXPECT_EQ(places()[kUser], s.filed);
        // Reopens the list for the next pass and for the checks after the loop.
        openRulesOf("Lists");
    }
    // Both conditions share one rule rather than each making a new one.
    EXPECT_EQ(rulesOnFile(), 1u);
    EXPECT_EQ(rowTexts(),
              (std::vector<std::string>{L("RuleListView_AddRule"), L("RuleListView_Type_From"),
                                        L("RuleListView_Type_From")}));
    expectConsistent("after two conditions");
}

TEST_F(RuleScreensTest, MarkedConditionsAreDeletedTogetherWhateverTheOrderOfMarking) {
    // Rows 1 and 3 hold "one" and "three" (row 0 is the add row); the two passes mark them in
    // opposite orders.
    for (const auto& order : {std::vector<int>{1, 3}, std::vector<int>{3, 1}}) {
        SCOPED_TRACE(order.front());
        makeAccount(false);
        // Removes the rule file so each pass starts without the previous pass's conditions.
        std::filesystem::remove(RuleInformation::getPath(kAccount));
        for (const char* value : {"one", "two", "three"}) {
            ASSERT_EQ(RuleUtil::addCondition(kAccount, kUser, Condition::Subject, value),
                      RuleUtil::Change::Saved);
        }
        openAccount();
        openRulesOf("Lists");
        tapItem(L("Button_Edit"));
        for (int r : order) {
            tapRowAt(r);
        }
        tapItem(L("RuleListView_Toolbar_Delete"));
        // Only "two" survives whichever row was marked first.
        EXPECT_EQ(conditionsOf(kUser),
                  (std::vector<std::pair<std::int32_t, std::string>>{{Condition::Subject, "two"}}));
        // The add row plus the one remaining condition.
        EXPECT_EQ(rowTexts().size(), 2u);
        // Ends this pass's app and cache as TearDown would, so the next pass can make the account
        // and launch again.
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();
        cache.reset();
    }
}

TEST_F(RuleScreensTest, SpamMarkingIsUndoneOnTheTrashRule) {
    makeAccount(false);
    deliver(10, "Spammy <spam@example.org>");
    openInbox();
    tapRowAt(0);
    // The same icon as the list's filing-by-sender item; after OK the sender becomes one condition
    // on folder -5.
    tapItem("em_icon17.png");
    press(L("Button_OK"));
    RunLoop::main().runUntilIdle();
    ASSERT_EQ(conditionsOf(-5).size(), 1u);
    // Back to the folders (the message screen may have gone with its message).
    for (int i = 0; i < 3 && title() != "me@example.org"; ++i) {
        tapBack();
    }
    ASSERT_EQ(title(), "me@example.org");
    openRulesOf(L("Default_Folder_Trash"));
    EXPECT_EQ(title(), L("RuleListViewController_Title"));
    // The condition row shows the sender exactly as stored, display name included.
    EXPECT_EQ(row(L("RuleListView_Type_From"))["right"], "Spammy <spam@example.org>");
    tapItem(L("Button_Edit"));
    // Row 0 is the add row, so row 1 is the only condition.
    tapRowAt(1);
    tapItem(L("RuleListView_Toolbar_Delete"));
    EXPECT_TRUE(conditionsOf(-5).empty());
}

TEST_F(RuleScreensTest, FoldersThatTakeNoIncomingMailHaveNoRules) {
    makeAccount(false);
    openAccount();
    openRulesOf(L("Default_Folder_Sent"));
    // An alert naming the folder appears instead of its rule list.
    ASSERT_TRUE(overlay().is_object());
    EXPECT_EQ(overlay()["message"],
              LF("FolderViewController_Error_Filter_Special_Folder", {L("Default_Folder_Sent")}));
    // The store-level call refuses folder -2 as well, returning NotFiledInto instead of Saved.
    EXPECT_EQ(RuleUtil::addCondition(kAccount, -2, Condition::From, "x"),
              RuleUtil::Change::NotFiledInto);
}

TEST_F(RuleScreensTest, TheRuleListComesBackAtStart) {
    makeAccount(false);
    ASSERT_EQ(RuleUtil::addCondition(kAccount, kUser, Condition::To, "team@"),
              RuleUtil::Change::Saved);
    // Writes a saved stack of 0, 1, 6 before launch, with the kUser folder id as the option of the
    // last entry.
    auto state = cache.stateInfo();
    state->selectedAccountId = kAccount;
    state->pushedViewArray.clear();
    for (const auto& [id, option] : std::vector<std::pair<std::int32_t, std::string>>{
             {0, ""}, {1, ""}, {6, std::to_string(kUser)}}) {
        PushedView v;
        v.viewId = id;
        v.viewOption = option;
        state->pushedViewArray.push_back(v);
    }
    ASSERT_TRUE(state->saveAll());
    // Dropping the cache makes the launch read the saved state back from disk.
    cache.reset();
    start();
    // All three entries come back, so the app opens straight onto the rule list.
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1, 6}));
    EXPECT_EQ(title(), L("RuleListViewController_Title"));
    // The To condition added before launch shows its value on the right.
    EXPECT_EQ(row(L("RuleListView_Type_To"))["right"], "team@");
}

} // namespace
} // namespace quilm::test
