/*
 * Drives the settings screens through the fixture's snapshot-and-event interface. It checks what
 * each change leaves in user defaults, in the account and SMTP records on disk, and in the saved
 * stack of open screens. SettingsScreensTest builds a complete account and launches the
 * application with a shared ScriptedSteps. It also provides gesture helpers that assert their
 * target control before sending an event. Tests that loop over cases call stop() at the end of
 * each pass, so the next makeCompleteAccount and launch start from a released delegate, with
 * defaults read again from their file.
 */
#include "ScreenFixture.h"
#include "app/ScriptedSteps.h"
#include "core/SettingThread.h"
#include "net/FakePeer.h"
#include "ops/SmtpUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/UserDefaults.h"
#include "store/StateInformation.h"
#include "store/UserDefaultsInitialize.h"

namespace quilm::test {
namespace {

using U = UserDefaultsInitialize;

class SettingsScreensTest : public ScreenTest {
protected:
    // Held as a shared pointer so the launch factory in start() can hand the same object to the
    // application while the test keeps access to it.
    std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();

    void start() {
        // The lambda captures a copy of the pointer, so the factory keeps the steps alive for as
        // long as the application holds it.
        auto s = steps;
        launch([s] { return s; });
    }
    // The test account with the fields the account screen requires.
    void makeCompleteAccount(bool imap, const std::string& password = "old-secret") {
        makeAccount(imap);
        AccountInformation a;
        a.accountId = kAccount;
        ASSERT_TRUE(a.load());
        a.hostName = "mail.example.org";
        a.userName = "me";
        a.password = password;
        a.accountName = "Work";
        // Not the device folders' names, so a row is found by its text alone.
        a.imapFoldersInRoot = {"INBOX", "Entwürfe", "Gesendet", "Papierkorb"};
        ASSERT_TRUE(a.save());
        // An account registered as the application does it: the first values stay.
        UserDefaults::standardUserDefaults()->setInteger(kAccount, U::kMaxAccountId);
        // Written through to storage so that a later reset of the defaults, or a relaunch, reads
        // the same id.
        ASSERT_TRUE(UserDefaults::standardUserDefaults()->synchronize());
        // Drops the fixture's cached data so the screens opened next read the account as just
        // saved.
        cache.reset();
    }
    // Reads the account back from storage, apart from whatever the screens hold, so tests can tell
    // a saved change from a pending one. It uses EXPECT_TRUE because gtest's fatal assertions need
    // a function returning void.
    AccountInformation onDisk() {
        AccountInformation a;
        a.accountId = kAccount;
        EXPECT_TRUE(a.load());
        return a;
    }
    void openSettings() {
        start();
        tapItem("tb_icon04.png");
        // Stops the test at once if the toolbar item did not lead to the settings top screen,
        // since every later tap looks rows up by their text there.
        ASSERT_EQ(title(), L("SettingTopView_Title"));
    }
    void openAccountSettings() {
        openSettings();
        tapRow("Work");
        // The account row and the account screen's title are both the accountName, "Work".
        ASSERT_EQ(title(), "Work");
    }
    // The back item is absent from the snapshot while a screen refuses to be left, so tests use
    // this to tell whether a field's value is accepted.
    bool backShown() { return snap()["screen"]["nav"]["back"].is_object(); }
    // The row's text at the right edge.
    std::string rightOf(const std::string& label) { return row(label).value("right", ""); }
    // Returns the texts of checkmarked rows in table order. An empty vector means no row is
    // marked, as when the stored value matches none of the rows.
    std::vector<std::string> checkedRows() {
        std::vector<std::string> checked;
        const Json t = table();
        for (const auto& r : t["rows"]) {
            if (r["accessory"] == "checkmark") {
                checked.push_back(r["text"]);
            }
        }
        return checked;
    }
    void toggle(const std::string& label, bool on) {
        auto control = field(label);
        // The label goes into the failure message, so a label bound to a text field instead of a
        // switch is named.
        ASSERT_EQ(control.value("kind", ""), "switch") << label;
        ASSERT_TRUE(send({{"type", "switch"}, {"id", control["id"]}, {"on", on}}));
    }
    void focus(const std::string& label) {
        auto control = field(label);
        ASSERT_TRUE(control.is_object()) << label;
        ASSERT_TRUE(send({{"type", "focus"}, {"id", control["id"]}}));
    }
    void returnIn(const std::string& label) {
        auto control = field(label);
        ASSERT_TRUE(control.is_object()) << label;
        ASSERT_TRUE(send({{"type", "return"}, {"id", control["id"]}}));
    }
    // Taps the button titled `title` inside a row of the table.
    void tapButtonInTable(const std::string& title) {
        const Json t = table();
        for (const auto& r : t["rows"]) {
            for (const auto& control : r["controls"]) {
                if (control.value("kind", "") == "button" && control.value("title", "") == title) {
                    ASSERT_TRUE(send({{"type", "tap"}, {"id", control["id"]}}));
                    return;
                }
            }
        }
        FAIL() << "no button " << title;
    }
    // The order matters. Terminating lets the application write its state, and releasing the
    // delegate then running the loop to idle finishes queued work. Resetting the cache and the
    // standard defaults makes the next read come from the files.
    void stop() {
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();
        cache.reset();
        UserDefaults::resetStandardUserDefaults();
    }
};

TEST_F(SettingsScreensTest, MessageCountListIsMarkedAtTheStoredValueAndStoresTheDefaultWhenNone) {
    // One pass per case: the value placed in defaults, the row tapped if any, the rows expected to
    // be checked on opening, and what defaults hold after leaving.
    struct Case {
        std::int64_t stored;
        const char* choose; // nothing: leave without a choice
        std::vector<std::string> marked;
        std::int64_t after;
    };
    const std::string n200 = LF("SettingTopView_NumberOfMessageValue", {"200"});
    const std::string n50 = LF("SettingTopView_NumberOfMessageValue", {"50"});
    // 137 matches no row, so nothing is marked, yet leaving the list still writes 200. Choosing
    // the 50 row moves the single checkmark and stores 50.
    const Case cases[] = {
        {200, nullptr, {n200}, 200},
        {137, nullptr, {}, 200},
        {200, "50", {n200}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        makeCompleteAccount(false);
        // Written before openSettings, so the list reads it when it is first shown.
        UserDefaults::standardUserDefaults()->setInteger(c.stored, U::kMaxMessage);
        ASSERT_TRUE(UserDefaults::standardUserDefaults()->synchronize());
        openSettings();
        tapRow(L("SettingTopView_NumberOfMessage"));
        EXPECT_EQ(title(), L("SettingTopView_NumberOfMessage"));
        EXPECT_EQ(checkedRows(), c.marked);
        if (c.choose) {
            tapRow(LF("SettingTopView_NumberOfMessageValue", {c.choose}));
            EXPECT_EQ(checkedRows(), std::vector<std::string>{n50});
        }
        tapBack();
        // The value is in defaults as soon as the list is left, and the top screen's right-hand
        // text follows it.
        EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(U::kMaxMessage), c.after);
        EXPECT_EQ(rightOf(L("SettingTopView_NumberOfMessage")),
                  LF("SettingTopView_NumberOfMessageValue", {std::to_string(c.after)}));
        stop();
        // Written to the file, not only kept in memory.
        EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(U::kMaxMessage), c.after);
    }
}

TEST_F(SettingsScreensTest, FontAndPreviewListsMapTheirRowsToTheStoredNumbers) {
    makeCompleteAccount(false);
    // Both numbers select rows in their lists: 2 marks the MinimumFont2 row and 3 the Preview3
    // row. Choosing the rows suffixed 1 and 0 stores those numbers.
    UserDefaults::standardUserDefaults()->setInteger(2, U::kMessageFontSize);
    UserDefaults::standardUserDefaults()->setInteger(3, U::kPreviewLine);
    openSettings();
    tapRow(L("SettingTopView_MinimumFont"));
    EXPECT_EQ(checkedRows(), std::vector<std::string>{L("SettingTopView_MinimumFont2")});
    tapRow(L("SettingTopView_MinimumFont1"));
    tapBack();
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(U::kMessageFontSize), 1);
    EXPECT_EQ(rightOf(L("SettingTopView_MinimumFont")), L("SettingTopView_MinimumFont1"));

