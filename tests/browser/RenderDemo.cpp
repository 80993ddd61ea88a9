// Fixed windows for the browser tests of the renderer. By default: a navigation bar, a search
// field, a button that opens an alert, a table of 10,000 rows that follows scroll events, and a
// toolbar. With --gallery: one of every other kind of node, a sheet, an alert with a field, a web
// view and sounds, and the events received listed in the snapshot's "demo" member.
// Prints "URL: <url>" and serves until SIGINT or SIGTERM.

#include "platform/foundation/RunLoop.h"
#include "platform/web/Renderer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;

// Written only by the signal handler and polled by the timer in main.
volatile std::sig_atomic_t stopRequested = 0;

// Only sets the flag; the repeating timer in main turns it into a run loop stop on the loop's own
// thread.
void onSignal(int) {
    stopRequested = 1;
}

// kRows is the row count reported to the table, while kMaxVisible caps how many rows one snapshot
// builds.
constexpr int kRows = 10000;
constexpr int kMaxVisible = 100;

// first and count are the table's visible window, starting at 12 rows; selected and
// lastAlertButton use -1 for none.
struct DemoState {
    int first = 0;
    int count = 12;
    std::string search;
    bool alertShown = false;
    int lastAlertButton = -1;
    int selected = -1;
    int taps = 0;
};

json node(const std::string& id, const std::string& kind) {
    return {{"id", id}, {"kind", kind}, {"hidden", false}, {"enabled", true}};
}

// Empty title or image leaves the key out rather than sending an empty string.
json barButton(const std::string& id, const std::string& style, const std::string& title = {},
               const std::string& image = {}) {
    json item = {{"id", id}, {"kind", "barButton"}, {"enabled", true}, {"style", style}};
    if (!title.empty()) {
        item["title"] = title;
    }
    if (!image.empty()) {
        item["image"] = image;
    }
    return item;
}

// Every field follows from the index alone. For index 23: senders[2] with " 23", right "20:33" (9
// + 23 % 12 and 10 + 23 % 50), image "small_icon08.png", and no icons since 23 % 5 is 3.
json row(const DemoState& state, int index) {
    static const char* senders[] = {"Ada Fernsby", "Mori Kestrel",  "Team Lunch", "Jun Okabe",
                                    "Billing",     "Priya Ostrova", "Nils Harbor"};
    // status runs 1 to 16 and is zero-padded to two digits in the image name below.
    int status = index % 16 + 1;
    return {{"id", "r" + std::to_string(index)},
            {"section", 0},
            {"row", index},
            {"text", std::string(senders[index % 7]) + " " + std::to_string(index)},
            {"detail", "Message number " + std::to_string(index)},
            {"right", std::to_string(9 + index % 12) + ":" + std::to_string(10 + index % 50)},
            {"lines", json::array({"A short preview of message " + std::to_string(index)})},
            {"image",
             "small_icon" + std::string(status < 10 ? "0" : "") + std::to_string(status) + ".png"},
            {"icons", index % 5 == 0 ? json::array({"small_icon20.png"}) : json::array()},
            {"accessory", "disclosure"},
            {"indent", 0},
            {"selected", index == state.selected},
            {"controls", json::array()}};
}

