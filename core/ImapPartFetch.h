#pragma once

#include <optional>
#include <string>

namespace quilm {

class AccountInformation;
class AttachmentInformation;

// Fetches an IMAP message part that is not on the device into its decoded file, for the
// screens: they never speak to a server themselves. Both block on the network, so callers run
// them off the main thread.
class ImapPartFetch {
public:
    struct Outcome {
        std::optional<std::string> path;
        // Set when the connection or the login failed; the alert's message.
        std::optional<std::string> failure;
        std::string serverMessage;
    };

    // Over the connection thread's session, which its lock keeps from interleaving.
    static Outcome overCurrentSession(AttachmentInformation& part);
    // On a session of its own, opened and closed for this part.
    static Outcome withOwnSession(AttachmentInformation& part, const AccountInformation& account);
};

} // namespace quilm
