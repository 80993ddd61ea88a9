#pragma once

#include "ops/AccountUtil.h"
#include "store/SMTPInformation.h"

#include <functional>

namespace quilm {

// Registering and removing outgoing servers: ids, settings files, the state's server list, the
// cache and the accounts' fallback lists in step.
class SmtpUtil {
public:
    // Issues the server's id from "Max Smtp Id" (never one issued before), saves its settings
    // and lists it in the state, which is saved too: a server that only a crash would forget
    // is not registered. False when any of that failed; the server is then not listed.
    [[nodiscard]] static bool addSmtp(SMTPInformation& smtp);
    // Stops the connection thread when its account sends through the server, takes the server
    // off the state's list and out of the cache, removes its settings and every account's
    // fallback reference to it. False when the state could not be written (nothing changed),
    // or when a file or an account could not be written (the server is no longer listed).
    [[nodiscard]] static bool deleteSmtpServer(int smtpId);
    // Applies `change` to a copy of the server's record and saves it as AccountUtil's
    // updateAccount does; the connection thread is stopped first when its account sends
    // through this server (as primary or fallback).
    static AccountUtil::Update updateSmtp(int smtpId,
                                          const std::function<void(SMTPInformation&)>& change);
    // Removes the last occurrence of the server from each account's fallback servers and
    // saves the accounts that named it; false when one of them could not be saved.
    [[nodiscard]] static bool deleteCyclicSmtpServer(int smtpId);
};

} // namespace quilm
