/*
 * Drives the mail screens end to end through a scripted app. Each test builds an account, files
 * raw mail into folders with `deliver`, opens the list and a message, and then inspects JSON
 * snapshots of the window and the HTML served to web frames. The fixture helpers wrap that
 * snapshot tree, so tests find nodes by title or text, compare row layouts and send tap, segment,
 * touch and link events by node id. Some tests instead call static helpers of
 * `MessageViewController` directly to check how a body becomes HTML.
 */
#include "ScreenFixture.h"
#include "app/ScriptedSteps.h"
#include "core/ConnectionThread.h"
#include "mime/CompositeMessage.h"
#include "ops/AttachedFileUtil.h"
#include "ops/MessageUtil.h"
#include "ops/RuleUtil.h"
#include "platform/foundation/AddressBook.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PhotoAlbum.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/kit/FrameContent.h"
#include "platform/kit/WebView.h"
#include "store/MessageInformation.h"
#include "store/StateInformation.h"
#include "store/UserDefaultsInitialize.h"
#include "ui/MessageViewController.h"

#include <filesystem>
#include <fstream>
#include <regex>

namespace quilm::test {
namespace {

// A 1×1 PNG, Base64.
constexpr const char* kPixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwA"
                               "EhQGAhKmMIQAAAABJRU5ErkJggg==";

// Turns every LF into CRLF and leaves other characters as they are, so "a\nb" becomes "a\r\nb"; a
// CR that is already present is kept, so "a\r\nb" would become "a\r\r\nb". The raw mail in these
// tests is written with plain LF only.
std::string withCrLf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Every helper reads or drives the app launched by `openInbox` or `launch`, so those helpers are
// only meaningful after a launch.
class MessageScreensTest : public ScreenTest {
protected:
    // Shared with the app: `openInbox` hands this same object to `launch` through a lambda that
    // copies the pointer.
    std::shared_ptr<ScriptedSteps> steps = std::make_shared<ScriptedSteps>();

    // Parses raw mail as a receive does and files it in the folder.
    std::int32_t deliver(std::int32_t folderId, const std::string& raw, const std::string& uId) {
        // The parser is given CRLF line ends, so the LF-only literals must be converted first.
        const std::string text = withCrLf(raw);
        CompositeMessage top;
        MessageParseState state(text, MessageFraming::Plain);
        top.parse(state);
        EXPECT_FALSE(state.failed()) << state.error();
        // The parsed tree is turned into a message record, and child parts are lifted into its
        // body before it is stored, as a receive would do.
        auto message = top.interpretMessage();
        message->moveUpToBodyFromChildren();
        // Stays 0 if the store does not assign an id; the EXPECT below records that failure
        // without stopping the test.
        std::int32_t messageId = 0;
        EXPECT_GE(MessageUtil::storeReceivedMessage(kAccount, folderId, message, uId, messageId),
                  0);
        return messageId;
    }
    // `extraHeaders` is spliced in verbatim after the Date line, so each header it holds must end
    // with "\n". The body is followed by one "\n", which `deliver` later turns into CRLF.
    static std::string plain(const std::string& subject, const std::string& body,
                             const std::string& extraHeaders = {}) {
        return "From: Bob Sender <bob@example.org>\nTo: me@example.org, carol@example.org\n"
               "Subject: " +
               subject + "\nDate: Tue, 1 Dec 2026 10:00:00 +0000\n" + extraHeaders +
               "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n";
    }
    // Builds a multipart/mixed mail with a text body, a text attachment notes.txt, and `images`
    // PNG attachments named dot1.png, dot2.png and so on. For example, withImages(2) yields four
    // parts before the closing boundary, and withImages(0) yields only the body and notes.txt.
    static std::string withImages(int images) {
        std::string raw = "From: Ann <ann@example.org>\nTo: me@example.org\nCc: dan@example.org\n"
                          "Subject: Pictures\nDate: Wed, 2 Dec 2026 10:00:00 +0000\n"
                          "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
                          "--b1\nContent-Type: text/plain; charset=utf-8\n\nSee the pictures.\n"
                          "--b1\nContent-Type: text/plain; name=\"notes.txt\"\n"
                          "Content-Disposition: attachment; filename=\"notes.txt\"\n\n"
                          "first line\nsecond line\n";
        for (int i = 1; i <= images; ++i) {
            // Every image part carries the same Base64 pixel, so the attachments differ only by
            // name.
            raw += "--b1\nContent-Type: image/png; name=\"dot" + std::to_string(i) +
                   ".png\"\nContent-Transfer-Encoding: base64\n"
                   "Content-Disposition: attachment; filename=\"dot" +
                   std::to_string(i) + ".png\"\n\n" + kPixel + "\n";
        }
        return raw + "--b1--\n";
    }

