#pragma once

#include "core/ConnectionThread.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/SystemSounds.h"
#include "platform/kit/NavigationController.h"
#include "platform/kit/Window.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilm {

class CachedInformation;
class MessageInformation;
class PushedView;

// A screen that can be rebuilt from its saved entry of the screen stack.
class RestorableScreen {
public:
    virtual ~RestorableScreen() = default;
    virtual void restoreView(const PushedView& view) = 0;
};

// The one owner of the background connection: starts the application, restores the saved
// screen stack, starts, retargets and stops the connection thread, relays its events to the
// main thread, plays the received and sent sounds and saves the state at the end. Main thread
// only. Created with std::make_shared (observers and the thread's events hold it weakly).
class QuilmMailAppDelegate : public std::enable_shared_from_this<QuilmMailAppDelegate> {
public:
    using StepsFactory = std::function<std::shared_ptr<ConnectionThread::Steps>()>;

    // An error alert for the screens to show: one cancel button.
    struct Alert {
        std::string title;
        std::string message;
        std::string cancelButtonTitle;
    };

    // The screen classes the saved stack may name, by viewId; 7 and 8 are shown modally.
    struct ScreenEntry {
        std::int32_t viewId;
        const char* screenClass;
        const char* interfaceFile;
        bool modal;
    };
    static const std::vector<ScreenEntry>& screenRegistry();
    static const ScreenEntry* screenForViewId(std::int32_t viewId);

    // Makes the screen of a saved viewId; null for a screen this build does not have, which
    // cuts the restored stack there.
    using ScreenMaker = std::function<std::shared_ptr<kit::ViewController>(std::int32_t viewId)>;

    // `steps` makes the flows of each new connection thread; without it the thread reports
    // that receiving and sending are not available.
    explicit QuilmMailAppDelegate(StepsFactory steps = {});

    // The delegate of the running application (the last one launched), for the screens.
    static std::shared_ptr<QuilmMailAppDelegate> shared();
    ~QuilmMailAppDelegate();
    QuilmMailAppDelegate(const QuilmMailAppDelegate&) = delete;
    QuilmMailAppDelegate& operator=(const QuilmMailAppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    void startConnection();
    void startConnection(std::int32_t accountId, std::int32_t type);
    void startConnectionFolderId(std::int32_t accountId, std::int32_t folderId);
    void stopCurrentConnection();
    std::int32_t getAccountIdForCurrentConnection();
    bool isCurrentConnectionIdling();

    void receiveConnectionThreadNotification(const ConnectionThread::Payload& payload);
    void connectionNotified(const NotificationCenter::Notification& notification);

    double lastUpdatedTime(std::int32_t accountId) const;
    void updateLastUpdatedTime(std::int32_t accountId);

    void playReceivedNotificationSound();
    void playSentNotificationSound();

    // The keyboard setting lives in our platform's preferences file inside the home.
    void enableEmoji();
    void disableEmoji();
    static std::string emojiPreferencesPath();

    // The saved screen stack is kept only while it fits the cache's selection.
    void adjustPushedViewInfo();
    // Keeps a chain of settings screens only in the order they open and while what they name
    // exists; true when the stack holds one (the rest of the adjustment then does not apply).
    static bool adjustSettingsChain(CachedInformation& cache);
    // Cuts the saved stack at the first entry whose viewId no screen class has, then rebuilds
    // the screens of what remains on `navigationController` (when there is a window).
    void restoreViewState();
    static void removePushedView(CachedInformation& cache, std::size_t fromIndex);
    static bool isAdequatePushedView(CachedInformation& cache, std::size_t index,
                                     std::int32_t viewId, bool deleteRest);

    // The thread, if one exists (finished threads stay until the next reaping).
    ConnectionThread* connection() const { return connection_.get(); }

    // The window and its root stack, whose first screen is the account list; set before launch
    // by the program that shows the screens, absent for the command line.
    std::shared_ptr<kit::Window> window;
    std::shared_ptr<kit::NavigationController> navigationController;
    ScreenMaker screenMaker;
    // Shared check-mark images of the list screens.
    std::string iconChecked = "small_icon18.png";
    std::string iconUnchecked = "small_icon17.png";

    MessageInformation* messageEditing = nullptr;
    bool isNeedReceivedNotificationSound = false;
    bool isNeedSentNotificationSound = false;
    SystemSounds::SoundId receivedSoundID = 0;
    bool isReceivedNotificationSoundRegistered = false;
    SystemSounds::SoundId sentSoundID = 0;
    bool isSentNotificationSoundRegistered = false;
    bool originalEmojiFlag = false;

    // Error alerts raised by event 24 while no window shows them, oldest first.
    std::vector<Alert> pendingAlerts;
    // The application icon's badge: the unread total, set when the application ends.
    std::int64_t applicationIconBadgeNumber = 0;

private:
    void registerSound();
    void disposeSound();
    void reapFinishedConnection();
    void beginStart();
    void startNewThread(const std::function<void(ConnectionThread&)>& setUp);

    StepsFactory stepsFactory_;
    std::unique_ptr<ConnectionThread> connection_;
    std::map<std::string, double> dictionaryLastUpdatedTime_;
    std::optional<NotificationCenter::Registration> observer_;
};

} // namespace quilm
