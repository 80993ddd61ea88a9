/*
 * Drives the account set-up wizard through the window against the local test servers, then checks
 * which ports, TLS and authentication settings end up saved. WizardTest::SetUp purges every test
 * user, trusts the servers' CA file and installs a port map that sends each standard mail port the
 * wizard probes to a test server's port; TearDown undoes both settings. Each test calls
 * openWizard, then fillIn, then answers one waitForAlert after another with press, and finally
 * reads the saved account back from the cache. Tests that change entries in ports pass the map to
 * SettingThread::setPortMap again before opening the wizard.
 */
#include "TestServers.h"
#include "app/ScriptedSteps.h"
#include "core/SettingThread.h"
#include "net/SocketConnection.h"
#include "platform/foundation/Localization.h"
#include "store/SMTPInformation.h"
#include "ui/ScreenFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilm::test {
namespace {

// A loopback port nobody listens on: bound, then let go.
int closedPort() {
    // The address is value-initialised, so sin_port is 0 and bind lets the kernel choose a free
    // loopback port; getsockname then reads which one was chosen. Once the socket is closed
    // nothing listens there, so connecting to it is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the buffer size and writes back the length it filled in.
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        // If the socket cannot be made, bound or read back, port 1 is returned instead.
        return 1;
    }
    ::close(fd);
    // sin_port is in network byte order, so it is converted back before use.
    return ntohs(a.sin_port);
}

// The set-up wizard, driven through the window as a new user would, against the test servers.
class WizardTest : public ScreenTest {
protected:
    const TestServers& servers() const { return TestServers::get(); }
    // Alice is the test user whose address, name and password every test types into the wizard.
    const TestUser& alice() const { return servers().user("alice"); }

    void SetUp() override {
        ScreenTest::SetUp();
        std::vector<std::string> names;
        for (const auto& u : servers().users) {
            names.push_back(u.name);
        }
        // A failed purge stops the test here, so no case runs against mail left over from an
        // earlier one.
        ASSERT_TRUE(servers().purge(names));
        SocketConnection::setExtraCAFile(servers().caFile);
        const auto& s = servers();
        // Keys are the well-known ports the wizard tries (995/110 POP3, 993/143 IMAP, 465/587/25
        // outgoing), and values are where the test servers actually listen; 587 and 25 both lead
        // to the same submission server.
        ports = {{995, s.pop3sPort},    {110, s.pop3Port},        {993, s.imapsPort},
                 {143, s.imapPort},     {465, s.submissionsPort}, {587, s.submissionPort},
                 {25, s.submissionPort}};
        SettingThread::setPortMap(ports);
    }
    void TearDown() override {
        SettingThread::setPortMap({});
        SocketConnection::setExtraCAFile("");
        ScreenTest::TearDown();
    }

    // Kept as a member so tests can replace single entries and look up the redirected port, e.g.
    // ports[993] gives the IMAPS server's port.
    std::map<int, int> ports;

    // A fatal ASSERT inside this helper only leaves the helper, so callers rely on the later title
    // and alert checks to stop a test that did not reach the wizard.
    void openWizard() {
        auto steps = std::make_shared<ScriptedSteps>();
        launch([steps] { return steps; });
        press("Yes");
        ASSERT_EQ(title(), L("AddAccountView_Title"));
    }
    // Fills both steps; the host is the name the test certificate is for.
    void fillIn(bool pop, const std::string& password) {
        type(L("AddAccountView_AccountLabel"), "Alice");
        type(L("AddAccountView_AddressLabel"), alice().address);
        // Next is still disabled with only the account name and address typed; it is enabled only
        // once the password is in.
        EXPECT_FALSE((*barItem(L("Button_Next")))["enabled"].get<bool>());
        type(L("AddAccountView_PasswordLabel"), password);
        tapItem(L("Button_Next"));
        // Step two proposes servers from the address.
        EXPECT_EQ(field(L("AddAccountView_HostLabel"), 2)["value"],
                  "imap." + alice().address.substr(alice().address.find('@') + 1));
        // The protocol segment is the first control of the first row; choosing index 1 switches to
        // POP, and rfind with position 0 checks that the proposed host now starts with "pop.".
        if (pop) {
            const Json protocol = table()["rows"][0]["controls"][0];
            ASSERT_TRUE(send({{"type", "segment"}, {"id", protocol["id"]}, {"index", 1}}));
            EXPECT_EQ(field(L("AddAccountView_HostLabel"), 2)["value"].get<std::string>().rfind(
                          "pop.", 0),
                      0u);
        }
        // The trailing number picks which of several fields sharing a label is typed into; the
        // proposals are overwritten so that the certificate's host name matches.
        type(L("AddAccountView_HostLabel"), servers().tlsName, 2);
        type(L("AddAccountView_UserLabel"), alice().name, 2);
        type(L("AddAccountView_HostLabel"), servers().tlsName, 3);
        tapItem(L("Button_Save"));
    }
    // Runs the main loop until the probes raise an alert (bounded).
    Json waitForAlert() {
        // 3000 passes of 10 ms bound the wait at 30 s; on timeout a failure is recorded and a null
        // Json returned, so the caller's checks fail instead of hanging.
        for (int i = 0; i < 3000; ++i) {
            RunLoop::main().runFor(0.01);
            if (auto top = overlay(); top.is_object()) {
                return top;
            }
        }
        ADD_FAILURE() << "no alert after 30 s";
        return Json();
    }
    // Returning null unless exactly one account exists makes ASSERT_TRUE(account) also prove that
    // no second account was saved.
    std::shared_ptr<AccountInformation> onlyAccount() {
        auto accounts = cache.availableAccounts();
        return accounts.size() == 1 ? accounts.front() : nullptr;
    }
};

