#pragma once

#include "ops/SettingsCheck.h"
#include "store/AccountInformation.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quilm {

// Registering and removing mail accounts: ids, settings files, the state's account list and
// the cache in step, and an account's whole mail directory removed with it.
class AccountUtil {
public:
    // What these operations need from the connection thread, which lives in a layer above:
    // the application controller installs it at launch. Until then there is no connection.
    struct ConnectionControl {
        // The account the connection thread works on, -1 when there is none. Called with the
        // store mutex held, so it must not wait for the thread.
        std::function<int()> accountIdForCurrentConnection;
        // Cancels the connection thread and returns once it has finished.
        std::function<void()> stopCurrentConnection;
    };
    static void setConnectionControl(ConnectionControl control);

    using StoreGuard = std::unique_lock<std::recursive_mutex>;
    // The store lock, taken once the connection thread is not working on an account that
    // `affected` names: when it is, the thread is stopped first. Nothing when the thread kept
    // coming back. The caller must not hold the store mutex (the thread may be waiting for it).
    static std::optional<StoreGuard>
    lockWithConnectionStopped(const std::function<bool(int accountId)>& affected);

    // Issues the account's id from "Max Account Id" (never one issued before), saves its
    // settings and lists it in the state. False when any of that failed; the account is then
    // not listed (the id is not issued again).
    [[nodiscard]] static bool addAccount(AccountInformation& account);
    // Stops the connection thread when it works on the account, takes the account off the
    // state's list and out of the cache, removes its settings, its mail directory and its
    // primary outgoing server. False when the thread could not be stopped or the state could
    // not be written (nothing changed), or when something could not be removed (recorded in
    // the diagnostics log; the account is no longer listed). Files are removed only inside
    // the application home and symlinks are never followed: a link is removed itself.
    [[nodiscard]] static bool deleteAccount(int accountId);

    // How a change to saved settings ended.
    enum class UpdateResult {
        Saved,
        Invalid,     // the changed record breaks a rule of SettingsCheck; `fault` says which
        Missing,     // no such record
        Busy,        // the connection thread could not be stopped
        WriteFailed, // the file could not be written
    };
    struct Update {
        UpdateResult result = UpdateResult::Saved;
        std::optional<SettingsCheck::Fault> fault;
        bool saved() const { return result == UpdateResult::Saved; }
    };
    // Applies `change` to a copy of the account's current record and saves it once it passes
    // SettingsCheck; the cached record changes only after the file holds the new settings.
    // The connection thread is stopped first when it works on the account. What the thread
    // learnt meanwhile (ids, folder names) is kept: only what `change` sets is changed.
    static Update updateAccount(int accountId,
                                const std::function<void(AccountInformation&)>& change);

    // Saves a settings record; false, never an exception, when it cannot be written.
    [[nodiscard]] static bool saveSettings(SerializableForPlist& record);
    // Removes a file or directory tree below Documents/ without following symlinks; refused
    // when Documents/ does not resolve inside the application home. True when it is gone.
    [[nodiscard]] static bool removeInsideHome(const std::string& path);
};

} // namespace quilm
