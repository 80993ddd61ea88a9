/*
 * Gives screen tests a launched application plus helpers that find a node in a fresh snapshot by
 * title, image, text, indent or kind and send it an event with that node's id. send drains the
 * main run loop after each event, and settle also waits for the connection thread, so the next
 * snapshot sees the result. SetUp and TearDown empty the main run loop and reset the shared
 * Application around the store fixture's own setup, and TearDown ends any delegate still alive.
 * The saved navigation stack is read from the cache's state, not from the live screens.
 */
#pragma once

#include "core/QuilmMailAppDelegate.h"
#include "ops/MailStoreFixture.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemSounds.h"
#include "platform/kit/Application.h"
#include "platform/kit/WebView.h"
#include "ui/ScreenFactory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quilm::test {

// The application launched on a home made by the store fixture, driven only through the
// window's snapshot and events, as the browser page drives it.
class ScreenTest : public MailStoreTest {
protected:
    using Json = kit::Json;

    // Null until launch; tests that terminate and reset it themselves leave TearDown nothing to
    // end.
    std::shared_ptr<QuilmMailAppDelegate> delegate;

    void SetUp() override {
        MailStoreTest::SetUp();
        // Drops tasks queued before this test so none of them runs against the new home.
        RunLoop::main().discardAll();
        kit::Application::shared().reset();
        SystemSounds::resetForTesting();
    }
    void TearDown() override {
        if (delegate) {
            // Terminates first and then drains the loop so work posted on termination runs; only
            // what is still queued after that is discarded. The store fixture tears down last,
            // after the app is gone.
            delegate->applicationWillTerminate();
            delegate.reset();
        }
        RunLoop::main().runUntilIdle();
        RunLoop::main().discardAll();
        kit::Application::shared().reset();
        MailStoreTest::TearDown();
    }

    // Launches with `steps` for the connection thread (none: the thread reports it cannot
    // receive, which the screens show as an error alert).
    void launch(QuilmMailAppDelegate::StepsFactory steps = {}) {
        delegate = std::make_shared<QuilmMailAppDelegate>(std::move(steps));
        // Screens are installed before applicationDidFinishLaunching, which rebuilds the saved
        // stack from them; settle then waits for any receive the launch started.
        ScreenFactory::installScreens(*delegate);
        delegate->applicationDidFinishLaunching();
        settle();
    }
    // Lets the connection thread finish and its events arrive.
    void settle() {
        // Up to 200 rounds of 0.01 seconds each, plus idle time, before failing.
        for (int i = 0; i < 200; ++i) {
            RunLoop::main().runUntilIdle();
            // No delegate or no connection thread counts as finished.
            auto* thread = delegate ? delegate->connection() : nullptr;
            if (!thread || thread->isFinished()) {
                // One more drain so events the finished thread posted reach the screens before
                // returning.
                RunLoop::main().runUntilIdle();
                return;
            }
            RunLoop::main().runFor(0.01);
        }
        // FAIL in a void helper only returns from it; the calling test goes on with its next
        // check.
        FAIL() << "the connection thread did not finish";
    }

    Json snap() { return delegate->window->snapshot(); }
    bool send(Json event) {
        // Returns whether the window took the event; the run loop is drained either way.
        const bool taken = delegate->window->handleEvent(event);
        RunLoop::main().runUntilIdle();
        return taken;
    }

    std::string title() {
        auto s = snap();
        // Empty when the screen has no navigation bar.
        return s["screen"]["nav"].is_object() ? s["screen"]["nav"]["title"].get<std::string>() : "";
    }
    std::string screenClass() {
        auto top = delegate->window->visibleViewController();
        // The implementation-defined type name of the top view controller, or empty when there is
        // none.
        return top ? typeid(*top).name() : "";
    }

    // The top overlay, or null.
    Json overlay() {
        const Json s = snap();
        auto overlays = s["overlays"];
        // Overlays are stacked with the top one last; a null Json means none is shown, which tests
        // check with is_null.
        return overlays.empty() ? Json() : overlays.back();
    }
    // Presses the top overlay's button with this title.
    void press(const std::string& buttonTitle) {
        auto top = overlay();
        ASSERT_TRUE(top.is_object()) << "no alert is shown";
        // Matches by title and sends that button's own index, so the button order in the alert
        // does not matter.
        for (const auto& b : top["buttons"]) {
            if (b["title"] == buttonTitle) {
                ASSERT_TRUE(
                    send({{"type", "alertButton"}, {"id", top["id"]}, {"index", b["index"]}}));
                return;
            }
        }
        FAIL() << "no button " << buttonTitle << " in " << top.dump();
    }
    // Types into the top overlay's field.
    void typeInAlert(const std::string& text) {
        auto top = overlay();
        ASSERT_TRUE(top.contains("field"));
        ASSERT_TRUE(send({{"type", "text"}, {"id", top["field"]["id"]}, {"value", text}}));
    }

