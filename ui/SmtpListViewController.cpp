/*
 * Lists an account's SMTP servers: the primary one in the first section, every other cached server
 * in the second, and a third section that has only a note header. rebuildSections runs on load and
 * before each appearance. It records primaryId_ and otherIds_ in row order, so a tap maps back to
 * a server id. The tap checks again that the server exists under the lock, then pushes
 * SmtpSettingViewController, telling it whether the server is the primary one.
 */
#include "ui/SmtpListViewController.h"

#include "platform/foundation/Localization.h"
#include "platform/kit/NavigationController.h"
#include "store/CachedInformation.h"
#include "ui/SmtpSettingViewController.h"

#include <algorithm>

namespace quilm {

SmtpListViewController::SmtpListViewController()
    : SettingFormViewController(PushedView::SmtpList) {}

void SmtpListViewController::viewDidLoad() {
    SettingFormViewController::viewDidLoad();
    title = L("SmtpListView_Title");
    rebuildSections();
}

void SmtpListViewController::viewWillAppear(bool animated) {
    // Rebuilding on each appearance brings back host names and on/off states changed on the server
    // screen.
    rebuildSections();
    SettingFormViewController::viewWillAppear(animated);
}

std::string SmtpListViewController::getSmtpStatus(const AccountInformation& account, int smtpId) {
    // Takes no lock itself; rebuildSections calls it while holding storeMutex.
    auto& cache = CachedInformation::cachedInformation();
    const auto smtp = cache.getSMTP(smtpId);
    if (!smtp) {
        return L("Off");
    }
    // With cycleSmtp {3, 5}, a non-primary server 5 shows On and server 4 shows Off, whatever
    // their own enable flags are.
    const bool on = smtpId == account.primarySmtpId
                        ? smtp->enable
                        : std::find(account.cycleSmtp.begin(), account.cycleSmtp.end(), smtpId) !=
                              account.cycleSmtp.end();
    return L(on ? "On" : "Off");
}

void SmtpListViewController::rebuildSections() {
    Section primary{L("SmtpListView_PrimaryServer"), {}};
    Section others{L("SmtpListView_OtherServers"), {}};
    otherIds_.clear();
    // The reset means a missing account leaves both lists empty. primaryId_ 0 then makes a tap on
    // the primary row fail the smtpId check below.
    primaryId_ = 0;
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        auto& cache = CachedInformation::cachedInformation();
        const auto account = cache.getAccount(accountId);
        if (account) {
            primaryId_ = account->primarySmtpId;
            const auto smtp = cache.getSMTP(primaryId_);
            // A primary id that is not found in the cache shows an empty host and Off.
            auto row = valueRow(smtp ? smtp->hostName : std::string(),
                                getSmtpStatus(*account, primaryId_));
            primary.rows.push_back(row);
            for (const auto& server : cache.getAllSMTPInformation()) {
                if (server->smtpId == primaryId_) {
                    continue;
                }
                others.rows.push_back(
                    valueRow(server->hostName, getSmtpStatus(*account, server->smtpId)));
                otherIds_.push_back(server->smtpId);
            }
        }
    }
    sections = {std::move(primary), std::move(others), {L("SmtpListView_Note"), {}}};
}

void SmtpListViewController::didSelectRowAtIndexPath(kit::TableView& table, kit::IndexPath path) {
    table.deselectRowAtIndexPath(path);
    auto nav = navigationController();
    if (!nav) {
        return;
    }
    int smtpId = 0;
    if (path.section == 0 && path.row == 0) {
        smtpId = primaryId_;
    } else if (path.section == 1 && path.row >= 0 &&
               static_cast<std::size_t>(path.row) < otherIds_.size()) {
        smtpId = otherIds_[static_cast<std::size_t>(path.row)];
    }
    {
        CachedInformation::Lock lock(CachedInformation::storeMutex());
        // Ids of zero or less are rejected, including the 0 left when the tapped row matches
        // nothing.
        if (smtpId <= 0 || !CachedInformation::cachedInformation().getSMTP(smtpId)) {
            return;
        }
    }
    auto screen = std::make_shared<SmtpSettingViewController>();
    screen->editSmtpServer(smtpId, accountId, smtpId == primaryId_);
    nav->pushViewController(screen, true);
}

} // namespace quilm
