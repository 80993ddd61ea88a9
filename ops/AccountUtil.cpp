/*
 * Keeps settings files, the state's account list and the cache in step when accounts are added,
 * changed or deleted, and works with the connection thread through a ConnectionControl that
 * setConnectionControl installs. Operations on an account the thread may be using go through
 * lockWithConnectionStopped, which hands back the store lock only once the thread is off that
 * account. Files are removed by removeInsideHome, which checks the resolved parent lies in the
 * application home and then deletes through removeEntryAt by descriptor. Files are written before
 * the cache or list is trusted, and a failed state write is undone in memory.
 */
#include "ops/AccountUtil.h"

#include "ops/SmtpUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/File.h"
#include "platform/foundation/UserDefaults.h"
#include "store/CachedInformation.h"
#include "store/StorePath.h"
#include "store/UserDefaultsInitialize.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quilm {

namespace {

using Lock = CachedInformation::Lock;
namespace fs = std::filesystem;

CachedInformation& cache() {
    return CachedInformation::cachedInformation();
}

std::mutex& controlMutex() {
    static std::mutex m;
    return m;
}

AccountUtil::ConnectionControl& installedControl() {
    static AccountUtil::ConnectionControl control;
    return control;
}

// Returns a copy, so the callbacks run without controlMutex held and a concurrent
// setConnectionControl cannot swap them mid-call.
AccountUtil::ConnectionControl currentControl() {
    std::lock_guard guard(controlMutex());
    return installedControl();
}

// The store's layout is two levels deep below an account; anything far deeper is not ours.
constexpr int kMaxRemovalDepth = 16;

// Removes `name` in the open directory `dirFd`: a symlink or file is unlinked, a directory
// emptied through descriptors (never through a path that a link could redirect) and removed.
bool removeEntryAt(int dirFd, const std::string& name, const std::string& path, int depth) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symlink report as itself, so it takes the unlink branch and its
    // target is untouched; an entry already gone counts as removed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (File::injectedFault(File::Operation::Remove, path)) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    if (depth >= kMaxRemovalDepth) {
        return false;
    }
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // On success the DIR owns fd and closedir closes it; only on failure must it be closed here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    // Names are collected before any removal so the directory is not changed while readdir walks
    // it.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string n = entry->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    bool ok = true;
    for (const auto& n : names) {
        // The call comes before `&& ok` so one failed entry does not stop the rest from being
        // removed; the result still ends false.
        ok = removeEntryAt(::dirfd(dir), n, path + "/" + n, depth + 1) && ok;
    }
    ::closedir(dir);
    // The directory itself goes only when every entry went; otherwise it stays, non-empty.
    return ok && (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool isInside(const fs::path& path, const fs::path& base) {
    // Compares whole components, not characters: with base /h/app, both /h/app and
    // /h/app/Documents are inside, while /h/apps is not because apps differs from app, and /h is
    // not because it runs out first.
    const auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

void removed(bool ok, const std::string& what, bool& allRemoved) {
    if (!ok) {
        Diagnostics::warning(Diagnostics::Area::Ops, what + " could not be removed; left in place");
        allRemoved = false;
    }
}

} // namespace

void AccountUtil::setConnectionControl(ConnectionControl control) {
    std::lock_guard guard(controlMutex());
    installedControl() = std::move(control);
}

std::optional<AccountUtil::StoreGuard>
AccountUtil::lockWithConnectionStopped(const std::function<bool(int accountId)>& affected) {
    const auto control = currentControl();
    // After a stop there is no thread until this (the main) thread starts one, so the second
    // look finds it gone; the bound only guards against a controller that cannot stop it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The current account is read while this lock is held, and the same lock is what the
        // caller receives.
        StoreGuard lock(CachedInformation::storeMutex());
        const int current =
            control.accountIdForCurrentConnection ? control.accountIdForCurrentConnection() : -1;
        if (current < 0 || !affected(current)) {
            return lock;
        }
        // Released before stopping because the thread may be waiting for the store mutex and could
        // not finish otherwise; the next attempt locks and checks again.
        lock.unlock();
        if (control.stopCurrentConnection) {
            control.stopCurrentConnection();
        }
    }
    // Three attempts with the thread still on an affected account end here; updateAccount reports
    // Busy, deleteAccount false.
    return std::nullopt;
}

