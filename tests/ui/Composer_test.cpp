/*
 * Drives the message composer through the screen fixture: each test launches the application with
 * a screen maker that can also rebuild the composer, prepares a composer in one of its modes,
 * presents it, and then acts only by sending events against the snapshot of the visible screen.
 * The helpers read that snapshot's first scroll view to find address rows, the labelled From and
 * Subject rows, the body and the suggestion table, so they depend on the order of its children.
 * Outcomes are checked on the messages stored in folders -3 and -4, on the scripted steps' sent
 * list and on the saved view stack.
 */
#include "ScreenFixture.h"
#include "app/ScriptedSteps.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/AddressBook.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/UserDefaults.h"
#include "store/StateInformation.h"
#include "store/UserDefaultsInitialize.h"
#include "ui/ComposerPresenter.h"
#include "ui/NewMessageViewController2.h"

#include <functional>
#include <map>
#include <utility>

namespace quilm::test {
namespace {

// A screen that shows a stored message and presents the composer from its stack.
class DraftScreen : public kit::ViewController, public ComposerPresenter {
public:
    // One entry per composerDidDeleteDraft call, holding the presentedDirectly flag; the drafts
    // test expects a single false after the composer closes.
    std::vector<bool> draftDeletions;
    void composerDidDeleteDraft(bool presentedDirectly) override {
        draftDeletions.push_back(presentedDirectly);
    }
};

// Fixture shared by every composer test; the account is made by makeAccount and referred to as
// kAccount throughout.
class ComposerTest : public ScreenTest {
protected:
    using Prepare = std::function<void(NewMessageViewController2&)>;

    // One address row as read from the snapshot: type is the button's title (a localized To, Cc or
    // Bcc label) and value the field's text; the three ids are what events target.
    struct Row {
        std::string type;
        std::string value;
        std::string fieldId;
        std::string buttonId;
        std::string contactId;
    };

    // Handed to each delegate through the factory in start, so the same object survives a
    // simulated restart and its sent list collects the account id of every send.
    std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();

    // Launches with the composer known to the restore path, on the account `makeAccount` made,
    // with templates whose expansion shows which one was used.
    void start() {
        // Copied so the factory lambda holds the shared pointer by value instead of capturing
        // this.
        auto s = steps;
        delegate = std::make_shared<QuilmMailAppDelegate>([s] { return s; });
        ScreenFactory::installScreens(*delegate);
        // The restore path builds screens through this maker, so a saved composer entry can be
        // rebuilt after a restart; every other view id goes to the normal factory.
        delegate->screenMaker = [](std::int32_t viewId) -> std::shared_ptr<kit::ViewController> {
            if (viewId == PushedView::MessageComposer) {
                return std::make_shared<NewMessageViewController2>();
            }
            return ScreenFactory::makeScreen(viewId);
        };
        delegate->applicationDidFinishLaunching();
        settle();
        auto defaults = UserDefaults::standardUserDefaults();
        defaults->setString("N:%N|%A", UserDefaultsInitialize::kNewMessageTemplate);
        defaults->setString("R:%s|%M", UserDefaultsInitialize::kReplyTemplate);
        defaults->setString("F:%s", UserDefaultsInitialize::kForwardTemplate);
    }
    void startOnAccount(const std::string& name = "", bool bccMe = false) {
        makeAccount(false);
        start();
        cache.setSelectedAccount(kAccount);
        cache.getAccount(kAccount)->name = name;
        cache.getAccount(kAccount)->bccMe = bccMe;
    }

    // Prepares a composer and presents it as the message screens do. The test does not keep
    // it alive: closing it must release it.
    std::weak_ptr<NewMessageViewController2> compose(const Prepare& prepare,
                                                     kit::ViewController* presenter = nullptr) {
        // Only this local and whatever present keeps hold the composer; the caller gets a weak
        // pointer, so tests can check that closing releases it.
        auto composer = std::make_shared<NewMessageViewController2>();
        prepare(*composer);
        NewMessageViewController2::present(composer, presenter ? *presenter
                                                               : *delegate->navigationController);
        // Lets the presentation finish so the next snapshot shows the composer.
        RunLoop::main().runUntilIdle();
        return composer;
    }
    bool composerShown() {
        return std::dynamic_pointer_cast<NewMessageViewController2>(
                   delegate->window->visibleViewController()) != nullptr;
    }