    tapRow(L("SettingTopView_Preview"));
    EXPECT_EQ(checkedRows(), std::vector<std::string>{L("SettingTopView_Preview3")});
    tapRow(L("SettingTopView_Preview0"));
    tapBack();
    EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey(U::kPreviewLine), 0);

    // The switches write as they change.
    toggle(L("SettingTopView_DeleteAlert"), false);
    EXPECT_FALSE(UserDefaults::standardUserDefaults()->boolForKey(U::kDeleteConfirmation));
    toggle(L("SettingTopView_DeleteAlert"), true);
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->boolForKey(U::kDeleteConfirmation));
}

TEST_F(SettingsScreensTest, TheReplyTemplateIsEditedAndATooLongOneKeepsTheEditorOpen) {
    makeCompleteAccount(false);
    openSettings();
    tapRow(L("SettingTopView_ReplyMessageTemplate"));
    EXPECT_EQ(title(), L("SettingTopView_ReplyMessageTemplate"));
    // The editor is the first textView in the screen content, and it opens holding the stored
    // template.
    auto text = firstOfKind(snap()["screen"]["content"], "textView");
    ASSERT_TRUE(text.is_object());
    EXPECT_EQ(text["value"], UserDefaults::standardUserDefaults()->stringForKey(U::kReplyTemplate));
    // These are the screen ids saved while the editor is open; the last entry goes once the editor
    // is left.
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 10, 17}));

    // One byte over SettingsCheck::kMaxTextBytes raises the too-long alert. After OK the back item
    // stays hidden, so the oversized text cannot be stored.
    ASSERT_TRUE(send({{"type", "text"},
                      {"id", text["id"]},
                      {"value", std::string(SettingsCheck::kMaxTextBytes + 1, 'x')}}));
    EXPECT_EQ(overlay()["message"],
              LF("Error_Text_Too_Long", {L("SettingTopView_ReplyMessageTemplate")}));
    press(L("Button_OK"));
    EXPECT_FALSE(backShown());

    // Replacing the text with an acceptable value brings the back item back without another alert.
    ASSERT_TRUE(send({{"type", "text"}, {"id", text["id"]}, {"value", "Dear %n,\n\n%M\n"}}));
    ASSERT_TRUE(backShown());
    tapBack();
    EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey(U::kReplyTemplate),
              "Dear %n,\n\n%M\n");
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 10}));

    // The codes are listed behind the information button, and the list closes again.
    tapRow(L("SettingTopView_NewMessageTemplate"));
    // Bar items with style "view" are custom views. On the new-message template screen, tapping
    // one lists 13 help rows.
    auto info = barItems();
    bool opened = false;
    for (const auto& item : info) {
        if (item.value("style", "") == "view") {
            ASSERT_TRUE(send({{"type", "tap"}, {"id", item["view"]["id"]}}));
            opened = true;
        }
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(rowTexts().size(), 13u);
    EXPECT_EQ(rowTexts().back(), L("MessageTemplateView_Help13"));
    // Closing the help list returns to the template editor rather than to the top screen.
    tapItem(L("Button_Close"));
    EXPECT_EQ(title(), L("SettingTopView_NewMessageTemplate"));
}

