#pragma once

#include "app/CommandIo.h"
#include "app/ConnectionCommand.h"

#include <memory>
#include <string>
#include <vector>

namespace quilm {

class AccountInformation;
class MessageInformation;

// `quilmmail compose`: writes a message as the composer does and queues it in the account's
// outbox, optionally sending it at once.
class ComposeCommand {
public:
    static int run(const std::vector<std::string>& args, const GlobalOptions& global,
                   const ConnectionCommand::StepsFactory& steps, CommandIo& io);

    // The message as the composer fills it for a new message: From is "Name<address>" (the
    // bare address when the account has no name); the body is the user's text with its line
    // ends made CR LF, followed by the expanded "New Message Template" (whose default puts
    // three line breaks and the signature below the text); the account's own address is added
    // to Bcc when the account says "Bcc Me".
    static std::shared_ptr<MessageInformation>
    buildMessage(const AccountInformation& account, std::vector<std::string> to,
                 std::vector<std::string> cc, std::vector<std::string> bcc,
                 const std::string& subject, const std::string& text);
};

} // namespace quilm
