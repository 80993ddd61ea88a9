#pragma once

#include "platform/kit/Json.h"

#include <memory>
#include <string>
#include <vector>

namespace quilm::kit {

// A node of the visible tree: it draws itself into a snapshot and takes the events aimed at its
// id. Ids are stable for the life of the view, so the page can patch instead of rebuild.
class View : public std::enable_shared_from_this<View> {
public:
    View();
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    const std::string& id() const { return id_; }

    bool hidden = false;
    bool enabled = true;
    int tag = 0;
    // How the page should draw this node beyond its kind ("header-row", "subject"...): a plain
    // lower-case name the page turns into a style of its own; empty for the kind's default.
    std::string look;

    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    void removeAllSubviews();
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }

    // This node, with its visible children.
    virtual Json snapshot() const;
    // An event aimed at this view; false when the view does not take it.
    virtual bool handleEvent(const std::string& type, const Json& event);
    // The view with `id` in this subtree (hidden views take no events).
    virtual View* findView(const std::string& id);

    // One first responder at a time, across the window.
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;
    static std::shared_ptr<View> currentFirstResponder();

    // Ids for every kind of kit object: a prefix and a process-wide counter.
    static std::string makeId(char prefix);

protected:
    virtual const char* kind() const { return "view"; }
    // Called when the view stops being first responder (the end of editing).
    virtual void didResignFirstResponder() {}
    // id, kind, hidden, enabled and the children.
    Json baseSnapshot() const;

private:
    std::string id_;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
};

} // namespace quilm::kit