    // Every lookup below starts from the first child of the screen's content.
    Json scrollView() { return snap()["screen"]["content"]["children"][0]; }
    Json child(const char* kind) {
        const Json view = scrollView();
        for (const auto& c : view["children"]) {
            if (c["kind"] == kind) {
                return c;
            }
        }
        // A null Json means no child of that kind, which tests use to check the suggestion table
        // is gone.
        return Json();
    }
    // The rows with a type button and an address field, top to bottom.
    std::vector<Row> rows() {
        std::vector<Row> out;
        const Json view = scrollView();
        for (const auto& c : view["children"]) {
            const auto& parts = c.value("children", Json::array());
            // A row is recognized by shape alone: a view with three children, a button then a
            // field; the third child is the contact button. Labelled rows have two children and
            // never match.
            if (c["kind"] == "view" && parts.size() == 3 && parts[0]["kind"] == "button" &&
                parts[1]["kind"] == "field") {
                // The order of the initializers must follow the Row fields: type, value, fieldId,
                // buttonId, contactId.
                out.push_back({parts[0]["title"], parts[1]["value"], parts[1]["id"], parts[0]["id"],
                               parts[2]["id"]});
            }
        }
        return out;
    }
    std::vector<std::pair<std::string, std::string>> rowValues() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : rows()) {
            out.emplace_back(r.type, r.value);
        }
        return out;
    }
    // The labelled row (From, Subject): its control after the label.
    Json labelled(const std::string& label) {
        const Json view = scrollView();
        for (const auto& c : view["children"]) {
            const auto& parts = c.value("children", Json::array());
            // Matched on the label's text, so callers must pass the localized label.
            if (parts.size() == 2 && parts[0]["kind"] == "label" && parts[0]["text"] == label) {
                return parts[1];
            }
        }
        return Json();
    }
    std::string subject() { return labelled(L("MessageView_Label_Subject"))["value"]; }
    std::string fromTitle() { return labelled(L("MessageView_Label_From"))["title"]; }
    std::string body() { return child("textView")["value"]; }
    // Dereferences the bar item lookup, so the Send item must be on screen when this is called.
    bool sendEnabled() { return (*barItem(L("NewMessageView_SendButton")))["enabled"]; }

    void typeInto(const std::string& id, const std::string& text) {
        // A failing ASSERT here ends only this helper; the calling test goes on.
        ASSERT_TRUE(send({{"type", "text"}, {"id", id}, {"value", text}}));
    }
    void typeAddress(std::size_t row, const std::string& text) {
        auto all = rows();
        // Guards the index so a missing row fails instead of reading past the end.
        ASSERT_LT(row, all.size());
        typeInto(all[row].fieldId, text);
    }
    void typeSubject(const std::string& text) {
        typeInto(labelled(L("MessageView_Label_Subject"))["id"], text);
    }
    void typeBody(const std::string& text) { typeInto(child("textView")["id"], text); }
    // Focus on the subject: the address field being typed in ends its editing.
    void leaveAddress() {
        // Moving focus to the subject ends editing of the address field, which confirms the typed
        // address.
        ASSERT_TRUE(
            send({{"type", "focus"}, {"id", labelled(L("MessageView_Label_Subject"))["id"]}}));
    }

    MessageList listOf(std::int32_t folderId) {
        // A folder that cannot be loaded counts as empty.
        return MLI::loadAll(kAccount, folderId).value_or(MessageList{});
    }
    std::shared_ptr<MessageInformation> onlyMessageIn(std::int32_t folderId) {
        auto list = listOf(folderId);
        // Reports the failure itself and returns null, so callers still need ASSERT_TRUE on the
        // result.
        if (list.size() != 1) {
            ADD_FAILURE() << list.size() << " messages in folder " << folderId;
            return nullptr;
        }
        return MessageInformation::loadAll(kAccount, folderId, list[0]->messageId);
    }

    // A received message to reply to: the user is among its To.
    MessageInformation original() {
        MessageInformation m;
        m.from = "Ann <ann@example.net>";
        m.toArray = {"me@example.org", "bo@example.net"};
        m.ccArray = {"cy@example.net"};
        m.subject = "Re: Plans";
        m.body = "a\r\nb";
        return m;
    }
};