// Rebuilds the whole window from state on each call, so nothing from a previous snapshot is kept.
json snapshot(const DemoState& state) {
    json field = node("search", "field");
    field.update({{"value", state.search},
                  {"placeholder", "Search"},
                  {"secure", false},
                  {"keyboard", "default"}});
    json echo = node("echo", "label");
    echo["text"] = state.search.empty() ? "Type to search" : "Searching for " + state.search;
    json button = node("show", "button");
    button.update({{"title", "Show alert"}, {"image", nullptr}, {"style", "rounded"}});

    json rows = json::array();
    // Only the visible window is built, clipped at kRows: first 9995 with count 12 gives rows 9995
    // to 9999.
    for (int i = state.first; i < std::min(kRows, state.first + state.count); ++i) {
        rows.push_back(row(state, i));
    }
    json table = node("list", "table");
    // rowCount and the section count report all 10,000 rows even though rows holds only the
    // visible window.
    table.update(
        {{"style", "plain"},
         {"editing", false},
         {"rowHeight", 64},
         {"rowCount", kRows},
         {"sections", json::array({{{"header", "Inbox"}, {"rowCount", kRows}, {"firstRow", 0}}})},
         {"visible", {{"first", state.first}, {"count", state.count}}},
         {"rows", rows}});

    json content = node("root", "view");
    content["children"] = json::array({field, echo, button, table});

    json status = node("status", "label");
    status.update({{"text", ""},
                   {"lines", json::array({"Updated 12:00", std::to_string(kRows) + " messages"})}});
    json statusItem = barButton("statusItem", "view");
    statusItem["view"] = status;

    json overlays = json::array();
    // The alert overlay exists only while alertShown is set, and its id "hello" is what handle()
    // checks for button presses.
    if (state.alertShown) {
        overlays.push_back(
            {{"id", "hello"},
             {"kind", "alert"},
             {"tag", 1},
             {"title", "Hello"},
             {"message", "This alert came from the application."},
             {"buttons", json::array({{{"index", 0}, {"title", "Cancel"}, {"style", "cancel"}},
                                      {{"index", 1}, {"title", "OK"}, {"style", "default"}}})}});
    }
    // The "demo" member exposes taps and the last alert button so tests can read what the events
    // did.
    return {{"screen",
             {{"id", "demo"},
              {"nav",
               {{"title", "Inbox"},
                {"prompt", nullptr},
                {"back", {{"id", "back"}, {"title", "Mailboxes"}}},
                {"left", json::array()},
                {"right", json::array({barButton("edit", "plain", "Edit")})}}},
              {"content", content},
              {"toolbar", json::array({barButton("refresh", "plain", {}, "tb_icon01.png"),
                                       barButton("space1", "flexible"), statusItem,
                                       barButton("space2", "flexible"),
                                       barButton("compose", "plain", {}, "tb_icon03.png")})}}},
            {"overlays", overlays},
            {"firstResponder", nullptr},
            {"badge", 3},
            {"activity", false},
            {"sounds", json::array()},
            {"demo", {{"taps", state.taps}, {"lastAlertButton", state.lastAlertButton}}}};
}

// Returns true for an event it recognised and applied, false for anything else.
bool handle(DemoState& state, const json& event) {
    std::string type = event.value("type", "");
    std::string id = event.value("id", "");
    if (type == "scroll" && id == "list") {
        // first is clamped to 0..9999 and count to 0..100: first -5 becomes 0 and count 500
        // becomes 100. A scroll event without a count leaves no rows.
        state.first = std::clamp(event.value("first", 0), 0, kRows - 1);
        state.count = std::clamp(event.value("count", 0), 0, kMaxVisible);
        return true;
    }
    if (type == "text" && id == "search") {
        state.search = event.value("value", "");
        return true;
    }
    if (type == "tap" && id == "show") {
        state.alertShown = true;
        ++state.taps;
        return true;
    }
    // A button press counts only while the alert is shown, so a repeated or late press leaves
    // lastAlertButton unchanged.
    if (type == "alertButton" && id == "hello" && state.alertShown) {
        state.alertShown = false;
        state.lastAlertButton = event.value("index", -1);
        return true;
    }
    if (type == "selectRow" && id == "list") {
        // The row is not range-checked; a row outside the visible window simply marks nothing in
        // the snapshot.
        state.selected = event.value("row", -1);
        return true;
    }
    return false;
}

// picked holds one row index per picker component. events keeps the last 40 non-touch events. Only
// the password's length is stored.
struct GalleryState {
    std::string name;
    std::size_t passwordLength = 0;
    bool ssl = false;
    int kind = 0;
    std::vector<int> picked = {0, 0};
    std::string notes = "Notes";
    bool sheetShown = false;
    bool askShown = false;
    std::string answer;
    std::uint64_t soundSequence = 0;
    json sounds = json::array();
    json openUrls = json::array();
    std::deque<json> events;
};

// update replaces keys already in the base node, so fields may override id, kind, hidden or
// enabled.
json control(const std::string& id, const std::string& kind, json fields) {
    json n = node(id, kind);
    n.update(fields);
    return n;
}

// The id is "form<section>_<row>", e.g. "form1_2"; keys in extra replace the defaults.
json formRow(int section, int row, const std::string& text, json extra) {
    json r = {{"id", "form" + std::to_string(section) + "_" + std::to_string(row)},
              {"section", section},
              {"row", row},
              {"text", text},
              {"detail", nullptr},
              {"right", nullptr},
              {"lines", json::array()},
              {"image", nullptr},
              {"icons", json::array()},
              {"accessory", "none"},
              {"accessoryImage", nullptr},
              {"indent", 0},
              {"selected", false},
              {"controls", json::array()}};
    r.update(extra);
    return r;
}

