/*
 * Fetches an IMAP message part that is not yet on the device into its decoded file, in one of two
 * ways: over the connection thread's shared client, or over a private client that connects, logs
 * in, fetches and logs out again. In both cases `path` is set on success and `serverMessage` is
 * set whenever the fetch left no path. `failure` is filled only when the private session could not
 * connect or log in.
 */
#include "core/ImapPartFetch.h"

#include "net/ImapClient.h"
#include "platform/foundation/Localization.h"
#include "store/AccountInformation.h"
#include "store/AttachmentInformation.h"

namespace quilm {

ImapPartFetch::Outcome ImapPartFetch::overCurrentSession(AttachmentInformation& part) {
    Outcome outcome;
    // The part decodes itself here with no fetcher handed in; only when no path comes back is the
    // shared client's last reply read.
    outcome.path = part.createDecodedFile();
    if (!outcome.path) {
        // The connection thread's session: its message is read under the lock it writes under.
        auto& client = ImapClient::instance();
        std::lock_guard guard(client.lock);
        outcome.serverMessage = client.getServerMessage();
    }
    return outcome;
}

ImapPartFetch::Outcome ImapPartFetch::withOwnSession(AttachmentInformation& part,
                                                     const AccountInformation& account) {
    Outcome outcome;
    ImapClient client;
    // A result of 1 means connected. Any other value ends the attempt with a message naming host
    // and port, and no login is tried.
    if (client.connectTo(account.hostName, account.port, account.useSSL) != 1) {
        outcome.failure = LF("AttachedFileView_ConnectionFailed_MessageConnect",
                             {account.hostName, std::to_string(account.port)});
        outcome.serverMessage = client.getServerMessage();
        client.close();
        return outcome;
    }
    if (client.login(account.userName, account.password, account.accountId, account.address,
                     account.authenticationType) != 1) {
        outcome.serverMessage = client.getServerMessage();
        outcome.failure =
            LF("AttachedFileView_ConnectionFailed_MessageLogin", {outcome.serverMessage});
        // Login failed on an open connection, so QUIT is sent before the socket is closed.
        client.quit();
        client.close();
        return outcome;
    }
    outcome.path =
        part.createDecodedFile([&client](int accountId, int folderId, const std::string& uId,
                                         const std::string& bodyNumber) {
            return client.getAttachmentBody(accountId, folderId, uId, bodyNumber);
        });
    if (!outcome.path) {
        outcome.serverMessage = client.getServerMessage();
    }
    client.quit();
    client.close();
    return outcome;
}

} // namespace quilm
