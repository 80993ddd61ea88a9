/*
 * Carries out the outgoing-server operations declared in the header. It keeps four things
 * consistent: each server's settings file, the state's list of server ids, the cache, and the
 * accounts' fallback lists. addSmtp takes the store mutex directly. deleteSmtpServer and
 * updateSmtp instead go through AccountUtil::lockWithConnectionStopped, which is given a predicate
 * over the current connection's account id that says whether that connection must be stopped
 * first. After a failed disk write, each step puts its in-memory change back, so the cache does
 * not list what the disk lacks. deleteSmtpServer ends by calling deleteCyclicSmtpServer to clear
 * the accounts' fallback references.
 */
#include "ops/SmtpUtil.h"

#include "ops/AccountUtil.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/UserDefaultsInitialize.h"

#include <algorithm>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;

// Shorthand for the shared CachedInformation instance that every operation here reads and changes.
CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

// True when the account uses the server in any of three ways: as its stored id, as its primary id,
// or as any entry of its fallback list. For example, id 7 with cycleSmtp {3, 7} matches even when
// both other ids differ.
bool sendsThrough(const AccountInformation& account, int smtpId) {
    return account.smtpId == smtpId || account.primarySmtpId == smtpId ||
           std::find(account.cycleSmtp.begin(), account.cycleSmtp.end(), smtpId) !=
               account.cycleSmtp.end();
}

} // namespace

bool SmtpUtil::addSmtp(SMTPInformation& smtp) {
    // The id is issued before any lock is taken. A value of 0 or below means no id could be
    // issued.
    const int smtpId = UserDefaultsInitialize::issueSmtpId();
    // A counter that did not reach the disk could issue the id again after a restart.
    if (smtpId <= 0 || !UserDefaults::standardUserDefaults()->synchronize()) {
        return false;
    }
    // Held from the settings write through the state save, so these steps run under the store
    // mutex as one unit.
    Lock lock(CachedInformation::storeMutex());
    // The caller's record is changed in place and keeps the new id even when a later step fails.
    smtp.smtpId = smtpId;
    if (!AccountUtil::saveSettings(smtp)) {
        return false;
    }
    auto state = cache().stateInfo();
    state->smtpIdArray.push_back({smtpId});
    if (!state->saveAll()) {
        // On a failed state save, the id comes off the list again and the settings file just
        // written is removed. A failed removal is ignored because false is returned either way.
        state->smtpIdArray.pop_back();
        (void)AccountUtil::removeInsideHome(SMTPInformation::getPath(smtpId));
        return false;
    }
    return true;
}

bool SmtpUtil::deleteSmtpServer(int smtpId) {
    // The account of the current connection may send through it as its primary server or as
    // a fallback, not only through the id stored with it.
    auto lock = AccountUtil::lockWithConnectionStopped([&](int accountId) {
        const auto account = cache().getAccount(accountId);
        // When getAccount finds no account for the id, the connection is not stopped.
        return account && sendsThrough(*account, smtpId);
    });
    // Without the lock nothing has been changed yet, so false can be returned as it is.
    if (!lock) {
        return false;
    }
    auto state = cache().stateInfo();
    // A copy of the list, restored if the save fails so that the state in memory matches the disk.
    const auto before = state->smtpIdArray;
    // Removes every entry with this id, duplicates included.
    std::erase_if(state->smtpIdArray, [&](const SmtpId& s) { return s.smtpId == smtpId; });
    if (!state->saveAll()) {
        state->smtpIdArray = before;
        return false;
    }
    (void)cache().getAllSMTPInformation(); // keeps only the listed servers
    // From here on the server is no longer listed, so a file that could not be removed is only
    // warned about and reported through the result.
    bool ok = AccountUtil::removeInsideHome(SMTPInformation::getPath(smtpId));
    if (!ok) {
        Diagnostics::warning(Diagnostics::Area::Ops, "the settings of outgoing server " +
                                                         std::to_string(smtpId) +
                                                         " could not be removed; left in place");
    }
    // deleteCyclicSmtpServer is the left operand, so it runs whatever the file removal gave. The
    // result is false if either step failed.
    return deleteCyclicSmtpServer(smtpId) && ok;
}

bool SmtpUtil::deleteCyclicSmtpServer(int smtpId) {
    Lock lock(CachedInformation::storeMutex());
    bool ok = true;
    // Each account is changed in place through the cache's pointer, which is why a failed save
    // must restore its list.
    for (const auto& account : cache().getAllAccounts()) {
        auto& servers = account->cycleSmtp;
        // Searching from the back removes only the last occurrence: a fallback list {3, 7, 5, 7}
        // with id 7 becomes {3, 7, 5}.
        const auto last = std::find(servers.rbegin(), servers.rend(), smtpId);
        if (last == servers.rend()) {
            continue;
        }
        const auto before = servers;
        // std::next(last).base() turns the reverse iterator into the forward iterator of the same
        // element.
        servers.erase(std::next(last).base());
        if (!AccountUtil::saveSettings(*account)) {
            servers = before;
            // The loop goes on after a failure, so the remaining accounts are still cleared.
            ok = false;
        }
    }
    return ok;
}

AccountUtil::Update SmtpUtil::updateSmtp(int smtpId,
                                         const std::function<void(SMTPInformation&)>& change) {
    using R = AccountUtil::UpdateResult;
    auto lock = AccountUtil::lockWithConnectionStopped([&](int current) {
        const auto account = cache().getAccount(current);
        // The connection is stopped when its account uses the server as its primary server or as
        // one of its fallbacks.
        return account && (account->primarySmtpId == smtpId ||
                           std::find(account->cycleSmtp.begin(), account->cycleSmtp.end(),
                                     smtpId) != account->cycleSmtp.end());
    });
    if (!lock) {
        return {R::Busy, std::nullopt};
    }
    const auto smtp = cache().getSMTP(smtpId);
    if (!smtp) {
        return {R::Missing, std::nullopt};
    }
    // The change is applied to a copy, so a rejected or unsaved change leaves the cached record
    // untouched.
    SMTPInformation changed = *smtp;
    change(changed);
    // A fault found by the check is returned with Invalid, and nothing is written.
    if (auto fault = SettingsCheck::checkSmtp(changed)) {
        return {R::Invalid, fault};
    }
    if (!AccountUtil::saveSettings(changed)) {
        return {R::WriteFailed, std::nullopt};
    }
    *smtp = changed;
    return {};
}

} // namespace quilm
