/*
 * Tests the kit's view layer as a whole, driven through Window::snapshot, which renders the
 * screen, its nav bar, toolbar and overlays as Json, and Window::handleEvent, which takes Json
 * events carrying a type and a view id. The KitTest fixture empties the main RunLoop and resets
 * Application::shared before each test. In teardown it drops the window and drains the run loop,
 * so screens whose release was posted to the loop are destroyed within the test. Journaled screens
 * log each lifecycle callback and their own destruction into a shared journal, and take() returns
 * and clears that journal, so the expectations check the exact order of callbacks for push, pop,
 * modal presentation and dismissal. The remaining tests cover table virtualisation, alert and
 * action sheet button indexes, secure fields, removal of direction controls from displayed text,
 * and rejection of malformed events.
 */
#include "platform/foundation/RunLoop.h"
#include "platform/kit/ActionSheet.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/Application.h"
#include "platform/kit/BarButtonItem.h"
#include "platform/kit/Button.h"
#include "platform/kit/Label.h"
#include "platform/kit/NavigationController.h"
#include "platform/kit/PickerView.h"
#include "platform/kit/SegmentedControl.h"
#include "platform/kit/TableView.h"
#include "platform/kit/TextField.h"
#include "platform/kit/Window.h"

#include <gtest/gtest.h>

namespace quilm::kit {
namespace {

// A screen that writes its callbacks into a shared journal.
class Journaled : public ViewController {
public:
    Journaled(std::string name, std::shared_ptr<std::vector<std::string>> journal)
        : name_(std::move(name)), journal_(std::move(journal)) {}
    // The destructor logs too, so a test can see the moment a screen is really freed, not only
    // when it disappears.
    ~Journaled() override { journal_->push_back(name_ + ".destroyed"); }
    void viewDidLoad() override { journal_->push_back(name_ + ".didLoad"); }
    void viewWillAppear(bool) override { journal_->push_back(name_ + ".willAppear"); }
    void viewDidAppear(bool) override { journal_->push_back(name_ + ".didAppear"); }
    void viewWillDisappear(bool) override { journal_->push_back(name_ + ".willDisappear"); }
    void viewDidDisappear(bool) override { journal_->push_back(name_ + ".didDisappear"); }

private:
    std::string name_;
    // Shared with the fixture, so a screen destroyed after a take() can still write to it.
    std::shared_ptr<std::vector<std::string>> journal_;
};

class KitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tasks queued by an earlier test are thrown away, so they cannot run and log here.
        RunLoop::main().discardAll();
        Application::shared().reset();
    }
    void TearDown() override {
        // The window goes first and the loop is drained afterwards, so the releases it posts run
        // before Application is reset.
        window.reset();
        RunLoop::main().runUntilIdle();
        Application::shared().reset();
    }

    std::shared_ptr<std::vector<std::string>> journal =
        std::make_shared<std::vector<std::string>>();
    std::unique_ptr<Window> window = std::make_unique<Window>();

    std::shared_ptr<Journaled> screen(const std::string& name) {
        return std::make_shared<Journaled>(name, journal);
    }
    // Clearing after each read lets every expectation see only the callbacks since the previous
    // take().
    std::vector<std::string> take() {
        auto seen = *journal;
        journal->clear();
        return seen;
    }
};

