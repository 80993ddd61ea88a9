#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quilm::web {

// The body of a web view's frame, as the kit hands it out for a "frame/<key>" source.
struct WebContent {
    std::string body;
    std::string contentType;
};

// All the renderer knows of the application: it never sees kit classes, only these callbacks.
struct RendererSource {
    // The visible window as the kit's snapshot document. Main thread only.
    std::function<nlohmann::json()> snapshot;
    // One event from the page; false when it fits nothing visible. Main thread only.
    std::function<bool(const nlohmann::json& event)> handleEvent;
    // A web view's content by the key of its "frame/<key>" source; nothing for an unknown key.
    // Called on the server's threads, so it must be thread-safe on the application's side.
    std::function<std::optional<WebContent>(const std::string& key)> webContent;
    // Whether content is issued under `key`, without copying it; any thread. When unset,
    // webContent answers.
    std::function<bool(const std::string& key)> hasWebContent;
};

} // namespace quilm::web
