#include "core/QuilmMailAppDelegate.h"

#include "net/ImapClient.h"
#include "ops/AccountUtil.h"
#include "ops/MessageUtil.h"
#include "platform/foundation/ApplicationHome.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Diagnostics.h"
#include "platform/foundation/Localization.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/kit/AlertView.h"
#include "platform/kit/Application.h"
#include "store/AccountInformation.h"
#include "store/CachedInformation.h"
#include "store/StateInformation.h"
#include "store/UserDefaultsInitialize.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <sstream>

namespace quilm {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
constexpr const char* kEmojiKey = "KeyboardEmojiEverywhere";

std::weak_ptr<QuilmMailAppDelegate>& sharedSlot() {
    static std::weak_ptr<QuilmMailAppDelegate> slot;
    return slot;
}

double secondsSince1970() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

const std::vector<QuilmMailAppDelegate::ScreenEntry>& QuilmMailAppDelegate::screenRegistry() {
    static const std::vector<ScreenEntry> screens = {
        {0, "AccountViewController", "AccountViewController", false},
        {1, "FolderViewController", "FolderViewController", false},
        {2, "MessageListViewController", "MailListViewController", false},
        {3, "MessageViewController", "MessageViewController", false},
        {4, "AttachedFileViewController", "AttachedFileViewController", false},
        {5, "RuleEditViewController", "RuleEditViewController", false},
        {6, "RuleListViewController", "RuleListViewController", false},
        {7, "RuleCreateFromMessageViewController", "RuleCreateFromMessageViewController", true},
        {8, "NewMessageViewController2", "NewMessageViewController2", true},
        {10, "SettingTopViewController", "SettingTopViewController", false},
        {11, "AccountSettingViewController", "AccountSettingViewController", false},
        {12, "SignatureViewController", "SignatureViewController", false},
        {13, "SmtpListViewController", "SmtpListViewController", false},
        {14, "SmtpSettingViewController", "SmtpSettingViewController", false},
        {15, "PopDetailSettingViewController", "PopDetailSettingViewController", false},
        {16, "ImapDetailSettingViewController", "ImapDetailSettingViewController", false},
        {17, "MessageTemplateViewController", "MessageTemplateViewController", false},
        {18, "InfoViewController", "InfoViewController", true},
    };
    return screens;
}

const QuilmMailAppDelegate::ScreenEntry*
QuilmMailAppDelegate::screenForViewId(std::int32_t viewId) {
    for (const ScreenEntry& entry : screenRegistry()) {
        if (entry.viewId == viewId) {
            return &entry;
        }
    }
    return nullptr;
}

QuilmMailAppDelegate::QuilmMailAppDelegate(StepsFactory steps) : stepsFactory_(std::move(steps)) {}

std::shared_ptr<QuilmMailAppDelegate> QuilmMailAppDelegate::shared() {
    return sharedSlot().lock();
}

QuilmMailAppDelegate::~QuilmMailAppDelegate() {
    if (observer_) {
        NotificationCenter::defaultCenter().removeObserver(*observer_);
    }
    // The thread's destructor cancels and joins it.
    connection_.reset();
}

// ---- life cycle ----

void QuilmMailAppDelegate::applicationDidFinishLaunching() {
    isNeedReceivedNotificationSound = false;
    isNeedSentNotificationSound = false;
    messageEditing = nullptr;
    dictionaryLastUpdatedTime_.clear();
    sharedSlot() = weak_from_this();

    UserDefaultsInitialize::initialize();
    CachedInformation& cache = CachedInformation::cachedInformation();
    static_cast<void>(cache.stateInfo());
    // An attachment not fetched with its message comes over the shared IMAP session when opened.
    ImapClient::installImapBodyFetcher();
    registerSound();
    // The window shows its root once the saved stack is rebuilt on it, so only the screen left
    // on top appears, as after a launch on the device.
    if (window && navigationController) {
        window->setRootViewController(navigationController);
    }

    std::int32_t topViewId = -1;
    {
        Lock lock(CachedInformation::storeMutex());
        const auto state = cache.stateInfo();
        if (state && cache.availableAccountCount() == 0) {
            state->pushedViewArray.clear();
        }
        adjustPushedViewInfo();
        restoreViewState();
        if (state && !state->pushedViewArray.empty()) {
            topViewId = state->pushedViewArray.back().viewId;
        }
    }
    if (window) {
        window->makeKeyAndVisible();
    }
    if (topViewId == PushedView::FolderList || topViewId == PushedView::MessageList ||
        topViewId == PushedView::MessageView) {
        startConnection(cache.selectedAccount(), ConnectionThread::kReceiveAndSend);
    }

    std::weak_ptr<QuilmMailAppDelegate> weak = weak_from_this();
    // Removing an account or server stops the thread first when it works on it.
    AccountUtil::setConnectionControl(
        {[weak] {
             const auto self = weak.lock();
             const ConnectionThread* thread = self ? self->connection() : nullptr;
             return thread && !thread->isFinished() ? thread->currentAccountId() : -1;
         },
         [weak] {
             if (const auto self = weak.lock()) {
                 self->stopCurrentConnection();
             }
         }});
    observer_ = NotificationCenter::defaultCenter().addObserver(
        weak, ConnectionThread::kNotificationName, ConnectionThread::kNotificationSender,
        [weak](const NotificationCenter::Notification& notification) {
            if (auto self = weak.lock()) {
                self->connectionNotified(notification);
            }
        });
}

void QuilmMailAppDelegate::applicationWillTerminate() {
    dictionaryLastUpdatedTime_.clear();
    stopCurrentConnection();
    if (observer_) {
        NotificationCenter::defaultCenter().removeObserver(*observer_);
        observer_.reset();
    }
    disposeSound();

    CachedInformation& cache = CachedInformation::cachedInformation();
    Lock lock(CachedInformation::storeMutex());
    if (const auto state = cache.stateInfo(); state && !state->saveAll()) {
        Diagnostics::record(Diagnostics::Area::App, Diagnostics::Severity::Error,
                            "the application state could not be saved at exit");
    }
    if (messageEditing &&
        !MessageUtil::saveEditingMessage(*messageEditing, cache.selectedAccount())) {
        Diagnostics::record(Diagnostics::Area::App, Diagnostics::Severity::Error,
                            "the message being edited could not be saved at exit");
    }
    std::int64_t unread = 0;
    for (const auto& account : cache.availableAccounts()) {
        if (const Account* entry = cache.accountForAccountId(account->accountId)) {
            unread += entry->unreadCount;
        }
    }
    applicationIconBadgeNumber = unread;
    kit::Application::shared().applicationIconBadgeNumber = unread;
}

// ---- connection control ----

void QuilmMailAppDelegate::reapFinishedConnection() {
    if (connection_ && connection_->isFinished()) {
        connection_.reset();
    }
}

void QuilmMailAppDelegate::beginStart() {
    reapFinishedConnection();
    isNeedReceivedNotificationSound = false;
    isNeedSentNotificationSound = false;
}

void QuilmMailAppDelegate::startNewThread(const std::function<void(ConnectionThread&)>& setUp) {
    if (connection_) {
        // Its run has ended but the thread has not finished yet: it finishes at once.
        connection_.reset();
    }
    std::weak_ptr<QuilmMailAppDelegate> weak = weak_from_this();
    auto notifier = [weak](ConnectionThread::Payload payload) {
        RunLoop::main().post([weak, payload = std::move(payload)] {
            if (auto self = weak.lock()) {
                self->receiveConnectionThreadNotification(payload);
            }
        });
    };
    auto steps = stepsFactory_ ? stepsFactory_() : ConnectionThread::unavailableSteps();
    connection_ = std::make_unique<ConnectionThread>(std::move(notifier), std::move(steps));
    setUp(*connection_);
    if (!connection_->start()) {
        Diagnostics::record(Diagnostics::Area::App, Diagnostics::Severity::Error,
                            "the connection thread could not be started");
        connection_.reset();
    }
}

void QuilmMailAppDelegate::startConnection() {
    beginStart();
    std::int32_t first = 0;
    {
        Lock lock(CachedInformation::storeMutex());
        const auto state = CachedInformation::cachedInformation().stateInfo();
        if (!state || state->accountArray.empty()) {
            return;
        }
        first = state->accountArray.front().accountId;
    }
    if (connection_ && connection_->retarget([first](ConnectionThread& c) {
            c.setIsAll(true);
            c.setNextAccountId(first);
            c.setType(ConnectionThread::kReceiveAndSend);
            c.setImapTask(ConnectionThread::kImapSynchronizeAll);
        })) {
        return;
    }
    startNewThread([first](ConnectionThread& c) {
        c.setIsAll(true);
        c.setNextAccountId(first);
        c.setCurrentAccountId(first);
        c.setType(ConnectionThread::kReceiveAndSend);
        c.setImapTask(ConnectionThread::kImapSynchronizeAll);
    });
}

void QuilmMailAppDelegate::startConnection(std::int32_t accountId, std::int32_t type) {
    beginStart();
    if (connection_ && connection_->retarget([accountId, type](ConnectionThread& c) {
            c.setIsAll(false);
            c.setType(type);
            c.setNextAccountId(accountId);
            c.setImapTask(ConnectionThread::kImapSynchronizeAll);
        })) {
        return;
    }
    startNewThread([accountId, type](ConnectionThread& c) {
        c.setCurrentAccountId(accountId);
        c.setNextAccountId(accountId);
        c.setIsAll(false);
        c.setType(type);
        c.setImapTask(ConnectionThread::kImapSynchronizeAll);
    });
}

void QuilmMailAppDelegate::startConnectionFolderId(std::int32_t accountId, std::int32_t folderId) {
    beginStart();
    if (connection_ && connection_->retarget([accountId, folderId](ConnectionThread& c) {
            c.setIsAll(false);
            c.setType(ConnectionThread::kReceiveOnly);
            c.setNextAccountId(accountId);
            c.setNextFolderId(folderId);
            c.setImapTask(ConnectionThread::kImapSynchronizeFolder);
        })) {
        return;
    }
    startNewThread([accountId, folderId](ConnectionThread& c) {
        c.setCurrentAccountId(accountId);
        c.setNextAccountId(accountId);
        c.setCurrentFolderId(folderId);
        c.setNextFolderId(folderId);
        c.setIsAll(false);
        c.setType(ConnectionThread::kReceiveOnly);
        c.setImapTask(ConnectionThread::kImapSynchronizeFolder);
    });
}

void QuilmMailAppDelegate::stopCurrentConnection() {
    reapFinishedConnection();
    if (connection_) {
        connection_->cancel();
        // The thread checks its flag at every wait, at least every 0.1 s.
        connection_->join();
    }
}

std::int32_t QuilmMailAppDelegate::getAccountIdForCurrentConnection() {
    reapFinishedConnection();
    return connection_ ? connection_->currentAccountId() : -1;
}

bool QuilmMailAppDelegate::isCurrentConnectionIdling() {
    reapFinishedConnection();
    return connection_ && connection_->type() == ConnectionThread::kIdling;
}

// ---- events ----

void QuilmMailAppDelegate::receiveConnectionThreadNotification(
    const ConnectionThread::Payload& payload) {
    NotificationCenter::defaultCenter().postNow(
        {ConnectionThread::kNotificationName, ConnectionThread::kNotificationSender, payload});
}

void QuilmMailAppDelegate::connectionNotified(
    const NotificationCenter::Notification& notification) {
    switch (notification.integerForKey(ConnectionThread::kTypeKey).value_or(-1)) {
    case ConnectionThread::kMessageAdded:
        isNeedReceivedNotificationSound = true;
        break;
    case ConnectionThread::kEndReceiving:
        if (isNeedReceivedNotificationSound) {
            playReceivedNotificationSound();
        }
        break;
    case ConnectionThread::kMessageSent:
        isNeedSentNotificationSound = true;
        break;
    case ConnectionThread::kEndSending:
        if (isNeedSentNotificationSound) {
            playSentNotificationSound();
        }
        break;
    case ConnectionThread::kErrorOccured:
        if (window && window->isKeyWindow()) {
            kit::AlertView::make(notification.stringForKey(ConnectionThread::kErrorMessageKey),
                                 notification.stringForKey(ConnectionThread::kServerMessageKey), {},
                                 L("Button_OK"))
                ->show();
        } else {
            pendingAlerts.push_back({notification.stringForKey(ConnectionThread::kErrorMessageKey),
                                     notification.stringForKey(ConnectionThread::kServerMessageKey),
                                     L("Button_OK")});
        }
        isNeedSentNotificationSound = false;
        break;
    default:
        break;
    }
}

// ---- last update times ----

double QuilmMailAppDelegate::lastUpdatedTime(std::int32_t accountId) const {
    const auto it = dictionaryLastUpdatedTime_.find(std::to_string(accountId));
    return it == dictionaryLastUpdatedTime_.end() ? 0 : it->second;
}

void QuilmMailAppDelegate::updateLastUpdatedTime(std::int32_t accountId) {
    dictionaryLastUpdatedTime_[std::to_string(accountId)] = secondsSince1970();
}

// ---- sounds ----

void QuilmMailAppDelegate::registerSound() {
    const auto make = [](const char* name, SystemSounds::SoundId& id) {
        const auto path = Bundle::pathForResource(name, "wav");
        return path && SystemSounds::createSystemSoundID(*path, id) == 0;
    };
    isReceivedNotificationSoundRegistered = make("recieve", receivedSoundID);
    isSentNotificationSoundRegistered = make("send", sentSoundID);
}

void QuilmMailAppDelegate::disposeSound() {
    if (isReceivedNotificationSoundRegistered) {
        SystemSounds::disposeSystemSoundID(receivedSoundID);
        isReceivedNotificationSoundRegistered = false;
    }
    if (isSentNotificationSoundRegistered) {
        SystemSounds::disposeSystemSoundID(sentSoundID);
        isSentNotificationSoundRegistered = false;
    }
}

void QuilmMailAppDelegate::playReceivedNotificationSound() {
    if (isReceivedNotificationSoundRegistered) {
        SystemSounds::playAlertSound(receivedSoundID);
    }
    SystemSounds::playSystemSound(SystemSounds::kVibrate);
    isNeedReceivedNotificationSound = false;
}

void QuilmMailAppDelegate::playSentNotificationSound() {
    if (isSentNotificationSoundRegistered) {
        SystemSounds::playAlertSound(sentSoundID);
    }
    isNeedSentNotificationSound = false;
}

// ---- emoji keyboard setting ----

std::string QuilmMailAppDelegate::emojiPreferencesPath() {
    return ApplicationHome::path() + "/Library/Preferences/com.apple.Preferences.plist";
}

namespace {

PropertyList::Dictionary readPreferences(const std::string& path) {
    const auto value = PropertyList::readFromFile(path);
    if (value) {
        if (const auto* dictionary = value->get<PropertyList::Dictionary>()) {
            return *dictionary;
        }
    }
    return {};
}

void writeEmojiSetting(PropertyList::Dictionary preferences, bool on) {
    preferences[kEmojiKey] = PropertyList::Value(on);
    const std::string path = QuilmMailAppDelegate::emojiPreferencesPath();
    const std::string directory = path.substr(0, path.rfind('/'));
    if (!ApplicationHome::makeDirectories(directory, 0700) ||
        !PropertyList::writeToFile(PropertyList::Value(std::move(preferences)), path)) {
        Diagnostics::record(Diagnostics::Area::App, Diagnostics::Severity::Error,
                            "the keyboard preferences could not be written");
    }
}

} // namespace

void QuilmMailAppDelegate::enableEmoji() {
    PropertyList::Dictionary preferences = readPreferences(emojiPreferencesPath());
    const auto it = preferences.find(kEmojiKey);
    const bool* on = it == preferences.end() ? nullptr : it->second.get<bool>();
    originalEmojiFlag = on && *on;
    if (!originalEmojiFlag) {
        writeEmojiSetting(std::move(preferences), true);
    }
}

void QuilmMailAppDelegate::disableEmoji() {
    if (!originalEmojiFlag) {
        writeEmojiSetting(readPreferences(emojiPreferencesPath()), false);
    }
}

// ---- the saved screen stack ----

void QuilmMailAppDelegate::removePushedView(CachedInformation& cache, std::size_t fromIndex) {
    Lock lock(CachedInformation::storeMutex());
    if (const auto state = cache.stateInfo(); state && fromIndex < state->pushedViewArray.size()) {
        state->pushedViewArray.resize(fromIndex);
    }
}

bool QuilmMailAppDelegate::isAdequatePushedView(CachedInformation& cache, std::size_t index,
                                                std::int32_t viewId, bool deleteRest) {
    Lock lock(CachedInformation::storeMutex());
    const auto state = cache.stateInfo();
    if (!state || index >= state->pushedViewArray.size() ||
        state->pushedViewArray[index].viewId == viewId) {
        return true;
    }
    if (deleteRest) {
        removePushedView(cache, index);
    }
    return false;
}

namespace {

bool isSettingsScreen(std::int32_t viewId) {
    return viewId >= PushedView::SettingTop && viewId <= PushedView::Info;
}

// Whether a settings screen may be restored on top of `below`: the order they are opened in.
bool opensFrom(std::int32_t below, std::int32_t viewId) {
    using P = PushedView;
    switch (viewId) {
    case P::SettingTop:
        return below == P::AccountList || below == P::FolderList;
    case P::Info:
        return below == P::AccountList;
    case P::AccountSetting:
        // From the settings, the account list's edit button, or the wizard it replaced.
        return below == P::AccountList || below == P::SettingTop;
    case P::Signature:
    case P::SmtpList:
    case P::PopDetail:
    case P::ImapDetail:
        return below == P::AccountSetting;
    case P::SmtpSetting:
        return below == P::SmtpList;
    case P::MessageTemplate:
        return below == P::SettingTop;
    case P::MessageComposer:
        // Written from the help page's mail link.
        return below == P::Info;
    default:
        return false;
    }
}

// Whether what a settings screen's option names still exists.
bool optionStillValid(CachedInformation& cache, const PushedView& view) {
    using P = PushedView;
    if (view.viewId == P::SettingTop || view.viewId == P::Info ||
        view.viewId == P::MessageComposer) {
        return true;
    }
    std::istringstream in(view.viewOption);
    long long first = 0;
    if (!(in >> first) || first < INT32_MIN || first > INT32_MAX) {
        return false;
    }
    if (view.viewId == P::MessageTemplate) {
        return first >= 0 && first <= 2;
    }
    if (!cache.getAccount(static_cast<int>(first))) {
        return false;
    }
    if (view.viewId != P::SmtpSetting) {
        return true;
    }
    long long smtpId = 0;
    return in >> smtpId && smtpId > 0 && smtpId <= INT32_MAX &&
           cache.getSMTP(static_cast<int>(smtpId)) != nullptr;
}

} // namespace

bool QuilmMailAppDelegate::adjustSettingsChain(CachedInformation& cache) {
    const auto state = cache.stateInfo();
    auto& stack = state->pushedViewArray;
    std::size_t first = 1;
    while (first < stack.size() && !isSettingsScreen(stack[first].viewId)) {
        ++first;
    }
    if (first >= stack.size()) {
        return false;
    }
    // Settings open from the account list, or from the folders of the selected account.
    const bool fromAccounts = first == 1 && stack[0].viewId == PushedView::AccountList;
    const bool fromFolders = first == 2 && stack[0].viewId == PushedView::AccountList &&
                             stack[1].viewId == PushedView::FolderList &&
                             cache.selectedAccount() != StateInformation::kNothingSelected;
    if (!fromAccounts && !fromFolders) {
        removePushedView(cache, first);
        return false;
    }
    std::size_t end = first;
    while (end < stack.size() && opensFrom(stack[end - 1].viewId, stack[end].viewId) &&
           optionStillValid(cache, stack[end])) {
        ++end;
    }
    removePushedView(cache, end);
    return true;
}

void QuilmMailAppDelegate::adjustPushedViewInfo() {
    CachedInformation& cache = CachedInformation::cachedInformation();
    Lock lock(CachedInformation::storeMutex());
    const auto state = cache.stateInfo();
    if (!state || state->pushedViewArray.empty()) {
        return;
    }
    if (adjustSettingsChain(cache)) {
        return;
    }
    const auto& stack = state->pushedViewArray;
    const auto viewAt = [&stack](std::size_t i) { return stack[i].viewId; };
    constexpr std::int32_t none = StateInformation::kNothingSelected;

    if (cache.selectedAccount() == none) {
        if (viewAt(0) != PushedView::AccountList) {
            removePushedView(cache, 0);
            return;
        }
        removePushedView(cache, 2);
        isAdequatePushedView(cache, 1, PushedView::MessageComposer, true);
        return;
    }
    if (cache.selectedFolder() == none) {
        removePushedView(cache, 4);
        if (!isAdequatePushedView(cache, 0, PushedView::AccountList, true) ||
            !isAdequatePushedView(cache, 1, PushedView::FolderList, true) || stack.size() < 3) {
            return;
        }
        if (viewAt(2) == PushedView::MessageComposer) {
            removePushedView(cache, 3);
        } else if (viewAt(2) == PushedView::RuleList) {
            isAdequatePushedView(cache, 3, PushedView::RuleEditor, true);
        } else {
            removePushedView(cache, 2);
        }
        return;
    }
    if (cache.selectedMessage() == none) {
        removePushedView(cache, 5);
        if (!isAdequatePushedView(cache, 0, PushedView::AccountList, true) ||
            !isAdequatePushedView(cache, 1, PushedView::FolderList, true) ||
            !isAdequatePushedView(cache, 2, PushedView::MessageList, true) || stack.size() < 4) {
            return;
        }
        if (viewAt(3) == PushedView::MessageComposer) {
            removePushedView(cache, 4);
        } else if (viewAt(3) == PushedView::RuleList || viewAt(3) == PushedView::RuleFromMessage) {
            isAdequatePushedView(cache, 4, PushedView::RuleEditor, true);
        } else {
            removePushedView(cache, 3);
        }
    }
}

void QuilmMailAppDelegate::restoreViewState() {
    CachedInformation& cache = CachedInformation::cachedInformation();
    Lock lock(CachedInformation::storeMutex());
    const auto state = cache.stateInfo();
    if (!state) {
        return;
    }
    const auto& stack = state->pushedViewArray;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (!screenForViewId(stack[i].viewId)) {
            Diagnostics::warning(Diagnostics::Area::App,
                                 "saved screen " + std::to_string(stack[i].viewId) +
                                     " is unknown: the screen stack is restored up to it");
            removePushedView(cache, i);
            break;
        }
    }
    if (!navigationController || !screenMaker || stack.empty()) {
        return;
    }
    // The first entry is the root screen, which exists already.
    auto target = navigationController;
    if (auto root = std::dynamic_pointer_cast<RestorableScreen>(target->topViewController())) {
        root->restoreView(stack[0]);
    }
    for (std::size_t i = 1; i < stack.size(); ++i) {
        const PushedView entry = stack[i];
        auto screen = screenMaker(entry.viewId);
        auto restorable = std::dynamic_pointer_cast<RestorableScreen>(screen);
        if (!screen || !restorable) {
            Diagnostics::warning(Diagnostics::Area::App,
                                 "saved screen " + std::to_string(entry.viewId) +
                                     " is not available: the screen stack is restored up to it");
            removePushedView(cache, i);
            return;
        }
        if (screenForViewId(entry.viewId)->modal) {
            restorable->restoreView(entry);
            auto modal = kit::NavigationController::withRootViewController(screen);
            target->topViewController()->presentModalViewController(modal, false);
            target = modal;
        } else {
            target->pushViewController(screen, false);
            restorable->restoreView(entry);
        }
    }
}

} // namespace quilm