TEST_F(KitTest, PushPopAndModalCallbacksComeInThePlatformsOrderAndPoppedScreensDieLater) {
    auto nav = NavigationController::withRootViewController(screen("root"));
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    EXPECT_EQ(take(),
              (std::vector<std::string>{"root.didLoad", "root.willAppear", "root.didAppear"}));

    nav->pushViewController(screen("a"), true);
    // A push runs: old top willDisappear, new didLoad and willAppear, old didDisappear, then new
    // didAppear.
    EXPECT_EQ(take(), (std::vector<std::string>{"root.willDisappear", "a.didLoad", "a.willAppear",
                                                "root.didDisappear", "a.didAppear"}));

    nav->popViewControllerAnimated(true);
    // The pop has no didLoad for root, since root's view was loaded before.
    EXPECT_EQ(take(), (std::vector<std::string>{"a.willDisappear", "root.willAppear",
                                                "a.didDisappear", "root.didAppear"}));
    // The popped screen lives until the current run-loop turn is over.
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(take(), (std::vector<std::string>{"a.destroyed"}));

    // A modal stack covers the whole chain; dismissing it brings the stack's top back.
    auto modal = NavigationController::withRootViewController(screen("m"));
    // Presenting from root with animated false still gives the same order as a push, with m
    // loading in the middle.
    nav->topViewController()->presentModalViewController(modal, false);
    EXPECT_EQ(take(), (std::vector<std::string>{"root.willDisappear", "m.didLoad", "m.willAppear",
                                                "root.didDisappear", "m.didAppear"}));
    EXPECT_EQ(window->visibleViewController(), modal->topViewController());
    // A screen pushed inside the modal stack dismisses the whole stack.
    modal->pushViewController(screen("m2"), false);
    take();
    modal->topViewController()->dismissModalViewControllerAnimated(false);
    // The test drops its own reference, so the stack's screens are released only by the kit.
    modal.reset();
    EXPECT_EQ(take(), (std::vector<std::string>{"m2.willDisappear", "root.willAppear",
                                                "m2.didDisappear", "root.didAppear"}));
    RunLoop::main().runUntilIdle();
    auto gone = take();
    // Sorted, because the order in which m and m2 are destroyed is not part of what the test
    // checks.
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<std::string>{"m.destroyed", "m2.destroyed"}));
}

TEST_F(KitTest, ScreensPushedBeforeTheWindowShowsGetOnlyTheTopsCallbacks) {
    auto nav = NavigationController::withRootViewController(screen("root"));
    nav->pushViewController(screen("a"), false);
    nav->pushViewController(screen("b"), false);
    window->setRootViewController(nav);
    // Nothing is loaded until the window becomes visible.
    EXPECT_TRUE(take().empty());
    window->makeKeyAndVisible();
    // Only b, the top screen, loads and appears; root and a get no callbacks at all.
    EXPECT_EQ(take(), (std::vector<std::string>{"b.didLoad", "b.willAppear", "b.didAppear"}));
    // The back button names the screen below and pops.
    auto snapshot = window->snapshot();
    ASSERT_TRUE(snapshot["screen"]["nav"]["back"].is_object());
    // The back button's id is read from the snapshot, so a tap is sent the way a client would send
    // it. The pop leaves two controllers.
    EXPECT_TRUE(
        window->handleEvent({{"type", "tap"}, {"id", snapshot["screen"]["nav"]["back"]["id"]}}));
    EXPECT_EQ(nav->viewControllers().size(), 2u);
}

class Rows : public TableViewDataSource, public TableViewDelegate {
public:
    int rows = 10000;
    int made = 0;
    std::vector<IndexPath> selected;
    int numberOfSectionsInTableView(TableView&) override { return 2; }
    // Section 0 has 3 rows and section 1 has rows (10000), so the table holds 10003 rows in all.
    int numberOfRowsInSection(TableView&, int section) override { return section == 0 ? 3 : rows; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table,
                                                         IndexPath path) override {
        // Only a cell the table had no spare for is new and counted in made, so made stays at the
        // number of cells ever created.
        auto cell = table.dequeueReusableCellWithIdentifier("row");
        if (!cell) {
            cell = std::make_shared<TableViewCell>("row");
            ++made;
        }
        cell->text = std::to_string(path.section) + "/" + std::to_string(path.row);
        return cell;
    }
    void didSelectRowAtIndexPath(TableView&, IndexPath path) override { selected.push_back(path); }
};