    void openInbox() {
        // The lambda captures a copy of the shared pointer, so the launched app uses the same
        // ScriptedSteps object as the fixture.
        auto s = steps;
        launch([s] { return s; });
        // Goes to the account row, then to its default post folder. `settle` lets each pushed
        // screen finish loading before the next tap.
        tapRow("me@example.org");
        settle();
        tapRow(L("Default_Folder_Post"));
        settle();
    }
    // Opens the message in list row `row` (0: the newest).
    void openMessage(int row) {
        // Rows are counted from the top of the list as shown. The assertion checks that the tap
        // opened a message screen and not some other view.
        tapRowAt(row);
        ASSERT_NE(screenClass().find("MessageViewController"), std::string::npos);
    }
    MessageViewController& screen() {
        // Reads the controller that is live on screen right now, so it always reflects the latest
        // navigation and not the screen first opened.
        auto top = delegate->window->visibleViewController();
        auto* message = dynamic_cast<MessageViewController*>(top.get());
        EXPECT_NE(message, nullptr);
        return *message;
    }
    // The rows of the message screen are the children of the content's first child in the snapshot
    // tree.
    Json rows() { return snap()["screen"]["content"]["children"][0]["children"]; }
    // The labels' and buttons' texts of each row, for comparing layouts.
    std::vector<std::string> rowKinds() {
        // Each entry is the row's `look` joined to its child count, for example "header-row:3".
        // Two layouts compare equal when they have the same sequence of row kinds and sizes.
        std::vector<std::string> kinds;
        for (const auto& r : rows()) {
            kinds.push_back(r["look"].get<std::string>() + ":" +
                            std::to_string(r["children"].size()));
        }
        return kinds;
    }
    // Every node of the content whose title or text is `text`.
    Json findNode(const Json& node, const std::string& text) {
        // Searches depth first and returns the first node whose title or text equals `text`. It
        // returns a null Json when nothing matches, which callers test with is_object or is_null.
        if (node.value("title", "") == text || node.value("text", "") == text) {
            return node;
        }
        for (const auto& child : node.value("children", Json::array())) {
            auto found = findNode(child, text);
            if (!found.is_null()) {
                return found;
            }
        }
        return Json();
    }
    Json node(const std::string& text) { return findNode(snap()["screen"]["content"], text); }
    // Taps by node id taken from a fresh snapshot, so the text must be on screen at that moment.
    void tapNode(const std::string& text) {
        auto n = node(text);
        ASSERT_TRUE(n.is_object()) << "nothing shows " << text;
        ASSERT_TRUE(send({{"type", "tap"}, {"id", n["id"]}}));
    }
    // False when the segment is disabled.
    bool segment(int index) {
        // Uses the first bar item whose style is "view", which holds the up/down segmented
        // control. It returns what `send` reports, and `send` reports false when the segment
        // cannot be pressed.
        for (const auto& i : barItems()) {
            if (i.value("style", "") == "view") {
                return send({{"type", "segment"}, {"id", i["view"]["id"]}, {"index", index}});
            }
        }
        ADD_FAILURE() << "no segments";
        return false;
    }
    void post(ConnectionThread::Payload payload) {
        // The notification is delivered at once. Running the main loop until idle then lets any
        // work the screen queued in response finish before the test asserts.
        NotificationCenter::defaultCenter().postNow(
            {ConnectionThread::kNotificationName, ConnectionThread::kNotificationSender, payload});
        RunLoop::main().runUntilIdle();
    }
};

// Two messages are delivered, so the list has two rows and the title counts position over total.
// Row 0 is the newest one (withImages), which has Cc and attachments.
TEST_F(MessageScreensTest, RowsFollowTheMessageAndTheDetailButton) {
    makeAccount(false);
    deliver(-1, plain("Plain one", "hello"), "u1");
    deliver(-1, withImages(2), "u2");
    openInbox();
    openMessage(0);
    // Detail mode: From, To, Cc, attachments, subject, body.
    EXPECT_EQ(rowKinds(),
              (std::vector<std::string>{"header-row:3", "header-row:2", "header-row:2",
                                        "header-row:1", "subject-row:2", "body-row:1"}));
    // The attachment header row lists notes.txt and each image as its own node.
    EXPECT_TRUE(node("notes.txt").is_object());
    EXPECT_EQ(node("dot2.png")["image"], "small_icon23.png");
    EXPECT_TRUE(node("dan@example.org").is_object());
    EXPECT_EQ(title(), "1/2");
    // Hiding drops the To, Cc and attachment rows and leaves From, subject and body. The hide
    // button is replaced by a detail button, which brings back all six rows.
    tapNode(L("MessageView_ButtonHide"));
    EXPECT_EQ(rowKinds(),
              (std::vector<std::string>{"header-row:3", "subject-row:2", "body-row:1"}));
    EXPECT_TRUE(node(L("MessageView_ButtonDetail")).is_object());
    tapNode(L("MessageView_ButtonDetail"));
    EXPECT_EQ(rowKinds().size(), 6u);

    // Up from the newest is disabled.
    EXPECT_FALSE(segment(0));
    EXPECT_EQ(title(), "1/2");
    // The older message has no Cc or attachments; both modes show what it has.
    EXPECT_TRUE(segment(1));
    EXPECT_EQ(title(), "2/2");
    EXPECT_EQ(rowKinds(), (std::vector<std::string>{"header-row:3", "header-row:2", "subject-row:2",
                                                    "body-row:1"}));
    // Down from the oldest does nothing, even called directly; up goes back.
    EXPECT_FALSE(segment(1));
    // A direct call to the handler must also respect the bounds: the title and `messageIndex` stay
    // on the last message, index 1.
    screen().segmentAction(1);
    EXPECT_EQ(title(), "2/2");
    EXPECT_EQ(screen().messageIndex, 1);
    EXPECT_TRUE(segment(0));
    EXPECT_EQ(title(), "1/2");
    // After moving between the messages, the saved navigation state holds this stack, and its last
    // pushed view records the option checked here.
    EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(cache.stateInfo()->pushedViewArray.back().viewOption, "2");
}

// Opening the message clears the only unread count and the read flag checked here; the toolbar
// button then sets it back and clears it again.
TEST_F(MessageScreensTest, ReadingMarksReadAndTheButtonTogglesIt) {
    makeAccount(false);
    const auto id = deliver(-1, plain("Unread", "text"), "u1");
    openInbox();
    EXPECT_EQ(accountUnread(), 1);
    openMessage(0);
    EXPECT_EQ(accountUnread(), 0);
    EXPECT_FALSE(MessageUtil::isFlagSet(*cache.getMessageList(kAccount, -1, id), 1));
    tapNode(L("MessageView_ButtonUnread"));
    EXPECT_EQ(accountUnread(), 1);
    EXPECT_TRUE(node(L("MessageView_ButtonRead")).is_object());
    tapNode(L("MessageView_ButtonRead"));
    EXPECT_EQ(accountUnread(), 0);
    tapBack();
    // Back on the list, the title carries the folder name and an unread count of 0, which shows
    // the toggles left the message read.
    EXPECT_EQ(title(), LF("MailListViewController_Title", {L("Default_Folder_Post"), "0"}));
}

// Each row of the table lists a body, the HTML expected for it inside the page wrapper, and a name
// for failure messages.
struct BodyCase {
    const char* name;
    const char* body;
    const char* html;
};

TEST_F(MessageScreensTest, BodyIsEscapedAndLinked) {
    const BodyCase cases[] = {
        {"markup shows literally", "<b>&\"x\"</b>", "&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt;"},
        {"one break per line end", "a\r\nb\rc\nd", "a<br />b<br />c<br />d"},
        {"a comma ends a link", "see http://example.org/a, then",
         "see <a href=\"http://example.org/a\">http://example.org/a</a>, then"},
        {"an address is linked", "mail bob@example.org now",
         "mail <a href=\"mailto:bob@example.org\">bob@example.org</a> now"},
        {"an @ stays in a link", "http://h.example/x@y.z",
         "<a href=\"http://h.example/x@y.z\">http://h.example/x@y.z</a>"},
        {"a query is linked whole and escaped once", "http://x.example/?a=1&b=2",
         "<a href=\"http://x.example/?a=1&amp;b=2\">http://x.example/?a=1&amp;b=2</a>"},
        {"links between line ends", "http://a.example/\r\nbob@example.org\r",
         "<a href=\"http://a.example/\">http://a.example/</a><br /><a "
         "href=\"mailto:bob@example.org\">bob@example.org</a><br />"},
        {"brackets around a link", "<http://x.example/a>",
         "&lt;<a href=\"http://x.example/a\">http://x.example/a</a>&gt;"},
        {"Japanese around a link", "詳細はhttp://x.example/a。",
         "詳細は<a href=\"http://x.example/a\">http://x.example/a</a>。"},
        {"a bad byte becomes a replacement character", "caf\xE9 \xE2\x82 ok \xF0\x9F\x98\x80",
         "caf\uFFFD \uFFFD\uFFFD ok \U0001F600"},
        {"empty", "", ""},
    };
    // The table names each link by its address; the frame points it at the view's link route.
    const auto routed = [](const std::string& html) {
        static const std::regex href("href=\"([^\"]*)\"");
        std::string out;
        std::size_t done = 0;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), href);
             it != std::sregex_iterator(); ++it) {
            const std::string url = kit::FrameContent::decodeEntities((*it)[1].str());
            // Copies the unchanged text between the previous match and this one; `done` moves past
            // each match, and the tail after the last match is appended on return.
            out += html.substr(done, static_cast<std::size_t>(it->position()) - done);
            out += "href=\"" +
                   kit::FrameContent::escapeHtml(kit::FrameContent::linkRoute("v9", url)) + "\"";
            done = static_cast<std::size_t>(it->position() + it->length());
        }
        return out + html.substr(done);
    };
    for (const auto& c : cases) {
        // The wrapper carries the point size passed in, so 12 gives "font-size: 12pt".
        EXPECT_EQ(MessageViewController::convertBodyToHtml(c.body, 12, "v9"),
                  std::string("<html> <body><div id =\"test\" style=\"font-size: 12pt\">") +
                      routed(c.html) + "</div></body></html>")
            << c.name;
    }
    // An empty body still gets a height of 200. A body of 200 line breaks must be estimated at
    // more than 2000, so the estimate grows with the number of lines.
    EXPECT_EQ(MessageViewController::estimateBodyHeight("", 12), 200);
    EXPECT_GT(MessageViewController::estimateBodyHeight(std::string(200, '\n'), 12), 2000);
    // A hostile body (a long run the address pattern scans from every start) still renders.
    const std::string run(300000, 'a');
    // Passes when the whole 300000-character run comes back unchanged, which shows no part of it
    // was linked or dropped.
    EXPECT_NE(MessageViewController::convertBodyToHtml(run, 12, "v9").find(run), std::string::npos);
}