AccountUtil::Update
AccountUtil::updateAccount(int accountId, const std::function<void(AccountInformation&)>& change) {
    auto lock = lockWithConnectionStopped([&](int current) { return current == accountId; });
    if (!lock) {
        return {UpdateResult::Busy, std::nullopt};
    }
    const auto account = cache().getAccount(accountId);
    if (!account) {
        return {UpdateResult::Missing, std::nullopt};
    }
    // Working on a copy means a failed check or write leaves the cached record as it was.
    AccountInformation changed = *account;
    change(changed);
    if (auto fault = SettingsCheck::checkAccount(changed)) {
        return {UpdateResult::Invalid, fault};
    }
    if (!saveSettings(changed)) {
        return {UpdateResult::WriteFailed, std::nullopt};
    }
    *account = changed;
    return {};
}

bool AccountUtil::saveSettings(SerializableForPlist& record) {
    try {
        return record.save();
    } catch (const std::exception& e) {
        Diagnostics::warning(Diagnostics::Area::Ops,
                             std::string("settings not saved: ") + e.what());
        return false;
    }
}

bool AccountUtil::removeInsideHome(const std::string& requested) {
    fs::path path(requested);
    // fs::path("Documents/3/") has an empty filename; its parent_path is "Documents/3", whose
    // filename is 3.
    while (!path.empty() && !path.has_filename()) {
        path = path.parent_path(); // "Documents/3/" names the directory, not what a link points at
    }
    std::error_code ec;
    const fs::path home = fs::canonical(ApplicationHome::path(), ec);
    if (ec || path.empty()) {
        return false;
    }
    // Only the parent is canonicalised: links above the entry are resolved for the home check,
    // while the entry itself is removed without following a link.
    const fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec) {
        // No directory to hold it: nothing to remove.
        return ec == std::errc::no_such_file_or_directory;
    }
    if (!isInside(parent, home)) {
        Diagnostics::warning(Diagnostics::Area::Ops,
                             requested + " resolves outside the application home; refused");
        return false;
    }
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parentFd < 0) {
        return false;
    }
    const bool ok = removeEntryAt(parentFd, path.filename(), path, 0);
    ::close(parentFd);
    return ok;
}

bool AccountUtil::addAccount(AccountInformation& account) {
    const int accountId = UserDefaultsInitialize::issueAccountId();
    // A counter that did not reach the disk could issue the id again after a restart.
    if (accountId <= 0 || !UserDefaults::standardUserDefaults()->synchronize()) {
        return false;
    }
    Lock lock(CachedInformation::storeMutex());
    account.accountId = accountId;
    account.viewOrder = accountId;
    if (!saveSettings(account)) {
        return false;
    }
    auto state = cache().stateInfo();
    state->accountArray.push_back({accountId, 0});
    if (!state->saveAll()) {
        // Undoes the list entry and removes the settings file just saved, so no file stays behind
        // for an unlisted account; the id stays used.
        state->accountArray.pop_back();
        (void)removeInsideHome(AccountInformation::getPath(accountId));
        return false;
    }
    return true;
}

bool AccountUtil::deleteAccount(int accountId) {
    auto lock = lockWithConnectionStopped([&](int current) { return current == accountId; });
    if (!lock) {
        return false;
    }
    auto state = cache().stateInfo();
    // A full copy, so a failed write restores both the account list and the selection.
    const StateInformation before = *state;
    std::erase_if(state->accountArray, [&](const Account& a) { return a.accountId == accountId; });
    // A selection of what no longer exists would restore screens of a missing account.
    if (state->selectedAccountId == accountId) {
        state->selectedAccountId = StateInformation::kNothingSelected;
        state->selectedFolderId = StateInformation::kNothingSelected;
        state->selectedMessageId = StateInformation::kNothingSelected;
        state->selectedAttachedFileId = StateInformation::kNothingSelected;
    }
    if (!state->saveAll()) {
        *state = before;
        return false;
    }
    // Loaded (if need be) for its server before the cache lets go of it.
    const auto account = cache().getAccount(accountId);
    // Zero when the account could not be loaded; then no outgoing server is deleted.
    const int primarySmtpId = account ? account->primarySmtpId : 0;
    (void)cache().getAllAccounts();

    bool allRemoved = true;
    // Both removals run even when the first fails; each failure is logged and makes the result
    // false, but the account stays off the list.
    removed(removeInsideHome(AccountInformation::getPath(accountId)),
            "the settings of account " + std::to_string(accountId), allRemoved);
    removed(removeInsideHome(StorePath::accountDirectoryPath(accountId)),
            "the mail directory of account " + std::to_string(accountId), allRemoved);
    // The store lock is released first, so deleteSmtpServer runs without it held.
    lock->unlock();
    if (primarySmtpId > 0 && !SmtpUtil::deleteSmtpServer(primarySmtpId)) {
        allRemoved = false;
    }
    return allRemoved;
}

} // namespace quilm