// Runs once for POP3 and once for IMAP; with the default map the TLS probes succeed, and the
// expected port is looked up through the map, e.g. 995 gives the POP3S server's port.
TEST_F(WizardTest, SecureServersAreFoundAndTheAccountIsCreatedWithTheirSettings) {
    struct Case {
        bool pop;
        int incomingPort;
    };
    for (const Case& c : {Case{true, 995}, Case{false, 993}}) {
        SCOPED_TRACE(c.pop ? "POP3" : "IMAP");
        openWizard();
        fillIn(c.pop, alice().password);
        const Json done = waitForAlert();
        ASSERT_EQ(done["message"], L("AddAccountView_Notify_Complete")) << done.dump();
        press("OK");
        EXPECT_EQ(title(), L("AccountViewController_Title"));
        EXPECT_EQ(rowTexts(), std::vector<std::string>{alice().address});

        auto account = onlyAccount();
        ASSERT_TRUE(account);
        // The test expects protocol type 0 for POP and 1 for IMAP.
        EXPECT_EQ(account->protocolType, c.pop ? 0 : 1);
        EXPECT_EQ(account->port, ports[c.incomingPort]);
        EXPECT_TRUE(account->useSSL);
        EXPECT_EQ(account->authenticationType, 0); // CRAM-MD5 is tried first
        EXPECT_EQ(account->userName, alice().name);
        EXPECT_EQ(account->password, alice().password);
        auto smtp = cache.getSMTP(account->primarySmtpId);
        ASSERT_TRUE(smtp);
        EXPECT_EQ(smtp->port, servers().submissionsPort);
        EXPECT_TRUE(smtp->useSSL);
        // The outgoing log-in that worked used the incoming user, so it is saved with it.
        EXPECT_EQ(smtp->userName, alice().name);
        EXPECT_EQ(smtp->password, alice().password);
        ASSERT_TRUE(cache.getAllFolders(account->accountId));
        // The cache must hold the account's folder list, and it must contain 6 entries.
        EXPECT_EQ(cache.getAllFolders(account->accountId)->size(), 6u);

        // The same user on the same host in other letter case is refused.
        tapItem(L("Button_Edit"));
        tapItem(L("AccountViewController_Toolbar_Add"));
        type(L("AddAccountView_AddressLabel"), alice().address);
        type(L("AddAccountView_PasswordLabel"), "x");
        tapItem(L("Button_Next"));
        // The host is typed twice; only the certificate name remains when Save is pressed.
        type(L("AddAccountView_HostLabel"), "LOCALHOST", 2);
        type(L("AddAccountView_HostLabel"), servers().tlsName, 2);
        std::string upper = alice().name;
        // The cast to unsigned char keeps toupper defined for bytes above 127.
        for (auto& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        type(L("AddAccountView_UserLabel"), upper, 2);
        tapItem(L("Button_Save"));
        EXPECT_EQ(overlay()["message"],
                  LF("AddAccountView_Error_DuplicatedAccount", {upper, servers().tlsName}));
        press("OK");
        EXPECT_EQ(cache.availableAccounts().size(), 1u);

        // The app is shut down and the account deleted inside the loop, so the second case again
        // starts with no accounts, as onlyAccount requires.
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();
        ASSERT_TRUE(AccountUtil::deleteAccount(account->accountId));
        cache.reset();
    }
}

// Only the TLS ports are redirected to plain servers, so each TLS attempt fails and the user is
// asked about it.
TEST_F(WizardTest, WithoutSslTheUserIsAskedAndThePlainPortsAreSaved) {
    // The SSL ports lead to servers that speak no TLS there.
    ports[995] = servers().pop3Port;
    ports[465] = servers().submissionPort;
    SettingThread::setPortMap(ports);
    openWizard();
    fillIn(true, alice().password);
    EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Error_ConnectWithSSL"));
    press("Yes");
    // The question comes a second time before completion, and each Yes moves the probing on.
    EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Error_ConnectWithSSL"));
    press("Yes");
    EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Notify_Complete"));
    press("OK");
    auto account = onlyAccount();
    ASSERT_TRUE(account);
    EXPECT_FALSE(account->useSSL);
    EXPECT_EQ(account->port, servers().pop3Port);
    auto smtp = cache.getSMTP(account->primarySmtpId);
    ASSERT_TRUE(smtp);
    EXPECT_FALSE(smtp->useSSL);
    EXPECT_EQ(smtp->port, servers().submissionPort);
}

// The failed log-in title is fixed, while the message must not be empty, as it carries the
// server's reply.
TEST_F(WizardTest, AWrongPasswordShowsTheServersReplyAndSavesNothing) {
    openWizard();
    fillIn(false, "not-the-password");
    const Json alert = waitForAlert();
    EXPECT_EQ(alert["title"], L("AddAccountView_Error_Password"));
    EXPECT_NE(alert["message"], "");
    press("OK");
    // Neither an account nor an outgoing server record may be written before the log-in succeeds.
    EXPECT_TRUE(cache.availableAccounts().empty());
    EXPECT_TRUE(cache.getAllSMTPInformation().empty());
    // The user can correct the password and save again.
    EXPECT_EQ(snap()["screen"]["nav"]["prompt"], L("AddAccountView_PromptInitial"));
    // The password field typed into is the one on the second step, where the wizard stayed.
    type(L("AddAccountView_PasswordLabel"), alice().password, 2);
    tapItem(L("Button_Save"));
    EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Notify_Complete"));
}

// Both incoming IMAP ports point at the closed port, so the TLS and plain probes are both refused.
TEST_F(WizardTest, AnUnreachableServerEndsWithTheAccountSavedForTheUserToFix) {
    const int nobody = closedPort();
    ports[993] = nobody;
    ports[143] = nobody;
    SettingThread::setPortMap(ports);
    openWizard();
    fillIn(false, alice().password);
    EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Error_ConnectWithSSL"));
    press("Yes");
    const Json alert = waitForAlert();
    EXPECT_EQ(alert["message"], L("AddAccountView_Error_Other"));
    // Besides the message, the alert must carry tag 301.
    EXPECT_EQ(alert["tag"], 301);
    press("OK");
    auto account = onlyAccount();
    ASSERT_TRUE(account);
    // The refused port is still what gets saved, without TLS, so the user can correct it.
    EXPECT_EQ(account->port, nobody);
    EXPECT_FALSE(account->useSSL);

    // Its settings are open; the server's mailboxes cannot be listed yet, so the advanced
    // screen offers only the folder on the device, and the port is corrected there.
    EXPECT_EQ(title(), account->displayedAccountName());
    tapRow(L("AccountSettingView_DetailSetting"));
    // Polls for up to 30 s because the detail screen opens only after the mailbox lookup has
    // finished.
    for (int i = 0; i < 3000 && title() != L("PopDetailSettingView_Title"); ++i) {
        RunLoop::main().runFor(0.01);
    }
    ASSERT_EQ(title(), L("PopDetailSettingView_Title"));
    tapRow(L("ImapDetailSettingView_SentMailBox"));
    EXPECT_EQ(rowTexts(), std::vector<std::string>{L("Default_Folder_Sent")});
    tapBack();
    // The port field is typed and the SSL switch flipped; after tapBack the test expects the
    // change on the same account object onlyAccount returned.
    type(L("SmtpSettingView_Port"), std::to_string(servers().imapsPort));
    const Json ssl = field(L("SmtpSettingView_SSL"));
    ASSERT_TRUE(send({{"type", "switch"}, {"id", ssl["id"]}, {"on", true}}));
    tapBack();
    EXPECT_EQ(account->port, servers().imapsPort);
    EXPECT_TRUE(account->useSSL);

    // Now the server answers: its top-level mailboxes are offered.
    tapRow(L("AccountSettingView_DetailSetting"));
    for (int i = 0; i < 3000 && title() != L("PopDetailSettingView_Title"); ++i) {
        RunLoop::main().runFor(0.01);
    }
    ASSERT_EQ(title(), L("PopDetailSettingView_Title"));
    tapRow(L("ImapDetailSettingView_SentMailBox"));
    const auto offered = rowTexts();
    // The offered list must now include INBOX from the server, not only the device folder.
    EXPECT_NE(std::find(offered.begin(), offered.end(), "INBOX"), offered.end());
    // Nothing was learnt into the account: the first receive does that, paths included.
    EXPECT_TRUE(account->imapFoldersInRoot.empty());
}

} // namespace
} // namespace quilm::test