TEST_F(MessageScreensTest, ScriptsInTheBodyNeverReachTheFrame) {
    makeAccount(false);
    deliver(-1,
            plain("Tricky", "<script>alert(1)</script><img src=x onerror=\"alert(2)\"> "
                            "http://example.org/p"),
            "u1");
    openInbox();
    openMessage(0);
    // The frame HTML is checked rather than the snapshot, because the body is rendered only inside
    // the web frame.
    const std::string html = frameHtml();
    EXPECT_EQ(html.find("<script"), std::string::npos) << html;
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    // The script tag must appear as escaped text, which proves it was kept and shown rather than
    // silently removed.
    EXPECT_NE(html.find("&lt;script&gt;alert(1)"), std::string::npos) << html;
    // The one real link leads back to the application.
    EXPECT_NE(html.find("href=\"../link?id="), std::string::npos) << html;
}

TEST_F(MessageScreensTest, ALinkInTheBodyLeadsToItsWholeAddress) {
    makeAccount(false);
    deliver(-1, plain("Query", "open http://x.example/?a=1&b=2 please"), "u1");
    openInbox();
    openMessage(0);
    // The web node's id and src are needed to rebuild the scope the route was made for.
    const auto web = firstOfKind(snap()["screen"]["content"], "web");
    ASSERT_TRUE(web.is_object());
    const std::string html = frameHtml();
    const std::size_t at = html.find("href=\"../link?");
    ASSERT_NE(at, std::string::npos) << html;
    // Skips the six characters of `href="`, so `href` holds only the attribute value up to its
    // closing quote.
    const std::size_t begin = at + 6;
    const std::string href = html.substr(begin, html.find('"', begin) - begin);
    // The route names the view and the key its frame is served under.
    const std::string scope =
        web["id"].get<std::string>() + "." + web["src"].get<std::string>().substr(6);
    // The attribute is entity-decoded before comparing, so the route must carry the whole query,
    // both `a=1` and `b=2`, and not stop at the ampersand.
    EXPECT_EQ(kit::FrameContent::decodeEntities(href),
              kit::FrameContent::linkRoute(scope, "http://x.example/?a=1&b=2"));
}