TEST_F(KitTest, ATableSendsOnlyItsVisibleRowsAndReusesTheirCells) {
    auto rows = std::make_shared<Rows>();
    auto table = std::make_shared<TableView>();
    table->dataSource = rows;
    table->delegate = rows;
    // Rows are counted across sections: visible rows 0 to 4 are 0/0, 0/1, 0/2, 1/0, 1/1, so row 3
    // of the snapshot is "1/0".
    table->setVisibleRange(0, 5);
    auto first = table->snapshot();
    EXPECT_EQ(first["rowCount"], 10003);
    ASSERT_EQ(first["rows"].size(), 5u);
    EXPECT_EQ(first["rows"][3]["text"], "1/0"); // the rows continue into the second section
    EXPECT_EQ(first["sections"][1]["firstRow"], 3);

    // Scrolling deep asks for those rows alone; the cells of the last snapshot come back.
    EXPECT_TRUE(table->handleEvent("scroll", {{"first", 9000}, {"count", 5}}));
    auto deep = table->snapshot();
    ASSERT_EQ(deep["rows"].size(), 5u);
    EXPECT_EQ(deep["rows"][0]["text"], "1/8997");
    // made is still 5 after the scroll, so the deep rows reused the five cells from the first
    // snapshot and built none.
    EXPECT_EQ(rows->made, 5);

    // A range past the end is pulled back to the rows that exist.
    table->setVisibleRange(20000, 5);
    auto end = table->snapshot();
    EXPECT_EQ(end["visible"]["first"], 10002);
    EXPECT_EQ(end["rows"].size(), 1u);

    EXPECT_TRUE(table->handleEvent("selectRow", {{"section", 1}, {"row", 42}}));
    // Row 10000 is past section 1's last row, 9999, and section 7 does not exist, so both are
    // refused without reaching the delegate.
    EXPECT_FALSE(table->handleEvent("selectRow", {{"section", 1}, {"row", 10000}}));
    EXPECT_FALSE(table->handleEvent("selectRow", {{"section", 7}, {"row", 0}}));
    EXPECT_EQ(rows->selected, (std::vector<IndexPath>{{1, 42}}));
}

class ButtonLog : public AlertViewDelegate, public ActionSheetDelegate {
public:
    // Both kinds of overlay log into one list, so the order of clicks across them can be checked.
    std::vector<std::pair<int, int>> clicks; // tag, index
    void alertViewClickedButtonAtIndex(AlertView& alert, int index) override {
        clicks.push_back({alert.tag, index});
    }
    void actionSheetClickedButtonAtIndex(ActionSheet& sheet, int index) override {
        clicks.push_back({sheet.tag, index});
    }
};

TEST_F(KitTest, OverlaysNumberTheirButtonsAsThePlatformDoesAndTakeEveryEventWhileUp) {
    auto root = screen("root");
    auto button = std::make_shared<Button>();
    int taps = 0;
    button->action = [&taps] { ++taps; };
    root->view()->addSubview(button);
    window->setRootViewController(NavigationController::withRootViewController(root));
    window->makeKeyAndVisible();
    auto log = std::make_shared<ButtonLog>();

    // With the cancel title given, the alert numbers its buttons as Cancel 0, A 1, B 2.
    auto alert = AlertView::make("T", "M", log, "Cancel", {"A", "B"});
    alert->tag = 7;
    alert->show();
    // The sheet puts the destructive button first and cancel last: Destroy 0, Other 1, Cancel 2,
    // which is why cancelButtonIndex is 2.
    auto sheet = ActionSheet::make("S", log, "Cancel", "Destroy", {"Other"});
    sheet->tag = 9;
    sheet->show();
    auto overlays = window->snapshot()["overlays"];
    ASSERT_EQ(overlays.size(), 2u);
    EXPECT_EQ(overlays[0]["buttons"][0]["title"], "Cancel");
    EXPECT_EQ(overlays[0]["buttons"][0]["style"], "cancel");
    EXPECT_EQ(overlays[1]["buttons"][0]["title"], "Destroy");
    EXPECT_EQ(overlays[1]["buttons"][0]["style"], "destructive");
    EXPECT_EQ(overlays[1]["buttons"][2]["title"], "Cancel");
    EXPECT_EQ(sheet->cancelButtonIndex(), 2);

    // Nothing under an overlay takes events, and only the top overlay answers.
    EXPECT_FALSE(window->handleEvent({{"type", "tap"}, {"id", button->id()}}));
    EXPECT_FALSE(window->handleEvent({{"type", "alertButton"}, {"id", alert->id()}, {"index", 1}}));
    // Index 3 is past the sheet's three buttons. Index 0 is then accepted and removes the sheet,
    // so the alert is top and its index 2 (B) is accepted.
    EXPECT_FALSE(window->handleEvent({{"type", "alertButton"}, {"id", sheet->id()}, {"index", 3}}));
    EXPECT_TRUE(window->handleEvent({{"type", "alertButton"}, {"id", sheet->id()}, {"index", 0}}));
    EXPECT_TRUE(window->handleEvent({{"type", "alertButton"}, {"id", alert->id()}, {"index", 2}}));
    EXPECT_EQ(log->clicks, (std::vector<std::pair<int, int>>{{9, 0}, {7, 2}}));
    // With both overlays gone, the same tap that was refused before now reaches the button.
    EXPECT_TRUE(window->handleEvent({{"type", "tap"}, {"id", button->id()}}));
    EXPECT_EQ(taps, 1);
}