namespace quilm::test {
namespace {

// Three cases: POP and IMAP with the user agreeing to send the password as it is, and POP with the
// user refusing.
TEST_F(WizardTest, APasswordSentAsItIsOnlyAfterTheUserAgreesAndThenSavedAsPlainLogIn) {
    struct Case {
        bool pop;
        const char* answer;
    };
    for (const Case& c : {Case{true, "Yes"}, Case{false, "Yes"}, Case{true, "No"}}) {
        SCOPED_TRACE(std::string(c.pop ? "POP3 " : "IMAP ") + c.answer);
        // No TLS anywhere, and only the plain mechanisms.
        const int nobody = closedPort();
        // Every TLS port is closed and the plain ports lead to servers offering only plain
        // mechanisms, so each probe first fails TLS, then asks about authentication.
        ports = {{995, nobody},
                 {993, nobody},
                 {465, nobody},
                 {110, servers().pop3PlainOnlyPort},
                 {143, servers().imapPlainOnlyPort},
                 {587, servers().submissionPlainOnlyPort},
                 {25, servers().submissionPlainOnlyPort}};
        SettingThread::setPortMap(ports);
        openWizard();
        fillIn(c.pop, alice().password);
        EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Error_ConnectWithSSL"));
        press("Yes");
        EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Error_AuthType"));
        press(c.answer);
        if (std::string(c.answer) == "Yes") {
            // Agreeing repeats the same two questions once more before the wizard completes.
            EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Error_ConnectWithSSL"));
            press("Yes");
            EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Error_AuthType"));
            press("Yes");
            EXPECT_EQ(waitForAlert()["message"], L("AddAccountView_Notify_Complete"));
            press("OK");
        } else {
            // The user gave up on the server: the account is kept, and its settings open for
            // them to fix it.
            EXPECT_TRUE(overlay().is_null());
            // After refusal no alert stays open, and the saved screen stack must be exactly 0 then
            // 11.
            EXPECT_EQ(savedStack(), (std::vector<std::int32_t>{0, 11}));
        }
        auto account = onlyAccount();
        ASSERT_TRUE(account);
        if (std::string(c.answer) == "No") {
            EXPECT_EQ(title(), account->displayedAccountName());
        }
        EXPECT_EQ(account->port, c.pop ? servers().pop3PlainOnlyPort : servers().imapPlainOnlyPort);
        EXPECT_FALSE(account->useSSL);
        if (std::string(c.answer) == "Yes") {
            // After agreement both the incoming and the outgoing record must be saved with
            // authentication type 2.
            EXPECT_EQ(account->authenticationType, 2);
            auto smtp = cache.getSMTP(account->primarySmtpId);
            ASSERT_TRUE(smtp);
            EXPECT_EQ(smtp->authenticationType, 2);
            EXPECT_EQ(smtp->port, servers().submissionPlainOnlyPort);
        }

        // As in the secure test, the app is shut down and the account deleted so the next case
        // starts empty.
        delegate->applicationWillTerminate();
        delegate.reset();
        RunLoop::main().runUntilIdle();
        ASSERT_TRUE(AccountUtil::deleteAccount(account->accountId));
        cache.reset();
    }
}

} // namespace
} // namespace quilm::test