TEST_F(ComposerTest, EachPreparationFillsTheScreen) {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    const std::string to = L("MessageView_Label_To");
    const std::string cc = L("MessageView_Label_CC");
    const std::string bcc = L("MessageView_Label_BCC");
    MessageListInformation entry;
    entry.sentDate = 1000;
    const MessageInformation source = original();
    MessageInformation draft;
    draft.toArray = {"d@example.net"};
    draft.ccArray = {"e@example.net"};
    draft.bccArray = {"f@example.net"};
    draft.subject = "Draft";
    // Mixes a CRLF and a lone CR; the edit case expects both made LF, "x\r\ny\rz" becoming
    // "x\ny\nz".
    draft.body = "x\r\ny\rz";

    struct Case {
        const char* name;
        bool bccMe;
        Prepare prepare;
        const char* titleKey;
        Rows rows;
        std::string subject;
        std::string body;
        bool sendEnabled;
    };
    // Each expected row list runs top to bottom and ends with the empty To entry row. Send is
    // disabled only where that empty row is the only one, as for a new message without Bcc and for
    // a forward.
    const Case cases[] = {
        {"new message: template and Bcc to oneself",
         true,
         [](auto& c) { c.prepareForNewMessage(); },
         "NewMessageView_TitleNew",
         {{bcc, "me@example.org"}, {to, ""}},
         "",
         "N:Kai|me@example.org",
         true},
        {"new message without Bcc to oneself",
         false,
         [](auto& c) { c.prepareForNewMessage(); },
         "NewMessageView_TitleNew",
         {{to, ""}},
         "",
         "N:Kai|me@example.org",
         false},
        {"link with only an address",
         false,
         [](auto& c) { c.prepareForNewMessageByMailTo("mailto:ann@example.net"); },
         "NewMessageView_TitleNew",
         {{to, "ann@example.net"}, {to, ""}},
         "",
         "N:Kai|me@example.org",
         true},
        {"link with cc, subject and body: only the subject is taken",
         true,
         [](auto& c) {
             // The query has cc, an upper-case SUBJECT and body; only the address and the decoded
             // subject "Lunch today" are taken, and the body still comes from the template.
             c.prepareForNewMessageByMailTo(
                 "mailto:ann@example.net?cc=bo@example.net&SUBJECT=Lunch%20today&body=hi");
         },
         "NewMessageView_TitleNew",
         {{to, "ann@example.net"}, {bcc, "me@example.org"}, {to, ""}},
         "Lunch today",
         "N:Kai|me@example.org",
         true},
        {"reply prefixes a subject that has the prefix already",
         false,
         [&](auto& c) { c.prepareForReply(entry, source, -1, 10, false); },
         "NewMessageView_TitleReply",
         {{to, "Ann <ann@example.net>"}, {to, ""}},
         "Re: Re: Plans",
         "R:Re: Plans|> a\n> b",
         true},
        {"reply to all keeps the user's own address",
         true,
         [&](auto& c) { c.prepareForReply(entry, source, -1, 10, true); },
         "NewMessageView_TitleReplyAll",
         {{to, "Ann <ann@example.net>"},
          {to, "me@example.org"},
          {to, "bo@example.net"},
          {to, "cy@example.net"},
          {bcc, "me@example.org"},
          {to, ""}},
         "Re: Re: Plans",
         "R:Re: Plans|> a\n> b",
         true},
        {"forward has no recipients",
         false,
         [&](auto& c) { c.prepareForTransfer(entry, source, -1, 10); },
         "NewMessageView_TitleForward",
         {{to, ""}},
         "Fw: Re: Plans",
         "F:Re: Plans",
         false},
        {"edit copies the draft with its line ends made LF",
         true,
         [&](auto& c) { c.prepareForEdit(draft, -4, 50); },
         "NewMessageView_TitleEdit",
         {{to, "d@example.net"}, {cc, "e@example.net"}, {bcc, "f@example.net"}, {to, ""}},
         "Draft",
         "x\ny\nz",
         true},
    };
    // Started once; each case only changes bccMe on the cached account before composing.
    startOnAccount("Kai");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache.getAccount(kAccount)->bccMe = c.bccMe;
        compose(c.prepare);
        ASSERT_TRUE(composerShown());
        EXPECT_EQ(title(), L(c.titleKey));
        EXPECT_EQ(rowValues(), c.rows);
        EXPECT_EQ(subject(), c.subject);
        EXPECT_EQ(body(), c.body);
        EXPECT_EQ(fromTitle(), "Kai<me@example.org>");
        EXPECT_EQ(sendEnabled(), c.sendEnabled);
        // Untouched, Cancel closes at once.
        tapItem(L("Button_Cancel"));
        // A null overlay means Cancel closed without asking, as an untouched composer should.
        EXPECT_TRUE(overlay().is_null());
        EXPECT_FALSE(composerShown());
    }
    // No case stored anything in folder -4, which the draft tests below fill on saving.
    EXPECT_TRUE(listOf(-4).empty());
}

TEST_F(ComposerTest, AnAddressTypedButNotConfirmedEnablesSendAndIsSent) {
    startOnAccount();
    auto weak = compose([](auto& c) { c.prepareForNewMessage(); });
    // Only the empty entry row exists, so Send starts disabled.
    EXPECT_FALSE(sendEnabled());
    typeAddress(0, "bo@example.net");
    EXPECT_TRUE(sendEnabled());
    // Still the one entry row: nothing was confirmed.
    EXPECT_EQ(rows().size(), 1u);
    // Send is enabled by the text alone: the address has not reached toArray yet.
    EXPECT_TRUE(weak.lock()->messageInfo->toArray.empty());
    typeAddress(0, "");
    EXPECT_FALSE(sendEnabled());
    typeAddress(0, "bo@example.net");

    // Typing the subject ends editing of the address row, confirming it and adding a new empty
    // row.
    typeSubject("Hello");
    // Editing the subject ended the address row: it was confirmed and a new entry row added.
    EXPECT_EQ(rows().size(), 2u);
    typeBody("Body text");
    // The last address is still being typed when Send is pressed.
    typeAddress(1, "cy@example.net");
    EXPECT_EQ(rows().size(), 2u);
    // Row 1 is still unconfirmed here, yet both addresses end up in the sent To below.
    tapItem(L("NewMessageView_SendButton"));
    settle();

    EXPECT_FALSE(composerShown());
    auto sent = onlyMessageIn(-3);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->toArray, (std::vector<std::string>{"bo@example.net", "cy@example.net"}));
    EXPECT_TRUE(sent->ccArray.empty());
    EXPECT_TRUE(sent->bccArray.empty());
    EXPECT_EQ(sent->subject, "Hello");
    EXPECT_EQ(sent->body, "Body text");
    // With the account name left empty, the sender is the bare address.
    EXPECT_EQ(sent->from, "me@example.org");
    // The stored list entry carries the unsent flag bit.
    EXPECT_NE(listOf(-3)[0]->flag & MLI::FlagUnsent, 0);
    EXPECT_EQ(steps->sent, std::vector<int>{kAccount});
    // The closed composer is released, and with it the application's editing slot.
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(delegate->messageEditing, nullptr);
    // Closing removed the composer's entry, leaving only the root view.
    EXPECT_EQ(savedStack(), std::vector<std::int32_t>{0});
}