TEST_F(MessageScreensTest, HiddenDirectionControlsDisguiseNoSubjectOrFileName) {
    makeAccount(false);
    // "\u202Egnp.exe" would read "exe.png"; "invoice\u202Efdp.exe" would read "invoiceexe.pdf".
    deliver(
        -1,
        "From: Ann <ann@example.org>\nTo: me@example.org\n"
        "Subject: =?utf-8?B?4oCuZ25wLmV4ZQ==?=\nDate: Wed, 2 Dec 2026 10:00:00 +0000\n"
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
        "--b1\nContent-Type: text/plain; charset=utf-8\n\nSee attached.\n"
        "--b1\nContent-Type: application/octet-stream\n"
        "Content-Disposition: attachment; filename=\"=?utf-8?B?aW52b2ljZeKArmZkcC5leGU=?=\"\n\nMZ\n"
        "--b1\nContent-Type: application/octet-stream\n"
        "Content-Disposition: attachment; filename=\"=?utf-8?B?cmVwb3J0LnBkZuKAjg==?=\"\n\n%PDF\n"
        "--b1--\n",
        "u1");
    openInbox();
    // The list snapshot must not contain the override character, yet the subject text that follows
    // it must still be there.
    const std::string list = snap().dump();
    EXPECT_EQ(list.find("\u202E"), std::string::npos);
    EXPECT_NE(list.find("gnp.exe"), std::string::npos) << list;
    openMessage(0);
    EXPECT_EQ(snap().dump().find("\u202E"), std::string::npos);
    // The icon goes by the name as it reads: an .exe is no PDF, a PDF with a mark still is.
    const auto exe = node("invoicefdp.exe");
    ASSERT_TRUE(exe.is_object());
    const auto pdf = node("report.pdf");
    ASSERT_TRUE(pdf.is_object());
    // Builds the icon expected for a plain "report.pdf" with a generic MIME type, to show the
    // marked name gets the same icon.
    AttachmentInformation named;
    named.mimeType = "application/octet-stream";
    named.fileName = "report.pdf";
    EXPECT_EQ(pdf["image"], AttachedFileUtil::mimeTypeIcon(named));
    EXPECT_NE(exe["image"], pdf["image"]);
}

