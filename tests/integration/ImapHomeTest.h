#pragma once

#include "RawClient.h"
#include "TestHome.h"
#include "TestServers.h"
#include "app/RunBinary.h"
#include "net/ImapCommand.h"
#include "platform/foundation/ApplicationHome.h"
#include "store/CachedInformation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quilm::test {

// Alice's IMAP account in a fresh home, driven through the quilmmail binary, with her mailbox
// emptied first and read or changed with plain IMAP (never with the code under test).
class ImapHomeTest : public ServerTest {
protected:
    ScopedHome home;

    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_TRUE(servers().purge(std::string("alice")));
    }

    BinaryRun quilmmail(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home.path()});
        return runQuilmmail(args);
    }
    // Runs a command that must succeed; its output without the final line break.
    std::string ok(const std::vector<std::string>& args) {
        const auto run = quilmmail(args);
        EXPECT_EQ(run.status, 0) << testing::PrintToString(args) << "\n" << run.out;
        std::string out = run.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        return out;
    }
    // Account 1, with the submission server as its outgoing server.
    void addAccount() {
        const std::string password = home.path() + "/alice.password";
        std::ofstream(password) << servers().user("alice").password << "\n";
        ASSERT_EQ(ok({"account",
                      "add",
                      "--imap",
                      "--host",
                      servers().tlsName,
                      "--port",
                      std::to_string(servers().imapPort),
                      "--user",
                      "alice",
                      "--address",
                      "alice@localhost",
                      "--password-file",
                      password,
                      "--smtp-host",
                      servers().tlsName,
                      "--smtp-port",
                      std::to_string(servers().submissionPort),
                      "--smtp-user",
                      "alice",
                      "--smtp-password-file",
                      password}),
                  "1");
    }

    // A logged-in plain IMAP session of Alice's.
    std::unique_ptr<RawClient> raw() {
        std::string error;
        auto c = RawClient::connect(servers().host, servers().imapPort, error);
        EXPECT_TRUE(c && c->readLine()) << error;
        if (!c) {
            return c;
        }
        const auto& u = servers().user("alice");
        const auto r = c->imapCommand("l", "LOGIN " + ImapCommand::quoted(u.name) + " " +
                                               ImapCommand::quoted(u.password));
        EXPECT_TRUE(r && r->tagged.starts_with("l OK"));
        return c;
    }

    // The home as the next start of the program reads it.
    void reload() {
        ASSERT_TRUE(ApplicationHome::useExisting(home.path()));
        CachedInformation::cachedInformation().reset();
    }
};

} // namespace quilm::test
