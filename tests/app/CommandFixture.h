#pragma once

#include "TestHome.h"
#include "app/AccountCommand.h"
#include "app/CommandIo.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/StoreLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quilm::test {

struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the commands in this process on a fresh home, as the binary would with standard input
// that is not a terminal.
class CommandTest : public HomeTest {
protected:
    void SetUp() override { forget(); }
    void TearDown() override {
        forget();
        StoreLock::release();
    }
    // What an earlier command or check loaded.
    static void forget() {
        CachedInformation::cachedInformation().reset();
        UserDefaults::resetStandardUserDefaults();
    }

    GlobalOptions global() const {
        GlobalOptions options;
        options.home = home.path();
        options.lockWait = std::chrono::milliseconds(200);
        return options;
    }

    CommandRun run(const std::function<int(CommandIo&)>& command, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        CommandIo io{in, out, err};
        CommandRun result;
        result.status = command(io);
        result.out = out.str();
        result.err = err.str();
        forget();
        return result;
    }

    CommandRun account(const std::vector<std::string>& args, const std::string& input = "") {
        return run([&](CommandIo& io) { return AccountCommand::run(args, global(), io); }, input);
    }

    // "add" and the incoming server of Bob's POP3 account.
    static std::vector<std::string> bobAccountArguments() {
        return {"add",    "--pop3", "--host",    "pop.example.org", "--port", "995",      "--ssl",
                "--user", "bob",    "--address", "bob@example.org", "--name", "Bob Brown"};
    }

    // A POP3 account with an outgoing server; the password comes on standard input.
    int addAccount(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = bobAccountArguments();
        args.insert(args.end(), {"--smtp-host", "smtp.example.org", "--smtp-port", "587"});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto added = account(args, "pop-secret\nsmtp-secret\n");
        EXPECT_EQ(added.status, kExitOk) << added.err;
        return std::atoi(added.out.c_str());
    }

    std::string file(const std::string& relative) const {
        return home.documents() + "/" + relative;
    }
};

} // namespace quilm::test
