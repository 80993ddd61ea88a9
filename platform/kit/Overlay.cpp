/*
 * Gives each overlay an id with the 'o' prefix and shows it on the application's key window.
 * Closing removes it from that window, marks it hidden, takes the focus from its entry field, then
 * calls the subclass's clicked handler. The snapshot describes the title, the message, the buttons
 * in the order they are shown and the field, with bidirectional controls stripped.
 */
#include "platform/kit/Overlay.h"

#include "platform/foundation/BidiControls.h"
#include "platform/kit/Application.h"
#include "platform/kit/Window.h"

namespace quilm::kit {

Overlay::Overlay() : id_(View::makeId('o')) {}

Overlay::~Overlay() = default;

void Overlay::present() {
    // With no key window the overlay is not put on screen.
    if (Window* window = Application::shared().keyWindow()) {
        window->showOverlay(shared_from_this());
    }
}

void Overlay::dismissWithClickedButtonIndex(int index, bool) {
    // The window may hold the last share; keep this alive through the delegate's work.
    auto self = shared_from_this();
    if (Window* window = Application::shared().keyWindow()) {
        window->removeOverlay(*this);
    }
    visible_ = false;
    // The field gives up focus before clicked runs, so the delegate's work never starts with the
    // entry still active.
    if (auto entry = field(); entry && entry->isFirstResponder()) {
        entry->resignFirstResponder();
    }
    clicked(index);
}

Json Overlay::snapshot() const {
    // Indexed by the ButtonStyle value, so this order must follow the enum: Default, Cancel,
    // Destructive.
    static const char* styles[] = {"default", "cancel", "destructive"};
    Json list = Json::array();
    for (const auto& button : buttons()) {
        list.push_back({{"index", button.index},
                        {"title", BidiControls::strip(button.title)},
                        {"style", styles[static_cast<int>(button.style)]}});
    }
    Json node = {{"id", id_},
                 {"kind", kind()},
                 {"tag", tag},
                 {"title", BidiControls::strip(title)},
                 {"message", BidiControls::strip(message)},
                 {"buttons", std::move(list)}};
    if (auto entry = field()) {
        node["field"] = entry->snapshot();
    }
    return node;
}

} // namespace quilm::kit