TEST_F(SettingsScreensTest, AnAccountCannotBeLeftWithARequiredFieldEmptyAndIsSavedOnLeaving) {
    makeCompleteAccount(false);
    openAccountSettings();
    ASSERT_TRUE(backShown());

    // Emptying the address hides back at once, before any alert is shown.
    type(L("AddAccountView_AddressLabel"), "");
    EXPECT_FALSE(backShown());
    // Leaving the field empty says which one, and gives it the focus again.
    focus(L("AddAccountView_HostLabel"));
    auto alert = overlay();
    ASSERT_TRUE(alert.is_object());
    EXPECT_EQ(alert["message"], LF("Error_Must_Fill_Field", {L("AddAccountView_AddressLabel")}));
    press(L("Button_OK"));
    EXPECT_EQ(snap()["firstResponder"], field(L("AddAccountView_AddressLabel"))["id"]);
    // Back is refused while hidden, even when asked for by a stale tap.
    EXPECT_FALSE(
        send({{"type", "tap"}, {"id", delegate->navigationController->controllerId() + ":back"}}));
    EXPECT_EQ(title(), "Work");

    type(L("AddAccountView_AddressLabel"), "new@example.org");
    type(L("AddAccountView_HostLabel"), "imap.example.net");
    ASSERT_TRUE(backShown());
    // The account on disk is unchanged until the screen is left.
    EXPECT_EQ(onDisk().address, "me@example.org");
    tapBack();
    EXPECT_EQ(title(), L("SettingTopView_Title"));
    const auto saved = onDisk();
    EXPECT_EQ(saved.address, "new@example.org");
    EXPECT_EQ(saved.hostName, "imap.example.net");
    // What the screen does not show is kept, counters included.
    EXPECT_EQ(saved.maxMessageId, 100);
    EXPECT_EQ(saved.password, "old-secret");
}