TEST_F(MessageScreensTest, DeletingMovesToTrashThenRemovesForGood) {
    makeAccount(false);
    // With confirmation turned on, every delete first shows an overlay, so the test can cancel
    // once before confirming.
    UserDefaults::standardUserDefaults()->setBool(true,
                                                  UserDefaultsInitialize::kDeleteConfirmation);
    deliver(-1, plain("First", "1"), "u1");
    deliver(-1, plain("Second", "2"), "u2");
    openInbox();
    openMessage(0);
    tapItem("em_icon15.png");
    EXPECT_EQ(overlay()["title"], L("MessageView_Delete_Confirmation"));
    press(L("Button_Cancel"));
    // Cancelling must leave folder -5 empty; the confirmed delete then moves one message there.
    EXPECT_EQ(places()[-5].size(), 0u);
    tapItem("em_icon15.png");
    press(L("Button_OK"));
    EXPECT_EQ(places()[-5].size(), 1u);
    // The next message is shown; deleting the last one leaves the screen.
    EXPECT_EQ(title(), "1/1");
    EXPECT_TRUE(node("First").is_object());
    tapItem("em_icon15.png");
    press(L("Button_OK"));
    // Deleting the last message pops the screen, and that pop finishes only after the main loop
    // runs.
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(screenClass().find("MessageViewController"), std::string::npos);
    EXPECT_EQ(places()[-5].size(), 2u);

    // In the trash a delete removes the message for good.
    tapBack();
    tapRow(L("Default_Folder_Trash"));
    settle();
    openMessage(0);
    // Deleting a message already in folder -5 removes it from that folder, so its list and its
    // `messageCount` both drop from 2 to 1.
    tapItem("em_icon15.png");
    press(L("Button_OK"));
    EXPECT_EQ(places()[-5].size(), 1u);
    EXPECT_EQ(folder(-5)->messageCount, 1);
}

// Both messages come from the same sender, so marking each one adds the sender only once.
TEST_F(MessageScreensTest, SpamTwiceAddsOneCondition) {
    makeAccount(false);
    deliver(-1, plain("Spam 1", "1"), "u1");
    deliver(-1, plain("Spam 2", "2"), "u2");
    openInbox();
    openMessage(0);
    for (int i = 0; i < 2; ++i) {
        tapItem("em_icon17.png");
        EXPECT_EQ(overlay()["title"], L("Confirm"));
        press(L("Button_OK"));
    }
    // The rule is looked up by account and folder -5. Its single condition holds the full From
    // value, and both messages end up in that folder.
    auto rule = RuleUtil::findRule(kAccount, -5);
    ASSERT_TRUE(rule);
    ASSERT_EQ(rule->conditionArray.size(), 1u);
    EXPECT_EQ(rule->conditionArray[0].value, "Bob Sender <bob@example.org>");
    EXPECT_EQ(places()[-5].size(), 2u);
}

TEST_F(MessageScreensTest, MoveGoesThroughTheChooser) {
    makeAccount(false);
    deliver(-1, plain("Keep", "k"), "u1");
    deliver(-1, plain("Move me", "m"), "u2");
    openInbox();
    openMessage(0);
    // This toolbar item opens the folder chooser. Picking "Lists" and confirming moves the shown
    // message into the `kUser` folder.
    tapItem("em_icon16.png");
    EXPECT_EQ(title(), L("FolderSelectView_Message_Title"));
    tapRow("Lists");
    press(L("Button_OK"));
    RunLoop::main().runUntilIdle();
    // After the move, the screen shows the one message left in the inbox as 1/1.
    EXPECT_EQ(places()[kUser].size(), 1u);
    EXPECT_EQ(title(), "1/1");
    EXPECT_TRUE(node("Keep").is_object());
}