json gallerySnapshot(const GalleryState& state) {
    // The kit masks a secure value with a fixed number of bullets, whatever its length.
    std::string masked;
    for (std::size_t i = 0; state.passwordLength > 0 && i < 8; ++i) {
        masked += "\u2022";
    }
    json rows = json::array(
        {formRow(0, 0, "Name",
                 {{"controls", json::array({control("name", "field",
                                                    {{"value", state.name},
                                                     {"placeholder", "Your name"},
                                                     {"secure", false},
                                                     {"keyboard", "default"}})})}}),
         formRow(0, 1, "Password",
                 {{"controls", json::array({control("password", "field",
                                                    {{"value", masked},
                                                     {"placeholder", "Required"},
                                                     {"secure", true},
                                                     {"keyboard", "default"}})})}}),
         formRow(1, 0, "Use SSL",
                 {{"controls", json::array({control("ssl", "switch", {{"on", state.ssl}})})}}),
         formRow(1, 1, "Advanced", {{"accessory", "detailDisclosure"}}),
         formRow(1, 2, "Checked", {{"accessory", "checkmark"}})});
    json form = node("form", "table");
    // The section counts must add up to rowCount (2 + 3 = 5). Options starts at firstRow 2 because
    // rows 0 and 1 belong to Account.
    form.update(
        {{"style", "grouped"},
         {"editing", false},
         {"rowHeight", 44},
         {"rowCount", 5},
         {"sections", json::array({{{"header", "Account"}, {"rowCount", 2}, {"firstRow", 0}},
                                   {{"header", "Options"},
                                    {"footer", "Saved on this device"},
                                    {"rowCount", 3},
                                    {"firstRow", 2}}})},
         {"visible", {{"first", 0}, {"count", 5}}},
         {"rows", rows}});
    json children = json::array(
        {form,
         control("kind", "segmented",
                 {{"segments", json::array({"POP", "IMAP"})}, {"selected", state.kind}}),
         control("port", "picker",
                 {{"components",
                   json::array({json::array({"110", "995"}), json::array({"Plain", "SSL"})})},
                  {"selected", state.picked}}),
         control("notes", "textView", {{"value", state.notes}, {"editable", true}}),
         control("ask", "button", {{"title", "Ask"}, {"image", nullptr}, {"style", "rounded"}}),
         control("more", "button",
                 {{"title", "Actions"}, {"image", "em_icon15.png"}, {"style", "rounded"}}),
         control("body", "web", {{"src", "frame/m1"}, {"height", 90}}),
         control("spin", "activity", {{"animating", true}}),
         control("pic", "image", {{"image", "big_icon09.png"}})});
    json content = node("root", "view");
    content["children"] = children;

    json overlays = json::array();
    // Sheet and question alert are independent flags, so both overlays can be present, the sheet
    // first.
    if (state.sheetShown) {
        overlays.push_back(
            {{"id", "actions"},
             {"kind", "sheet"},
             {"tag", 2},
             {"title", "Message"},
             {"message", nullptr},
             {"buttons", json::array({{{"index", 0}, {"title", "Delete"}, {"style", "destructive"}},
                                      {{"index", 1}, {"title", "Move"}, {"style", "default"}},
                                      {{"index", 2}, {"title", "Cancel"}, {"style", "cancel"}}})}});
    }
    if (state.askShown) {
        overlays.push_back(
            {{"id", "question"},
             {"kind", "alert"},
             {"tag", 3},
             {"title", "Folder name"},
             {"message", "Name the new folder."},
             {"field", control("answer", "field",
                               {{"value", state.answer},
                                {"placeholder", "Name"},
                                {"secure", false},
                                {"keyboard", "default"}})},
             {"buttons",
              json::array({{{"index", 0}, {"title", "Cancel"}, {"style", "cancel"}},
                           {{"index", 1}, {"title", "Create"}, {"style", "default"}}})}});
    }
    // Copies the log oldest first.
    json eventList = json::array();
    for (const auto& event : state.events) {
        eventList.push_back(event);
    }
    return {{"screen",
             {{"id", "gallery"},
              {"nav",
               {{"title", "New Account"},
                {"prompt", "Enter your account details"},
                {"back", nullptr},
                {"left", json::array({barButton("cancel", "plain", "Cancel")})},
                {"right", json::array({barButton("save", "done", "Save")})}}},
              {"content", content},
              {"toolbar", nullptr}}},
            {"overlays", overlays},
            {"firstResponder", nullptr},
            {"badge", 0},
            {"activity", true},
            {"sounds", state.sounds},
            {"openUrls", state.openUrls},
            {"demo", {{"events", eventList}, {"answer", state.answer}, {"name", state.name}}}};
}