TEST_F(ComposerTest, SendingAReplyOrForwardMarksTheOriginal) {
    struct Case {
        const char* name;
        bool forward;
        bool all;
        std::int32_t flag;
    };
    startOnAccount();
    // Three received messages, one per case, so each flag lands on a message of its own and none
    // are mixed.
    receive(-1, 10, false, "u10");
    receive(-1, 11, false, "u11");
    receive(-1, 12, false, "u12");
    std::int32_t id = 10;
    for (const Case& c : {Case{"reply", false, false, MLI::FlagReplied},
                          Case{"reply to all", false, true, MLI::FlagReplied},
                          Case{"forward", true, false, MLI::FlagForwarded}}) {
        SCOPED_TRACE(c.name);
        const auto entry = cache.getMessageList(kAccount, -1, id);
        const auto message = cache.getMessage(kAccount, -1, id);
        ASSERT_TRUE(entry && message);
        compose([&](auto& composer) {
            if (c.forward) {
                composer.prepareForTransfer(*entry, *message, -1, id);
            } else {
                composer.prepareForReply(*entry, *message, -1, id, c.all);
            }
        });
        // A forward starts with no recipients, so an address is typed before Send can work.
        if (c.forward) {
            typeAddress(0, "bo@example.net");
        }
        tapItem(L("NewMessageView_SendButton"));
        settle();
        EXPECT_FALSE(composerShown());
        // Reads the stored list entry and keeps only the two bits, so a reply must set only
        // replied and a forward only forwarded.
        const auto onFile = MLI::loadOneChunk(kAccount, -1, id);
        ASSERT_TRUE(onFile);
        EXPECT_EQ(onFile->flag & (MLI::FlagReplied | MLI::FlagForwarded), c.flag);
        ++id;
    }
    const auto outbox = listOf(-3);
    ASSERT_EQ(outbox.size(), 3u);
    // Keyed by subject; the replies, including the one to all, are addressed to the received
    // message's sender and the forward to the typed address.
    std::map<std::string, std::vector<std::string>> recipients;
    for (const auto& e : outbox) {
        const auto m = MessageInformation::loadAll(kAccount, -3, e->messageId);
        ASSERT_TRUE(m);
        recipients[m->subject] = m->toArray;
    }
    EXPECT_EQ(recipients, (std::map<std::string, std::vector<std::string>>{
                              {"Re: Message 10", {"Sender <s@example.org>"}},
                              {"Re: Message 11", {"Sender <s@example.org>"}},
                              {"Fw: Message 12", {"bo@example.net"}}}));
}

TEST_F(ComposerTest, CancelAsksOnlyAfterAChange) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"one character of body", [this] { typeBody("N:|me@example.orgx"); }},
        {"one character of subject", [this] { typeSubject("x"); }},
        {"one character of address", [this] { typeAddress(0, "x"); }},
    };
    startOnAccount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        compose([](auto& composer) { composer.prepareForNewMessage(); });
        c.change();
        tapItem(L("Button_Cancel"));
        auto sheet = overlay();
        // Any change makes Cancel show a sheet asking whether to save instead of closing.
        ASSERT_EQ(sheet["kind"], "sheet");
        EXPECT_EQ(sheet["title"], L("NewMessageView_SaveOrNot"));
        // The sheet's own Cancel keeps the composer.
        press(L("Button_Cancel"));
        EXPECT_TRUE(composerShown());
        tapItem(L("Button_Cancel"));
        // Don't Save closes without storing, which the empty folders below confirm.
        press(L("NewMessageView_DontSave"));
        EXPECT_FALSE(composerShown());
    }
    EXPECT_TRUE(listOf(-4).empty());
    EXPECT_TRUE(listOf(-3).empty());
}

