#pragma once

namespace quilm {

// A screen that shows a stored message and may present the composer on it. When the composer
// removes the draft it was editing, the screen that shows that draft is told, so it does not
// go on showing a message that is gone.
class ComposerPresenter {
public:
    virtual ~ComposerPresenter() = default;
    // `presentedDirectly`: this screen itself presented the composer (it moves on to its next
    // message); false: its navigation stack did, with this screen on top (it marks its current
    // message as removed).
    virtual void composerDidDeleteDraft(bool presentedDirectly) = 0;
};

} // namespace quilm