TEST_F(KitTest, ASecureFieldNeverShowsItsTextAndReturnEndsEditing) {
    auto field = std::make_shared<TextField>();
    field->secureTextEntry = true;
    int ended = 0;
    field->onEndEditing = [&ended](TextField&) { ++ended; };
    // A text event both stores the value and makes the field first responder.
    EXPECT_TRUE(field->handleEvent("text", {{"value", "pässwörd"}}));
    EXPECT_EQ(field->text, "pässwörd");
    EXPECT_TRUE(field->isFirstResponder());
    const std::string shown = field->snapshot().dump();
    // The whole snapshot is dumped and searched, so the typed text must not appear anywhere, not
    // only in its value field.
    EXPECT_EQ(shown.find("ssw"), std::string::npos);
    // Return resigns first responder and calls onEndEditing once.
    EXPECT_TRUE(field->handleEvent("return", Json::object()));
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_EQ(ended, 1);
    // Malformed events change nothing.
    EXPECT_FALSE(field->handleEvent("text", {{"value", 3}}));
    EXPECT_EQ(field->text, "pässwörd");
}

TEST_F(KitTest, ASecureFieldsMaskDoesNotTellTheLength) {
    // Eight bullets (U+2022) is the mask for any non-empty text, from one character to a thousand;
    // empty text shows empty.
    const std::string eight = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    const struct {
        std::string typed;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"a", eight},
        {"pässwörd", eight},
        {"correct horse battery staple", eight},
        {std::string(1000, 'x'), eight},
    };
    for (const auto& c : cases) {
        auto field = std::make_shared<TextField>();
        field->secureTextEntry = true;
        EXPECT_TRUE(field->handleEvent("text", {{"value", c.typed}}));
        // The typed size goes into the failure message, so a failing case can be found.
        EXPECT_EQ(field->snapshot()["value"], c.shown) << c.typed.size();
        // What was typed is kept whole for the application.
        EXPECT_EQ(field->text, c.typed);
    }
}

// One row whose every text carries the same hidden characters.
class SpoofedRows : public TableViewDataSource {
public:
    explicit SpoofedRows(std::string text) : text_(std::move(text)) {}
    int numberOfRowsInSection(TableView&, int) override { return 1; }
    // Every text slot of the cell, and the header and footer below, carries the same string, so
    // one row covers each place a table shows text.
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath) override {
        auto cell = std::make_shared<TableViewCell>("row");
        cell->text = text_;
        cell->detailText = text_;
        cell->rightText = text_;
        cell->lines = {text_, text_};
        return cell;
    }
    std::string titleForHeaderInSection(TableView&, int) override { return text_; }
    std::string titleForFooterInSection(TableView&, int) override { return text_; }

private:
    std::string text_;
};