TEST_F(SettingsScreensTest, AnEmptyDescriptionTakesTheAddressWhenTheAddressEditEnds) {
    makeCompleteAccount(false);
    openAccountSettings();
    type(L("AddAccountView_ExpLabel"), "");
    type(L("AddAccountView_AddressLabel"), "other@example.org");
    // Ending the address edit by moving focus copies the new address into the empty description.
    // That copy is then saved as accountName and listed on the top screen.
    focus(L("AddAccountView_HostLabel"));
    EXPECT_EQ(field(L("AddAccountView_ExpLabel"))["value"], "other@example.org");
    tapBack();
    EXPECT_EQ(onDisk().accountName, "other@example.org");
    const auto rows = rowTexts();
    EXPECT_NE(std::find(rows.begin(), rows.end(), "other@example.org"), rows.end());
}

TEST_F(SettingsScreensTest, APasswordNeverReachesThePageAndIsWrittenOnlyWhenTyped) {
    makeCompleteAccount(false, "old-secret");
    openAccountSettings();
    // The whole snapshot is searched, so the stored password appears nowhere in what the page
    // receives.
    EXPECT_EQ(snap().dump().find("old-secret"), std::string::npos);
    // Changing another field and leaving saves that field, while the stored password stays as it
    // was.
    type(L("AddAccountView_UserLabel"), "me2");
    tapBack();
    EXPECT_EQ(onDisk().userName, "me2");
    EXPECT_EQ(onDisk().password, "old-secret");

    tapRow("Work");
    // A typed password is kept out of the snapshot too, yet it is saved on leaving.
    type(L("AddAccountView_PasswordLabel"), "new-secret");
    EXPECT_EQ(snap().dump().find("new-secret"), std::string::npos);
    tapBack();
    EXPECT_EQ(onDisk().password, "new-secret");
}

TEST_F(SettingsScreensTest, ThePopPortMustBeANumberInRangeBeforeTheScreenCanBeLeft) {
    makeCompleteAccount(false);
    openAccountSettings();
    tapRow(L("AccountSettingView_DetailSetting"));
    EXPECT_EQ(title(), L("PopDetailSettingView_Title"));
    struct Case {
        const char* port;
        std::string message;
    };
    const std::string label = L("SmtpSettingView_Port");
    // Every port error ends with this hint naming 995 and 110, appended after the field's own
    // message.
    const std::string usual = LF("Error_Must_Fill_Field2", {"995", "110"});
    // An empty field gets the must-fill message. Values out of range on either side, and text that
    // is not a number, get the range message.
    const Case cases[] = {
        {"", LF("Error_Must_Fill_Field", {label}) + usual},
        {"70000", LF("Error_Port_Range", {label}) + usual},
        {"0", LF("Error_Port_Range", {label}) + usual},
        {"99x", LF("Error_Port_Range", {label}) + usual},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        type(label, c.port);
        EXPECT_FALSE(backShown());
        // Return in the port field is what raises the alert for the bad value; back stays hidden
        // until the value is fixed.
        returnIn(label);
        ASSERT_TRUE(overlay().is_object());
        EXPECT_EQ(overlay()["message"], c.message);
        press(L("Button_OK"));
    }
    type(label, "995");
    toggle(L("SmtpSettingView_SSL"), true);
    // Choosing an authentication row and leaving its list shows the choice at the right of the
    // detail screen's row.
    tapRow(L("SmtpSettingView_Authentication"));
    tapRow(L("SmtpSettingView_Auth0"));
    tapBack();
    EXPECT_EQ(rightOf(L("SmtpSettingView_Authentication")), L("SmtpSettingView_Auth0"));
    ASSERT_TRUE(backShown());
    tapBack();
    const auto saved = onDisk();
    EXPECT_EQ(saved.port, 995);
    EXPECT_TRUE(saved.useSSL);
    EXPECT_EQ(saved.authenticationType, 0);
}