TEST_F(ComposerTest, ADraftOpenedFromDraftsIsReplacedWhenSavedOrSent) {
    struct Case {
        const char* name;
        bool send;
        std::size_t draftsLeft;
    };
    startOnAccount();
    for (const Case& c : {Case{"save draft", false, 1}, Case{"send", true, 0}}) {
        SCOPED_TRACE(c.name);
        // Folder -4 is emptied before each case so the draft counts start from zero.
        for (const auto& e : listOf(-4)) {
            ASSERT_TRUE(MessageUtil::removeMessage(kAccount, -4, e->messageId, true, false));
        }
        auto stored = std::make_shared<MessageInformation>();
        stored->toArray = {"d@example.net"};
        stored->subject = "Draft";
        stored->body = "old";
        // Stores the draft directly in folder -4; a zero id would mean it was not stored.
        const std::int32_t oldId = MessageUtil::createMessageToSend(kAccount, -4, stored);
        ASSERT_NE(oldId, 0);

        // The message screen shows the draft and presents the composer from its stack.
        auto screen = std::make_shared<DraftScreen>();
        // Pushed first so the composer is presented from this screen rather than the navigation
        // controller.
        delegate->navigationController->pushViewController(screen, false);
        compose(
            [&](auto& composer) {
                composer.prepareForEdit(*stored, -4, oldId);
                // These two fields point the composer at the stored draft, so saving or sending
                // replaces it.
                composer.oldFolderId = -4;
                composer.oldMessageId = oldId;
            },
            screen.get());
        typeBody("new");
        if (c.send) {
            tapItem(L("NewMessageView_SendButton"));
            settle();
        } else {
            tapItem(L("Button_Cancel"));
            press(L("NewMessageView_DoSave"));
        }
        EXPECT_FALSE(composerShown());
        const auto drafts = listOf(-4);
        // Saving leaves one draft under a new id and sending leaves none; either way the old id is
        // gone.
        ASSERT_EQ(drafts.size(), c.draftsLeft);
        const auto kept = c.send ? onlyMessageIn(-3) : onlyMessageIn(-4);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->body, "new");
        EXPECT_EQ(kept->toArray, std::vector<std::string>{"d@example.net"});
        EXPECT_EQ(MessageInformation::loadAll(kAccount, -4, oldId), nullptr);
        if (!drafts.empty()) {
            EXPECT_NE(drafts[0]->messageId, oldId);
        }
        // The presenting screen is told once, with false, since the composer was not presented
        // directly.
        EXPECT_EQ(screen->draftDeletions, std::vector<bool>{false});
        // Popped before the next case so each case starts from the same stack.
        delegate->navigationController->popViewControllerAnimated(false);
        RunLoop::main().runUntilIdle();
    }
}

TEST_F(ComposerTest, SavingADraftEmptiesBlankAddressesAndFilesItInDrafts) {
    startOnAccount();
    compose([](auto& c) { c.prepareForNewMessageByMailTo("mailto:ann@example.net"); });
    // A confirmed address cleared again is dropped on saving.
    typeAddress(0, "");
    typeAddress(1, "bo@example.net");
    typeSubject("Later");
    tapItem(L("Button_Cancel"));
    press(L("NewMessageView_DoSave"));
    EXPECT_FALSE(composerShown());
    auto draft = onlyMessageIn(-4);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->toArray, std::vector<std::string>{"bo@example.net"});
    EXPECT_EQ(draft->subject, "Later");
    EXPECT_TRUE(listOf(-3).empty());
    // Saving a draft sends nothing.
    EXPECT_TRUE(steps->sent.empty());
}

TEST_F(ComposerTest, AMessageThatCannotBeStoredStaysInTheComposer) {
    struct Case {
        const char* name;
        bool send;
        std::int32_t folderId;
    };
    startOnAccount();
    for (const Case& c : {Case{"send", true, -3}, Case{"save draft", false, -4}}) {
        SCOPED_TRACE(c.name);
        steps->sent.clear();
        compose([](auto& composer) { composer.prepareForNewMessage(); });
        typeAddress(0, "bo@example.net");
        typeBody("Important");
        // Armed just before the first attempt; the second attempt runs after disarm and stores the
        // message.
        StoreFault::arm(1);
        const auto attempt = [&] {
            if (c.send) {
                tapItem(L("NewMessageView_SendButton"));
            } else {
                tapItem(L("Button_Cancel"));
                press(L("NewMessageView_DoSave"));
            }
            settle();
        };
        attempt();
        EXPECT_TRUE(StoreFault::disarm());
        // The failed store shows an alert and, once dismissed, leaves the composer open with its
        // contents intact.
        EXPECT_EQ(overlay()["message"], L("NewMessageView_StoreFailed"));
        press(L("Button_OK"));
        ASSERT_TRUE(composerShown());
        EXPECT_TRUE(listOf(c.folderId).empty());
        EXPECT_TRUE(steps->sent.empty());
        EXPECT_EQ(body(), "Important");
        EXPECT_EQ(rows()[0].value, "bo@example.net");

        // The same steps, now with the fault disarmed, close the composer and store the message
        // once.
        attempt();
        EXPECT_FALSE(composerShown());
        const auto stored = onlyMessageIn(c.folderId);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->toArray, std::vector<std::string>{"bo@example.net"});
        EXPECT_EQ(stored->body, "Important");
        // The sent list grows only on sending, never on saving a draft.
        EXPECT_EQ(steps->sent.size(), c.send ? 1u : 0u);
    }
}