bool handleGallery(GalleryState& state, const json& event) {
    std::string type = event.value("type", "");
    std::string id = event.value("id", "");
    // The copy lets the password be redacted in the log while the state still reads the original
    // event.
    json recorded = event;
    if (type == "text" && id == "password") {
        // What was typed stays out of the snapshot; its length shows it arrived.
        state.passwordLength = event.value("value", "").size();
        recorded["value"] = std::to_string(state.passwordLength) + " characters";
    }
    // Touch events are not logged. The log drops its oldest entry once it passes 40.
    if (type != "touchDown" && type != "touchUp") {
        state.events.push_back(recorded);
        if (state.events.size() > 40) {
            state.events.pop_front();
        }
    }
    if (type == "text" && id == "name") {
        state.name = event.value("value", "");
    } else if (type == "text" && id == "notes") {
        state.notes = event.value("value", "");
    } else if (type == "text" && id == "answer") {
        state.answer = event.value("value", "");
    } else if (type == "switch" && id == "ssl") {
        state.ssl = event.value("on", false);
    } else if (type == "segment" && id == "kind") {
        state.kind = event.value("index", 0);
    } else if (type == "pick" && id == "port") {
        // Only components 0 and 1 index picked; any other value is ignored but still returns true.
        // The row is stored unchecked.
        int component = event.value("component", -1);
        if (component == 0 || component == 1) {
            state.picked[static_cast<std::size_t>(component)] = event.value("row", 0);
        }
    } else if (type == "tap" && id == "more") {
        state.sheetShown = true;
    } else if (type == "tap" && id == "ask") {
        state.askShown = true;
    } else if (type == "alertButton" && id == "actions") {
        state.sheetShown = false;
    } else if (type == "alertButton" && id == "question") {
        state.askShown = false;
    } else if (type == "tap" && id == "save") {
        // Each save adds two consecutive sequences, the second with a null url; the first save
        // gives 1 and 2.
        state.sounds.push_back({{"sequence", ++state.soundSequence}, {"url", "sound/send.wav"}});
        state.sounds.push_back({{"sequence", ++state.soundSequence}, {"url", nullptr}});
    } else if (type == "link" && id == "body") {
        // The sequence is the entry's 1-based position in openUrls.
        state.openUrls.push_back(
            {{"sequence", state.openUrls.size() + 1}, {"url", event.value("url", "")}});
    } else {
        // These three types are accepted with no state change beyond the log; others return false,
        // yet are still logged above.
        return type == "selectRow" || type == "accessory" || type == "focus";
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Gallery mode needs exactly "--gallery" as the first argument; anything else runs the inbox
    // demo.
    bool galleryMode = argc > 1 && std::string_view(argv[1]) == "--gallery";
    DemoState state;
    GalleryState gallery;
    quilm::web::RendererSource source;
    if (galleryMode) {
        // The lambdas capture state by reference; state and gallery are declared before renderer,
        // so they outlive it.
        source.snapshot = [&gallery] { return gallerySnapshot(gallery); };
        source.handleEvent = [&gallery](const json& event) {
            return handleGallery(gallery, event);
        };
    } else {
        source.snapshot = [&state] { return snapshot(state); };
        source.handleEvent = [&state](const json& event) { return handle(state, event); };
    }
    // Only key "m1", the one the gallery's web control names in its src, has content. The page's
    // link points at the relative "../link" path with id and url query parameters.
    source.webContent = [](const std::string& key) -> std::optional<quilm::web::WebContent> {
        if (key != "m1") {
            return std::nullopt;
        }
        return quilm::web::WebContent{
            "<!DOCTYPE html><html><body style=\"font:14px sans-serif;margin:0\">"
            "<a id=\"write\" style=\"display:block;height:40px;line-height:40px;padding:0 8px\" "
            "href=\"../link?id=body.m1&amp;url=mailto%3Aada%40example.org\">Write to Ada</a>"
            "<p id=\"text\" style=\"margin:8px\">Hello from the <b>message</b>.</p>"
            "</body></html>",
            "text/html; charset=utf-8"};
    };

    quilm::web::Renderer renderer(std::move(source));
    std::string error;
    // If the renderer cannot start, the error goes to stderr and the process exits with 1.
    if (!renderer.start(error)) {
        std::cerr << "render demo: " << error << "\n";
        return 1;
    }
    std::cout << "URL: " << renderer.url() << std::endl;
    // For a page that enters by the one-time address and lives on the session cookie.
    std::cout << "ONE-TIME: " << renderer.oneTimeUrl() << std::endl;

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Repeats every 0.1 seconds, so a signal stops the loop within about that long.
    auto watcher = quilm::RunLoop::main().addTimer(0.1, true, [] {
        if (stopRequested) {
            quilm::RunLoop::main().stop();
        }
    });
    quilm::RunLoop::main().run();
    // After run returns, the timer is invalidated and the renderer stopped before state goes out
    // of scope.
    watcher->invalidate();
    renderer.stop();
    return 0;
}