TEST_F(SettingsScreensTest, TheFirstMailboxItemStoresTheDeviceFolderAndOthersTheServerName) {
    makeCompleteAccount(true);
    openAccountSettings();
    tapRow(L("AccountSettingView_DetailSetting"));
    EXPECT_EQ(title(), L("PopDetailSettingView_Title"));
    // In an IMAP account the drafts list shows the device folder first, then the account's
    // imapFoldersInRoot in their stored order.
    tapRow(L("ImapDetailSettingView_DraftsMailBox"));
    auto sections = table()["sections"];
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0]["header"], L("ImapDetailSettingView_BehaviorSectionTitle0"));
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{L("Default_Folder_Draft"), "INBOX", "Entwürfe",
                                                    "Gesendet", "Papierkorb"}));
    tapRow(L("Default_Folder_Draft"));
    tapBack();
    EXPECT_EQ(rightOf(L("ImapDetailSettingView_DraftsMailBox")), L("Default_Folder_Draft"));

    tapRow(L("ImapDetailSettingView_SentMailBox"));
    tapRow("Gesendet");
    tapBack();
    EXPECT_EQ(rightOf(L("ImapDetailSettingView_SentMailBox")), "Gesendet");
    type(L("ImapDetailSettingView_ImapPathPrefix"), "Mail");
    tapBack();
    const auto saved = onDisk();
    // Choosing the device folder stores its name prefixed with "Local", while a server folder is
    // stored by its bare name.
    EXPECT_EQ(saved.imapDrafts, "Local" + L("Default_Folder_Draft"));
    EXPECT_EQ(saved.imapSentMessage, "Gesendet");
    EXPECT_EQ(saved.imapPathPrefix, "Mail");

    // Opened again, the list is marked where the settings are.
    tapRow(L("AccountSettingView_DetailSetting"));
    tapRow(L("ImapDetailSettingView_DraftsMailBox"));
    // When the list is reopened, the "Local"-prefixed value maps back to the device folder row.
    EXPECT_EQ(checkedRows(), std::vector<std::string>{L("Default_Folder_Draft")});
}