TEST_F(ComposerTest, TheSavedEntryTracksTheComposerAndTheEditingMessageSurvivesARestart) {
    startOnAccount();
    receive(-1, 10, false, "u10");
    tapRow("me@example.org");
    settle();
    // Opening the received message pushed view 1 on top of the root.
    ASSERT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1}));
    const auto entry = cache.getMessageList(kAccount, -1, 10);
    const auto message = cache.getMessage(kAccount, -1, 10);
    auto weak = compose([&](auto& c) { c.prepareForReply(*entry, *message, -1, 10, false); });
    ASSERT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1, 8}));
    const auto option = [&] { return cache.stateInfo()->pushedViewArray.back().viewOption; };
    // The option holds six fields: old message id, old folder id, type, dirty, original folder id
    // and original message id. Here there is no old message (-200 each), type 1, not yet dirty,
    // and the original is message 10 in folder -1.
    EXPECT_EQ(option(), "-200 -200 1 0 -1 10");
    EXPECT_EQ(delegate->messageEditing, weak.lock()->messageInfo.get());
    typeBody("Written before the end");
    // Typing set the dirty field from 0 to 1, so the saved entry follows the composer's state.
    EXPECT_EQ(option(), "-200 -200 1 1 -1 10");

    // Termination saves the message being edited, which can be loaded back per account.
    delegate->applicationWillTerminate();
    auto saved = MessageUtil::loadEditingMessage(kAccount);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->body, "Written before the end");
    EXPECT_EQ(saved->toArray, std::vector<std::string>{"Sender <s@example.org>"});

    // Dropping the delegate and the cache and starting again simulates a restart; the composer
    // comes back from the saved stack through the screen maker.
    delegate.reset();
    RunLoop::main().runUntilIdle();
    cache.reset();
    start();
    ASSERT_TRUE(composerShown());
    EXPECT_EQ(title(), L("NewMessageView_TitleReply"));
    EXPECT_EQ(body(), "Written before the end");
    EXPECT_EQ(subject(), "Re: Message 10");
    EXPECT_EQ(rows()[0].value, "Sender <s@example.org>");
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1, 8}));
    // Restored as changed: cancelling asks. Sending marks the original as a reply would.
    tapItem(L("Button_Cancel"));
    EXPECT_EQ(overlay()["title"], L("NewMessageView_SaveOrNot"));
    press(L("Button_Cancel"));
    tapItem(L("NewMessageView_SendButton"));
    settle();
    EXPECT_FALSE(composerShown());
    // The restored option still names the original, so sending marks message 10 as replied.
    EXPECT_NE(MLI::loadOneChunk(kAccount, -1, 10)->flag & MLI::FlagReplied, 0);
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1}));
}

// The stack is written by hand: an option of "-200 -200 0 0 -200 -200" means type 0, not dirty and
// no original, with the saved editing message supplying the contents.
TEST_F(ComposerTest, ARestoredComposerAsksOnCancelOnlyAfterTheUserTypes) {
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "untouched");
        makeAccount(false);
        auto state = cache.stateInfo();
        state->selectedAccountId = kAccount;
        PushedView list, folders, composer;
        folders.viewId = PushedView::FolderList;
        composer.viewId = PushedView::MessageComposer;
        composer.viewOption = "-200 -200 0 0 -200 -200";
        state->pushedViewArray = {list, folders, composer};
        ASSERT_TRUE(state->saveAll());
        MessageInformation editing;
        editing.toArray = {"ann@example.net"};
        editing.body = "kept";
        ASSERT_TRUE(MessageUtil::saveEditingMessage(editing, kAccount));
        cache.reset();
        start();
        ASSERT_TRUE(composerShown());
        EXPECT_EQ(title(), L("NewMessageView_TitleNew"));
        EXPECT_EQ(body(), "kept");
        if (typed) {
            typeBody("kept!");
        }
        tapItem(L("Button_Cancel"));
        // Untouched, Cancel closes at once with no sheet; after typing, it asks and the composer
        // stays.
        EXPECT_EQ(composerShown(), typed);
        EXPECT_EQ(overlay().is_object(), typed);
        // Terminating and resetting clears the state before the next loop round builds its own.
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();
        cache.reset();
    }
}

TEST_F(ComposerTest, AnIncompleteOptionKeepsTheDefaults) {
    struct Case {
        const char* option;
        std::int32_t oldMessageId, oldFolderId, type;
        bool dirty;
        std::int32_t originalFolderId, originalMessageId;
    };
    startOnAccount();
    // With all six fields every value is taken; with five, or none, every field keeps its default,
    // not only the missing one.
    for (const Case& c : {Case{"7 -4 4 1 -4 7", 7, -4, 4, true, -4, 7},
                          Case{"7 -4 4 1 -4", -200, -200, 0, false, -200, -200},
                          Case{"", -200, -200, 0, false, -200, -200}}) {
        SCOPED_TRACE(c.option);
        auto composer = std::make_shared<NewMessageViewController2>();
        PushedView entry;
        entry.viewId = PushedView::MessageComposer;
        entry.viewOption = c.option;
        composer->restoreView(entry);
        EXPECT_EQ(composer->oldMessageId, c.oldMessageId);
        EXPECT_EQ(composer->oldFolderId, c.oldFolderId);
        EXPECT_EQ(composer->messageType, c.type);
        EXPECT_EQ(composer->isDirty, c.dirty);
        EXPECT_EQ(composer->originalFolderId, c.originalFolderId);
        EXPECT_EQ(composer->originalMessageId, c.originalMessageId);
        // The title follows the parsed type, or type 0 when the defaults are kept.
        EXPECT_EQ(composer->title, L(NewMessageViewController2::titleKey(c.type)));
    }
}

