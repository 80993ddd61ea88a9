#include "TestServers.h"
#include "app/RunBinary.h"
#include "core/MailSteps.h"
#include "net/SocketConnection.h"
#include "ops/AccountUtil.h"
#include "platform/foundation/Localization.h"
#include "platform/kit/WebView.h"
#include "store/AccountInformation.h"
#include "ui/ScreenFixture.h"

namespace quilm::test {
namespace {

// The attachment screen on an IMAP account of the test servers: a part not fetched with its
// message comes from the server when it is opened, over the connection's session when it is
// on, else on a session of the screen's own.
class AttachmentFetchTest : public ScreenTest {
protected:
    const TestServers& servers() const { return TestServers::get(); }

    void SetUp() override {
        ScreenTest::SetUp();
        ASSERT_TRUE(servers().purge(std::string("alice")));
        SocketConnection::setExtraCAFile(servers().caFile);
        const std::string raw =
            "From: Bob <bob@localhost>\r\nTo: alice@localhost\r\nSubject: Notes attached\r\n"
            "Date: Mon, 07 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"nb\"\r\n\r\n"
            "--nb\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe notes.\r\n"
            "--nb\r\nContent-Type: text/plain; charset=ISO-8859-1; name=\"notes.txt\"\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
            "Gr=FC=DFe\r\nline two\r\n--nb--\r\n";
        ASSERT_TRUE(servers().deliver("alice", raw));
    }
    void TearDown() override {
        SocketConnection::setExtraCAFile("");
        ScreenTest::TearDown();
    }

    // Added as a user would from the command line, before the application starts.
    void addAccount(const std::string& password) {
        const std::string file = home.path() + "/alice.password";
        writeFile(file, password + "\n");
        const auto run = runQuilmmail(
            {"--home", home.path(), "account", "add", "--imap", "--host", servers().tlsName,
             "--port", std::to_string(servers().imapPort), "--user", "alice", "--address",
             "alice@localhost", "--label", "Alice IMAP", "--password-file", file});
        ASSERT_EQ(run.status, 0) << run.out;
    }
    void setPassword(const std::string& password) {
        auto account = cache.getAccount(cache.availableAccounts().front()->accountId);
        account->password = password;
        ASSERT_TRUE(AccountUtil::saveSettings(*account));
    }
    // Receives, then opens the inbox and its one message. The connection stays on, idle.
    void openMessage() {
        delegate =
            std::make_shared<QuilmMailAppDelegate>([] { return std::make_shared<MailSteps>(); });
        ScreenFactory::installScreens(*delegate);
        delegate->applicationDidFinishLaunching();
        RunLoop::main().runUntilIdle();
        tapRow("Alice IMAP");
        ASSERT_TRUE(waitFor([&] {
            return row(L("Default_Folder_Post")).value("right", "") == "1";
        })) << snap().dump();
        tapRow(L("Default_Folder_Post"));
        ASSERT_TRUE(waitFor([&] { return table()["rows"].size() == 1; }));
        tapRowAt(0);
        ASSERT_NE(screenClass().find("MessageViewController"), std::string::npos);
    }
    Json find(const Json& node, const std::string& key, const std::string& value) {
        if (node.value(key, "") == value) {
            return node;
        }
        for (const auto& child : node.value("children", Json::array())) {
            auto found = find(child, key, value);
            if (!found.is_null()) {
                return found;
            }
        }
        return Json();
    }
    void tapAttachment() {
        auto button = find(snap()["screen"]["content"], "title", "notes.txt");
        ASSERT_TRUE(button.is_object());
        ASSERT_TRUE(send({{"type", "tap"}, {"id", button["id"]}}));
    }
    // Runs the loop until `done` holds, for at most 20 s.
    template <class Done> bool waitFor(Done done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            RunLoop::main().runFor(0.01);
        }
        return done();
    }
    // A text part is drawn as plain text in the screen's frame.
    std::string shownText() {
        auto web = find(snap()["screen"]["content"], "kind", "web");
        const std::string src =
            web.is_object() && !web.value("hidden", true) ? web.value("src", "") : std::string();
        if (src.rfind("frame/", 0) != 0) {
            return "";
        }
        auto content = kit::WebView::contentForKey(src.substr(6));
        return content && content->contentType.rfind("text/plain", 0) == 0 ? content->body : "";
    }
};

TEST_F(AttachmentFetchTest, APartNotOnTheDeviceIsFetchedWhenOpenedAndKept) {
    addAccount(servers().user("alice").password);
    openMessage();
    tapAttachment();
    EXPECT_EQ(title(), "notes.txt");
    // The fetch runs in the background behind an indicator.
    EXPECT_TRUE(find(snap()["screen"]["content"], "kind", "activity").value("animating", false));
    ASSERT_TRUE(waitFor([&] { return !shownText().empty(); })) << snap().dump();
    EXPECT_EQ(shownText(), "Grüße\nline two");
    EXPECT_FALSE(kit::Application::shared().networkActivityIndicatorVisible);

    // Opened again with the server out of reach, it comes from the device.
    tapBack();
    RunLoop::main().runUntilIdle();
    setPassword("wrong");
    tapAttachment();
    EXPECT_EQ(shownText(), "Grüße\nline two");
    EXPECT_TRUE(overlay().is_null());
}

TEST_F(AttachmentFetchTest, ARefusedLoginSaysSoAndLeavesThePartToFetchLater) {
    addAccount(servers().user("alice").password);
    openMessage();
    setPassword("wrong");
    // Without a connection the screen logs in on its own.
    delegate->stopCurrentConnection();
    tapAttachment();
    ASSERT_TRUE(waitFor([&] { return overlay().is_object(); }));
    EXPECT_EQ(overlay()["title"], L("AttachedFileView_ConnectionFailed"));
    EXPECT_NE(overlay()["message"].get<std::string>().find(
                  LF("AttachedFileView_ConnectionFailed_MessageLogin", {""})),
              std::string::npos);
    press(L("Button_OK"));
    EXPECT_NE(screenClass().find("MessageViewController"), std::string::npos);

    // Leaving while a fetch runs shows nothing later; the part is fetched the next time.
    setPassword(servers().user("alice").password);
    delegate->stopCurrentConnection();
    tapAttachment();
    tapBack();
    RunLoop::main().runFor(0.5);
    EXPECT_TRUE(overlay().is_null());
    EXPECT_NE(screenClass().find("MessageViewController"), std::string::npos);
    tapAttachment();
    ASSERT_TRUE(waitFor([&] { return !shownText().empty(); })) << snap().dump();
    EXPECT_EQ(shownText(), "Grüße\nline two");
    EXPECT_FALSE(kit::Application::shared().networkActivityIndicatorVisible);
}

} // namespace
} // namespace quilm::test