TEST_F(SettingsScreensTest, AFallbackServerSwitchedOnAndOffLeavesTheFallbacksAsTheyWere) {
    makeCompleteAccount(false);
    // Servers 1 (the primary) .. 11; the account falls back on 11 only.
    for (int i = 1; i <= 11; ++i) {
        SMTPInformation s;
        s.hostName = "smtp" + std::to_string(i) + ".example.org";
        ASSERT_TRUE(SmtpUtil::addSmtp(s));
        ASSERT_EQ(s.smtpId, i);
    }
    {
        AccountInformation a = onDisk();
        a.primarySmtpId = 1;
        // cycleSmtp lists the fallback servers by id; the primary is kept apart in primarySmtpId.
        a.cycleSmtp = {11};
        ASSERT_TRUE(a.save());
        cache.reset();
    }
    openAccountSettings();
    tapRow(L("AccountSettingView_SMTPList"));
    EXPECT_EQ(title(), L("SmtpListView_Title"));
    // The list shows On for the primary and for the server in the cycle, and Off for a server in
    // neither.
    EXPECT_EQ(rightOf("smtp1.example.org"), L("On"));
    EXPECT_EQ(rightOf("smtp11.example.org"), L("On"));
    EXPECT_EQ(rightOf("smtp10.example.org"), L("Off"));

    struct Step {
        const char* host;
        bool on;
        std::vector<int> cycle;
    };
    // Each step switches one server and gives the expected cycle afterwards. Turning 11 off
    // removes it and turning it on restores it. Turning 10 on appends it after 11, giving {11, 10}
    // rather than a sorted list. Switching the primary leaves the cycle alone.
    const Step steps[] = {
        {"smtp1.example.org", false, {11}}, // the primary's switch is the server's own
        {"smtp11.example.org", false, {}},      {"smtp11.example.org", true, {11}},
        {"smtp10.example.org", true, {11, 10}}, {"smtp10.example.org", false, {11}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.host) + (s.on ? " on" : " off"));
        tapRow(s.host);
        EXPECT_EQ(title(), s.host);
        toggle(L("SmtpSettingView_Server"), s.on);
        tapBack();
        EXPECT_EQ(onDisk().cycleSmtp, s.cycle);
        EXPECT_EQ(rightOf(s.host), L(s.on ? "On" : "Off"));
    }
    // The primary's switch was written to its own record as enable false, which the cycle checks
    // above cannot see.
    SMTPInformation primary;
    primary.smtpId = 1;
    ASSERT_TRUE(primary.load());
    EXPECT_FALSE(primary.enable);

    // A server's host cannot be left empty; its changes are saved on leaving.
    tapRow("smtp10.example.org");
    // An empty host hides back, as on the account screen. The new host and port then reach the
    // SMTP record with id 10 when the screen is left.
    type(L("SmtpSettingView_HostName"), "");
    EXPECT_FALSE(backShown());
    type(L("SmtpSettingView_HostName"), "relay.example.org");
    type(L("SmtpSettingView_Port"), "587");
    tapBack();
    SMTPInformation relay;
    relay.smtpId = 10;
    ASSERT_TRUE(relay.load());
    EXPECT_EQ(relay.hostName, "relay.example.org");
    EXPECT_EQ(relay.port, 587);
}

TEST_F(SettingsScreensTest, DeletingAnAccountFromItsSettingsRemovesItAndReturns) {
    makeCompleteAccount(false);
    openAccountSettings();
    // The delete button sits inside a table row and asks for confirmation; the alert's confirming
    // button carries the same label.
    tapButtonInTable(L("AccountSettingView_DeleteAccount"));
    press(L("AccountSettingView_DeleteAccount"));
    EXPECT_EQ(title(), L("SettingTopView_Title"));
    // With no account left, the top screen's first row is the add-account entry.
    EXPECT_EQ(rowTexts().front(), L("SettingTopView_AddAccount"));
    EXPECT_TRUE(cache.getAllAccounts().empty());
}