TEST_F(ComposerTest, SuggestionsFromTheAddressBookFillTheFieldBeingTyped) {
    // The first contact has two addresses and the second one; these decide what each typed prefix
    // lists.
    ASSERT_TRUE(AddressBook::saveAll({
        {"Taro", "Yamada", "", {{"home", "taro@example.com"}, {"work", "tanaka@example.org"}}},
        {"", "", "Org", {{"work", "tom@example.net"}}},
    }));
    startOnAccount();
    compose([](auto& c) { c.prepareForNewMessageByMailTo("mailto:ann@example.net"); });
    const auto tableTexts = [&] {
        std::vector<std::string> texts;
        const Json table = child("table");
        for (const auto& r : table["rows"]) {
            texts.push_back(r["text"]);
        }
        return texts;
    };
    // The table sits right under the field being typed in.
    typeAddress(1, "ta");
    // "ta" lists both of the first contact's addresses; "tar" narrows to one and "zz" removes the
    // table.
    EXPECT_EQ(tableTexts(), (std::vector<std::string>{"taro@example.com", "tanaka@example.org"}));
    auto children = scrollView()["children"];
    ASSERT_GE(children.size(), 3u);
    // The table is inserted right after the row being typed: row 1 sits at index 1, so the table
    // takes index 2.
    EXPECT_EQ(children[2]["kind"], "table");
    typeAddress(1, "tar");
    EXPECT_EQ(tableTexts(), std::vector<std::string>{"taro@example.com"});
    typeAddress(1, "zz");
    EXPECT_TRUE(child("table").is_null());

    typeAddress(1, "to");
    ASSERT_EQ(tableTexts(), std::vector<std::string>{"tom@example.net"});
    ASSERT_TRUE(
        send({{"type", "selectRow"}, {"id", child("table")["id"]}, {"section", 0}, {"row", 0}}));
    EXPECT_TRUE(child("table").is_null());
    const std::string to = L("MessageView_Label_To");
    EXPECT_EQ(rowValues(), (std::vector<std::pair<std::string, std::string>>{
                               {to, "ann@example.net"}, {to, "tom@example.net"}, {to, ""}}));
    // Typing into a confirmed row suggests for it too, and the choice replaces its address.
    typeAddress(0, "tar");
    ASSERT_EQ(tableTexts(), std::vector<std::string>{"taro@example.com"});
    // Typing in row 0 places the table at index 1, just below that row.
    EXPECT_EQ(scrollView()["children"][1]["kind"], "table");
    ASSERT_TRUE(
        send({{"type", "selectRow"}, {"id", child("table")["id"]}, {"section", 0}, {"row", 0}}));
    tapItem(L("NewMessageView_SendButton"));
    settle();
    auto sent = onlyMessageIn(-3);
    ASSERT_TRUE(sent);
    // The chosen suggestion replaced the address that came from the link.
    EXPECT_EQ(sent->toArray, (std::vector<std::string>{"taro@example.com", "tom@example.net"}));
}

TEST_F(ComposerTest, AnEmailChosenFromTheContactsFillsTheRow) {
    ASSERT_TRUE(AddressBook::saveAll({
        {"Taro", "Yamada", "", {{"home", "taro@example.com"}, {"work", "yamada@example.org"}}},
        {"No", "Mail", "", {}},
    }));
    startOnAccount();
    auto weak = compose([](auto& c) { c.prepareForNewMessage(); });
    // The row's contact button opens the address book screen, which lists each email; the contact
    // without one adds no row.
    ASSERT_TRUE(send({{"type", "tap"}, {"id", rows()[0].contactId}}));
    EXPECT_EQ(title(), L("NewMessageView_AddressBook"));
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"taro@example.com", "yamada@example.org"}));
    // Cancelled, the composer is as it was.
    tapItem(L("Button_Cancel"));
    ASSERT_TRUE(composerShown());
    EXPECT_EQ(rows().size(), 1u);
    // Cancelling the address book leaves the composer unchanged and not dirty.
    EXPECT_FALSE(weak.lock()->isDirty);

    ASSERT_TRUE(send({{"type", "tap"}, {"id", rows()[0].contactId}}));
    tapRow("yamada@example.org");
    ASSERT_TRUE(composerShown());
    const std::string to = L("MessageView_Label_To");
    EXPECT_EQ(rowValues(), (std::vector<std::pair<std::string, std::string>>{
                               {to, "yamada@example.org"}, {to, ""}}));
    EXPECT_EQ(weak.lock()->messageInfo->toArray, std::vector<std::string>{"yamada@example.org"});
    // Picking an email confirms it into toArray and marks the composer dirty, which enables Send.
    EXPECT_TRUE(weak.lock()->isDirty);
    EXPECT_TRUE(sendEnabled());
}