    // Every bar item: left, right, toolbar.
    std::vector<Json> barItems() {
        // Collects left, then right, then toolbar items, so barItem picks the first match in that
        // order.
        std::vector<Json> items;
        const Json all = snap();
        auto s = all["screen"];
        if (s["nav"].is_object()) {
            for (const auto& i : s["nav"]["left"])
                items.push_back(i);
            for (const auto& i : s["nav"]["right"])
                items.push_back(i);
        }
        if (s["toolbar"].is_array()) {
            for (const auto& i : s["toolbar"])
                items.push_back(i);
        }
        return items;
    }
    std::optional<Json> barItem(const std::string& titleOrImage) {
        for (const auto& i : barItems()) {
            // Matches the title or the image file name, so icon-only items are found by their
            // image.
            if (i.value("title", "") == titleOrImage || i.value("image", "") == titleOrImage) {
                return i;
            }
        }
        return std::nullopt;
    }
    void tapItem(const std::string& titleOrImage) {
        auto item = barItem(titleOrImage);
        ASSERT_TRUE(item) << "no bar item " << titleOrImage;
        // Tapping a disabled item fails the test instead of silently doing nothing.
        ASSERT_TRUE((*item)["enabled"].get<bool>()) << titleOrImage << " is disabled";
        ASSERT_TRUE(send({{"type", "tap"}, {"id", (*item)["id"]}}));
    }
    void tapBack() {
        const Json s = snap();
        auto back = s["screen"]["nav"]["back"];
        ASSERT_TRUE(back.is_object());
        ASSERT_TRUE(send({{"type", "tap"}, {"id", back["id"]}}));
    }

    Json table() {
        const Json s = snap();
        // Only direct children of the screen content are searched. With no table a null Json is
        // returned, and the row helpers then find no rows.
        for (const auto& child : s["screen"]["content"]["children"]) {
            if (child["kind"] == "table") {
                return child;
            }
        }
        return Json();
    }
    std::vector<std::string> rowTexts() {
        std::vector<std::string> texts;
        const Json t = table();
        for (const auto& row : t["rows"]) {
            texts.push_back(row["text"]);
        }
        return texts;
    }
    // The row whose text is `text`.
    Json row(const std::string& text) {
        const Json t = table();
        for (const auto& r : t["rows"]) {
            // The first row with this text wins; tapRowIndented handles names that repeat.
            if (r["text"] == text) {
                return r;
            }
        }
        return Json();
    }
    void tapRow(const std::string& text) {
        auto r = row(text);
        ASSERT_TRUE(r.is_object()) << "no row " << text;
        ASSERT_TRUE(send({{"type", "selectRow"},
                          {"id", table()["id"]},
                          {"section", r["section"]},
                          {"row", r["row"]}}));
    }
    // The row with this text at this indentation (points), for names that repeat in a tree.
    void tapRowIndented(const std::string& text, int indent) {
        const Json t = table();
        for (const auto& r : t["rows"]) {
            // Indent is in points: 0 for the top level and 24 one level down, as the folder move
            // test uses.
            if (r["text"] == text && r["indent"] == indent) {
                ASSERT_TRUE(send({{"type", "selectRow"},
                                  {"id", t["id"]},
                                  {"section", r["section"]},
                                  {"row", r["row"]}}));
                return;
            }
        }
        FAIL() << "no row " << text << " at " << indent;
    }
    void tapRowAt(int index) {
        const Json t = table();
        // The index counts rows across all sections in snapshot order.
        auto r = t["rows"][static_cast<std::size_t>(index)];
        ASSERT_TRUE(send({{"type", "selectRow"},
                          {"id", table()["id"]},
                          {"section", r["section"]},
                          {"row", r["row"]}}));
    }
    // The control of the row labelled `label` (in `section`, when given).
    Json field(const std::string& label, int section = -1) {
        const Json t = table();
        for (const auto& r : t["rows"]) {
            // Only rows that carry controls match, and the first control is returned; a section of
            // -1 accepts any section.
            if (r["text"] == label && !r["controls"].empty() &&
                (section < 0 || r["section"] == section)) {
                return r["controls"][0];
            }
        }
        return Json();
    }
    void type(const std::string& label, const std::string& text, int section = -1) {
        auto f = field(label, section);
        ASSERT_TRUE(f.is_object()) << "no field " << label;
        ASSERT_TRUE(send({{"type", "text"}, {"id", f["id"]}, {"value", text}}));
    }

    // The first node of `kind` in a snapshot's tree.
    Json firstOfKind(const Json& n, const std::string& kind) {
        if (n.value("kind", "") == kind) {
            return n;
        }
        // Depth-first and pre-order; nodes without children end the recursion through the empty
        // default array.
        for (const auto& child : n.value("children", Json::array())) {
            auto found = firstOfKind(child, kind);
            if (!found.is_null()) {
                return found;
            }
        }
        return Json();
    }
    // The HTML of the screen's first frame.
    std::string frameHtml() {
        auto web = firstOfKind(snap()["screen"]["content"], "web");
        EXPECT_TRUE(web.is_object());
        // Drops the first six characters of src to get the content key; the result is empty when
        // no content is stored for it.
        auto content = kit::WebView::contentForKey(web["src"].get<std::string>().substr(6));
        return content ? content->body : "";
    }
    std::vector<std::int32_t> savedStack() {
        std::vector<std::int32_t> ids;
        // Reads the stack as saved in the cache's state, which is what a relaunch would rebuild.
        for (const auto& v : cache.stateInfo()->pushedViewArray) {
            ids.push_back(v.viewId);
        }
        return ids;
    }
};

} // namespace quilm::test