TEST_F(MessageScreensTest, AttachmentsOpenByKindAndImagesSaveOnAHold) {
    makeAccount(false);
    deliver(-1, withImages(2), "u1");
    openInbox();
    openMessage(0);

    tapNode("notes.txt");
    ASSERT_NE(screenClass().find("AttachedFileViewController"), std::string::npos);
    EXPECT_EQ(title(), "notes.txt");
    // Text is drawn in a frame, as plain text, never copied into the window's snapshot.
    EXPECT_EQ(frameHtml(), "first line\nsecond line\n");
    EXPECT_EQ(snap().dump().find("second line"), std::string::npos);
    tapBack();
    RunLoop::main().runUntilIdle();
    // Leaving the viewer leaves the cache's selected attachment at this value.
    EXPECT_EQ(cache.selectedAttachedFile(), -200);

    tapNode("dot1.png");
    EXPECT_EQ(title(), "dot1.png");
    // An image opens as a data URL that embeds the same Base64 the mail carried.
    EXPECT_NE(frameHtml().find(std::string("src=\"data:image/png;base64,") + kPixel),
              std::string::npos);
    tapBack();
    RunLoop::main().runUntilIdle();

    // Held for a second: the save menu instead of the viewer.
    auto button = node("dot2.png");
    ASSERT_TRUE(send({{"type", "touchDown"}, {"id", button["id"]}}));
    // Running the loop a little past the hold time lets the hold timer fire while the finger is
    // still down.
    RunLoop::main().runFor(MessageViewController::kHoldSeconds + 0.1);
    ASSERT_EQ(overlay()["tag"], MessageViewController::kTagSaveImage);
    // The release lands on the menu, not on the button under it.
    EXPECT_FALSE(send({{"type", "touchUp"}, {"id", button["id"]}}));
    EXPECT_FALSE(send({{"type", "tap"}, {"id", button["id"]}}));
    press(L("MessageView_Menu_SaveImages"));
    EXPECT_NE(screenClass().find("MessageViewController"), std::string::npos);
    std::size_t saved = 0;
    // Saving writes every image attachment and skips notes.txt, so the album holds two files of
    // the same size.
    for (const auto& entry : std::filesystem::directory_iterator(PhotoAlbum::path())) {
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 70u);
        ++saved;
    }
    EXPECT_EQ(saved, 2u);
    // A short press afterwards opens the image again.
    ASSERT_TRUE(send({{"type", "touchDown"}, {"id", button["id"]}}));
    ASSERT_TRUE(send({{"type", "touchUp"}, {"id", button["id"]}}));
    ASSERT_TRUE(send({{"type", "tap"}, {"id", button["id"]}}));
    EXPECT_EQ(title(), "dot2.png");
}

// A message of megabytes leaves every snapshot small: the list keeps what its record holds, the
// message screen draws long header text cut short and the whole body in its frame.
TEST_F(MessageScreensTest, AHugeMessageKeepsEverySnapshotSmall) {
    // The record is stored directly, without parsing, so its subject and body can be made far
    // larger than any test literal.
    makeAccount(false);
    auto message = std::make_shared<MessageInformation>();
    message->from = "Big <big@example.org>";
    message->subject = "Export " + std::string(300000, 's');
    message->body = "First line.\r\n";
    // Appends fixed CRLF rows until the body reaches at least 8 MiB, so `bodySize` is a little
    // over 8 * 1024 * 1024.
    while (message->body.size() < 8 * 1024 * 1024) {
        message->body += "row,value,comment of some length to fill the line\r\n";
    }
    const std::size_t bodySize = message->body.size();
    std::int32_t messageId = 0;
    ASSERT_GE(MessageUtil::storeReceivedMessage(kAccount, -1, message, "big", messageId), 0);
    // Drops the test's own reference, so anything still shown has to come from the stored record.
    message.reset();
    openInbox();
    // Both the list snapshot and the message snapshot must stay under 64 KiB, even though the
    // subject alone is 300000 characters.
    constexpr std::size_t kSmall = 64 * 1024;
    EXPECT_LT(snap().dump().size(), kSmall);

    openMessage(0);
    EXPECT_LT(snap().dump().size(), kSmall);
    const std::string html = frameHtml();
    // The frame HTML is larger than the body, since each CRLF becomes "<br />" and a wrapper is
    // added. Finding the first and last lines shows the body was not cut short.
    EXPECT_GT(html.size(), bodySize);
    EXPECT_NE(html.find("First line."), std::string::npos);
    EXPECT_NE(html.rfind("fill the line"), std::string::npos);
}