TEST_F(ComposerTest, PickersMoveAnAddressToAnotherTypeAndChangeTheSender) {
    makeAccount(false);
    AccountInformation second;
    second.accountId = 2;
    second.name = "Two";
    second.address = "two@example.org";
    ASSERT_TRUE(second.save());
    auto state = cache.stateInfo();
    // The second account is added to the saved state with default folders; the cache reset and
    // restart load both accounts.
    state->accountArray.push_back({2, 0});
    ASSERT_TRUE(state->saveAll());
    ASSERT_TRUE(FolderInformation::saveAll(FolderUtil::createDefaultFolders(), 2));
    cache.reset();
    start();
    cache.setSelectedAccount(kAccount);
    auto weak = compose([](auto& c) { c.prepareForNewMessageByMailTo("mailto:a@x.org"); });
    // The first account has no name, so its From title is the bare address.
    EXPECT_EQ(fromTitle(), "me@example.org");
    typeAddress(1, "b@x.org");
    // Leaving the field confirms row 1, giving two confirmed rows and the empty entry row.
    leaveAddress();
    const std::string to = L("MessageView_Label_To");
    const std::string cc = L("MessageView_Label_CC");
    ASSERT_EQ(rows().size(), 3u);

    // The first address goes to Cc: it leaves To and is shown after the To rows.
    ASSERT_TRUE(send({{"type", "tap"}, {"id", rows()[0].buttonId}}));
    // The picker shows up as the first child of a second content child.
    auto picker = snap()["screen"]["content"]["children"][1]["children"][0];
    ASSERT_EQ(picker["kind"], "picker");
    EXPECT_EQ(picker["components"][0], Json::array({to, cc, L("MessageView_Label_BCC")}));
    EXPECT_EQ(picker["selected"][0], 0);
    // Choosing row 1, Cc, moves the address out of To; the picker goes away and the Cc row is
    // shown after the To rows, before the entry row.
    ASSERT_TRUE(send({{"type", "pick"}, {"id", picker["id"]}, {"component", 0}, {"row", 1}}));
    EXPECT_EQ(snap()["screen"]["content"]["children"].size(), 1u);
    EXPECT_EQ(rowValues(), (std::vector<std::pair<std::string, std::string>>{
                               {to, "b@x.org"}, {cc, "a@x.org"}, {to, ""}}));
    auto composer = weak.lock();
    EXPECT_EQ(composer->messageInfo->toArray, std::vector<std::string>{"b@x.org"});
    EXPECT_EQ(composer->messageInfo->ccArray, std::vector<std::string>{"a@x.org"});
    EXPECT_TRUE(composer->isDirty);

    // Return moves down the rows; the last one keeps the keyboard.
    const auto moved = rows();
    // Return moves the focus to the next row; on the last row the focus stays put.
    ASSERT_TRUE(send({{"type", "return"}, {"id", moved[0].fieldId}}));
    EXPECT_EQ(snap()["firstResponder"], moved[1].fieldId);
    ASSERT_TRUE(send({{"type", "return"}, {"id", moved[1].fieldId}}));
    EXPECT_EQ(snap()["firstResponder"], moved[2].fieldId);
    ASSERT_TRUE(send({{"type", "return"}, {"id", moved[2].fieldId}}));
    EXPECT_EQ(snap()["firstResponder"], moved[2].fieldId);

    // The From row offers the accounts; the sender changes with the choice.
    const std::string fromId = labelled(L("MessageView_Label_From"))["id"];
    ASSERT_TRUE(send({{"type", "tap"}, {"id", fromId}}));
    picker = snap()["screen"]["content"]["children"][1]["children"][0];
    EXPECT_EQ(picker["components"][0], Json::array({"me@example.org", "two@example.org"}));
    // The From picker lists the accounts' addresses; choosing row 1 switches the sender to account
    // 2.
    ASSERT_TRUE(send({{"type", "pick"}, {"id", picker["id"]}, {"component", 0}, {"row", 1}}));
    EXPECT_EQ(fromTitle(), "Two<two@example.org>");
    // Drops the test's strong reference so only the application holds the composer when it closes
    // on sending.
    composer.reset();
    tapItem(L("NewMessageView_SendButton"));
    settle();
    // The send is recorded and stored under account 2, in its own folder -3, with the Cc kept.
    EXPECT_EQ(steps->sent, std::vector<int>{2});
    auto list = MLI::loadAll(2, -3).value_or(MessageList{});
    ASSERT_EQ(list.size(), 1u);
    auto sent = MessageInformation::loadAll(2, -3, list[0]->messageId);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->from, "Two<two@example.org>");
    EXPECT_EQ(sent->ccArray, std::vector<std::string>{"a@x.org"});
}

} // namespace
} // namespace quilm::test