TEST_F(SettingsScreensTest, SettingsScreensComeBackAtStartWhileWhatTheyNameExists) {
    // saved is the stack written to the state store as (view id, option) pairs, and restored is
    // what launching should rebuild from it. title is the localization key of the screen left on
    // top.
    struct Case {
        std::vector<std::pair<std::int32_t, std::string>> saved;
        std::vector<std::int32_t> restored;
        std::string title;
    };
    // A restore keeps only the entries before the first one it cannot rebuild. Option "9" names no
    // account, so the stack ends at {0, 10}, and a 15 straight after 0 yields only {0}.
    const Case cases[] = {
        {{{0, ""}, {10, ""}, {11, "1"}, {15, "1"}}, {0, 10, 11, 15}, "PopDetailSettingView_Title"},
        {{{0, ""}, {11, "1"}, {13, "1"}}, {0, 11, 13}, "SmtpListView_Title"},
        {{{0, ""}, {10, ""}, {17, "2"}}, {0, 10, 17}, "SettingTopView_TransferMessageTemplate"},
        // An account deleted meanwhile: the stack ends before its screen.
        {{{0, ""}, {10, ""}, {11, "9"}, {15, "9"}}, {0, 10}, "SettingTopView_Title"},
        // Out of the order screens open in.
        {{{0, ""}, {15, "1"}}, {0}, "AccountViewController_Title"},
        {{{0, ""}, {18, ""}}, {0, 18}, "InfoView_Title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        makeCompleteAccount(false);
        // The saved stack is replaced directly in the stored state. The cache is then reset so
        // that launching reads the stack from disk rather than from memory.
        auto state = cache.stateInfo();
        state->pushedViewArray.clear();
        for (const auto& [id, option] : c.saved) {
            PushedView v;
            v.viewId = id;
            v.viewOption = option;
            state->pushedViewArray.push_back(v);
        }
        ASSERT_TRUE(state->saveAll());
        cache.reset();
        start();
        EXPECT_EQ(savedStack(), c.restored);
        EXPECT_EQ(title(), L(c.title));
        stop();
    }
}

TEST_F(SettingsScreensTest, TheInformationPageOpensTheComposerForItsMailLink) {
    makeCompleteAccount(false);
    start();
    bool opened = false;
    // The information page is reached through the bar's custom view whose own style is "info".
    for (const auto& item : barItems()) {
        if (item.value("style", "") == "view" && item["view"].value("style", "") == "info") {
            ASSERT_TRUE(send({{"type", "tap"}, {"id", item["view"]["id"]}}));
            opened = true;
        }
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(title(), L("InfoView_Title"));
    const std::string html = frameHtml();
    EXPECT_NE(html.find("help@quilmmail.example"), std::string::npos);
    auto web = firstOfKind(snap()["screen"]["content"], "web");
    // A mailto link tapped in the page opens the application's own composer with the address
    // filled in. No URL is handed to kit::Application, as openedUrls stays empty.
    ASSERT_TRUE(send({{"type", "link"},
                      {"id", web["id"]},
                      {"url", "mailto:help@quilmmail.example?subject=QuilmMail%20question"}}));
    EXPECT_EQ(title(), L("NewMessageView_TitleNew"));
    EXPECT_NE(snap().dump().find("help@quilmmail.example"), std::string::npos);
    EXPECT_TRUE(kit::Application::shared().openedUrls().empty());
    // The composer is on top of the information page, and both are kept in the saved stack.
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 18, 8}));

    // Closed, neither screen comes back at the next start.
    tapItem(L("Button_Cancel"));
    // Cancel returns to the information page, not to the top screen.
    EXPECT_EQ(title(), L("InfoView_Title"));
    tapItem(L("Button_Close"));
    EXPECT_EQ(title(), L("AccountViewController_Title"));
    // Closing both screens trims the saved stack back to the account list alone.
    EXPECT_EQ(savedStack(), std::vector<std::int32_t>{0});
}

TEST_F(SettingsScreensTest, TheWizardGivingUpOpensTheSavedAccountsSettings) {
    // Speaks no TLS: the SSL connection fails and the wizard asks whether to go without it.
    FakePeer plain([](FakePeer& peer) {
        peer.send("* OK not TLS\r\n");
        peer.pause(200);
    });
    // Connections meant for port 993 go to the fake peer's port instead. The map is cleared at the
    // end so later tests connect normally.
    SettingThread::setPortMap({{993, plain.port()}});
    start();
    // Answers the first alert with Yes before the add-account fields are filled.
    press("Yes");
    type(L("AddAccountView_AddressLabel"), "new@example.org");
    type(L("AddAccountView_PasswordLabel"), "secret");
    tapItem(L("Button_Next"));
    type(L("AddAccountView_HostLabel"), "127.0.0.1", 2);
    tapItem(L("Button_Save"));
    // Runs the main loop in 0.01 s slices until an alert appears, at most 300 slices, about 3 s.
    for (int i = 0; i < 300 && overlay().is_null(); ++i) {
        RunLoop::main().runFor(0.01);
    }
    ASSERT_TRUE(overlay().is_object());
    EXPECT_EQ(overlay()["message"], L("AddAccountView_Error_ConnectWithSSL"));
    // Declining to go on without SSL still leaves the account saved, with its settings screen open
    // and the typed host kept; the stack is {0, 11}.
    press(L("Button_NO"));
    EXPECT_EQ(title(), "new@example.org");
    EXPECT_EQ(field(L("AddAccountView_HostLabel"))["value"], "127.0.0.1");
    ASSERT_EQ(cache.getAllAccounts().size(), 1u);
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 11}));
    SettingThread::setPortMap({});
}

} // namespace
} // namespace quilm::test