TEST_F(MessageScreensTest, ReceivedKindsShowTheirTextAndParts) {
    struct Case {
        const char* name;
        std::string raw;
        std::string subject;
        std::string bodyText;
        std::vector<std::string> parts;
    };
    // Each case names a message's subject, a fragment of its body HTML, and the attachment nodes
    // it must show, in that order.
    const Case cases[] = {
        {"Japanese in ISO-2022-JP",
         "From: Taro <taro@example.jp>\nTo: me@example.org\n"
         "Subject: =?ISO-2022-JP?B?GyRCN29MPiRHJDkbKEI=?=\nDate: Tue, 02 Jan 2024 09:30:00 +0900\n"
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=ISO-2022-JP\n"
         "Content-Transfer-Encoding: base64\n\nGyRCJDMkcyRLJEEkTyEiQCQzJiEjGyhCChskQkZz\n"
         "OVRMXCRHJDkhIxsoQgo=\n",
         "件名です",
         "こんにちは、世界。<br />二行目です。",
         {}},
        {"forwarded with a document",
         "From: dave@example.org\nTo: me@example.org\nSubject: Fwd: minutes\n"
         "Date: Wed, 03 Jan 2024 10:00:00 -0500\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"fwd\"\n\n--fwd\n"
         "Content-Type: text/plain; charset=us-ascii\n\nForwarding the minutes.\n--fwd\n"
         "Content-Type: message/rfc822\n\nFrom: frank@example.org\nSubject: minutes\n"
         "Content-Type: multipart/mixed; boundary=\"in\"\n\n--in\nContent-Type: text/plain\n\n"
         "Minutes body.\n--in\nContent-Type: application/pdf; name=minutes.pdf\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--in--\n--fwd--\n",
         "Fwd: minutes",
         "Forwarding the minutes.",
         {"text/plain", "minutes.pdf"}},
        {"HTML only",
         "From: ann@example.org\nTo: me@example.org\nSubject: Only HTML\n"
         "Date: Wed, 03 Jan 2024 10:00:00 -0500\nMIME-Version: 1.0\n"
         "Content-Type: text/html; charset=utf-8\n\n<p>Hi <b>there</b></p><script>x()</script>\n",
         // A single HTML part received whole is the body itself: its markup shows as text.
         "Only HTML",
         "&lt;p&gt;Hi &lt;b&gt;there&lt;/b&gt;&lt;/p&gt;&lt;script&gt;",
         {}},
    };
    makeAccount(false);
    // Each case gets its own uId, u0, u1 and so on.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        deliver(-1, cases[i].raw, "u" + std::to_string(i));
    }
    openInbox();
    // The list is in date order, not the table's: each case is found by its subject.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool opened = false;
        const Json rows = table()["rows"];
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // A row matches when its first line is the subject of the case.
            if (rows[r]["lines"][0] == c.subject) {
                tapRowAt(static_cast<int>(r));
                opened = true;
            }
        }
        ASSERT_TRUE(opened);
        EXPECT_TRUE(node(c.subject).is_object());
        const std::string html = frameHtml();
        // The Japanese case expects its two lines joined by "<br />", which shows that charset
        // decoding and line breaking both happened.
        EXPECT_NE(html.find(c.bodyText), std::string::npos) << html;
        // No case may put a raw script tag into the frame, and that includes the HTML-only case,
        // whose markup is escaped.
        EXPECT_EQ(html.find("<script"), std::string::npos);
        // In the forwarded case, the parts of the inner message show as nodes: a text/plain node
        // and minutes.pdf.
        for (const auto& part : c.parts) {
            EXPECT_TRUE(node(part).is_object()) << part;
        }
        if (!c.parts.empty()) {
            // The last part opens in the viewer: a document or a page in a frame.
            tapNode(c.parts.back());
            EXPECT_EQ(title(), c.parts.back());
            const std::string shown = frameHtml();
            EXPECT_FALSE(shown.empty());
            EXPECT_EQ(shown.find("<script"), std::string::npos) << shown;
            tapBack();
        }
        // Returns to the list and lets the pop finish before the next case searches the rows.
        tapBack();
        RunLoop::main().runUntilIdle();
    }
}

TEST_F(MessageScreensTest, SendingAnEditedDraftTakesItOffTheScreen) {
    makeAccount(false);
    // Both drafts are filed in folder -4, and that folder is opened instead of the inbox.
    deliver(-4, plain("Draft one", "first"), "d1");
    deliver(-4, plain("Draft two", "second"), "d2");
    auto s = steps;
    launch([s] { return s; });
    tapRow("me@example.org");
    settle();
    tapRow(L("Default_Folder_Draft"));
    settle();
    openMessage(0);
    EXPECT_TRUE(node("Draft two").is_object());
    // This toolbar item opens the action menu, and its Edit entry opens the composer on the shown
    // draft.
    tapItem("tb_icon06.png");
    press(L("MessageView_Menu_Edit"));
    EXPECT_EQ(title(), L("NewMessageView_TitleEdit"));
    tapItem(L("NewMessageView_SendButton"));
    settle();
    // The draft went to the outbox; the screen shows the one left.
    EXPECT_EQ(places()[-4].size(), 1u);
    EXPECT_EQ(places()[-3].size(), 1u);
    EXPECT_EQ(title(), "1/1");
    EXPECT_TRUE(node("Draft one").is_object());
}

