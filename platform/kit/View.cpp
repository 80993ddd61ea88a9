/*
 * Keeps the view tree: parents own children through shared_ptr, and children point back through a
 * raw pointer that removal and the destructor clear. A single weak slot holds the process-wide
 * first responder, so a destroyed view drops out of it without any call. Becoming first responder
 * resigns the previous holder first, which fires its didResignFirstResponder.
 */
#include "platform/kit/View.h"

#include <algorithm>
#include <atomic>

namespace quilm::kit {

namespace {

// A function-local static: made on first use and shared by every view.
std::weak_ptr<View>& firstResponderSlot() {
    static std::weak_ptr<View> slot;
    return slot;
}

} // namespace

View::View() : id_(makeId('v')) {}

View::~View() {
    for (auto& child : subviews_) {
        child->superview_ = nullptr;
    }
}

std::string View::makeId(char prefix) {
    // One atomic counter serves every prefix, so a view made after the first controller gets "v2"
    // after "c1".
    static std::atomic<unsigned long long> counter{0};
    return std::string(1, prefix) + std::to_string(++counter);
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view || view.get() == this) {
        return;
    }
    // Detaching from any earlier parent keeps a view in one subviews list; adding it again to the
    // same parent moves it to the end.
    view->removeFromSuperview();
    view->superview_ = this;
    subviews_.push_back(std::move(view));
}

void View::removeFromSuperview() {
    if (superview_ == nullptr) {
        return;
    }
    auto& siblings = superview_->subviews_;
    superview_ = nullptr;
    auto found = std::find_if(siblings.begin(), siblings.end(),
                              [this](const std::shared_ptr<View>& v) { return v.get() == this; });
    if (found != siblings.end()) {
        // Keeps this view alive until the erase is done, when the parent held the last share.
        auto self = *found;
        siblings.erase(found);
    }
}

void View::removeAllSubviews() {
    // The list is moved out first, so the children are detached from a local copy; they are
    // destroyed here only when nothing else holds them.
    auto children = std::move(subviews_);
    subviews_.clear();
    for (auto& child : children) {
        child->superview_ = nullptr;
    }
}

Json View::baseSnapshot() const {
    Json node = {{"id", id_}, {"kind", kind()}, {"hidden", hidden}, {"enabled", enabled}};
    if (!look.empty()) {
        node["look"] = look;
    }
    if (!subviews_.empty()) {
        Json children = Json::array();
        for (const auto& child : subviews_) {
            if (!child->hidden) {
                children.push_back(child->snapshot());
            }
        }
        node["children"] = std::move(children);
    }
    return node;
}

Json View::snapshot() const {
    return baseSnapshot();
}

bool View::handleEvent(const std::string&, const Json&) {
    return false;
}

View* View::findView(const std::string& id) {
    // A hidden view hides its whole subtree from lookup.
    if (hidden) {
        return nullptr;
    }
    if (id_ == id) {
        return this;
    }
    for (auto& child : subviews_) {
        if (View* found = child->findView(id)) {
            return found;
        }
    }
    return nullptr;
}

bool View::becomeFirstResponder() {
    auto current = firstResponderSlot().lock();
    if (current.get() == this) {
        return true;
    }
    // The previous holder resigns first, so its didResignFirstResponder runs before the slot
    // points here.
    if (current) {
        current->resignFirstResponder();
    }
    firstResponderSlot() = weak_from_this();
    return true;
}

bool View::resignFirstResponder() {
    auto current = firstResponderSlot().lock();
    if (current.get() != this) {
        return false;
    }
    // The slot is cleared before the callback, so a handler that asks isFirstResponder sees false.
    firstResponderSlot().reset();
    didResignFirstResponder();
    return true;
}

bool View::isFirstResponder() const {
    return firstResponderSlot().lock().get() == this;
}

std::shared_ptr<View> View::currentFirstResponder() {
    return firstResponderSlot().lock();
}

} // namespace quilm::kit
