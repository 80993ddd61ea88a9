#pragma once

#include "platform/kit/Json.h"
#include "platform/kit/TextField.h"

#include <memory>
#include <string>
#include <vector>

namespace quilm::kit {

// A box over the screen that takes every event until a button closes it: an alert or an
// action sheet. The window holds it while it is shown.
class Overlay : public std::enable_shared_from_this<Overlay> {
public:
    enum class ButtonStyle { Default, Cancel, Destructive };
    struct Button {
        int index;
        std::string title;
        ButtonStyle style;
    };

    Overlay();
    virtual ~Overlay();

    const std::string& id() const { return id_; }
    int tag = 0;
    std::string title;
    std::string message;

    bool isVisible() const { return visible_; }
    // Closes the overlay as if button `index` was pressed and tells the delegate.
    void dismissWithClickedButtonIndex(int index, bool animated = true);

    // The buttons in the order they are shown, with the index the delegate gets.
    virtual std::vector<Button> buttons() const = 0;
    // An entry field inside the overlay, if it has one.
    virtual std::shared_ptr<TextField> field() const { return nullptr; }

    Json snapshot() const;

protected:
    virtual const char* kind() const = 0;
    virtual void clicked(int index) = 0;
    // Puts the overlay on the key window.
    void present();

private:
    friend class Window;
    std::string id_;
    bool visible_ = false;
};

} // namespace quilm::kit