TEST_F(MessageScreensTest, TheListsNewMessageButtonOpensTheComposer) {
    makeAccount(false);
    openInbox();
    // Cancelling the composer must return to the list with its title unchanged.
    tapItem("tb_icon03.png");
    EXPECT_EQ(title(), L("NewMessageView_TitleNew"));
    tapItem(L("Button_Cancel"));
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(title(), LF("MailListViewController_Title", {L("Default_Folder_Post"), "0"}));
}

TEST_F(MessageScreensTest, TheConnectionThreadRemovingTheShownMessageMovesOn) {
    makeAccount(false);
    deliver(-1, plain("Older", "1"), "u1");
    const auto newer = deliver(-1, plain("Newer", "2"), "u2");
    openInbox();
    openMessage(0);
    // Another account's event and another message's deletion change nothing shown.
    post({{ConnectionThread::kTypeKey, std::int64_t{ConnectionThread::kMessageDeleted}},
          {ConnectionThread::kAccountIdKey, std::int64_t{kAccount + 1}},
          {ConnectionThread::kFolderIdKey, std::int64_t{-1}},
          {ConnectionThread::kMessageIdKey, std::int64_t{newer}}});
    EXPECT_TRUE(node("Newer").is_object());
    // The message is removed from the store first, so the deletion event that follows describes a
    // message that is really gone.
    ASSERT_TRUE(MessageUtil::removeMessage(kAccount, -1, newer, true, false));
    post({{ConnectionThread::kTypeKey, std::int64_t{ConnectionThread::kMessageDeleted}},
          {ConnectionThread::kAccountIdKey, std::int64_t{kAccount}},
          {ConnectionThread::kFolderIdKey, std::int64_t{-1}},
          {ConnectionThread::kMessageIdKey, std::int64_t{newer}}});
    // The matching event makes the screen move to the remaining message, shown as 1/1.
    EXPECT_EQ(title(), "1/1");
    EXPECT_TRUE(node("Older").is_object());
}

TEST_F(MessageScreensTest, ReplyForwardAndMailtoOpenTheComposer) {
    makeAccount(false);
    deliver(-1, plain("Question", "Is it done?\nmail me: bob@example.org"), "u1");
    openInbox();
    openMessage(0);
    struct Case {
        std::string menu;
        std::string title;
        std::string subject;
    };
    const Case cases[] = {
        {L("MessageView_Menu_Reply"), L("NewMessageView_TitleReply"), "Re: Question"},
        {L("MessageView_Menu_ReplyAll"), L("NewMessageView_TitleReplyAll"), "Re: Question"},
        {L("MessageView_Menu_Transfer"), L("NewMessageView_TitleForward"), "Fw: Question"},
    };
    // Each menu entry opens the composer with its title and prefixed subject. Cancelling must
    // return to the same message, shown as 1/1.
    for (const auto& c : cases) {
        tapItem("tb_icon06.png");
        press(c.menu);
        EXPECT_EQ(title(), c.title);
        EXPECT_NE(snap().dump().find(c.subject), std::string::npos) << c.menu;
        tapItem(L("Button_Cancel"));
        RunLoop::main().runUntilIdle();
        EXPECT_EQ(title(), "1/1") << c.menu;
    }
    // A mailto link in the body opens a new message to that address.
    auto web = firstOfKind(snap()["screen"]["content"], "web");
    // The link event is sent to the body's web node as if the frame reported a tapped link.
    ASSERT_TRUE(send({{"type", "link"}, {"id", web["id"]}, {"url", "mailto:bob@example.org"}}));
    EXPECT_EQ(title(), L("NewMessageView_TitleNew"));
    EXPECT_NE(snap().dump().find("bob@example.org"), std::string::npos);
    // A mailto link opens the composer inside the app, and no URL is passed out through the
    // application.
    EXPECT_TRUE(kit::Application::shared().openedUrls().empty());
}

TEST_F(MessageScreensTest, AnAddressIsShownFromTheAddressBookOrOfferedForIt) {
    makeAccount(false);
    deliver(-1, plain("Hello", "x"), "u1");
    openInbox();
    openMessage(0);
    // Tapping an address not yet in the address book shows an overlay titled with its display
    // name, which offers to add the contact.
    tapNode("Bob Sender <bob@example.org>");
    EXPECT_EQ(overlay()["title"], "Bob Sender");
    press(L("MessageView_AddToContacts"));
    auto people = AddressBook::copyArrayOfAllPeople();
    // The display name is split into a first and a last name, and the address is stored as the
    // contact's single email.
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].firstName, "Bob");
    EXPECT_EQ(people[0].lastName, "Sender");
    ASSERT_EQ(people[0].emails.size(), 1u);
    EXPECT_EQ(people[0].emails[0].value, "bob@example.org");
    // Known now: shown, nothing more offered.
    tapNode("Bob Sender <bob@example.org>");
    // Once the contact exists, the overlay offers only a single button.
    EXPECT_EQ(overlay()["buttons"].size(), 1u);
}

} // namespace
} // namespace quilm::test