TEST_F(KitTest, DirectionControlsNeverReachTheScreenButTypedTextKeepsThem) {
    const struct {
        const char* name;
        const char* control;
    } controls[] = {
        {"LRE", "\u202A"}, {"RLE", "\u202B"}, {"PDF", "\u202C"}, {"LRO", "\u202D"},
        {"RLO", "\u202E"}, {"LRI", "\u2066"}, {"RLI", "\u2067"}, {"FSI", "\u2068"},
        {"PDI", "\u2069"}, {"LRM", "\u200E"}, {"RLM", "\u200F"}, {"ALM", "\u061C"},
    };
    // Twelve direction controls are each tried in turn; every one must be removed from each
    // displayed string.
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        const std::string control = c.control;
        // A subject that reads "exe.png", a file name that reads "invoiceexe.pdf", a link.
        const std::string subject = control + "gnp.exe";
        const std::string file = "invoice" + control + "fdp.exe";
        const std::string link = "http://bank.example" + control + "/moc.evil";

        auto below = screen("below");
        below->title = subject;
        auto top = screen("top");
        top->title = subject;
        top->navigationItem().rightBarButtonItem = BarButtonItem::withTitle(file, [] {});
        top->toolbarItems = {BarButtonItem::withTitle(file, [] {})};
        auto nav = NavigationController::withRootViewController(below);
        nav->pushViewController(top, false);
        // A new window per control means the snapshot shows only the screens built in this pass.
        window = std::make_unique<Window>();
        window->setRootViewController(nav);
        window->makeKeyAndVisible();

        auto label = std::make_shared<Label>();
        label->text = subject;
        auto twoLines = std::make_shared<Label>();
        twoLines->lines = {subject, file};
        auto button = std::make_shared<Button>();
        button->title = file;
        auto rows = std::make_shared<SpoofedRows>(file);
        auto table = std::make_shared<TableView>();
        table->dataSource = rows;
        table->setVisibleRange(0, 5);
        auto segments = std::make_shared<SegmentedControl>();
        segments->segments = {file};
        auto picker = std::make_shared<PickerView>();
        picker->components = {{file}};
        auto typed = std::make_shared<TextField>();
        typed->text = subject;
        for (const auto& view : std::initializer_list<std::shared_ptr<View>>{
                 label, twoLines, button, table, segments, picker, typed}) {
            top->view()->addSubview(view);
        }
        auto alert = AlertView::make(subject, "Open " + link + "?", {}, file);
        alert->show();
        // openURL is given the link with the control inside, and the snapshot records it under
        // openUrls.
        Application::shared().openURL(link);

        const Json shot = window->snapshot();
        const Json& nav_ = shot["screen"]["nav"];
        EXPECT_EQ(nav_["title"], "gnp.exe");
        EXPECT_EQ(nav_["back"]["title"], "gnp.exe");
        EXPECT_EQ(nav_["right"][0]["title"], "invoicefdp.exe");
        EXPECT_EQ(shot["screen"]["toolbar"][0]["title"], "invoicefdp.exe");
        const Json& children = shot["screen"]["content"]["children"];
        // Children come in the order they were added: label, two-line label, button, table,
        // segments, picker, field.
        ASSERT_EQ(children.size(), 7u);
        EXPECT_EQ(children[0]["text"], "gnp.exe");
        EXPECT_EQ(children[1]["lines"], Json::array({"gnp.exe", "invoicefdp.exe"}));
        EXPECT_EQ(children[2]["title"], "invoicefdp.exe");
        const Json& row = children[3]["rows"][0];
        for (const char* key : {"text", "detail", "right"}) {
            EXPECT_EQ(row[key], "invoicefdp.exe") << key;
        }
        EXPECT_EQ(row["lines"], Json::array({"invoicefdp.exe", "invoicefdp.exe"}));
        EXPECT_EQ(children[3]["sections"][0]["header"], "invoicefdp.exe");
        EXPECT_EQ(children[3]["sections"][0]["footer"], "invoicefdp.exe");
        EXPECT_EQ(children[4]["segments"], Json::array({"invoicefdp.exe"}));
        EXPECT_EQ(children[5]["components"][0], Json::array({"invoicefdp.exe"}));
        // The user's own typing goes back and forth unchanged.
        EXPECT_EQ(children[6]["value"], subject);
        const Json& box = shot["overlays"][0];
        EXPECT_EQ(box["title"], "gnp.exe");
        EXPECT_EQ(box["message"], "Open http://bank.example/moc.evil?");
        EXPECT_EQ(box["buttons"][0]["title"], "invoicefdp.exe");
        // The page opens the link as it is and names it without the controls.
        const Json& opened = shot["openUrls"].back();
        // The URL opened is the one given, control included; only the text shown for it has the
        // control removed.
        EXPECT_EQ(opened["url"], link);
        EXPECT_EQ(opened["text"], "http://bank.example/moc.evil");
        // Shared application state is cleared so the next control starts clean.
        Application::shared().reset();
    }
}

TEST_F(KitTest, EventsForUnknownOrStaleIdsAreIgnored) {
    window->setRootViewController(NavigationController::withRootViewController(screen("root")));
    window->makeKeyAndVisible();
    // Refused events: an id no view has, no id, an array instead of an object, and an id that is a
    // number.
    for (const Json& event : {Json{{"type", "tap"}, {"id", "v999999"}}, Json{{"type", "tap"}},
                              Json::array(), Json{{"id", 5}, {"type", "tap"}}}) {
        EXPECT_FALSE(window->handleEvent(event)) << event.dump();
    }
}

} // namespace
} // namespace quilm::kit
